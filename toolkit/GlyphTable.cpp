#include "toolkit/GlyphTable.h"

#include <QFontMetrics>
#include <QGlyphRun>
#include <QHash>
#include <QPainter>
#include <QTextLayout>
#include <QVarLengthArray>

#include <algorithm>
#include <memory>
#include <random>

namespace ui::detail {

namespace {

constexpr QChar EllipsisChar(0x2026);
// A longer text (a cell or a text box shows a few dozen characters) is shaped.
constexpr qsizetype MaxChars = 4096;

int toFixed(qreal pixels) {
    return qRound(pixels * 64);
}

// The glyphs of a text laid out on one line in one font, or nothing when it took more fonts.
struct Shaped {
    QList<quint32> glyphs;
    std::vector<int> x; // each glyph's position
    int naturalWidth = 0;
    bool oneFont = false;
};

Shaped shape(const QString& text, const QFont& font) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::ManualWrap);
    layout.setTextOption(option);
    layOutLine(layout, 1 << 20);
    Shaped shaped;
    const QList<QGlyphRun> runs = layout.glyphRuns();
    shaped.oneFont = runs.size() == 1;
    if (!shaped.oneFont)
        return shaped;
    shaped.glyphs = runs[0].glyphIndexes();
    for (const QPointF& position : runs[0].positions())
        shaped.x.push_back(toFixed(position.x()));
    shaped.naturalWidth = toFixed(layout.lineAt(0).naturalTextWidth());
    return shaped;
}

// Every ordered pair of `chars` once, each character followed by the next: a walk through
// every pair (an Euler circuit of the complete graph with loops).
QString everyPair(const QString& chars) {
    const int n = static_cast<int>(chars.size());
    std::vector<int> nextOf(static_cast<std::size_t>(n));
    std::vector<int> circuit;
    std::vector<int> stack{0};
    while (!stack.empty()) {
        const int c = stack.back();
        if (nextOf[static_cast<std::size_t>(c)] < n) {
            stack.push_back(nextOf[static_cast<std::size_t>(c)]++);
        } else {
            circuit.push_back(c);
            stack.pop_back();
        }
    }
    QString text;
    for (auto it = circuit.rbegin(); it != circuit.rend(); ++it)
        text += chars[*it];
    return text;
}

} // namespace

void layOutLine(QTextLayout& layout, int width) {
    layout.setCacheEnabled(true); // else the glyphs laid out are shaped once more to draw them
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLineWidth(width);
    line.setPosition(QPointF(0, 0));
    layout.endLayout();
}

const GlyphTable* GlyphTable::of(const QFont& font) {
    static QHash<QString, std::shared_ptr<const GlyphTable>> known;
    const QString key = font.key();
    auto found = known.find(key);
    if (found == known.end()) {
        auto table = std::make_shared<GlyphTable>(font);
        found = known.insert(key, table->usable_ ? table : nullptr);
    }
    return found->get();
}

GlyphTable::GlyphTable(const QFont& font)
    : raw_(QRawFont::fromFont(font)) {
    usable_ = learnGlyphs(font) && learnPairs(font) && learnEllipsis(font);
    if (usable_) {
        learnLine(font);
        usable_ = foretells(font);
    }
}

bool GlyphTable::covers(QStringView text) const {
    if (text.size() > MaxChars)
        return false;
    int last = -1;
    for (const QChar c : text) {
        if (!inRange(c.unicode()) || !covered_[static_cast<std::size_t>(indexOf(c.unicode()))])
            return false;
        const int index = indexOf(c.unicode());
        if (last >= 0 && joins_[static_cast<std::size_t>(last * Chars + index)])
            return false;
        last = index;
    }
    return true;
}

void GlyphTable::place(QStringView text, Then then, std::vector<int>& x) const {
    x.resize(static_cast<std::size_t>(text.size()) + 1);
    int at = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        x[static_cast<std::size_t>(i)] = at;
        const int next = i + 1 < text.size() ? indexOf(text[i + 1].unicode()) : follower(then);
        at += advance(indexOf(text[i].unicode()), next);
    }
    x.back() = at;
}

