#pragma once

#include "contract/DictionaryLink.h"
#include "dictionary/ConnectOptions.h"
#include "dictionary/RedisConnection.h"

#include <QObject>
#include <QString>
#include <QTimer>

namespace kavlet::dictionary {

// Asks the server a key's type and time to live (the row tooltip's details); answer gets both
// once the second reply is in, and done, if given, runs after that reply whatever it was.
void askKeyDetails(RedisConnection& connection, const QByteArray& key,
                   std::function<void(const KeyDetails&)> answer, std::function<void()> done = {});
// The same for the key a row's text stands for; a long key's short form does not tell it, and
// then nothing is asked.
void askKeyDetailsOfText(RedisConnection& connection, const QString& key,
                         std::function<void(const KeyDetails&)> answer);

// The real dictionary link: one connection to a Redis server that tells whether the server
// is there. After the first success a lost connection is retried with backoff, silently; each
// key watch (RedisKeyWatch) has connections of its own.
//
// At a node of a Redis Cluster its watches follow the whole cluster (ClusterKeyWatch), so
// the window never shows one node's part of the keys as if it were all.
//
// Made with options that name a server, it connects there (with their login and database)
// whatever server the program names, and reports that server as its address.
class RedisDictionaryLink : public QObject, public DictionaryLink {
    Q_OBJECT

public:
    explicit RedisDictionaryLink(ConnectOptions options = {});
    ~RedisDictionaryLink() override;

    void connectServer(const QString& host, int port, int database) override;
    QString serverAddress() const override { return host_; }
    int serverPort() const override { return port_; }
    bool isConnected() const override { return connected_; }
    std::unique_ptr<DictionaryWatch> listen(const KeyPattern& pattern) override;
    void describeKey(const QString& key, std::function<void(const KeyDetails&)> answer) override;

private:
    void attempt();
    void onOpened();
    void onSelected(const redisReply& reply);
    void onClosed(RedisConnection::Closing how, const QString& cause);
    void dropConnection();
    void retryLater();
    void fail(const QString& description, int scode);

    const ConnectOptions options_;
    QString host_;
    int port_ = 0;
    int database_ = 0;
    RedisConnection* connection_ = nullptr;
    bool connected_ = false;
    bool everConnected_ = false;
    bool clusterNode_ = false;
    bool failed_ = false;
    Backoff backoff_;
    QTimer retryTimer_;
    QTimer handshakeTimer_;
};

// The description of a refusal (an error reply to the first commands), naming the server.
QString refusalText(const QString& host, int port, const redisReply& reply);
// The description of a connection that Closing::Refused ended, naming the server.
QString loginRefusalText(const QString& host, int port, const QString& cause);

} // namespace kavlet::dictionary
