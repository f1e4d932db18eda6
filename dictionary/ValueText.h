#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>

namespace kavlet::dictionary {

// How much of a value the mirror shows: strings up to this many bytes whole, longer ones as
// their head and full length; other types as their size and first few elements.
inline constexpr qsizetype kStringPreviewBytes = 1024;
inline constexpr int kPreviewElements = 5;
inline constexpr qsizetype kElementPreviewChars = 32;

// Keys up to this many bytes are shown whole, longer ones by keyText's short form.
inline constexpr qsizetype kKeyPreviewBytes = 1024;

// Bytes as text that a list can show: valid UTF-8 as it is; a backslash as \\; newline,
// carriage return and tab as \n, \r, \t; other control characters and bytes that are not
// UTF-8 as \xNN. Nothing is dropped and every escape starts with a backslash, so different
// bytes always give different text.
QString displayText(QByteArrayView bytes);
// Bytes whose display text is themselves (printable ASCII, no backslash): its UTF-8 is them.
bool isShownAsIs(QByteArrayView bytes);

// A key as text: displayText up to kKeyPreviewBytes; beyond, its head, an ellipsis, its length
// in bytes and a digest of all its bytes. Still one text per key: two long keys differ in one
// of the three, and the short form alone is longer than any key shown whole.
QString keyText(QByteArrayView key);

// The same for the first bytes of a longer value: a character cut off at the end is dropped
// rather than shown as escapes.
QString displayHead(QByteArrayView head);

// The key whose text this is, or none when no key is shown so: keyText's inverse, for a key
// shown whole (a long key's short form keeps only a digest of its bytes).
std::optional<QByteArray> keyBytes(QStringView text);

// A string too long to show whole: its head, an ellipsis and its full length in bytes.
QString longStringText(QByteArrayView head, qint64 length);

// One element of a collection preview, shortened to kElementPreviewChars characters.
QString elementText(QByteArrayView bytes);

// "hash, 3 fields: a=1, b=2, c=3": the type, its size in its own unit and the elements shown,
// with an ellipsis when there are more than were shown.
QString collectionText(const QString& type, qint64 size, const QStringList& shown);

} // namespace kavlet::dictionary
