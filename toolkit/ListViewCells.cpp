#include "toolkit/ListViewCells.h"

#include <QGlyphRun>
#include <QHash>
#include <QPainter>
#include <QRawFont>
#include <QStyle>
#include <QTextLayout>
#include <QWidget>

#include <algorithm>
#include <array>
#include <memory>
#include <random>

namespace ui::detail {

namespace {

// Printable ASCII, ' ' to '~', as indexes from 0; after them the two things a character can
// be followed by besides another: the ellipsis of an elided text, and the end of the text.
constexpr int Chars = 0x5f;
constexpr int FollowedByEllipsis = Chars;
constexpr int AtEnd = Chars + 1;
constexpr QChar EllipsisChar(0x2026);
// A longer text (a cell shows a few dozen characters) is shaped.
constexpr qsizetype MaxChars = 4096;

int indexOf(char c) {
    return c - 0x20;
}

bool printableAscii(QByteArrayView text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// Lengths in 64ths of a pixel, the unit the text engine counts in, so that sums are exact.
int toFixed(qreal pixels) {
    return qRound(pixels * 64);
}

// The one line of an item's text, laid out as the style lays it out in `width` pixels.
void layOut(QTextLayout& layout, int width) {
    layout.setCacheEnabled(true); // else the glyphs laid out are shaped once more to draw them
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLineWidth(width);
    line.setPosition(QPointF(0, 0));
    layout.endLayout();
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
    layOut(layout, 1 << 20);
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

// Every ordered pair of the printable characters once, each character followed by the next: a
// walk through every pair (an Euler circuit of the complete graph with loops).
QString everyPair() {
    std::array<int, Chars> nextOf{};
    std::vector<int> circuit;
    std::vector<int> stack{0};
    while (!stack.empty()) {
        const int c = stack.back();
        if (nextOf[c] < Chars) {
            stack.push_back(nextOf[c]++);
        } else {
            circuit.push_back(c);
            stack.pop_back();
        }
    }
    QString text;
    for (auto it = circuit.rbegin(); it != circuit.rend(); ++it)
        text += QChar(0x20 + *it);
    return text;
}

} // namespace

// What the text engine makes of printable ASCII in one font, learnt from the engine itself: a
// glyph per character, and each character's advance by the character after it (its kerning).
// Where that is all the shaping does, a text's glyphs and positions follow from the table
// without shaping it; a pair the font joins into one glyph (a ligature such as "fi") is
// marked, and a text holding one is shaped. Learnt once per font, and used only when it
// foretells the engine's positions of random texts exactly.
class AsciiShaping {
public:
    static const AsciiShaping* of(const QFont& font) {
        static QHash<QString, std::shared_ptr<const AsciiShaping>> known;
        const QString key = font.key();
        auto found = known.find(key);
        if (found == known.end()) {
            auto shaping = std::make_shared<AsciiShaping>(font);
            found = known.insert(key, shaping->usable_ ? shaping : nullptr);
        }
        return found->get();
    }

    explicit AsciiShaping(const QFont& font)
        : raw_(QRawFont::fromFont(font)) {
        usable_ = learnGlyphs(font) && learnPairs(font) && learnEllipsis(font) && learnLine(font) &&
                  foretells(font);
    }

    const QRawFont& rawFont() const { return raw_; }
    quint32 glyph(int c) const { return glyphs_[c]; }
    quint32 ellipsisGlyph() const { return ellipsisGlyph_; }
    // The advance of `c` followed by `next`: a character, FollowedByEllipsis or AtEnd.
    int advance(int c, int next) const { return advances_[c * (Chars + 2) + next]; }
    int ellipsisWidth() const { return ellipsisWidth_; }
    int ascent() const { return ascent_; }
    int boxHeight() const { return boxHeight_; }

    // Whether `text` is shaped as the table says: printable ASCII with no ligature in it, and
    // short enough that its positions add up in an int.
    bool covers(QByteArrayView text) const {
        if (text.size() > MaxChars || !printableAscii(text))
            return false;
        for (qsizetype i = 0; i + 1 < text.size(); ++i)
            if (joins_[indexOf(text[i]) * Chars + indexOf(text[i + 1])])
                return false;
        return true;
    }

    // Each glyph's position in a covered text followed by `last` (FollowedByEllipsis or
    // AtEnd), and the position after the last.
    void place(QByteArrayView text, int last, std::vector<int>& x) const {
        x.resize(static_cast<std::size_t>(text.size()) + 1);
        int at = 0;
        for (qsizetype i = 0; i < text.size(); ++i) {
            x[static_cast<std::size_t>(i)] = at;
            at += advance(indexOf(text[i]), i + 1 < text.size() ? indexOf(text[i + 1]) : last);
        }
        x.back() = at;
    }

private:
    // Each character's glyph, and its advance at the end of a text (shaped, the engine rounds
    // advances to whole pixels where the font cannot place glyphs between them).
    bool learnGlyphs(const QFont& font) {
        for (int c = 0; c < Chars; ++c) {
            const QString text(QChar(0x20 + c));
            const QList<quint32> glyph = raw_.glyphIndexesForString(text);
            if (glyph.size() != 1 || glyph[0] == 0)
                return false;
            glyphs_[c] = glyph[0];
            const Shaped shaped = shape(text, font);
            if (!shapedAsGlyphs(shaped, text))
                return false;
            advances_[c * (Chars + 2) + AtEnd] = shaped.naturalWidth;
        }
        return true;
    }

    bool shapedAsGlyphs(const Shaped& shaped, const QString& text) const {
        if (!shaped.oneFont || shaped.glyphs.size() != text.size())
            return false;
        for (qsizetype i = 0; i < text.size(); ++i)
            if (shaped.glyphs[i] != glyphs_[text[i].unicode() - 0x20])
                return false;
        return true;
    }

    // The pairs in pieces of the walk through every pair; a piece not shaped glyph for
    // character is shaped pair by pair, to find the pairs the font joins.
    bool learnPairs(const QFont& font) {
        const QString pairs = everyPair();
        constexpr qsizetype Piece = 64;
        for (qsizetype from = 0; from + 1 < pairs.size(); from += Piece - 1) {
            const QString piece = pairs.mid(from, Piece);
            const Shaped shaped = shape(piece, font);
            if (shapedAsGlyphs(shaped, piece)) {
                for (qsizetype i = 0; i + 1 < piece.size(); ++i)
                    setPair(piece[i], piece[i + 1], shaped.x[i + 1] - shaped.x[i]);
                continue;
            }
            bool joined = false;
            for (qsizetype i = 0; i + 1 < piece.size(); ++i) {
                const QString pair = piece.mid(i, 2);
                const Shaped two = shape(pair, font);
                if (shapedAsGlyphs(two, pair)) {
                    setPair(pair[0], pair[1], two.x[1] - two.x[0]);
                } else {
                    joins_[(pair[0].unicode() - 0x20) * Chars + pair[1].unicode() - 0x20] = true;
                    joined = true;
                }
            }
            if (!joined)
                return false; // shaped by a context longer than a pair
        }
        return true;
    }

    void setPair(QChar c, QChar next, int advance) {
        advances_[(c.unicode() - 0x20) * (Chars + 2) + next.unicode() - 0x20] = advance;
    }

    // The ellipsis the text engine elides with, the font's own; a font without one (the
    // engine then elides with three full stops) is left to the engine.
    bool learnEllipsis(const QFont& font) {
        const QList<quint32> glyph = raw_.glyphIndexesForString(QString(EllipsisChar));
        if (glyph.size() != 1 || glyph[0] == 0)
            return false;
        ellipsisGlyph_ = glyph[0];
        ellipsisWidth_ = toFixed(raw_.advancesForGlyphIndexes(glyph)[0].x());
        QString text;
        for (int c = 0; c < Chars; ++c)
            text += QChar(0x20 + c) + QString(EllipsisChar);
        const Shaped shaped = shape(text, font);
        if (!shaped.oneFont || shaped.glyphs.size() != text.size())
            return false;
        for (int c = 0; c < Chars; ++c) {
            if (shaped.glyphs[2 * c + 1] != ellipsisGlyph_)
                return false;
            advances_[c * (Chars + 2) + FollowedByEllipsis] = shaped.x[2 * c + 1] - shaped.x[2 * c];
        }
        return true;
    }

    // Where the style puts the line of one font in a cell.
    bool learnLine(const QFont& font) {
        QTextLayout layout(QStringLiteral("x"), font);
        layOut(layout, 1 << 20);
        ascent_ = toFixed(layout.lineAt(0).ascent());
        boxHeight_ = layout.boundingRect().size().toSize().height();
        return true;
    }

    // Random texts, with spaces among them and at their ends, and some elided: the table
    // places every glyph where the engine does.
    bool foretells(const QFont& font) const {
        std::mt19937 random(20261222);
        std::vector<int> x;
        for (int n = 0; n < 200; ++n) {
            QByteArray text;
            const int length = 1 + static_cast<int>(random() % 40);
            for (int i = 0; i < length; ++i)
                text += random() % 6 == 0 ? ' ' : static_cast<char>(0x21 + random() % (Chars - 1));
            if (!covers(text))
                continue;
            const bool elided = n % 4 == 0;
            const QString shown = QString::fromLatin1(text) + (elided ? QString(EllipsisChar) : "");
            const Shaped shaped = shape(shown, font);
            place(text, elided ? FollowedByEllipsis : AtEnd, x);
            if (!shaped.oneFont || shaped.glyphs.size() != shown.size())
                return false;
            for (qsizetype i = 0; i < shown.size(); ++i) {
                const quint32 glyph = i < text.size() ? glyphs_[indexOf(text[i])] : ellipsisGlyph_;
                if (shaped.glyphs[i] != glyph || shaped.x[i] != x[static_cast<std::size_t>(i)])
                    return false;
            }
            if (!elided && shaped.naturalWidth != x.back())
                return false;
        }
        return true;
    }

    QRawFont raw_;
    bool usable_ = false;
    std::array<quint32, Chars> glyphs_{};
    std::array<int, Chars*(Chars + 2)> advances_{};
    std::array<bool, Chars * Chars> joins_{};
    quint32 ellipsisGlyph_ = 0;
    int ellipsisWidth_ = 0;
    int ascent_ = 0;
    int boxHeight_ = 0;
};

CellPainter::CellPainter(QPainter& painter, const QStyleOptionViewItem& base, const QWidget* view)
    : painter_(painter)
    , view_(view)
    , cell_(base)
    , metrics_(base.font)
    , pen_(painter.pen()) {
    textMargin_ = view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
    textOption_.setWrapMode(QTextOption::ManualWrap);
    textOption_.setTextDirection(base.direction);
    textOption_.setAlignment(QStyle::visualAlignment(base.direction, base.displayAlignment));
    cell_.features |= QStyleOptionViewItem::HasDisplay;
    usable_ = base.showDecorationSelected && !(base.features & QStyleOptionViewItem::WrapText);
    if (base.direction == Qt::LeftToRight && base.textElideMode == Qt::ElideRight &&
        base.displayAlignment == (Qt::AlignLeft | Qt::AlignVCenter))
        ascii_ = AsciiShaping::of(base.font);
}

bool CellPainter::paint(const QModelIndex& index, const QRect& rect, QByteArrayView packed,
                        bool selected, bool focused) {
    if (!printableAscii(packed))
        return false;
    cell_.index = index;
    cell_.rect = rect;
    cell_.state.setFlag(QStyle::State_Selected, selected);
    cell_.state.setFlag(QStyle::State_HasFocus, focused);
    cell_.text = QString::fromLatin1(packed);
    QStyle* style = view_->style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &cell_, &painter_, view_);
    if (!cell_.text.isEmpty()) {
        QPalette::ColorGroup group =
            cell_.state & QStyle::State_Enabled ? QPalette::Normal : QPalette::Disabled;
        if (group == QPalette::Normal && !(cell_.state & QStyle::State_Active))
            group = QPalette::Inactive;
        painter_.setPen(
            cell_.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text));
        const QRect textRect = rect.adjusted(textMargin_, 0, -textMargin_, 0);
        if (ascii_ && ascii_->covers(packed))
            drawGlyphs(textRect, packed);
        else
            drawLayout(textRect);
        painter_.setPen(pen_);
    }
    if (focused)
        drawFocusFrame();
    return true;
}

// The text by the learnt table, elided as QTextEngine::elidedText elides on the right.
void CellPainter::drawGlyphs(const QRect& textRect, QByteArrayView text) {
    const AsciiShaping& ascii = *ascii_;
    ascii.place(text, AtEnd, x_);
    const int width = textRect.width() * 64;
    qsizetype shown = text.size();
    bool ellipsis = false;
    if (x_.back() > width && text.size() > 1) {
        const int available = width - ascii.ellipsisWidth();
        if (available < 0)
            return;
        int used = 0;
        qsizetype next = 0;
        do {
            shown = next++;
            used = x_[static_cast<std::size_t>(next)];
        } while (next < text.size() && used < available);
        ellipsis = true;
        ascii.place(text.first(shown), FollowedByEllipsis, x_);
    }
    const int top = textRect.top() + textRect.height() / 2 - ascii.boxHeight() / 2;
    const qreal baseline = top + ascii.ascent() / 64.0;
    glyphs_.clear();
    positions_.clear();
    for (qsizetype i = 0; i < shown; ++i) {
        glyphs_.append(ascii.glyph(indexOf(text[i])));
        positions_.append(QPointF(textRect.x() + x_[static_cast<std::size_t>(i)] / 64.0, baseline));
    }
    if (ellipsis) {
        glyphs_.append(ascii.ellipsisGlyph());
        positions_.append(QPointF(textRect.x() + x_.back() / 64.0, baseline));
    }
    QGlyphRun run;
    run.setRawFont(ascii.rawFont());
    run.setRawData(glyphs_.constData(), positions_.constData(), static_cast<int>(glyphs_.size()));
    // A single character is never elided: one wider than its cell is cut at the cell's edge.
    const bool cut = !ellipsis && x_.back() > width;
    if (cut) {
        painter_.save();
        painter_.setClipRect(cell_.rect);
    }
    painter_.drawGlyphRun(QPointF(), run);
    if (cut)
        painter_.restore();
}

// The text laid out as the style lays it out (QCommonStyle's viewItemDrawText), shaped once.
void CellPainter::drawLayout(const QRect& textRect) {
    QTextLayout layout(cell_.text, cell_.font);
    layout.setTextOption(textOption_);
    layOut(layout, textRect.width());
    // The line centred as the style centres it: on the rounded height of the text's box.
    const QRect box = QStyle::alignedRect(Qt::LayoutDirectionAuto, cell_.displayAlignment,
                                          layout.boundingRect().size().toSize(), textRect);
    const QPointF position(textRect.x(), box.top());
    if (layout.lineAt(0).naturalTextWidth() <= textRect.width()) {
        layout.draw(&painter_, position);
        return;
    }
    QTextLayout elided(metrics_.elidedText(cell_.text, cell_.textElideMode, textRect.width()),
                       cell_.font);
    elided.setTextOption(textOption_);
    layOut(elided, textRect.width());
    // As in drawGlyphs, a text the engine does not elide is cut at the cell's edge.
    painter_.save();
    painter_.setClipRect(cell_.rect);
    elided.draw(&painter_, position);
    painter_.restore();
}

// The focus frame as QCommonStyle draws it over an item view's item.
void CellPainter::drawFocusFrame() {
    QStyle* style = view_->style();
    QStyleOptionFocusRect frame;
    frame.QStyleOption::operator=(cell_);
    frame.rect = style->subElementRect(QStyle::SE_ItemViewItemFocusRect, &cell_, view_);
    frame.state |= QStyle::State_KeyboardFocusChange | QStyle::State_Item;
    const QPalette::ColorGroup group =
        cell_.state & QStyle::State_Enabled ? QPalette::Normal : QPalette::Disabled;
    frame.backgroundColor = cell_.palette.color(
        group, cell_.state & QStyle::State_Selected ? QPalette::Highlight : QPalette::Window);
    // Inside the cell, as the style clips an item to it: at a scale of 150 % the frame's
    // smoothed edge would reach into the next row.
    painter_.save();
    painter_.setClipRect(cell_.rect);
    style->drawPrimitive(QStyle::PE_FrameFocusRect, &frame, &painter_, view_);
    painter_.restore();
}

} // namespace ui::detail
