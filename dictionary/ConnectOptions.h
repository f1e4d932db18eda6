#pragma once

#include "dictionary/ServerLogin.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <variant>

class QCommandLineParser;
class QProcessEnvironment;

namespace kavlet::dictionary {

// Where keywatch's dictionary connects, chosen on its command line in the way redis-cli users
// know:
//   -u URL                      redis://[[USER]:PASSWORD@]HOST[:PORT][/DB], rediss:// for TLS
//   --cluster                   URL names any node of a Redis Cluster (each further -u one more)
//   --sentinel HOST:PORT[,...]  ask these sentinels for the master of --master NAME
//   --cacert FILE               check the server's certificate against these, not the system's
//   --cert FILE --key FILE      a client certificate
// The password may come from REDISCLI_AUTH instead of the URL.
struct ConnectOptions {
    std::optional<ServerAddress> server; // from the URL
    int database = 0;
    ServerLogin login;
    bool cluster = false;
    QList<ServerAddress> seeds; // with cluster: every URL's node, the first one's first
    QList<ServerAddress> sentinels;
    QString master;

    // Anything given at all: without it the window's own server is used, as always.
    bool given() const { return server || cluster || !sentinels.isEmpty(); }
};

// The parts of a redis:// or rediss:// URL.
struct RedisUrl {
    ServerAddress server;
    int database = 0;
    bool tls = false;
    QString user;
    QString password;
};

// A URL's parts, or a one-line description of what is wrong with it (never with the password
// in it).
std::variant<RedisUrl, QString> parseRedisUrl(const QString& text);

// Adds the options above to a parser, for readConnectOptions once it has parsed.
void addConnectOptions(QCommandLineParser& parser);
// The options a parser has read, with the certificate files loaded, or a one-line description
// of the first problem.
std::variant<ConnectOptions, QString> readConnectOptions(const QCommandLineParser& parser,
                                                         const QProcessEnvironment& environment);
// The same from arguments alone (no program name), for a scenario's configuration.
std::variant<ConnectOptions, QString> connectOptionsFrom(const QStringList& arguments,
                                                         const QProcessEnvironment& environment);

} // namespace kavlet::dictionary
