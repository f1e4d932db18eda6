#pragma once

#include "contract/DictionaryLink.h"
#include "dictionary/RedisConnection.h"

#include <QObject>
#include <QString>
#include <QTimer>

namespace kavlet::dictionary {

// The real dictionary link: one connection to a Redis server that tells whether the server
// is there. After the first success a lost connection is retried with backoff, silently; each
// key watch (RedisKeyWatch) has connections of its own.
class RedisDictionaryLink : public QObject, public DictionaryLink {
    Q_OBJECT

public:
    RedisDictionaryLink();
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

    QString host_;
    int port_ = 0;
    int database_ = 0;
    RedisConnection* connection_ = nullptr;
    bool connected_ = false;
    bool everConnected_ = false;
    bool failed_ = false;
    Backoff backoff_;
    QTimer retryTimer_;
    QTimer handshakeTimer_;
};

// The description of a refusal (an error reply to the first commands), naming the server.
QString refusalText(const QString& host, int port, const redisReply& reply);

} // namespace kavlet::dictionary
