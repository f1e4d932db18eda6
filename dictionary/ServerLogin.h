#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QtGlobal>

namespace kavlet::dictionary {

// A server's address as host and port.
struct ServerAddress {
    QString host;
    quint16 port = 0;

    bool operator==(const ServerAddress&) const = default;
    QString text() const { return host + QLatin1Char(':') + QString::number(port); }
};

// How a connection is let in: TLS, then AUTH. Empty, it is the plain connection with no
// login that the window's own server takes.
struct ServerLogin {
    bool tls = false;
    // The certificates the server's is checked against; empty: the system's.
    QList<QSslCertificate> caCertificates;
    // A client certificate and its key, for a server that asks for one.
    QSslCertificate certificate = QSslCertificate();
    QSslKey key;
    // AUTH user password, or AUTH password when user is empty; no AUTH when both are empty.
    QString user;
    QString password;

    bool needsAnswer() const { return tls || !password.isEmpty(); }
};

} // namespace kavlet::dictionary