void GlyphTable::draw(QPainter& painter, QPointF origin, QStringView text,
                      const std::vector<int>& x, bool ellipsis) const {
    QVarLengthArray<quint32, 64> glyphs;
    QVarLengthArray<QPointF, 64> positions;
    for (qsizetype i = 0; i < text.size(); ++i) {
        glyphs.append(glyph(text[i]));
        positions.append(QPointF(origin.x() + x[static_cast<std::size_t>(i)] / 64.0, origin.y()));
    }
    if (ellipsis) {
        glyphs.append(ellipsisGlyph_);
        positions.append(QPointF(origin.x() + x.back() / 64.0, origin.y()));
    }
    QGlyphRun run;
    run.setRawFont(raw_);
    run.setRawData(glyphs.constData(), positions.constData(), static_cast<int>(glyphs.size()));
    painter.drawGlyphRun(QPointF(), run);
}

// Each character's glyph, and its advance at the end of a text (shaped, the engine rounds
// advances to whole pixels where the font cannot place glyphs between them). A character the
// font has no glyph of, or shapes otherwise, is left out; printable ASCII must all be there.
bool GlyphTable::learnGlyphs(const QFont& font) {
    for (int c = 0; c < Chars; ++c) {
        const QString text(charOf(c));
        const QList<quint32> glyph = raw_.glyphIndexesForString(text);
        const bool ascii = c < 0x5f;
        // The soft hyphen shows only where a line breaks.
        if (glyph.size() != 1 || glyph[0] == 0 || text[0] == QChar(0xad)) {
            if (ascii)
                return false;
            continue;
        }
        const Shaped shaped = shape(text, font);
        if (!shaped.oneFont || shaped.glyphs.size() != 1 || shaped.glyphs[0] != glyph[0]) {
            if (ascii)
                return false;
            continue;
        }
        glyphs_[static_cast<std::size_t>(c)] = glyph[0];
        covered_[static_cast<std::size_t>(c)] = true;
        coveredIndexes_.push_back(c);
        advance(c, follower(Then::End)) = shaped.naturalWidth;
    }
    return true;
}

// The pairs in pieces of the walk through every pair; a piece not shaped glyph for character
// is shaped pair by pair, to find the pairs the font joins.
bool GlyphTable::learnPairs(const QFont& font) {
    QString chars;
    for (const int c : coveredIndexes_)
        chars += charOf(c);
    const QString pairs = everyPair(chars);
    const auto asGlyphs = [this](const Shaped& shaped, const QString& text) {
        if (!shaped.oneFont || shaped.glyphs.size() != text.size())
            return false;
        for (qsizetype i = 0; i < text.size(); ++i)
            if (shaped.glyphs[i] != glyph(text[i]))
                return false;
        return true;
    };
    constexpr qsizetype Piece = 64;
    for (qsizetype from = 0; from + 1 < pairs.size(); from += Piece - 1) {
        const QString piece = pairs.mid(from, Piece);
        const Shaped shaped = shape(piece, font);
        if (asGlyphs(shaped, piece)) {
            for (qsizetype i = 0; i + 1 < piece.size(); ++i)
                advance(indexOf(piece[i].unicode()), indexOf(piece[i + 1].unicode())) =
                    shaped.x[static_cast<std::size_t>(i + 1)] -
                    shaped.x[static_cast<std::size_t>(i)];
            continue;
        }
        bool joined = false;
        for (qsizetype i = 0; i + 1 < piece.size(); ++i) {
            const QString pair = piece.mid(i, 2);
            const int c = indexOf(pair[0].unicode());
            const int next = indexOf(pair[1].unicode());
            const Shaped two = shape(pair, font);
            if (asGlyphs(two, pair)) {
                advance(c, next) = two.x[1] - two.x[0];
            } else {
                joins_[static_cast<std::size_t>(c * Chars + next)] = true;
                joined = true;
            }
        }
        if (!joined)
            return false; // shaped by a context longer than a pair
    }
    return true;
}

