// How keys and values are turned into text a list can show.

#include "dictionary/ValueText.h"

#include "CollidingKeys.h"

#include <QHash>

#include <gtest/gtest.h>

namespace kavlet::dictionary {
namespace {

struct TextCase {
    const char* name;
    QByteArray bytes;
    QString text;
    friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }
};

class DisplayText : public ::testing::TestWithParam<TextCase> {};

TEST_P(DisplayText, ShowsEveryByte) {
    EXPECT_EQ(displayText(GetParam().bytes), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayText,
    ::testing::Values(
        TextCase{"Plain", "hello world", "hello world"}, TextCase{"Empty", "", ""},
        TextCase{"Utf8", QStringLiteral("grüße ✓ 😀").toUtf8(), QStringLiteral("grüße ✓ 😀")},
        TextCase{"Controls",
                 QByteArray("a\nb\rc\td\x01"
                            "e\x7f",
                            10),
                 "a\\nb\\rc\\td\\x01e\\x7F"},
        TextCase{"Nul", QByteArray("a\0b", 3), "a\\x00b"},
        TextCase{"InvalidByte", "\xff\xfe", "\\xFF\\xFE"},
        TextCase{"LoneContinuation", "a\x80z", "a\\x80z"},
        TextCase{"Overlong", "\xc0\xaf", "\\xC0\\xAF"},
        TextCase{"OverlongThreeBytes", "\xe0\x80\xaf", "\\xE0\\x80\\xAF"},
        TextCase{"Surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
        TextCase{"AboveUnicode", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        TextCase{"CutSequence", "ok\xe2\x9c", "ok\\xE2\\x9C"},
        TextCase{"BrokenThenValid", QByteArray("\xe2(\xc3\xa9", 4), QStringLiteral("\\xE2(é")},
        TextCase{"Backslash", "C:\\temp", "C:\\\\temp"},
        TextCase{"BackslashBesideAnEscape", "\\\n", "\\\\\\n"},
        // Four characters a byte, far beyond the room a text starts with.
        TextCase{"OnlyEscapes", QByteArray(300, '\x01'), QStringLiteral("\\x01").repeated(300)},
        TextCase{"EscapesAfterWideCharacters",
                 QStringLiteral("😀").repeated(50).toUtf8() + QByteArray(100, '\0'),
                 QStringLiteral("😀").repeated(50) + QStringLiteral("\\x00").repeated(100)}),
    [](const auto& info) { return std::string(info.param.name); });

// A byte that needs an escape, against the same escape written out as plain characters: the
// two must never share a text. collidingKeys() is used against a real server too.
TEST(DisplayText, NoTwoOfTheCollidingPairsShareAText) {
    const QList<QByteArray> keys = collidingKeys();
    QHash<QString, QByteArray> seen;
    for (const QByteArray& key : keys) {
        const QString text = displayText(key);
        EXPECT_FALSE(seen.contains(text)) << text.toStdString() << " stands for two keys";
        seen.insert(text, key);
    }
    EXPECT_EQ(seen.size(), keys.size());
}

TEST(KeyText, ShowsShortKeysWholeAndLongOnesByHeadLengthAndDigest) {
    const QByteArray shortest(kKeyPreviewBytes, 'k');
    EXPECT_EQ(keyText(shortest), displayText(shortest));
    EXPECT_EQ(keyText("a\\xFF"), displayText("a\\xFF"));

    QByteArray a(50 * 1024 * 1024, 'a');
    QByteArray b = a;
    b[b.size() - 1] = 'b'; // same head, same length
    const QString textA = keyText(a);
    const QString textB = keyText(b);
    EXPECT_NE(textA, textB);
    EXPECT_TRUE(textA.startsWith(QString(kKeyPreviewBytes, 'a') + QChar(0x2026) +
                                 QStringLiteral(" (52428800 bytes, #")))
        << textA.right(60).toStdString();
    EXPECT_LT(textA.size(), kKeyPreviewBytes + 64);
    EXPECT_EQ(keyText(a), textA); // the same key, the same text

    // A key one byte over the limit already has the short form, and no key shown whole can
    // spell out a long key's text: that text is longer than the limit.
    const QByteArray over(kKeyPreviewBytes + 1, 'k');
    EXPECT_TRUE(keyText(over).endsWith(QStringLiteral(")")));
    EXPECT_GT(keyText(over).toUtf8().size(), kKeyPreviewBytes);
    EXPECT_NE(keyText(keyText(over).toUtf8()), keyText(over));
}

// A row's text turned back into its key, as asking the server about a row does.
TEST(KeyBytes, GivesBackEveryKeyShownWhole) {
    QList<QByteArray> keys = collidingKeys();
    keys << QStringLiteral("grüße ✓ 😀").toUtf8() << QByteArray() << QByteArray(1, '\x01')
         << QByteArray(kKeyPreviewBytes, 'k');
    for (const QByteArray& key : keys)
        EXPECT_EQ(keyBytes(keyText(key)), key) << keyText(key).toStdString();
}

TEST(KeyBytes, FindsNoKeyForTextNoKeyIsShownAs) {
    const QString longKey = keyText(QByteArray(kKeyPreviewBytes + 1, 'k'));
    for (const QString& text :
         {longKey, QStringLiteral("trailing\\"), QStringLiteral("a\\q"),
          QStringLiteral("short\\x4"), QStringLiteral("\\xZZ"), QStringLiteral("raw\ttab"),
          QStringLiteral("lower\\xff"), QStringLiteral("ascii\\x41")})
        EXPECT_EQ(keyBytes(text), std::nullopt) << text.toStdString();
}

TEST(DisplayHead, DropsACharacterCutOffAtTheEnd) {
    EXPECT_EQ(displayHead("ok\xe2\x9c"), "ok");
    EXPECT_EQ(displayHead("ok\xff"), "ok\\xFF"); // not a cut character: a bad byte
    EXPECT_EQ(displayHead(QStringLiteral("ok✓").toUtf8()), QStringLiteral("ok✓"));
}

TEST(LongStringText, ShowsHeadAndFullLength) {
    EXPECT_EQ(longStringText("abc", 20971520), QStringLiteral("abc\u2026 (20971520 bytes)"));
    EXPECT_EQ(longStringText("ab\xc3", 5000), QStringLiteral("ab\u2026 (5000 bytes)"));
}

TEST(ElementText, ShortensLongElements) {
    EXPECT_EQ(elementText("short"), "short");
    const QByteArray exact(kElementPreviewChars, 'e');
    EXPECT_EQ(elementText(exact), QString::fromLatin1(exact));
    const QString longer = elementText(QByteArray(1000, 'l'));
    EXPECT_EQ(longer, QString(kElementPreviewChars, 'l') + QChar(0x2026));
    // A character outside the basic plane is not split in half.
    const QString emoji = elementText(QStringLiteral("😀").repeated(40).toUtf8());
    EXPECT_FALSE(emoji.at(emoji.size() - 2).isHighSurrogate());
    EXPECT_TRUE(emoji.endsWith(QChar(0x2026)));
}

TEST(CollectionText, NamesTypeSizeAndElements) {
    EXPECT_EQ(collectionText("hash", 3, {"a=1", "b=2", "c=3"}), "hash, 3 fields: a=1, b=2, c=3");
    EXPECT_EQ(collectionText("list", 1, {"x"}), "list, 1 item: x");
    EXPECT_EQ(collectionText("set", 9, {"1", "2"}), QStringLiteral("set, 9 members: 1, 2, \u2026"));
    EXPECT_EQ(collectionText("stream", 1, {"1-0"}), "stream, 1 entry: 1-0");
    EXPECT_EQ(collectionText("zset", 2, {}), QStringLiteral("zset, 2 members: \u2026"));
    EXPECT_EQ(collectionText("vectorset", 2, {"a", "b"}), "vectorset, 2 elements: a, b");
}

} // namespace
} // namespace kavlet::dictionary
