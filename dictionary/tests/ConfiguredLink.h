/*
 * Turns a test's command-line options into the link factory that new dictionaries use, for as long
 * as the object lives.
 */
#pragma once

#include "dictionary/LinkFactory.h"

#include <QProcessEnvironment>

#include <stdexcept>

namespace kavlet::dictionary::testing {

// While it lives, every new KavletDictionary connects as these keywatch options say.
class ConfiguredLink {
public:
    explicit ConfiguredLink(const QStringList& arguments,
                            const QProcessEnvironment& environment = {}) {
        std::variant<ConnectOptions, QString> parsed = connectOptionsFrom(arguments, environment);
        // Options that do not parse throw before anything is installed, so the current factory
        // stays.
        if (const QString* error = std::get_if<QString>(&parsed))
            throw std::invalid_argument(error->toStdString());
        const ConnectOptions options = std::get<ConnectOptions>(parsed);
        installDictionaryLinkFactory([options] { return createConfiguredLink(options); });
    }
    // Installs an empty factory, not the previous one, so these objects must not be nested.
    ~ConfiguredLink() { installDictionaryLinkFactory({}); }
    ConfiguredLink(const ConfiguredLink&) = delete;
    ConfiguredLink& operator=(const ConfiguredLink&) = delete;
};

} // namespace kavlet::dictionary::testing
