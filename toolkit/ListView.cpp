/*
 * Shows a long list whose rows share one height, finding positions by arithmetic on that height,
 * and gives callers 1-based items and columns over a model that counts from 0. The handles, the
 * view and its header share that one model: callers change it, and its signals bring the change to
 * the view. Row changes set a flag and wait for the window's next frame, when showRows sets the
 * scroll ranges, repaints and tells the screen reader; column changes are applied at once. Scroll
 * offsets are in pixels, and painting, hit testing and selecting turn them into rows.
 */
#include "toolkit/ListView.h"

#include "contract/Error.h"
#include "toolkit/Accessibility.h"
#include "toolkit/FramePace.h"
#include "toolkit/ListViewAccessible.h"
#include "toolkit/ListViewCells.h"
#include "toolkit/Style.h"

#include <QApplication>
#include <QHeaderView>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>

#include <algorithm>
#include <cmath>
#include <limits>
#include <typeinfo>

namespace ui {

namespace {

// The runtime's own failures, with its error numbers.
[[noreturn]] void fail(const QString& description, int code) {
    throw kavlet::Error(QApplication::applicationName(), description, code);
}

[[noreturn]] void failIndex() {
    fail(QStringLiteral("Index out of bounds"), 35600);
}

[[noreturn]] void failValue() {
    fail(QStringLiteral("Invalid property value"), 380);
}

// Rows times row height can pass the int range, so such products are made in qint64 and cut to the
// nearest limit here: 200,000,000 rows of 20 pixels make 4,000,000,000, which becomes
// 2,147,483,647.
int clampToInt(qint64 value) {
    return static_cast<int>(std::clamp<qint64>(value, std::numeric_limits<int>::min(),
                                               std::numeric_limits<int>::max()));
}

} // namespace

void ColumnHeaders::Add(int index, const QString& text, float width) {
    if (index < 1 || index > Count() + 1)
        failIndex();
    // The sign test alone would let NaN through, since NaN < 0 is false.
    if (!std::isfinite(width) || width < 0)
        failValue();
    model_.addColumnHeader(index - 1, text, width);
}

int ColumnHeaders::Count() const {
    return model_.columnHeaderCount();
}

ColumnHeader ColumnHeaders::Item(int index) const {
    if (index < 1 || index > Count())
        failIndex();
    const detail::ListViewModel::Column& column = model_.columnHeader(index - 1);
    return {column.text, column.width};
}

QString ListItem::Text() const {
    checkHandle();
    return row_->texts.text(0);
}

void ListItem::setText(const QString& text) {
    checkHandle();
    model_->setText(row_, text);
}

QString ListItem::SubItem(int index) const {
    checkSubItem(index);
    return row_->texts.text(index);
}

void ListItem::setSubItem(int index, const QString& text) {
    checkSubItem(index);
    model_->setSubItem(row_, index, text);
}

int ListItem::Index() const {
    checkHandle();
    return model_->positionOf(row_) + 1;
}

// Catches the null handle, such as FindItem returns when nothing matches. Removing an item doesn't
// reset the handles to it, so a caller must stop using them by then.
void ListItem::checkHandle() const {
    if (!row_)
        fail(QStringLiteral("Object variable not set"), 91);
}

void ListItem::checkSubItem(int index) const {
    // The handle comes first, as a null one has no model to ask. With 4 columns sub-items 1 to 3
    // pass; with one column or none, no number does.
    checkHandle();
    if (index < 1 || index >= model_->columnHeaderCount())
        failValue();
}

ListItem ListItems::Add(int index, const QString& text) {
    checkIndex(index, Count() + 1);
    return {&model_, model_.addItem(index - 1, text)};
}

void ListItems::Remove(int index) {
    checkIndex(index, Count());
    model_.removeItem(index - 1);
}

void ListItems::Clear() {
    model_.clearItems();
}

int ListItems::Count() const {
    return model_.itemCount();
}

ListItem ListItems::Item(int index) const {
    checkIndex(index, Count());
    return {&model_, model_.rowAt(index - 1)};
}

ListItem ListItems::FindItem(const QString& text) const {
    detail::ListRow* row = model_.findText(text);
    return row ? ListItem(&model_, row) : ListItem();
}

void ListItems::checkIndex(int index, int last) const {
    // Callers pass the last number they take: Count() + 1 to add, Count() to reach an item. In an
    // empty list Add(1) therefore passes and Item(1) fails.
    if (index < 1 || index > last)
        failIndex();
}

// The model must come first: both collections bind a reference to it, and members are initialized
// in the order the class declares them.
ListView::ListView(const QString& name, QWidget* parent)
    : Control(parent)
    , model_(new detail::ListViewModel(this))
    , columnHeaders_(*model_)
    , listItems_(*model_) {
    setObjectName(name);
    setModel(model_);
    setSelectionMode(SingleSelection);
    setSelectionBehavior(SelectRows);
    setEditTriggers(NoEditTriggers);

    header_ = new QHeaderView(Qt::Horizontal, this);
    header_->setModel(model_);
    header_->setSectionsClickable(false);
    header_->setSectionsMovable(false);
    header_->setHighlightSections(false);
    header_->setStretchLastSection(false);
    header_->setMinimumSectionSize(0);
    header_->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header_->setSectionResizeMode(QHeaderView::Interactive);
    header_->hide();
    // A font change comes back through changeEvent to updateGeometries, which uses header_, so the
    // header has to exist by now.
    setFont(defaultFont());

    connect(header_, &QHeaderView::sectionResized, this,
            [this](int column, int, int size) { columnResizedByUser(column, size); });
    // The header isn't part of the scrolled viewport, so it's moved by the same offset to keep its
    // sections over their columns.
    connect(horizontalScrollBar(), &QScrollBar::valueChanged, header_, &QHeaderView::setOffset);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &ListView::tellShownRows);
    connect(model_, &QAbstractItemModel::columnsInserted, this, &ListView::columnsChanged);
    connect(model_, &QAbstractItemModel::headerDataChanged, this, &ListView::columnsChanged);
    connect(model_, &QAbstractItemModel::rowsRemoved, this, &ListView::rowsChanged);
    tellChangesOnceAFrame();
    followAccessibility();
    connect(model_, &QAbstractItemModel::rowsMoved, this, [this] { viewport()->update(); });
    updateRowHeight();
}

