/*
 * Turns the connection options of a command line into a ConnectOptions, or into a one-line text
 * about the first problem found. readConnectOptions works on a parser that has already parsed: it
 * reads the URLs through parseRedisUrl and the sentinels through parseSentinel, refuses
 * combinations that do not go together, and only then loads the TLS files and settles the
 * password. Failures travel as values: a variant that holds a QString, or, from the file-loading
 * helpers, a QString that is empty on success. addConnectOptions must have run on the parser
 * before it parses; connectOptionsFrom does all three steps with a parser of its own.
 */
#include "dictionary/ConnectOptions.h"

#include "options/OptionFile.h"
#include "options/ServerUrl.h"

#include <QCommandLineParser>
#include <QProcessEnvironment>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <limits>
#include <memory>

namespace kavlet::dictionary {

namespace {

constexpr quint16 kRedisPort = 6379;
constexpr quint16 kSentinelPort = 26379;

// Option names without their dashes, as QCommandLineParser wants them both when an option is added
// and when it is looked up; readableFile puts the "--" back for its error texts.
const QString kUrl = QStringLiteral("u");
const QString kCluster = QStringLiteral("cluster");
const QString kSentinel = QStringLiteral("sentinel");
const QString kMaster = QStringLiteral("master");
const QString kCaCert = QStringLiteral("cacert");
const QString kCert = QStringLiteral("cert");
const QString kKey = QStringLiteral("key");

// A port from 1 to 65535, or none. The range is checked on the wide number, before the cast: 70000
// cast first would wrap round to 4464 and pass.
std::optional<quint16> portOf(const QString& text) {
    bool ok = false;
    const uint port = text.toUInt(&ok);
    if (!ok || port < 1 || port > 65535)
        return std::nullopt;
    return static_cast<quint16>(port);
}

// HOST:PORT, [IPv6]:PORT, or a host alone with the sentinels' usual port.
std::variant<ServerAddress, QString> parseSentinel(const QString& text) {
    const QString bad = QStringLiteral("--sentinel: \"%1\" is not HOST:PORT").arg(text);
    QString host = text;
    QString port;
    // The brackets keep the colons of an IPv6 address apart from the one before the port:
    // "[::1]:26380" has its closing bracket at 4, so the host is the three characters "::1" and
    // the rest is ":26380".
    if (text.startsWith(QLatin1Char('['))) {
        const qsizetype close = text.indexOf(QLatin1Char(']'));
        if (close < 0)
            return bad;
        host = text.mid(1, close - 1);
        const QString rest = text.mid(close + 1);
        if (!rest.isEmpty() && !rest.startsWith(QLatin1Char(':')))
            return bad;
        // Drops the colon. An empty rest, as in "[::1]", stays empty and leads to the usual port
        // below, while "[::1]:" promises a port and gives none, so it is refused.
        port = rest.mid(1);
        if (rest.startsWith(QLatin1Char(':')) && port.isEmpty())
            return bad;
    } else if (const qsizetype colon = text.lastIndexOf(QLatin1Char(':')); colon >= 0) {
        host = text.left(colon);
        port = text.mid(colon + 1);
        if (port.isEmpty())
            return bad;
    }
    if (host.isEmpty())
        return bad;
    // An empty port here means that no colon was written: both branches above have already refused
    // a colon with nothing after it.
    if (port.isEmpty())
        return ServerAddress{host, kSentinelPort};
    const std::optional<quint16> number = portOf(port);
    // Both texts go in with one arg call, so a "%2" typed as part of the port is shown as it is
    // and not replaced in turn.
    if (!number)
        return QStringLiteral("--sentinel: invalid port \"%1\" in \"%2\": a port lies between 1 "
                              "and 65535")
            .arg(port, text);
    return ServerAddress{host, *number};
}

// Far more than a bundle of every CA there is (the system's is a fraction of a megabyte).
constexpr qint64 kMaxTlsFileBytes = 4 * 1024 * 1024;

// Returns an error text, or an empty one with the file's bytes in contents; on an error contents
// keeps what it held before.
QString readableFile(const QString& option, const QString& path, QByteArray& contents) {
    std::variant<QByteArray, QString> read =
        options::readOptionFile(QStringLiteral("--") + option, path, kMaxTlsFileBytes);
    if (const QString* error = std::get_if<QString>(&read))
        return *error;
    contents = std::get<QByteArray>(std::move(read));
    return {};
}

// QSslKey must be told the algorithm and is null when the data does not fit it, so each one is
// tried in turn until a key comes out. None fits a file without a private key, or one that needs a
// passphrase.
std::optional<QSslKey> keyFrom(const QByteArray& pem) {
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
        QSslKey key(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull())
            return key;
    }
    return std::nullopt;
}

// The private key is the one whose public key the certificate holds: a TLS login with a key of
// another would fail only at connect, and as the server's refusal.
bool keyMatches(const QByteArray& certificatePem, const QByteArray& keyPem) {
    // BIO_new_mem_buf takes its length as an int: a larger size would not survive the cast below.
    if (keyPem.size() > std::numeric_limits<int>::max())
        return false;
    // The BIO reads straight from the array's bytes without copying them, so the array has to
    // outlive it; both arrays here are the caller's and last for the whole call.
    const auto memory = [](const QByteArray& bytes) {
        return std::unique_ptr<BIO, decltype(&BIO_free)>(
            BIO_new_mem_buf(bytes.constData(), static_cast<int>(bytes.size())), &BIO_free);
    };
    const auto certificateIn = memory(certificatePem);
    const auto keyIn = memory(keyPem);
    // A BIO that could not be made gives a null certificate instead of a call on null, and the
    // check below then reports no match. The key is handled the same way.
    const std::unique_ptr<X509, decltype(&X509_free)> certificate(
        certificateIn ? PEM_read_bio_X509(certificateIn.get(), nullptr, nullptr, nullptr) : nullptr,
        &X509_free);
    // No passphrase is asked for: such keys were refused before.
    const auto noPassphrase = [](char*, int, int, void*) { return 0; };
    // The callback is there because OpenSSL, given none, would prompt for a passphrase on the
    // terminal and block.
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        keyIn ? PEM_read_bio_PrivateKey(keyIn.get(), nullptr, noPassphrase, nullptr) : nullptr,
        &EVP_PKEY_free);
    const bool matches =
        certificate && key && X509_check_private_key(certificate.get(), key.get()) == 1;
    // What failed stays out of the thread's error queue, which the TLS sockets read too.
    ERR_clear_error();
    return matches;
}

