#pragma once

#include <QFont>
#include <QRawFont>
#include <QStringView>

#include <array>
#include <vector>

class QPainter;
class QTextLayout;

namespace ui::detail {

// Lays out the one line of `layout` in `width` pixels, keeping its glyphs for drawing it.
void layOutLine(QTextLayout& layout, int width);

// What the text engine makes of the printable characters of Latin-1 (ASCII's and the
// supplement's) in one font, learnt from the engine itself: a glyph per character, and each
// character's advance by the character after it (its kerning). Where that is all the shaping
// does, a text's glyphs and positions follow from the table without shaping it, which is
// most of the cost of painting a short text. A pair the font joins into one glyph (a ligature
// such as "fi") is marked, and a text holding one is shaped; so is a text with a character
// the font has no glyph of. Learnt once per font, and used only when it foretells the
// engine's positions of random texts exactly. Lengths are in 64ths of a pixel, the unit the
// engine counts in, so that sums are exact.
class GlyphTable {
public:
    // The table of `font`, or null where its texts must be shaped.
    static const GlyphTable* of(const QFont& font);

    explicit GlyphTable(const QFont& font);

    // What a character can be followed by besides another: the ellipsis of an elided text,
    // and the end of the text.
    enum class Then { Ellipsis, End };

    // Whether `text` is shaped as the table says: characters it covers, no ligature, and
    // short enough that its positions add up in an int.
    bool covers(QStringView text) const;

    // Each glyph's position in a covered text followed by `then`, and the position after the
    // last: the text's natural width, trailing blanks included, when followed by its end.
    void place(QStringView text, Then then, std::vector<int>& x) const;

    // Draws the glyphs of a covered text at its positions `x` (from place) after `origin` on
    // its baseline, and the ellipsis after them when asked.
    void draw(QPainter& painter, QPointF origin, QStringView text, const std::vector<int>& x,
              bool ellipsis = false) const;

    int ellipsisWidth() const { return ellipsisWidth_; }
    // The line's ascent, and the rounded height of its box, as the engine lays a line out.
    int ascent() const { return ascent_; }
    int boxHeight() const { return boxHeight_; }
    // Whether QFontMetrics::boundingRect of a covered text is no higher than the font's line
    // (QFontMetrics::height): true of a text of the characters that together stay within it.
    bool withinLine(QStringView text) const;

private:
    // ' ' to '~', then U+00A0 to U+00FF.
    static constexpr int Chars = 0x5f + 0x60;
    static constexpr int Followers = Chars + 2; // a character, the ellipsis, the end
    static bool inRange(char16_t c) { return (c >= 0x20 && c < 0x7f) || (c >= 0xa0 && c <= 0xff); }
    static int indexOf(char16_t c) { return c < 0x7f ? c - 0x20 : c - 0xa0 + 0x5f; }
    static QChar charOf(int index) {
        return QChar(static_cast<char16_t>(index < 0x5f ? index + 0x20 : index - 0x5f + 0xa0));
    }
    quint32 glyph(QChar c) const { return glyphs_[indexOf(c.unicode())]; }
    static int follower(Then then) { return then == Then::Ellipsis ? Chars : Chars + 1; }
    int& advance(int c, int next) { return advances_[c * Followers + next]; }
    int advance(int c, int next) const { return advances_[c * Followers + next]; }

    bool learnGlyphs(const QFont& font);
    bool learnPairs(const QFont& font);
    bool learnEllipsis(const QFont& font);
    void learnLine(const QFont& font);
    bool foretells(const QFont& font) const;

    QRawFont raw_;
    bool usable_ = false;
    std::array<bool, Chars> covered_{};
    std::vector<int> coveredIndexes_;
    std::array<quint32, Chars> glyphs_{};
    std::vector<int> advances_ = std::vector<int>(Chars * Followers);
    std::vector<bool> joins_ = std::vector<bool>(Chars * Chars);
    quint32 ellipsisGlyph_ = 0;
    int ellipsisWidth_ = 0;
    int ascent_ = 0;
    int boxHeight_ = 0;
    std::array<bool, Chars> withinLine_{};
};

} // namespace ui::detail
