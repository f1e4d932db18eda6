#pragma once

#include "contract/DictionaryLink.h"
#include "dictionary/ConnectOptions.h"
#include "dictionary/LinkPresence.h"
#include "dictionary/RedisConnection.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

namespace kavlet::dictionary {

class RedisKeyWatch;

// A link to the master that sentinels name, followed through failovers.
//
// The sentinels are asked in turn for the master of the name (one that is down or does not
// answer: the next one); the one that answers stays subscribed to +switch-master. The master
// must say it is one (ROLE) before the link reports itself connected. After a switch, a lost
// master or a lost sentinel the sentinels are asked again, and the watches move to the master
// they name. The address the link reports is the master's.
class SentinelDictionaryLink : public QObject, public DictionaryLink {
    Q_OBJECT

public:
    explicit SentinelDictionaryLink(ConnectOptions options);
    ~SentinelDictionaryLink() override;

    void connectServer(const QString& host, int port, int database) override;
    // The master last reached (confirmed by ROLE).
    QString serverAddress() const override { return reached_.host; }
    int serverPort() const override { return reached_.port; }
    bool isConnected() const override { return presence_.isConnected(); }
    LinkHealth health() const override;
    std::unique_ptr<DictionaryWatch> listen(const KeyPattern& pattern) override;
    // Asked of the master.
    void describeKey(const QString& key, std::function<void(const KeyDetails&)> answer) override;

private:
    // Asking the sentinels.
    void askSentinels();
    void askNext();
    void onSentinelOpen();
    void onMasterNamed(const redisReply& reply);
    void onSentinelClosed(RedisConnection::Closing how, const QString& cause);
    void onSwitch(const redisReply& message);
    void noMaster();
    // The master.
    void useMaster(const ServerAddress& master);
    void connectMaster();
    void onMasterOpen();
    void onMasterClosed(RedisConnection::Closing how, const QString& cause);
    void masterLost(const QString& cause);
    void drop(RedisConnection*& connection);
    void fail(const QString& description, int scode);
    QString sentinelList() const;
    QString masterText() const;

    const ConnectOptions options_;
    std::optional<ServerAddress> master_;
    ServerAddress reached_;
    RedisConnection* sentinel_ = nullptr;
    RedisConnection* connection_ = nullptr;
    int nextSentinel_ = 0;
    // What this round of asking has heard: a sentinel that does not know the name, the last
    // cause of one that could not be asked.
    bool unknownName_ = false;
    QString lastCause_;
    // The subscription to +switch-master, while the master is used: lost since when, and why.
    bool subscribed_ = false;
    QDateTime unsubscribedSince_ = QDateTime::currentDateTime();
    QString unsubscribedCause_;
    LinkPresence presence_;
    QList<QPointer<RedisKeyWatch>> watches_;
};

} // namespace kavlet::dictionary