// The TLS files named on the command line, loaded into login; an error text or empty.
QString loadTlsFiles(const QCommandLineParser& parser, ServerLogin& login) {
    // One buffer serves all the files in turn, so each must be parsed before the next is read.
    QByteArray contents;
    if (parser.isSet(kCaCert)) {
        const QString path = parser.value(kCaCert);
        if (QString error = readableFile(kCaCert, path, contents); !error.isEmpty())
            return error;
        login.caCertificates = QSslCertificate::fromData(contents, QSsl::Pem);
        if (login.caCertificates.isEmpty())
            return QStringLiteral("--cacert: %1 holds no PEM certificate").arg(path);
    }
    // True when exactly one of the two is given; after this, testing for --cert alone stands for
    // both.
    if (parser.isSet(kCert) != parser.isSet(kKey))
        return QStringLiteral("--cert and --key go together: a client certificate needs its key");
    if (parser.isSet(kCert)) {
        const QString path = parser.value(kCert);
        if (QString error = readableFile(kCert, path, contents); !error.isEmpty())
            return error;
        const QList<QSslCertificate> certificates = QSslCertificate::fromData(contents, QSsl::Pem);
        if (certificates.isEmpty())
            return QStringLiteral("--cert: %1 holds no PEM certificate").arg(path);
        // Only the first certificate of the file is kept, so the client's own has to come first in
        // it.
        login.certificate = certificates.first();
        const QString keyPath = parser.value(kKey);
        if (QString error = readableFile(kKey, keyPath, contents); !error.isEmpty())
            return error;
        const std::optional<QSslKey> key = keyFrom(contents);
        if (!key)
            return QStringLiteral("--key: %1 holds no PEM private key without a passphrase")
                .arg(keyPath);
        login.key = *key;
        // The certificate is written out as PEM again so that the key is checked against the very
        // one kept in login, whatever else its file holds. contents holds the key file by now.
        if (!keyMatches(login.certificate.toPem(), contents))
            return QStringLiteral("--key: %1 is not the key of the certificate in %2")
                .arg(keyPath, path);
    }
    return {};
}

} // namespace

