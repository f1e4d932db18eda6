#pragma once

#include "contract/DictionaryLink.h"
#include "dictionary/ConnectOptions.h"
#include "dictionary/LinkPresence.h"
#include "dictionary/RedisConnection.h"

#include <QObject>
#include <QString>
#include <QTimer>

namespace kavlet::dictionary {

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
    bool isConnected() const override { return presence_.isConnected(); }
    LinkHealth health() const override;
    std::unique_ptr<DictionaryWatch> listen(const KeyPattern& pattern) override;
    void describeKey(const QString& key, std::function<void(const KeyDetails&)> answer) override;

private:
    void attempt();
    void onOpened();
    void onSelected(const redisReply& reply);
    void onClosed(RedisConnection::Closing how, const QString& cause);
    // The server answered "not now": tried again after the backoff, and told as a loss.
    void turnedAway(const QString& cause);
    void dropConnection();
    void fail(const QString& description, int scode);

    const ConnectOptions options_;
    QString host_;
    int port_ = 0;
    int database_ = 0;
    RedisConnection* connection_ = nullptr;
    bool clusterNode_ = false;
    LinkPresence presence_;
    QTimer handshakeTimer_;
};

} // namespace kavlet::dictionary