// Qt's views (the list and its header) would each tell a screen reader of every row that
// comes or goes, at once: thousands of events a second. The list tells of all its changes once
// a frame instead (showRows).
void ListView::tellChangesOnceAFrame() {
    // Both views must have their model by now, as setModel makes the connections cut here. The
    // slots are private to Qt and can be named only as strings, so a wrong name shows at run time,
    // not when compiling.
    for (QAbstractItemView* view :
         {static_cast<QAbstractItemView*>(this), static_cast<QAbstractItemView*>(header_)}) {
        disconnect(model_, SIGNAL(rowsInserted(QModelIndex, int, int)), view,
                   SLOT(_q_rowsInserted(QModelIndex, int, int)));
        disconnect(model_, SIGNAL(rowsRemoved(QModelIndex, int, int)), view,
                   SLOT(_q_rowsRemoved(QModelIndex, int, int)));
    }
    // What else Qt's view does after a removal, where it matters here.
    connect(model_, &QAbstractItemModel::rowsRemoved, this, [this] { setState(NoState); });
}

void ListView::setSortKey(int key) {
    if (key < 0)
        failValue();
    model_->setSortKey(key);
}

void ListView::setView(ViewMode view) {
    view_ = view;
    updateGeometries();
    viewport()->update();
}

void ListView::setFullRowSelect(bool on) {
    fullRowSelect_ = on;
    viewport()->update();
}

