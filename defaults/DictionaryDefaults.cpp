#include "defaults/DictionaryDefaults.h"

#include "contract/DictionaryLink.h"
#include "defaults/CommandLine.h"
#include "dictionary/ConnectOptions.h"
#include "dictionary/LinkFactory.h"
#include "dictionary/RedisDictionaryLink.h"

#include <QProcessEnvironment>

namespace kavlet::defaults {

void installDictionaryDefaults() {
    setDefaultDictionaryLinkFactory(
        [] { return std::make_unique<dictionary::RedisDictionaryLink>(); });
}

void addDictionaryOptions(QCommandLineParser& parser) {
    dictionary::addConnectOptions(parser);
    describeEnvironment(QStringLiteral("REDISCLI_AUTH"),
                        QStringLiteral("The server's password, when the URL has none."));
}

QString installDictionaryDefaults(const QCommandLineParser& parser) {
    std::variant<dictionary::ConnectOptions, QString> read =
        dictionary::readConnectOptions(parser, QProcessEnvironment::systemEnvironment());
    if (const QString* error = std::get_if<QString>(&read))
        return *error;
    const dictionary::ConnectOptions options = std::get<dictionary::ConnectOptions>(read);
    if (!options.given()) {
        installDictionaryDefaults();
        return {};
    }
    setDefaultDictionaryLinkFactory(
        [options] { return dictionary::createConfiguredLink(options); });
    return {};
}

DictionaryLinkFactory dictionaryLinkFactory(const QStringList& arguments, QString& error) {
    std::variant<dictionary::ConnectOptions, QString> read =
        dictionary::connectOptionsFrom(arguments, QProcessEnvironment::systemEnvironment());
    if (const QString* problem = std::get_if<QString>(&read)) {
        error = *problem;
        return {};
    }
    const dictionary::ConnectOptions options = std::get<dictionary::ConnectOptions>(read);
    if (!options.given())
        return [] { return std::make_unique<dictionary::RedisDictionaryLink>(); };
    return [options] { return dictionary::createConfiguredLink(options); };
}

} // namespace kavlet::defaults