// The ellipsis the text engine elides with, the font's own; a font without one (the engine
// then elides with three full stops) is left to the engine.
bool GlyphTable::learnEllipsis(const QFont& font) {
    const QList<quint32> glyph = raw_.glyphIndexesForString(QString(EllipsisChar));
    if (glyph.size() != 1 || glyph[0] == 0)
        return false;
    ellipsisGlyph_ = glyph[0];
    ellipsisWidth_ = toFixed(raw_.advancesForGlyphIndexes(glyph)[0].x());
    QString text;
    for (const int c : coveredIndexes_)
        text += charOf(c) + QString(EllipsisChar);
    const Shaped shaped = shape(text, font);
    if (!shaped.oneFont || shaped.glyphs.size() != text.size())
        return false;
    for (std::size_t i = 0; i < coveredIndexes_.size(); ++i) {
        if (shaped.glyphs[static_cast<qsizetype>(2 * i + 1)] != ellipsisGlyph_)
            return false;
        advance(coveredIndexes_[i], follower(Then::Ellipsis)) =
            shaped.x[2 * i + 1] - shaped.x[2 * i];
    }
    return true;
}

// Where the engine puts the line of one font, and which characters' ink stays within it. The
// bounding box of a text only grows with every character added, so any text of characters
// that stay within the line together does too: all of them where they do, else as many as
// keep so, taken in order.
void GlyphTable::learnLine(const QFont& font) {
    QTextLayout layout(QStringLiteral("x"), font);
    layOutLine(layout, 1 << 20);
    ascent_ = toFixed(layout.lineAt(0).ascent());
    boxHeight_ = layout.boundingRect().size().toSize().height();
    const QFontMetrics metrics(font);
    const auto within = [&](const QString& text) {
        return metrics.boundingRect(text).height() <= metrics.height();
    };
    QString all;
    for (const int c : coveredIndexes_)
        all += charOf(c);
    const bool allWithin = within(all);
    QString together;
    for (const int c : coveredIndexes_) {
        if (allWithin || within(together + charOf(c))) {
            together += charOf(c);
            withinLine_[static_cast<std::size_t>(c)] = true;
        }
    }
}

bool GlyphTable::withinLine(QStringView text) const {
    return std::all_of(text.begin(), text.end(), [this](QChar c) {
        return withinLine_[static_cast<std::size_t>(indexOf(c.unicode()))];
    });
}

// Random texts of the covered characters, with spaces among them and at their ends, and some
// elided: the table places every glyph where the engine does.
bool GlyphTable::foretells(const QFont& font) const {
    std::mt19937 random(20261222);
    std::vector<int> x;
    const auto pick = [&] { return charOf(coveredIndexes_[random() % coveredIndexes_.size()]); };
    for (int n = 0; n < 200; ++n) {
        QString text;
        const int length = 1 + static_cast<int>(random() % 40);
        for (int i = 0; i < length; ++i)
            text += random() % 6 == 0 ? QChar(u' ') : pick();
        if (!covers(text))
            continue;
        const bool elided = n % 4 == 0;
        const QString shown = text + (elided ? QString(EllipsisChar) : QString());
        const Shaped shaped = shape(shown, font);
        place(text, elided ? Then::Ellipsis : Then::End, x);
        if (!shaped.oneFont || shaped.glyphs.size() != shown.size())
            return false;
        for (qsizetype i = 0; i < shown.size(); ++i) {
            const quint32 expected = i < text.size() ? glyph(text[i]) : ellipsisGlyph_;
            if (shaped.glyphs[i] != expected ||
                shaped.x[static_cast<std::size_t>(i)] != x[static_cast<std::size_t>(i)])
                return false;
        }
        if (!elided && shaped.naturalWidth != x.back())
            return false;
    }
    return true;
}

} // namespace ui::detail