QRect ListView::visualRect(const QModelIndex& index) const {
    if (!index.isValid() || !columnShown(index.column()))
        return {};
    // Row 10 at 20 pixels a row, scrolled by 150, has its top at 200 - 150 = 50. The product is
    // 64-bit, as a far row can lie past the int range.
    const qint64 top = qint64(index.row()) * rowHeight_ - verticalOffset();
    return {columnLeft(index.column()), clampToInt(top), columnWidth(index.column()), rowHeight_};
}

void ListView::scrollTo(const QModelIndex& index, ScrollHint hint) {
    if (!index.isValid())
        return;
    if (rowsPending_)
        showRows(); // the scroll range must hold the row first
    executeDelayedItemsLayout();
    const qint64 top = qint64(index.row()) * rowHeight_;
    const qint64 bottom = top + rowHeight_;
    const int height = viewport()->height();
    qint64 offset = verticalOffset();
    switch (hint) {
    case PositionAtTop:
        offset = top;
        break;
    case PositionAtBottom:
        offset = bottom - height;
        break;
    case PositionAtCenter:
        offset = top - (height - rowHeight_) / 2;
        break;
    // Moves no further than needed: in a viewport 100 high at offset 0, a row from 140 to 160
    // gives 160 - 100 = 60, and a row already in full view leaves the offset as it is.
    case EnsureVisible:
        if (top < offset)
            offset = top;
        else if (bottom > offset + height)
            offset = bottom - height;
        break;
    }
    verticalScrollBar()->setValue(clampToInt(offset));

    if (view_ != ViewMode::Report || !columnShown(index.column()))
        return;
    const int left = header_->sectionPosition(index.column());
    const int right = left + header_->sectionSize(index.column());
    const int width = viewport()->width();
    int shift = horizontalOffset();
    // A column wider than the viewport shows its left edge: from shift 0, left 300, right 800 and
    // width 400 give min(300, 400) = 300.
    if (left < shift)
        shift = left;
    else if (right > shift + width)
        shift = std::min(left, right - width);
    horizontalScrollBar()->setValue(shift);
}

QModelIndex ListView::indexAt(const QPoint& point) const {
    const qint64 y = qint64(point.y()) + verticalOffset();
    // A point above the viewport is refused before dividing: in a scrolled list it would name a
    // row out of sight, and -5 / 20 rounds to row 0.
    if (point.y() < 0 || y / rowHeight_ >= model_->rowCount())
        return {};
    int column = 0;
    if (view_ == ViewMode::Report) {
        column = header_->logicalIndexAt(point.x());
        if (column < 0 || !columnShown(column))
            return {};
    } else if (point.x() < 0 || point.x() >= viewport()->width()) {
        return {};
    }
    return model_->index(static_cast<int>(y / rowHeight_), column);
}

QModelIndex ListView::moveCursor(CursorAction action, Qt::KeyboardModifiers) {
    const int rows = model_->rowCount();
    if (rows == 0)
        return {};
    const QModelIndex current = currentIndex();
    const int page = std::max(1, viewport()->height() / rowHeight_);
    // With no current row the count starts at -1, so MoveDown lands on row 0. MovePageDown starts
    // from 0 instead and lands a page further down. Steps past either end are held to the list by
    // the clamp at the end.
    int row = current.isValid() ? current.row() : -1;
    switch (action) {
    case MoveUp:
    case MovePrevious:
        row = std::max(0, row - 1);
        break;
    case MoveDown:
    case MoveNext:
        row += 1;
        break;
    case MovePageUp:
        row = std::max(0, row - page);
        break;
    case MovePageDown:
        row = std::max(0, row) + page;
        break;
    case MoveHome:
        row = 0;
        break;
    case MoveEnd:
        row = rows - 1;
        break;
    case MoveLeft:
    case MoveRight:
        return current;
    }
    return model_->index(std::clamp(row, 0, rows - 1), 0);
}

