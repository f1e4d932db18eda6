#pragma once

#include <QIODevice>
#include <QString>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The records of a CSV text (RFC 4180) read from a device one at a time, a bounded piece at a
// time, so a recording of any length is read in the same small memory.
namespace kavlet::bench {

class CsvReader {
public:
    // Longer than any row of the record format can be: a row this long is refused.
    static constexpr qsizetype MaxRecordBytes = 64 * 1024;
    static constexpr qsizetype ChunkBytes = 1024 * 1024;

    // Reads `chunkBytes` at a time (a reader of a piece of a file takes less).
    explicit CsvReader(QIODevice& device, qsizetype chunkBytes = ChunkBytes);

    enum class Read { Record, End };
    // Takes the next record: Record with its fields, End at the end, or why the text is no CSV
    // (naming the line).
    std::variant<Read, QString> next();
    // The record's first line, and its fields as UTF-8, valid until the next call.
    int line() const { return line_; }
    const std::vector<std::string_view>& fields() const { return fields_; }
    // Where in the device the next record starts (or the text ends).
    qint64 offset() const { return start_ + read_ - (end_ - begin_); }

private:
    enum class Scan { Done, More };
    // A record's end found, more text needed, or why the text is no CSV.
    std::variant<Scan, QString> scan();
    bool fill();

    QIODevice& device_;
    qint64 start_ = 0;
    qint64 read_ = 0;
    std::vector<char> buffer_;
    qsizetype begin_ = 0;
    qsizetype end_ = 0;
    bool atEnd_ = false;
    int line_ = 0;
    int nextLine_ = 1;
    std::vector<std::string_view> fields_;
    // Quoted fields unescaped; reserved once, so the views into it stay where they are.
    std::string unquoted_;
};

// A field as a refusal quotes it: whole when short, else its first characters and an ellipsis
// (the windows' rule), so a huge field cannot flood the terminal.
QString headOf(std::string_view field);
QString headOf(const QString& field);

} // namespace kavlet::bench
