#pragma once

#include <QByteArray>
#include <QList>

namespace kavlet::dictionary {

// Keys in pairs: one holds a byte that is shown as an escape, the other spells that escape out
// in plain characters. One pair for every kind of escape the display text uses.
inline QList<QByteArray> collidingKeys() {
    return {
        QByteArray("a\xff", 2),    QByteArray("a\\xFF"),        // a byte that is not UTF-8
        QByteArray("t\tab"),       QByteArray("t\\tab"),        // tab
        QByteArray("new\nline"),   QByteArray("new\\nline"),    // newline
        QByteArray("cr\r"),        QByteArray("cr\\r"),         // carriage return
        QByteArray("nul\0", 4),    QByteArray("nul\\x00"),      // a control character
        QByteArray("del\x7f"),     QByteArray("del\\x7F"),      // DEL
        QByteArray("cut\xe2\x9c"), QByteArray("cut\\xE2\\x9C"), // a cut UTF-8 sequence
        QByteArray("back\\slash"), QByteArray("back\\\\slash"), // the backslash itself
        QByteArray("\\"),          QByteArray("\\\\"),
    };
}

} // namespace kavlet::dictionary
