/*
 * Turns raw bytes into readable text and, for keys, turns that text back into the same bytes.
 * convert decodes valid UTF-8 and escapes control characters, backslashes and invalid bytes, so
 * that different byte strings get different texts when nothing is cut. displayText treats its
 * input as whole, displayHead as the start of something longer. keyBytes undoes displayText and
 * checks itself by running it again, so a change to the escapes must be made in both directions.
 */
#include "dictionary/ValueText.h"

#include <QCryptographicHash>

namespace kavlet::dictionary {

namespace {

const QChar kEllipsis(0x2026);

// Length of the valid UTF-8 sequence at p (1 to 4), 0 when it is not valid, or -1 when it is
// a valid start that the end of the bytes cuts off.
int sequenceLength(const unsigned char* p, qsizetype left, char32_t* code) {
    // At least one byte must be left. The code is meaningful only when the result is positive.
    const unsigned char b0 = p[0];
    if (b0 < 0x80) {
        *code = b0;
        return 1;
    }
    int length = 0;
    unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
    // C0 and C1 are left out because they could only begin overlong forms of ASCII characters.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        *code = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        *code = b0 & 0x0F;
        if (b0 == 0xE0)
            lo = 0xA0; // no overlong forms
        else if (b0 == 0xED)
            hi = 0x9F; // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        *code = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90;
        else if (b0 == 0xF4)
            hi = 0x8F; // nothing above U+10FFFF
    } else {
        return 0;
    }
    // Each further byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC. The -1 comes only
    // when the bytes present fit so far, so E2 82 at the end gives -1 but E2 41 gives 0.
    for (int i = 1; i < length; ++i) {
        if (i >= left)
            return -1;
        const unsigned char b = p[i];
        if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF))
            return 0;
        *code = (*code << 6) | (b & 0x3F);
    }
    return length;
}

// Written straight into the text, which has room for the longest form of every byte.
char16_t* writeEscape(char16_t* out, unsigned char byte) {
    // The upper case matters: keyBytes refuses \xff because this writes \xFF.
    static const char digits[] = "0123456789ABCDEF";
    *out++ = u'\\';
    *out++ = u'x';
    *out++ = static_cast<char16_t>(digits[byte >> 4]);
    *out++ = static_cast<char16_t>(digits[byte & 0xF]);
    return out;
}

char16_t* writePair(char16_t* out, char16_t escaped) {
    *out++ = u'\\';
    *out++ = escaped;
    return out;
}

QString convert(QByteArrayView bytes, bool cutAtEnd) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const qsizetype size = bytes.size();
    if (isShownAsIs(bytes))
        return QString::fromLatin1(bytes.data(), size);

    // Most bytes take a character; room for four more (\xNN) is made before each.
    QString text(size + 16, Qt::Uninitialized);
    char16_t* begin = reinterpret_cast<char16_t*>(text.data());
    char16_t* out = begin;
    for (qsizetype i = 0; i < size;) {
        if (begin + text.size() - out < 4) {
            // resize may move the text, so the position is kept as an offset and both pointers are
            // taken anew.
            const qsizetype written = out - begin;
            text.resize(text.size() * 2);
            begin = reinterpret_cast<char16_t*>(text.data());
            out = begin + written;
        }
        char32_t code = 0;
        const int length = sequenceLength(data + i, size - i, &code);
        // A head may be cut inside a character, whose first bytes are then dropped. In a whole
        // value they are real data: E2 82 at its end becomes \xE2\x82.
        if (length == -1 && cutAtEnd)
            break;
        if (length <= 0) {
            // One byte is consumed, not the whole failed sequence, so a valid character right
            // after it is still read: E2 41 gives \xE2 and then A.
            out = writeEscape(out, data[i]);
            ++i;
            continue;
        }
        if (code == '\\')
            out = writePair(out, u'\\');
        else if (code == '\n')
            out = writePair(out, u'n');
        else if (code == '\r')
            out = writePair(out, u'r');
        else if (code == '\t')
            out = writePair(out, u't');
        else if (code < 0x20 || code == 0x7F)
            out = writeEscape(out, static_cast<unsigned char>(code));
        else if (code < 0x10000)
            *out++ = static_cast<char16_t>(code);
        else {
            *out++ = QChar::highSurrogate(code);
            *out++ = QChar::lowSurrogate(code);
        }
        i += length;
    }
    text.truncate(out - begin);
    return text;
}

} // namespace