// Type-ahead as Qt's item views do it (keys typed within the keyboard input interval add up,
// a repeated first key steps on to the next match, the search wraps at the end), but a list
// sorted by the searched column finds the row by a binary search instead of a walk.
void ListView::keyboardSearch(const QString& search) {
    if (model_->rowCount() == 0)
        return;
    const QModelIndex current = currentIndex();
    QModelIndex start = current.isValid() ? current : model_->index(0, 0);
    bool skipRow = false;
    const bool timed = keyboardInputTime_.isValid();
    const qint64 elapsed = timed ? keyboardInputTime_.restart() : 0;
    if (!timed)
        keyboardInputTime_.start();
    if (search.isEmpty() || !timed || elapsed > QApplication::keyboardInputInterval()) {
        keyboardInput_ = search;
        // A new search starts after the current row, so the same letter typed slowly goes on to
        // the next match; with no current row, row 0 itself is tried.
        skipRow = current.isValid();
    } else {
        keyboardInput_ += search;
    }
    const qsizetype typed = keyboardInput_.size();
    if (typed > 1 && keyboardInput_.count(keyboardInput_.back()) == typed)
        skipRow = true;
    int from = start.row();
    if (skipRow)
        from = from < model_->rowCount() - 1 ? from + 1 : 0;
    const int found = model_->findPrefix(keyboardInput_, start.column(), from);
    if (found >= 0)
        setCurrentIndex(model_->index(found, start.column()));
}

int ListView::horizontalOffset() const {
    return horizontalScrollBar()->value();
}

int ListView::verticalOffset() const {
    return verticalScrollBar()->value();
}

bool ListView::isIndexHidden(const QModelIndex&) const {
    return false;
}

// Rows are selected whole. Without full-row selection an item is picked by its first
// column only, as the highlight shows it there only.
void ListView::setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) {
    const QRect area = rect.normalized();
    const int rows = model_->rowCount();
    // Division rounds towards 0, so content above the first row is given -1 by hand; otherwise an
    // area wholly above the list would pick row 0.
    const auto rowAtY = [this](int y) {
        const qint64 content = qint64(y) + verticalOffset();
        return content < 0 ? qint64(-1) : content / rowHeight_;
    };
    const qint64 first = std::max<qint64>(0, rowAtY(area.top()));
    // Below the rows nothing is hit: of 10 rows, an area on row 12 gives first 12 and last 9. In
    // an empty list last is -1.
    const qint64 last = std::min<qint64>(rows - 1, rowAtY(area.bottom()));
    bool hit = first <= last && columnShown(0);
    if (hit && view_ == ViewMode::Report && !fullRowSelect_)
        hit = area.right() >= columnLeft(0) && area.left() < columnLeft(0) + columnWidth(0);
    QItemSelection selection;
    if (hit)
        selection.select(model_->index(static_cast<int>(first), 0),
                         model_->index(static_cast<int>(last), model_->columnCount() - 1));
    // An empty selection is passed on too, so that a clearing command still clears when the area
    // hits nothing.
    selectionModel()->select(selection, command);
}

QRegion ListView::visualRegionForSelection(const QItemSelection& selection) const {
    QRegion region;
    const int height = viewport()->height();
    for (const QItemSelectionRange& range : selection) {
        if (!range.isValid())
            continue;
        // Cut to one pixel beyond the viewport, so a range of millions of rows still fits a QRect,
        // and one wholly off screen comes out empty or outside the visible part.
        const qint64 top =
            std::max<qint64>(-1, qint64(range.top()) * rowHeight_ - verticalOffset());
        const qint64 bottom = std::min<qint64>(height + 1, qint64(range.bottom() + 1) * rowHeight_ -
                                                               verticalOffset());
        if (bottom > top)
            region += QRect(0, static_cast<int>(top), viewport()->width(),
                            static_cast<int>(bottom - top));
    }
    return region;
}

