#pragma once

#include <QHostAddress>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

namespace kavlet::dictionary::testing {

// Between a client and a real server on the event loop of the test: passes every byte on, and
// cuts the connection as soon as the server answers after a SCAN, as a server that closes in
// the middle of every listing would. Counts the connections it took.
class ScanCuttingProxy : public QObject {
public:
    explicit ScanCuttingProxy(quint16 serverPort)
        : serverPort_(serverPort) {
        listener_.listen(QHostAddress::LocalHost);
        connect(&listener_, &QTcpServer::newConnection, this, &ScanCuttingProxy::take);
    }
    quint16 port() const { return listener_.serverPort(); }
    int connections() const { return connections_; }

private:
    void take() {
        while (QTcpSocket* client = listener_.nextPendingConnection()) {
            ++connections_;
            auto* server = new QTcpSocket(client);
            server->connectToHost(QHostAddress::LocalHost, serverPort_);
            auto scanned = std::make_shared<bool>(false);
            connect(client, &QTcpSocket::readyRead, server, [client, server, scanned] {
                const QByteArray bytes = client->readAll();
                if (bytes.contains("\r\nSCAN\r\n"))
                    *scanned = true;
                server->write(bytes);
            });
            connect(server, &QTcpSocket::readyRead, client, [client, server, scanned] {
                client->write(server->readAll());
                if (!*scanned)
                    return;
                client->flush();
                client->disconnectFromHost();
                server->abort();
            });
            connect(server, &QTcpSocket::disconnected, client,
                    [client] { client->disconnectFromHost(); });
            connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        }
    }

    const quint16 serverPort_;
    QTcpServer listener_;
    int connections_ = 0;
};

} // namespace kavlet::dictionary::testing
