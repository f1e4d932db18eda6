#pragma once

#include <QString>
#include <QtGlobal>

#include <variant>

namespace kavlet::options {

// The URLs of an option that names a server: SCHEME://[USER[:PASSWORD]@]HOST[:PORT][PATH],
// with a scheme for the plain connection and one for TLS.
struct UrlForm {
    QString option; // as a refusal starts: "-u", "--boards"
    QString plainScheme;
    QString tlsScheme;
    QString article; // before the plain scheme's name: "a redis://", "an mqtt://"
    quint16 plainPort = 0;
    quint16 tlsPort = 0;
};

struct ServerUrl {
    bool tls = false;
    QString host;
    quint16 port = 0;
    QString user;
    QString password;
    QString path;                 // decoded; empty or starting with '/'
    bool queryOrFragment = false; // what the option decides about
};

// A URL's parts, or a one-line description of what is wrong with it, which never holds the
// password.
std::variant<ServerUrl, QString> parseServerUrl(const QString& text, const UrlForm& form);

} // namespace kavlet::options
