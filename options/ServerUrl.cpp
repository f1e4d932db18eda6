#include "options/ServerUrl.h"

#include <QUrl>

#include <algorithm>
#include <optional>

namespace kavlet::options {

namespace {

QString portOutOfRange(const UrlForm& form, const QString& port) {
    return QStringLiteral("%1: invalid port %2: a port lies between 1 and 65535")
        .arg(form.option, port);
}

// The digits after HOST: in SCHEME://[USERINFO@]HOST:PORT... when they are no port, read from
// the text itself: QUrl refuses a port beyond 65535 as it refuses a URL that is none.
std::optional<QString> portOutsideRange(const QString& text) {
    const qsizetype start = text.indexOf(QLatin1String("://"));
    if (start < 0)
        return std::nullopt;
    qsizetype end = start + 3;
    while (end < text.size() && !QStringLiteral("/?#").contains(text.at(end)))
        ++end;
    const QString authority = text.mid(start + 3, end - start - 3);
    const QString hostPort = authority.mid(authority.lastIndexOf(QLatin1Char('@')) + 1);
    const qsizetype colon = hostPort.lastIndexOf(QLatin1Char(':'));
    if (colon < 0 || hostPort.lastIndexOf(QLatin1Char(']')) > colon)
        return std::nullopt;
    const QString port = hostPort.mid(colon + 1);
    const bool digits = !port.isEmpty() && std::all_of(port.begin(), port.end(), [](QChar c) {
        return c >= QLatin1Char('0') && c <= QLatin1Char('9');
    });
    if (!digits)
        return std::nullopt;
    bool fits = false;
    const uint number = port.toUInt(&fits);
    if (fits && number >= 1 && number <= 65535)
        return std::nullopt;
    return port;
}

} // namespace

std::variant<ServerUrl, QString> parseServerUrl(const QString& text, const UrlForm& form) {
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme();
    if (!url.isValid() || (scheme != form.plainScheme && scheme != form.tlsScheme)) {
        const QString written = text.left(text.indexOf(QLatin1String("://"))).toLower();
        const std::optional<QString> port = portOutsideRange(text);
        if (port && (written == form.plainScheme || written == form.tlsScheme))
            return portOutOfRange(form, *port);
        return QStringLiteral("%1: not %2 %3:// or %4:// URL")
            .arg(form.option, form.article, form.plainScheme, form.tlsScheme);
    }
    ServerUrl parts;
    parts.tls = scheme == form.tlsScheme;
    parts.host = url.host(QUrl::FullyDecoded);
    if (parts.host.isEmpty())
        return QStringLiteral("%1: the URL names no host").arg(form.option);
    const int port = url.port(parts.tls ? form.tlsPort : form.plainPort);
    if (port < 1 || port > 65535)
        return portOutOfRange(form, QString::number(port));
    parts.port = static_cast<quint16>(port);
    parts.user = url.userName(QUrl::FullyDecoded);
    parts.password = url.password(QUrl::FullyDecoded);
    parts.path = url.path(QUrl::FullyDecoded);
    parts.queryOrFragment = url.hasQuery() || url.hasFragment();
    return parts;
}

} // namespace kavlet::options
