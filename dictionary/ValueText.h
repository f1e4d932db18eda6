#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringList>

namespace kavlet::dictionary {

// How much of a value the mirror shows: strings up to this many bytes whole, longer ones as
// their head and full length; other types as their size and first few elements.
inline constexpr qsizetype kStringPreviewBytes = 1024;
inline constexpr int kPreviewElements = 5;
inline constexpr qsizetype kElementPreviewChars = 32;

// Bytes as text that a list can show: valid UTF-8 as it is; newline, carriage return and tab
// as \n, \r, \t; other control characters and bytes that are not UTF-8 as \xNN. Nothing is
// dropped, so different bytes give different text, except that a backslash stays as it is.
QString displayText(QByteArrayView bytes);

// The same for the first bytes of a longer value: a character cut off at the end is dropped
// rather than shown as escapes.
QString displayHead(QByteArrayView head);

// A string too long to show whole: its head, an ellipsis and its full length in bytes.
QString longStringText(QByteArrayView head, qint64 length);

// One element of a collection preview, shortened to kElementPreviewChars characters.
QString elementText(QByteArrayView bytes);

// "hash, 3 fields: a=1, b=2, c=3": the type, its size in its own unit and the elements shown,
// with an ellipsis when there are more than were shown.
QString collectionText(const QString& type, qint64 size, const QStringList& shown);

} // namespace kavlet::dictionary
