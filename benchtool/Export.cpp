// kavlet-bench export: a recording's table form, one row per sample time and one column per
// signal with its unit, to a new file.
#include "benchtool/Commands.h"
#include "benchtool/RecordFile.h"
#include "benchtool/Table.h"

#include <QFile>
#include <QFileInfo>

#include <cstdio>

namespace kavlet::bench {

int exportTable(const QString& recording, const QString& table, const TableOptions& options) {
    QString why;
    const auto open = [&]() -> std::unique_ptr<QIODevice> {
        if (!QFileInfo(recording).isFile()) {
            why = QStringLiteral("%1 is no recording: export takes a file").arg(recording);
            return nullptr;
        }
        auto file = std::make_unique<QFile>(recording);
        if (!file->open(QIODevice::ReadOnly)) {
            why = QStringLiteral("cannot read %1: %2").arg(recording, file->errorString());
            return nullptr;
        }
        return file;
    };
    RecordFile out;
    bool made = false;
    const auto write = [&](const QList<QByteArray>& lines, QString* problem) {
        // The header is the first line: the file is made only once the recording reads well.
        if (!made) {
            made = true;
            if (!out.create(table, lines.front(), problem))
                return false;
            return out.append(lines.mid(1), problem);
        }
        return out.append(lines, problem);
    };
    const bool done = writeTable(open, options, write, &why);
    out.close();
    if (!done) {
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