// The shared URL parser splits the text; what is checked here is what Redis adds to it: no query
// or fragment, and a path that is a database number.
std::variant<RedisUrl, QString> parseRedisUrl(const QString& text) {
    const options::UrlForm form{QStringLiteral("-u"),
                                QStringLiteral("redis"),
                                QStringLiteral("rediss"),
                                QStringLiteral("a"),
                                kRedisPort,
                                kRedisPort};
    std::variant<options::ServerUrl, QString> url = options::parseServerUrl(text, form);
    if (const QString* error = std::get_if<QString>(&url))
        return *error;
    const options::ServerUrl& written = std::get<options::ServerUrl>(url);
    if (written.queryOrFragment)
        return QStringLiteral("-u: the URL may end in /DB, nothing after it");
    RedisUrl parts{{written.host, written.port}, 0, written.tls, written.user, written.password};
    const QString& path = written.path;
    // No path and a bare "/" both leave database 0.
    if (!path.isEmpty() && path != QLatin1String("/")) {
        bool ok = false;
        const qlonglong database = path.mid(1).toLongLong(&ok);
        // The number is read as 64 bits, so 3000000000 is refused for its size before the cast to
        // int. The digit test refuses "+5", which toLongLong would take. front() is not reached on
        // an empty text, since converting that fails first.
        if (!ok || database < 0 || database > std::numeric_limits<int>::max() ||
            !path.mid(1).front().isDigit())
            return QStringLiteral("-u: \"%1\" is no database number").arg(path.mid(1));
        parts.database = static_cast<int>(database);
    }
    return parts;
}

void addConnectOptions(QCommandLineParser& parser) {
    parser.addOption({kUrl,
                      QStringLiteral("The server: redis://[[USER]:PASSWORD@]HOST[:PORT][/DB], or "
                                     "rediss://... for TLS. The password may come from the "
                                     "REDISCLI_AUTH environment variable instead."),
                      QStringLiteral("URL")});
    // Has no value name, unlike the others, which makes it a plain flag that is read with isSet
    // alone.
    parser.addOption({kCluster, QStringLiteral("The URL names a node of a Redis Cluster: show the "
                                               "keys of the whole cluster.")});
    parser.addOption({kSentinel,
                      QStringLiteral("Ask these sentinels for the server (with --master) and "
                                     "follow it through failovers."),
                      QStringLiteral("HOST:PORT[,HOST:PORT...]")});
    parser.addOption({kMaster, QStringLiteral("The name of the master the sentinels watch."),
                      QStringLiteral("NAME")});
    parser.addOption({kCaCert,
                      QStringLiteral("Check the server's certificate against the certificates in "
                                     "FILE (PEM) instead of the system's."),
                      QStringLiteral("FILE")});
    parser.addOption({kCert,
                      QStringLiteral("A client certificate (PEM), for a server that asks "
                                     "for one."),
                      QStringLiteral("FILE")});
    parser.addOption({kKey, QStringLiteral("The client certificate's private key (PEM)."),
                      QStringLiteral("FILE")});
}

