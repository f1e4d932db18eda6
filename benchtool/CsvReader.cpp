#include "benchtool/CsvReader.h"

#include <array>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kavlet::bench {

namespace {

// Past the text: a stop, then room for a last piece of 16 bytes to be looked at whole.
constexpr qsizetype Tail = 16;

// The first character at or after `from` that a plain field ends at or may not hold (a comma,
// a line break or a quote); the text's stop past its end bounds the search. Sixteen bytes at
// a time where the machine has the instructions: the check pass is mostly this.
const char* nextStop(const char* from) {
#ifdef __SSE2__
    const __m128i comma = _mm_set1_epi8(',');
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i quote = _mm_set1_epi8('"');
    for (;; from += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        const __m128i hits =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, comma), _mm_cmpeq_epi8(bytes, lf)),
                         _mm_or_si128(_mm_cmpeq_epi8(bytes, cr), _mm_cmpeq_epi8(bytes, quote)));
        if (const int mask = _mm_movemask_epi8(hits))
            return from + __builtin_ctz(static_cast<unsigned>(mask));
    }
#else
    while (*from != ',' && *from != '\n' && *from != '\r' && *from != '"')
        ++from;
    return from;
#endif
}

} // namespace

CsvReader::CsvReader(QIODevice& device, qsizetype chunkBytes)
    : device_(device)
    , start_(device.pos())
    , buffer_(static_cast<size_t>(chunkBytes + MaxRecordBytes + Tail)) {
    unquoted_.reserve(static_cast<size_t>(MaxRecordBytes));
    buffer_[0] = '\n';
}

bool CsvReader::fill() {
    // What is left of a record moves to the front; a chunk more follows it.
    std::memmove(buffer_.data(), buffer_.data() + begin_, static_cast<size_t>(end_ - begin_));
    end_ -= begin_;
    begin_ = 0;
    // The byte past the text stays a stop, so a plain field's scan needs no bound.
    const qint64 room = static_cast<qint64>(buffer_.size()) - Tail - end_;
    const qint64 n = device_.read(buffer_.data() + end_, room);
    if (n > 0) {
        end_ += n;
        read_ += n;
    }
    buffer_[static_cast<size_t>(end_)] = '\n';
    atEnd_ = n <= 0;
    return n > 0;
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
            i = nextStop(data + i) - data;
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