void ListView::updateGeometries() {
    const bool report = view_ == ViewMode::Report;
    const int headerHeight = report ? header_->sizeHint().height() : 0;
    header_->setVisible(report);
    // Set only on a change: a new margin resizes the viewport, and the resize calls
    // updateGeometries again. The area is read afterwards, as it depends on the margin.
    if (viewportMargins().top() != headerHeight)
        setViewportMargins(0, headerHeight, 0, 0);
    const QRect area = viewport()->geometry();
    if (report)
        header_->setGeometry(area.left(), area.top() - headerHeight, area.width(), headerHeight);

    verticalScrollBar()->setRange(0, std::max(0, contentHeight() - area.height()));
    // The bar signals only a changed value, and the rows on screen also change with the viewport's
    // height.
    tellShownRows();
    verticalScrollBar()->setPageStep(std::max(1, area.height()));
    verticalScrollBar()->setSingleStep(rowHeight_);
    const int contentWidth = report ? header_->length() : area.width();
    horizontalScrollBar()->setRange(0, std::max(0, contentWidth - area.width()));
    horizontalScrollBar()->setPageStep(std::max(1, area.width()));
    horizontalScrollBar()->setSingleStep(rowHeight_);
    QAbstractItemView::updateGeometries();
}

// No editors and nothing fetched later: what Qt's views do here has nothing to do.
void ListView::rowsInserted(const QModelIndex&, int, int) {
    rowsChanged();
}

// A changed text shows with the next frame, when its row is on screen.
void ListView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                           const QList<int>&) {
    if (!topLeft.isValid() || !bottomRight.isValid())
        return;
    const qint64 top = qint64(topLeft.row()) * rowHeight_ - verticalOffset();
    const qint64 bottom = qint64(bottomRight.row() + 1) * rowHeight_ - verticalOffset();
    if (bottom > 0 && top < viewport()->height())
        rowsChanged();
}

// Only the scroll range and the rows on screen change (no layout of the rows is kept), and
// they are shown with the window's next frame: a stream of thousands of rows a second
// repaints the list no more often than a person can follow.
void ListView::rowsChanged() {
    // The first change asks for the frame and later ones share it. On a hidden list the flag is
    // set without a request and stops further ones, so showEvent has to call showRows to clear it.
    const bool held = rowsPending_;
    rowsPending_ = true;
    // A hidden list lays out nothing: it catches up when shown or scrolled.
    if (!held && isVisible())
        showAtFrame(this, [this] { showRows(); });
}

void ListView::showRows() {
    if (!rowsPending_)
        return;
    // Cleared first, so a change made while the rows are being shown asks for another frame.
    rowsPending_ = false;
    updateGeometries();
    viewport()->update();
    detail::tellRowsChanged(*this);
}

void ListView::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
    QAbstractItemView::currentChanged(current, previous);
    detail::tellCurrentRow(*this, current);
}

void ListView::showEvent(QShowEvent* event) {
    showRows();
    QAbstractItemView::showEvent(event);
}

