#include "toolkit/ListViewCells.h"

#include "toolkit/GlyphTable.h"

#include <QPainter>
#include <QStyle>
#include <QTextLayout>
#include <QWidget>

#include <algorithm>

namespace ui::detail {

namespace {

bool printableAscii(QByteArrayView text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

} // namespace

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
        table_ = GlyphTable::of(base.font);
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
        if (table_ && table_->covers(cell_.text))
            drawGlyphs(textRect);
        else
            drawLayout(textRect);
        painter_.setPen(pen_);
    }
    if (focused)
        drawFocusFrame();
    return true;
}

// The text by the learnt table, elided as QTextEngine::elidedText elides on the right.
void CellPainter::drawGlyphs(const QRect& textRect) {
    const GlyphTable& table = *table_;
    const QStringView text = cell_.text;
    table.place(text, GlyphTable::Then::End, x_);
    const int width = textRect.width() * 64;
    qsizetype shown = text.size();
    bool ellipsis = false;
    if (x_.back() > width && text.size() > 1) {
        const int available = width - table.ellipsisWidth();
        if (available < 0)
            return;
        int used = 0;
        qsizetype next = 0;
        do {
            shown = next++;
            used = x_[static_cast<std::size_t>(next)];
        } while (next < text.size() && used < available);
        ellipsis = true;
        table.place(text.first(shown), GlyphTable::Then::Ellipsis, x_);
    }
    const int top = textRect.top() + textRect.height() / 2 - table.boxHeight() / 2;
    const qreal baseline = top + table.ascent() / 64.0;
    // A single character is never elided: one wider than its cell is cut at the cell's edge.
    const bool cut = !ellipsis && x_.back() > width;
    if (cut) {
        painter_.save();
        painter_.setClipRect(cell_.rect);
    }
    table.draw(painter_, QPointF(textRect.x(), baseline), text.first(shown), x_, ellipsis);
    if (cut)
        painter_.restore();
}

// The text laid out as the style lays it out (QCommonStyle's viewItemDrawText), shaped once.
void CellPainter::drawLayout(const QRect& textRect) {
    QTextLayout layout(cell_.text, cell_.font);
    layout.setTextOption(textOption_);
    layOutLine(layout, textRect.width());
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
    layOutLine(elided, textRect.width());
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