// The checks run from cheap to costly: the combinations of options first, the certificate files
// after them, so a wrong combination is reported without reading any file.
std::variant<ConnectOptions, QString> readConnectOptions(const QCommandLineParser& parser,
                                                         const QProcessEnvironment& environment) {
    if (!parser.positionalArguments().isEmpty())
        return QStringLiteral("unexpected argument \"%1\"")
            .arg(parser.positionalArguments().first());
    ConnectOptions options;
    options.cluster = parser.isSet(kCluster);
    const QStringList urls = parser.values(kUrl);
    if (urls.size() > 1 && !options.cluster)
        return QStringLiteral("-u: one URL only, but with --cluster, where each names a node");
    if (!urls.isEmpty()) {
        std::variant<RedisUrl, QString> url = parseRedisUrl(urls.first());
        if (const QString* error = std::get_if<QString>(&url))
            return *error;
        // A reference into url, which stays alive through the loop below, where every node's
        // scheme is compared with this one.
        RedisUrl& parts = std::get<RedisUrl>(url);
        options.server = parts.server;
        options.database = parts.database;
        options.login.tls = parts.tls;
        options.login.user = parts.user;
        options.login.password = parts.password;
        // Further nodes of a cluster: their address only, logged in as the first one says.
        for (const QString& more : urls) {
            std::variant<RedisUrl, QString> seed = parseRedisUrl(more);
            if (const QString* error = std::get_if<QString>(&seed))
                return *error;
            if (std::get<RedisUrl>(seed).tls != parts.tls)
                return QStringLiteral(
                    "-u: the nodes of a cluster are all redis:// or all rediss://");
            if (std::get<RedisUrl>(seed).database != 0)
                options.database = std::get<RedisUrl>(seed).database;
            // The loop starts again at the first URL, so the seeds hold its node too, in front.
            options.seeds.append(std::get<RedisUrl>(seed).server);
        }
    }
    if (parser.isSet(kSentinel)) {
        // Trimming allows "a, b". An empty entry, as in "a,,b", is kept by split and then refused
        // by parseSentinel for having no host.
        for (const QString& entry : parser.value(kSentinel).split(QLatin1Char(','))) {
            std::variant<ServerAddress, QString> sentinel = parseSentinel(entry.trimmed());
            if (const QString* error = std::get_if<QString>(&sentinel))
                return *error;
            options.sentinels.append(std::get<ServerAddress>(sentinel));
        }
    }
    options.master = parser.value(kMaster);
    // Tests the name and not whether the option was set, so that an empty --master is refused as
    // well.
    if (parser.isSet(kSentinel) && options.master.isEmpty())
        return QStringLiteral("--sentinel needs --master NAME: the master the sentinels watch");
    if (parser.isSet(kMaster) && !parser.isSet(kSentinel))
        return QStringLiteral("--master goes with --sentinel: the sentinels that know it");
    if (options.cluster && parser.isSet(kSentinel))
        return QStringLiteral("--cluster and --sentinel do not go together");
    if (options.cluster && !options.server)
        return QStringLiteral("--cluster needs -u URL naming a node of the cluster");
    if (options.cluster && options.database != 0)
        return QStringLiteral("--cluster: a Redis Cluster has database 0 only, the URL names "
                              "database %1")
            .arg(options.database);
    const bool tlsFiles = parser.isSet(kCaCert) || parser.isSet(kCert) || parser.isSet(kKey);
    if (tlsFiles && !options.login.tls)
        return QStringLiteral("--cacert, --cert and --key need a rediss:// URL (TLS)");
    if (QString error = loadTlsFiles(parser, options.login); !error.isEmpty())
        return error;
    // A password in the URL wins over the environment. The variable is read only when there is
    // something to connect to, so without a URL or sentinels the login stays empty.
    if (options.login.password.isEmpty() && (options.server || parser.isSet(kSentinel)))
        options.login.password = environment.value(QStringLiteral("REDISCLI_AUTH"));
    // Has to come after the environment was asked, since a user in the URL may have the password
    // there.
    if (!options.login.user.isEmpty() && options.login.password.isEmpty())
        return QStringLiteral("-u: user %1 has no password: write USER:PASSWORD@ or set "
                              "REDISCLI_AUTH")
            .arg(options.login.user);
    return options;
}

std::variant<ConnectOptions, QString> connectOptionsFrom(const QStringList& arguments,
                                                         const QProcessEnvironment& environment) {
    QCommandLineParser parser;
    addConnectOptions(parser);
    // The parser skips the first entry as the program's name, so one is put in front of the bare
    // arguments. parse reports a failure to its caller, where process would end the program.
    if (!parser.parse(QStringList{QStringLiteral("keywatch")} + arguments))
        return parser.errorText();
    return readConnectOptions(parser, environment);
}

} // namespace kavlet::dictionary