bool isShownAsIs(QByteArrayView bytes) {
    for (const char c : bytes) {
        // Bytes from 0x80 up are refused whether char is signed or not: they are negative and
        // below 0x20, or above 0x7F. Empty input counts as plain.
        if (c < 0x20 || c >= 0x7F || c == '\\')
            return false;
    }
    return true;
}

QString displayText(QByteArrayView bytes) {
    return convert(bytes, false);
}

QString displayHead(QByteArrayView head) {
    return convert(head, true);
}

QString keyText(QByteArrayView key) {
    if (key.size() <= kKeyPreviewBytes)
        return displayText(key);
    // The digest covers the whole key, so long keys with the same head and length can be told
    // apart. 16 of its 20 bytes are kept, as 32 hex digits.
    const QByteArray digest =
        QCryptographicHash::hash(key, QCryptographicHash::Blake2b_160).first(16).toHex();
    return displayHead(key.first(kKeyPreviewBytes)) + kEllipsis +
           QStringLiteral(" (%1 bytes, #%2)")
               .arg(QString::number(key.size()), QString::fromLatin1(digest));
}

std::optional<QByteArray> keyBytes(QStringView text) {
    QByteArray bytes;
    // Start of the plain run not yet copied. For a\nb, the backslash at 1 copies a, the escape
    // adds a newline, and the run restarts at 3 with b.
    qsizetype plainFrom = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != u'\\')
            continue;
        bytes += text.sliced(plainFrom, i - plainFrom).toUtf8();
        // A backslash at the very end gives a null character here, which matches no escape and is
        // refused.
        const QChar escape = i + 1 < text.size() ? text[i + 1] : QChar();
        if (escape == u'\\' || escape == u'n' || escape == u'r' || escape == u't') {
            bytes += escape == u'\\' ? '\\' : escape == u'n' ? '\n' : escape == u'r' ? '\r' : '\t';
            i += 1;
        } else if (escape == u'x' && i + 3 < text.size()) {
            bool hex = false;
            const uint byte = text.sliced(i + 2, 2).toUInt(&hex, 16);
            if (!hex)
                return std::nullopt;
            bytes += static_cast<char>(byte);
            i += 3;
        } else {
            return std::nullopt;
        }
        plainFrom = i + 1;
    }
    bytes += text.sliced(plainFrom).toUtf8();
    // Only what displayText gives back the same way is a key's text (no raw control character,
    // no escape in another spelling, no short form).
    if (bytes.size() > kKeyPreviewBytes || displayText(bytes) != text)
        return std::nullopt;
    return bytes;
}

QString longStringText(QByteArrayView head, qint64 length) {
    // length is that of the whole string, not of head, and the ellipsis is added in any case.
    return displayHead(head) + kEllipsis + QStringLiteral(" (%1 bytes)").arg(length);
}

QString elementText(QByteArrayView bytes) {
    // Never more bytes than four per character could fill.
    const bool cut = bytes.size() > kElementPreviewChars * 4;
    QString text = cut ? displayHead(bytes.first(kElementPreviewChars * 4)) : displayText(bytes);
    if (text.size() > kElementPreviewChars || cut) {
        qsizetype end = qMin(text.size(), kElementPreviewChars);
        // The limit counts UTF-16 units, so it can fall inside a surrogate pair; the first half is
        // then dropped too.
        if (end > 0 && text.at(end - 1).isHighSurrogate())
            --end;
        text.truncate(end);
        text += kEllipsis;
    }
    return text;
}

QString collectionText(const QString& type, qint64 size, const QStringList& shown) {
    struct Unit {
        const char* type;
        const char* one;
        const char* many;
    };
    static const Unit units[] = {{"hash", "field", "fields"},
                                 {"list", "item", "items"},
                                 {"set", "member", "members"},
                                 {"zset", "member", "members"},
                                 {"stream", "entry", "entries"}};
    // A type missing from the table keeps this general word.
    QString unit = size == 1 ? QStringLiteral("element") : QStringLiteral("elements");
    for (const Unit& u : units) {
        if (type == QLatin1String(u.type))
            unit = QString::fromLatin1(size == 1 ? u.one : u.many);
    }
    QString text = QStringLiteral("%1, %2 %3").arg(type, QString::number(size), unit);
    if (!shown.isEmpty() || size > 0) {
        QStringList parts = shown;
        // Three fields with a and b shown give "hash, 3 fields: a, b, …"; with none shown the
        // ellipsis stands alone, and an empty set is just "set, 0 members".
        if (shown.size() < size)
            parts.append(kEllipsis);
        text += QLatin1String(": ") + parts.join(QLatin1String(", "));
    }
    return text;
}

} // namespace kavlet::dictionary
