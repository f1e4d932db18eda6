#include "benchtool/CsvReader.h"

#include <cstring>

namespace kavlet::bench {

CsvReader::CsvReader(QIODevice& device)
    : device_(device)
    , buffer_(static_cast<size_t>(ChunkBytes + MaxRecordBytes)) {
    unquoted_.reserve(static_cast<size_t>(MaxRecordBytes));
}

bool CsvReader::fill() {
    // What is left of a record moves to the front; a chunk more follows it.
    std::memmove(buffer_.data(), buffer_.data() + begin_, static_cast<size_t>(end_ - begin_));
    end_ -= begin_;
    begin_ = 0;
    const qint64 room = static_cast<qint64>(buffer_.size()) - end_;
    const qint64 n = device_.read(buffer_.data() + end_, room);
    if (n <= 0) {
        atEnd_ = true;
        return false;
    }
    end_ += n;
    return true;
}

std::variant<CsvReader::Read, QString> CsvReader::next() {
    for (;;) {
        const qsizetype begin = begin_;
        std::variant<Scan, QString> scanned = scan();
        if (QString* why = std::get_if<QString>(&scanned))
            return std::move(*why);
        if (std::get<Scan>(scanned) == Scan::Done) {
            // The same bound whether the row came in one piece or in two.
            if (begin_ - begin <= MaxRecordBytes)
                return Read::Record;
            return QStringLiteral("line %1: a row longer than %2 bytes, starting \"%3\"")
                .arg(line_)
                .arg(MaxRecordBytes)
                .arg(headOf({buffer_.data() + begin, 64}));
        }
        if (end_ - begin_ > MaxRecordBytes)
            return QStringLiteral("line %1: a row longer than %2 bytes, starting \"%3\"")
                .arg(nextLine_)
                .arg(MaxRecordBytes)
                .arg(headOf({buffer_.data() + begin_, 64}));
        if (!fill() && begin_ == end_)
            return Read::End;
    }
}

std::variant<CsvReader::Scan, QString> CsvReader::scan() {
    fields_.clear();
    unquoted_.clear();
    const char* const data = buffer_.data();
    qsizetype i = begin_;
    int line = nextLine_;
    bool any = false;
    const auto fault = [&](const QString& problem) {
        return QStringLiteral("line %1: %2").arg(line).arg(problem);
    };
    const auto finish = [&](qsizetype next) {
        line_ = nextLine_;
        nextLine_ = line + 1;
        begin_ = next;
        return Scan::Done;
    };
    for (;;) {
        // One field: plain up to a comma or a line break, or quoted.
        const bool quoted = i < end_ && data[i] == '"';
        if (quoted) {
            any = true;
            const size_t start = unquoted_.size();
            for (++i;; ++i) {
                if (i >= end_) {
                    if (!atEnd_)
                        return Scan::More;
                    line = nextLine_;
                    return fault(QStringLiteral("a quote that is never closed"));
                }
                if (data[i] == '"') {
                    if (i + 1 >= end_ && !atEnd_)
                        return Scan::More;
                    if (i + 1 < end_ && data[i + 1] == '"') {
                        unquoted_ += '"';
                        ++i;
                        continue;
                    }
                    ++i;
                    break;
                }
                line += data[i] == '\n';
                unquoted_ += data[i];
            }
            fields_.emplace_back(unquoted_.data() + start, unquoted_.size() - start);
        } else {
            const qsizetype start = i;
            while (i < end_ && data[i] != ',' && data[i] != '\n' && data[i] != '\r' &&
                   data[i] != '"')
                ++i;
            if (i < end_ && data[i] == '"')
                return fault(QStringLiteral("a stray quote inside a field"));
            any = any || i > start;
            fields_.emplace_back(data + start, static_cast<size_t>(i - start));
        }
        // What follows a field: a comma, a line break, or the end of the text.
        if (i >= end_) {
            if (!atEnd_)
                return Scan::More;
            if (!any && fields_.size() == 1 && fields_.front().empty())
                return Scan::More;
            return finish(i);
        }
        const char c = data[i];
        if (c == ',') {
            any = true;
            ++i;
            continue;
        }
        if (c == '\n')
            return finish(i + 1);
        if (i + 1 >= end_ && !atEnd_)
            return Scan::More;
        if (c == '\r' && i + 1 < end_ && data[i + 1] == '\n')
            return finish(i + 2);
        return fault(quoted ? QStringLiteral("text after a closing quote")
                            : QStringLiteral("a stray carriage return inside a field"));
    }
}

namespace {
constexpr qsizetype Shown = 40;
}

QString headOf(std::string_view field) {
    // Only the head is decoded: a field of megabytes costs no more than a short one (a
    // character is at most four bytes, and one more tells that there is more).
    const size_t bytes = std::min<size_t>(field.size(), Shown * 4 + 1);
    return headOf(QString::fromUtf8(field.data(), static_cast<qsizetype>(bytes)));
}

QString headOf(const QString& field) {
    if (field.size() <= Shown)
        return field;
    // Never half of a character that takes two code units.
    const qsizetype cut = field.at(Shown - 1).isHighSurrogate() ? Shown - 1 : Shown;
    return field.left(cut) + QChar(0x2026);
}

} // namespace kavlet::bench
