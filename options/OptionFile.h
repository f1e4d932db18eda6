#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <variant>

namespace kavlet::options {

// The contents of a file an option names (--cacert FILE, say): a regular file of at most
// maxBytes. A device, a pipe or a directory is refused before any read, so none can block or
// be read for ever; else a one-line refusal, "--cacert: cannot read /dev/zero: ...".
std::variant<QByteArray, QString> readOptionFile(const QString& option, const QString& path,
                                                 qint64 maxBytes);

} // namespace kavlet::options
