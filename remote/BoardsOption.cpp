/*
 * Turns the --boards options and two environment variables into the settings for an MQTT broker.
 * readBoardsOptions chooses the URL text, has parseBoardsUrl take it apart and then adds the
 * certificate files. The result is filled settings, an empty optional when no broker is named, or
 * a message for the user; problems are returned, not thrown. No connection is made here.
 */
#include "remote/BoardsOption.h"

#include "options/ServerUrl.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QProcessEnvironment>

namespace kavlet::remote {

namespace {

const QString kBoards = QStringLiteral("boards");
const QString kCaCert = QStringLiteral("boards-cacert");
const QString kCert = QStringLiteral("boards-cert");
const QString kKey = QStringLiteral("boards-key");
const QString kUrlVariable = QStringLiteral("KAVLET_BOARDS");
const QString kPasswordVariable = QStringLiteral("KAVLET_BOARDS_PASSWORD");

constexpr int MqttPort = 1883;
constexpr int MqttsPort = 8883;

// Gives an empty string when the file can be read, otherwise the message. A directory is refused
// too, and the content is not looked at.
QString readableFile(const QString& option, const QString& path) {
    const QFileInfo file(path);
    if (!file.isFile() || !file.isReadable())
        return QStringLiteral("--%1: cannot read %2").arg(option, path);
    return {};
}

} // namespace

void addBoardsOptions(QCommandLineParser& parser) {
    parser.addOption({kBoards,
                      QStringLiteral("Use the boards a board host serves on this MQTT broker: "
                                     "mqtt://[USER[:PASSWORD]@]HOST[:PORT], mqtts:// for TLS "
                                     "(also %1; the password also from %2).")
                          .arg(kUrlVariable, kPasswordVariable),
                      QStringLiteral("URL")});
    parser.addOption({kCaCert, QStringLiteral("Check the broker's certificate against these."),
                      QStringLiteral("FILE")});
    parser.addOption(
        {kCert, QStringLiteral("A client certificate for the broker."), QStringLiteral("FILE")});
    parser.addOption(
        {kKey, QStringLiteral("The client certificate's key."), QStringLiteral("FILE")});
}

std::variant<BrokerOptions, QString> parseBoardsUrl(const QString& text,
                                                    const QProcessEnvironment& environment) {
    const options::UrlForm form{QStringLiteral("--boards"),
                                QStringLiteral("mqtt"),
                                QStringLiteral("mqtts"),
                                QStringLiteral("an"),
                                MqttPort,
                                MqttsPort};
    std::variant<options::ServerUrl, QString> url = options::parseServerUrl(text, form);
    if (const QString* problem = std::get_if<QString>(&url))
        return *problem;
    const options::ServerUrl& written = std::get<options::ServerUrl>(url);
    if (written.queryOrFragment || (!written.path.isEmpty() && written.path != QLatin1String("/")))
        return QStringLiteral("--boards: the URL ends after HOST:PORT");
    BrokerOptions options;
    options.tls = written.tls;
    options.host = written.host;
    options.port = written.port;
    options.user = written.user;
    options.password = written.password;
    // A password in the URL wins; the variable only fills a missing one.
    if (options.password.isEmpty())
        options.password = environment.value(kPasswordVariable);
    // Also reached when the password came from the variable, so setting that variable requires a
    // user in the URL.
    if (options.user.isEmpty() && !options.password.isEmpty())
        return QStringLiteral("--boards: a password needs a user: write USER:PASSWORD@");
    return options;
}

BoardsChoice readBoardsOptions(const QCommandLineParser& parser,
                               const QProcessEnvironment& environment) {
    QString text;
    // The option beats the variable even when its value is empty, so an empty --boards switches
    // off a broker named in the environment.
    if (parser.isSet(kBoards))
        text = parser.value(kBoards);
    else if (environment.contains(kUrlVariable))
        text = environment.value(kUrlVariable);
    const bool files = parser.isSet(kCaCert) || parser.isSet(kCert) || parser.isSet(kKey);
    if (text.isEmpty()) {
        // File options without a URL are reported rather than silently ignored.
        if (files)
            return QStringLiteral("--%1, --%2 and --%3 need --boards").arg(kCaCert, kCert, kKey);
        return std::optional<BrokerOptions>{};
    }
    auto parsed = parseBoardsUrl(text, environment);
    if (auto* problem = std::get_if<QString>(&parsed))
        return *problem;
    BrokerOptions options = std::get<BrokerOptions>(std::move(parsed));
    if (files && !options.tls)
        return QStringLiteral("--%1, --%2 and --%3 are for mqtts:// URLs")
            .arg(kCaCert, kCert, kKey);
    // True when exactly one of the two is given.
    if (parser.isSet(kCert) != parser.isSet(kKey))
        return QStringLiteral("--%1 and --%2 go together: a client certificate needs its key")
            .arg(kCert, kKey);
    // Pairs an option with a pointer to the field it fills. The pointers refer to the local
    // options, which must therefore not be moved from before the loop ends.
    for (const auto& [option, field] : {std::pair{kCaCert, &options.caFile},
                                        {kCert, &options.certFile},
                                        {kKey, &options.keyFile}}) {
        if (!parser.isSet(option))
            continue;
        if (QString problem = readableFile(option, parser.value(option)); !problem.isEmpty())
            return problem;
        *field = parser.value(option);
    }
    return std::optional<BrokerOptions>{std::move(options)};
}

} // namespace kavlet::remote
