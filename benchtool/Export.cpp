// kavlet-bench export: a recording's table form, one row per sample time and one column per
// signal with its unit, to a new file.
#include "benchtool/Commands.h"
#include "benchtool/RecordFile.h"
#include "benchtool/Table.h"

#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <optional>
#include <variant>

namespace kavlet::bench {

int exportTable(const QString& recording, const QString& table, const TableOptions& options) {
    const auto open = [&]() -> std::variant<std::unique_ptr<QIODevice>, QString> {
        if (!QFileInfo(recording).isFile())
            return QStringLiteral("%1 is no recording: export takes a file").arg(recording);
        auto file = std::make_unique<QFile>(recording);
        if (!file->open(QIODevice::ReadOnly))
            return QStringLiteral("cannot read %1: %2").arg(recording, file->errorString());
        return file;
    };
    RecordFile out;
    bool made = false;
    const auto write = [&](const QList<QByteArray>& lines) -> std::optional<QString> {
        // The header is the first line: the file is made only once the recording reads well.
        if (!made) {
            made = true;
            if (std::optional<QString> why = out.create(table, lines.front()))
                return why;
            return out.append(lines.mid(1));
        }
        return out.append(lines);
    };
    const std::optional<QString> failed = writeTable(open, options, write);
    out.close();
    if (failed) {
        const QString& why = *failed;
        std::fprintf(stderr, "kavlet-bench: %s\n",
                     qUtf8Printable(why.startsWith(recording) || why.startsWith(table) ||
                                            why.startsWith(QLatin1String("cannot"))
                                        ? why
                                        : QStringLiteral("%1: %2").arg(recording, why)));
        return 1;
    }
    std::printf("%s: %lld rows to %s\n", qUtf8Printable(recording),
                static_cast<long long>(out.rows()), qUtf8Printable(table));
    return 0;
}

} // namespace kavlet::bench
