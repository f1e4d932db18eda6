#include "options/ServerUrl.h"

#include <QUrl>

namespace kavlet::options {

std::variant<ServerUrl, QString> parseServerUrl(const QString& text, const UrlForm& form) {
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme();
    if (!url.isValid() || (scheme != form.plainScheme && scheme != form.tlsScheme))
        return QStringLiteral("%1: not %2 %3:// or %4:// URL")
            .arg(form.option, form.article, form.plainScheme, form.tlsScheme);
    ServerUrl parts;
    parts.tls = scheme == form.tlsScheme;
    parts.host = url.host(QUrl::FullyDecoded);
    if (parts.host.isEmpty())
        return QStringLiteral("%1: the URL names no host").arg(form.option);
    const int port = url.port(parts.tls ? form.tlsPort : form.plainPort);
    if (port < 1 || port > 65535)
        return QStringLiteral("%1: invalid port %2: a port lies between 1 and 65535")
            .arg(form.option)
            .arg(port);
    parts.port = static_cast<quint16>(port);
    parts.user = url.userName(QUrl::FullyDecoded);
    parts.password = url.password(QUrl::FullyDecoded);
    parts.path = url.path(QUrl::FullyDecoded);
    parts.queryOrFragment = url.hasQuery() || url.hasFragment();
    return parts;
}

} // namespace kavlet::options