// Cells of the plain delegate are painted by the cell painter, which paints them as the
// delegate would at a fraction of its cost.
void ListView::paintEvent(QPaintEvent* event) {
    QPainter painter(viewport());
    const int rows = model_->rowCount();
    const QRect area = event->rect();
    // An area from 40 to 139, scrolled by 100 at 20 pixels a row, covers rows 140 / 20 = 7 to 239
    // / 20 = 11. In an empty list last is -1 and the loop doesn't run.
    const qint64 first = std::max<qint64>(0, (qint64(area.top()) + verticalOffset()) / rowHeight_);
    const qint64 last =
        std::min<qint64>(rows - 1, (qint64(area.bottom()) + verticalOffset()) / rowHeight_);
    QStyleOptionViewItem base;
    initViewItemOption(&base);
    QAbstractItemDelegate* delegate = itemDelegate();
    detail::CellPainter cells(painter, base, this);
    // The exact type is asked for: a class derived from the plain delegate may paint differently,
    // and its own paint must be called.
    const bool direct =
        delegate && cells.usable() && typeid(*delegate) == typeid(QStyledItemDelegate);
    const QModelIndex current = currentIndex();
    const bool focused = hasFocus();
    for (int row = static_cast<int>(first); row <= last; ++row) {
        const bool selected = selectionModel()->isSelected(model_->index(row, 0));
        const detail::RowTexts& texts = model_->rowAt(row)->texts;
        for (int column = 0; column < model_->columnCount(); ++column) {
            if (!columnShown(column))
                continue;
            const QModelIndex index = model_->index(row, column);
            const QRect rect = visualRect(index);
            if (!rect.intersects(area))
                continue;
            const bool cellSelected = selected && (fullRowSelect_ || column == 0);
            const bool hasFocusFrame = column == 0 && row == current.row() && focused;
            // A column carries the number of its text, as its place can differ: after a first
            // column, one inserted before it stands in place 0 but shows sub-item 1. With no
            // column headers the item text is shown.
            const int subItem =
                model_->columnHeaderCount() == 0 ? 0 : model_->columnHeader(column).subItem;
            if (direct &&
                cells.paint(index, rect, texts.packed(subItem), cellSelected, hasFocusFrame))
                continue;
            if (!delegate)
                continue;
            QStyleOptionViewItem cell = base;
            cell.rect = rect;
            if (cellSelected)
                cell.state |= QStyle::State_Selected;
            if (hasFocusFrame)
                cell.state |= QStyle::State_HasFocus;
            delegate->paint(&painter, cell, index);
        }
    }
}

void ListView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        updateRowHeight();
        updateGeometries();
    }
    QAbstractItemView::changeEvent(event);
}

void ListView::columnsChanged() {
    applyColumnWidths();
    updateGeometries();
    viewport()->update();
}

// The twips a column was given stay what it reports; the header shows them in pixels.
void ListView::applyColumnWidths() {
    // resizeSection signals at once and so reaches columnResizedByUser, which would write whole
    // pixels back over the twips. At 15 twips a pixel, 1000 twips are 66.7 pixels, a width no
    // whole number of pixels gives back.
    applyingWidths_ = true;
    for (int column = 0; column < model_->columnHeaderCount(); ++column)
        header_->resizeSection(column, twipsToPixelsX(model_->columnHeader(column).width));
    applyingWidths_ = false;
}

void ListView::columnResizedByUser(int column, int newSize) {
    if (applyingWidths_ || column >= model_->columnHeaderCount())
        return;
    // A size equal to what the twips already give isn't written back, as that would round them.
    if (newSize != twipsToPixelsX(model_->columnHeader(column).width))
        model_->setColumnWidth(column, static_cast<float>(pixelsToTwipsX(newSize)));
    updateGeometries();
    viewport()->update();
}

bool ListView::columnShown(int column) const {
    if (view_ == ViewMode::Report)
        return column >= 0 && column < model_->columnHeaderCount();
    return column == 0;
}

int ListView::columnLeft(int column) const {
    return view_ == ViewMode::Report ? header_->sectionViewportPosition(column)
                                     : -horizontalOffset();
}

int ListView::columnWidth(int column) const {
    return view_ == ViewMode::Report ? header_->sectionSize(column) : viewport()->width();
}

void ListView::tellShownRows() {
    const qint64 top = verticalOffset();
    // Offset 150 and height 100 at 20 pixels a row give rows 7 to 12. The second number isn't held
    // to the row count: a short list can give one past its end.
    model_->setShownRows(static_cast<int>(top / rowHeight_),
                         clampToInt((top + viewport()->height()) / rowHeight_));
}

int ListView::contentHeight() const {
    return clampToInt(qint64(model_->rowCount()) * rowHeight_);
}

void ListView::updateRowHeight() {
    // At least 1, since finding a row from a pixel divides by it.
    rowHeight_ = std::max(1, fontMetrics().height() + 4);
}

} // namespace ui
