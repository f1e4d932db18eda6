#pragma once

#include <QByteArrayView>
#include <QFontMetrics>
#include <QPen>
#include <QRect>
#include <QStyleOptionViewItem>
#include <QTextOption>

#include <vector>

class QPainter;
class QWidget;

namespace ui::detail {

class GlyphTable;

// Paints the cells of one paint of a list view as its plain item delegate and the style would,
// pixel for pixel, at a fraction of the cost. The delegate's style shapes a cell's text three
// times (to lay the cell out, to see whether it must be elided, to draw it), and shaping is
// most of a repaint. This painter shapes a text of printable ASCII once at most: where the
// font shapes such text glyph by glyph with pair kerning (learnt once per font), it places the
// glyphs from its GlyphTable and shapes nothing. The font, the text option and the margins are
// worked out once per paint. It paints cells of printable ASCII only (the packed text is then the
// text itself, on one line in one font); any other cell is the delegate's.
class CellPainter {
public:
    // `base` is the view's item option for this paint (QAbstractItemView::initViewItemOption).
    CellPainter(QPainter& painter, const QStyleOptionViewItem& base, const QWidget* view);

    // Whether the style draws this view's cells as the painter does: a cell selected is
    // highlighted whole and the texts stay on one line.
    bool usable() const { return usable_; }

    // Paints the cell of `index` at `rect` showing `packed` (the row's packed text), with the
    // highlight when `selected` and the focus frame when `focused`; false, with nothing
    // painted, when the text is not printable ASCII.
    bool paint(const QModelIndex& index, const QRect& rect, QByteArrayView packed, bool selected,
               bool focused);

private:
    void drawGlyphs(const QRect& textRect);
    void drawLayout(const QRect& textRect);
    void drawFocusFrame();

    QPainter& painter_;
    const QWidget* view_;
    QStyleOptionViewItem cell_;
    QFontMetrics metrics_;
    QPen pen_; // the painter's, put back after each text
    QTextOption textOption_;
    int textMargin_ = 0;
    bool usable_ = false;
    const GlyphTable* table_ = nullptr; // null where texts are shaped
    std::vector<int> x_;
};

} // namespace ui::detail
