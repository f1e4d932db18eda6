/*
 * Presents the list to screen readers as a table whose children are its cells, row by row. Cells
 * are made when first asked for, kept under their row and column, and registered with QAccessible,
 * which hands the same one out again by its id. A cell holds its row rather than a position and
 * asks the table for the rest, so it must be cut off from the table before its row or the table
 * goes. The list calls in from the other side, to announce a new current row and, once a frame,
 * changed rows.
 */
#include "toolkit/ListViewAccessible.h"

#include "toolkit/ListView.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHash>
#include <QItemSelectionModel>
#include <QTimer>

#include <utility>

namespace ui::detail {

namespace {

// Cells a screen reader has been given and may ask about again, at most about this many:
// beyond it they are let go of, all but the current row's, once its call is answered.
constexpr int MostCells = 4096;

class ListViewAccessible;

// A cell of a row (row set) or a column's header (row null).
class Cell : public QAccessibleInterface, public QAccessibleTableCellInterface {
public:
    // The row is kept by address, so the cell stays with its item while other rows come and go;
    // rowIndex() works out the position when asked.
    Cell(ListViewAccessible* table, const ListRow* row, int column)
        : table_(table)
        , row_(row)
        , column_(column) {}

    // From here on the cell says it's invalid and gives empty answers, as the methods that need
    // the table test table_ first.
    void letGo() { table_ = nullptr; }
    const ListRow* row() const { return row_; }

    bool isValid() const override;
    // No QObject stands behind a cell, so it's looked up by its registered id, and events about it
    // are built from the interface itself.
    QObject* object() const override { return nullptr; }
    QWindow* window() const override;
    QAccessibleInterface* parent() const override;
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text t) const override;
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override;
    QAccessible::Role role() const override {
        return row_ ? QAccessible::Cell : QAccessible::ColumnHeader;
    }
    QAccessible::State state() const override;
    void* interface_cast(QAccessible::InterfaceType t) override {
        // The cast matters: the table cell part is a second base at another address, which a void
        // pointer made from this wouldn't give.
        if (t == QAccessible::TableCellInterface)
            return static_cast<QAccessibleTableCellInterface*>(this);
        return nullptr;
    }

    bool isSelected() const override;
    QList<QAccessibleInterface*> columnHeaderCells() const override;
    QList<QAccessibleInterface*> rowHeaderCells() const override { return {}; }
    int columnIndex() const override { return column_; }
    int rowIndex() const override;
    int columnExtent() const override { return 1; }
    int rowExtent() const override { return 1; }
    QAccessibleInterface* table() const override;

private:
    ListView* view() const;
    ListViewAccessible* table_;
    const ListRow* row_;
    int column_;
};

class ListViewAccessible : public QAccessibleWidget, public QAccessibleTableInterface {
public:
    explicit ListViewAccessible(ListView* view)
        : QAccessibleWidget(view, QAccessible::Table) {
        const ListViewModel* model = this->model();
        // Before the removal, not after: the rows are still in the model, so cells can be matched
        // to positions.
        QObject::connect(model, &QAbstractItemModel::rowsAboutToBeRemoved, &context_,
                         [this](const QModelIndex&, int first, int last) { letGo(first, last); });
        // Cells are of a column's position.
        QObject::connect(model, &QAbstractItemModel::columnsInserted, &context_,
                         [this] { letGoAll(); });
    }
    // Registered cells belong to QAccessible and would outlive the table they point to.
    ~ListViewAccessible() override { letGoAll(); }

    ListView* view() const { return static_cast<ListView*>(widget()); }
    ListViewModel* model() const { return static_cast<ListViewModel*>(view()->model()); }

    void* interface_cast(QAccessible::InterfaceType t) override {
        if (t == QAccessible::TableInterface)
            return static_cast<QAccessibleTableInterface*>(this);
        return QAccessibleWidget::interface_cast(t);
    }

    // The cells, row by row, are the children; the headers are the columns' descriptions and
    // each cell's header cell.
    int childCount() const override { return rowCount() * columnCount(); }
    QAccessibleInterface* child(int index) const override {
        const int columns = columnCount();
        if (index < 0 || columns == 0 || index >= childCount())
            return nullptr;
        // With 3 columns child 7 is row 7 / 3 = 2, column 7 % 3 = 1; indexOfChild goes back by 2 *
        // 3 + 1 = 7.
        return cellAt(index / columns, index % columns);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        const auto* cell =
            child ? const_cast<QAccessibleInterface*>(child)->tableCellInterface() : nullptr;
        // A header cell also has this table, so only its role keeps it out; a cell that was let go
        // of has none.
        if (!cell || cell->table() != this || child->role() != QAccessible::Cell)
            return -1;
        return cell->rowIndex() * columnCount() + cell->columnIndex();
    }
    QAccessibleInterface* focusChild() const override {
        const QModelIndex current = view()->currentIndex();
        if (!view()->hasFocus() || !current.isValid())
            return nullptr;
        return cellAt(current.row(), 0);
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        const QModelIndex index = view()->indexAt(view()->viewport()->mapFromGlobal(QPoint(x, y)));
        return index.isValid() ? cellAt(index.row(), index.column()) : nullptr;
    }

    // QAccessibleTableInterface
    QAccessibleInterface* caption() const override { return nullptr; }
    QAccessibleInterface* summary() const override { return nullptr; }
    QAccessibleInterface* cellAt(int row, int column) const override {
        if (row < 0 || row >= rowCount() || column < 0 || column >= columnCount())
            return nullptr;
        return cell(model()->rowAt(row), column);
    }
    QString columnDescription(int column) const override {
        return model()->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
    }
    QString rowDescription(int) const override { return {}; }
    int columnCount() const override { return model()->columnCount(); }
    int rowCount() const override { return model()->itemCount(); }
    int selectedCellCount() const override { return selectedRowCount() * columnCount(); }
    int selectedColumnCount() const override { return 0; }
    int selectedRowCount() const override {
        int count = 0;
        for (const QItemSelectionRange& range : view()->selectionModel()->selection())
            count += range.height();
        return count;
    }
    // The first selected cells, as many as are kept: a screen reader reads no more at once.
    QList<QAccessibleInterface*> selectedCells() const override {
        QList<QAccessibleInterface*> cells;
        for (const QItemSelectionRange& range : view()->selectionModel()->selection())
            for (int row = range.top(); row <= range.bottom(); ++row)
                for (int column = 0; column < columnCount(); ++column) {
                    // The limit can fall within a row: with 3 columns, 4096 cells are 1365 rows
                    // and one cell of the next.
                    if (cells.size() == MostCells)
                        return cells;
                    cells.append(cellAt(row, column));
                }
        return cells;
    }
    QList<int> selectedColumns() const override { return {}; }
    QList<int> selectedRows() const override {
        QList<int> rows;
        for (const QItemSelectionRange& range : view()->selectionModel()->selection())
            for (int row = range.top(); row <= range.bottom(); ++row)
                rows.append(row);
        return rows;
    }
    bool isColumnSelected(int) const override { return false; }
    bool isRowSelected(int row) const override {
        return view()->selectionModel()->isRowSelected(row, {});
    }
    bool selectRow(int row) override {
        if (row < 0 || row >= rowCount())
            return false;
        // Goes by the current index, so the view's selection mode decides what is selected, and
        // currentChanged then announces the row.
        view()->setCurrentIndex(model()->index(row, 0));
        return true;
    }
    bool unselectRow(int row) override {
        if (!isRowSelected(row))
            return false;
        view()->selectionModel()->select(model()->index(row, 0),
                                         QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
        return true;
    }
    bool selectColumn(int) override { return false; }
    bool unselectColumn(int) override { return false; }
    // Cells follow their rows (rowsAboutToBeRemoved), not the positions an event names.
    void modelChange(QAccessibleTableModelChangeEvent*) override {}

    // A null row in the key marks a header, so headers share the cache with the cells.
    QAccessibleInterface* header(int column) const { return cell(nullptr, column); }

private:
    QAccessibleInterface* cell(const ListRow* row, int column) const {
        const Key key{row, column};
        if (const auto found = cells_.constFind(key); found != cells_.cend())
            return QAccessible::accessibleInterface(*found);
        // Let go of them once the screen reader's call is answered: it may hold the cells it
        // was given in this one.
        if (cells_.size() >= MostCells && !lettingGo_) {
            // The timer fires when control is back in the event loop. The flag keeps it to one:
            // further cells made until then add to the cache, which may pass the limit for that
            // long, without starting another.
            lettingGo_ = true;
            QTimer::singleShot(0, &context_, [self = const_cast<ListViewAccessible*>(this)] {
                self->lettingGo_ = false;
                self->letGoAllButCurrent();
            });
        }
        auto* made = new Cell(const_cast<ListViewAccessible*>(this), row, column);
        // The cache holds ids because QAccessible owns the cell from here on; deleteCell has it
        // deleted there.
        cells_.insert(key, QAccessible::registerAccessibleInterface(made));
        return made;
    }
    void letGo(int first, int last) {
        if (cells_.isEmpty())
            return;
        // The rows about to go are still counted: rows 0 to 9 of 10 give 10 >= 10. Everything is
        // dropped then, headers too, and they're made again when asked for.
        if (last - first + 1 >= rowCount()) {
            letGoAll();
            return;
        }
        // One row, as a key goes: its cells by the row, not by the places of all cells.
        if (first == last) {
            const ListRow* row = model()->rowAt(first);
            for (int column = 0; column < columnCount(); ++column)
                if (const auto found = cells_.constFind(Key{row, column}); found != cells_.cend()) {
                    deleteCell(*found);
                    cells_.erase(found);
                }
            return;
        }
        for (auto it = cells_.begin(); it != cells_.end();) {
            // A header gets -1, which is below any first row, so it stays.
            const int position = it.key().first ? model()->positionOf(it.key().first) : -1;
            if (position >= first && position <= last) {
                deleteCell(*it);
                it = cells_.erase(it);
            } else {
                ++it;
            }
        }
    }
    void letGoAll() {
        // The cache is emptied before the first cell is deleted, so nothing that runs meanwhile
        // can find an id that's going.
        for (const QAccessible::Id id : std::exchange(cells_, {}))
            deleteCell(id);
    }
    void letGoAllButCurrent() {
        const QModelIndex current = view()->currentIndex();
        const ListRow* kept = current.isValid() ? model()->rowAt(current.row()) : nullptr;
        for (auto it = cells_.begin(); it != cells_.end();) {
            // The null test is needed when there's no current row: kept is then null as well, and
            // the headers would match it and stay.
            if (it.key().first && it.key().first == kept) {
                ++it;
                continue;
            }
            deleteCell(*it);
            it = cells_.erase(it);
        }
    }
    static void deleteCell(QAccessible::Id id) {
        // An id no longer registered gives null and is passed over. The cell is cut off first, so
        // that if asked while it's being deleted it doesn't reach into the table.
        if (auto* cell = static_cast<Cell*>(QAccessible::accessibleInterface(id))) {
            cell->letGo();
            QAccessible::deleteAccessibleInterface(id);
        }
    }

    using Key = std::pair<const ListRow*, int>;
    mutable QHash<Key, QAccessible::Id> cells_;
    mutable bool lettingGo_ = false;
    mutable QObject context_; // the connections and the timer end with the interface
};

bool Cell::isValid() const {
    return table_ && table_->isValid();
}

ListView* Cell::view() const {
    return table_ ? table_->view() : nullptr;
}

QWindow* Cell::window() const {
    return table_ ? table_->window() : nullptr;
}

QAccessibleInterface* Cell::parent() const {
    return table_;
}

QAccessibleInterface* Cell::table() const {
    return table_;
}

int Cell::rowIndex() const {
    return table_ && row_ ? table_->model()->positionOf(row_) : -1;
}

QString Cell::text(QAccessible::Text t) const {
    if (!table_)
        return {};
    // Description comes from the callback the list was given and Name from the model; the other
    // kinds of text are empty.
    if (t == QAccessible::Description)
        return row_ ? table_->view()->itemDescription(rowIndex()) : QString();
    if (t != QAccessible::Name)
        return {};
    if (!row_)
        return table_->columnDescription(column_);
    return table_->model()->index(rowIndex(), column_).data().toString();
}

// Where the cell shows, on screen; a header cell has no place (the report view's header is
// a widget of its own).
QRect Cell::rect() const {
    ListView* view = this->view();
    if (!view || !row_)
        return {};
    // Scrolled out of sight, or in a column the list view doesn't show, the cell has nothing left
    // after the cut, and state() reports it as invisible.
    const QRect cell = view->visualRect(table_->model()->index(rowIndex(), column_))
                           .intersected(view->viewport()->rect());
    return cell.isEmpty() ? QRect() : cell.translated(view->viewport()->mapToGlobal(QPoint()));
}

QAccessible::State Cell::state() const {
    QAccessible::State state;
    ListView* view = this->view();
    if (!view || !row_)
        return state;
    state.selectable = true;
    state.focusable = true;
    state.selected = isSelected();
    const QModelIndex current = view->currentIndex();
    // Focus goes by row, so every cell of the current row reports it, though focusChild names the
    // first only.
    state.focused = view->hasFocus() && current.isValid() && current.row() == rowIndex();
    state.invisible = rect().isEmpty();
    return state;
}

bool Cell::isSelected() const {
    return table_ && row_ && table_->isRowSelected(rowIndex());
}

QList<QAccessibleInterface*> Cell::columnHeaderCells() const {
    if (!table_ || !row_)
        return {};
    return {table_->header(column_)};
}

} // namespace

QAccessibleInterface* listViewInterface(const QString& className, QObject* object) {
    // Qt asks with the name of each class up the object's line, so a class derived from ListView
    // gets here too. Null leaves the object to the next factory.
    if (className != QLatin1String("ui::ListView") || !object->isWidgetType())
        return nullptr;
    return new ListViewAccessible(static_cast<ListView*>(object));
}

void tellCurrentRow(ListView& view, const QModelIndex& current) {
    // With no screen reader running this ends before a cell is made. Without focus nothing is said
    // either, as the event would claim the focus for the list.
    if (!QAccessible::isActive() || !view.hasFocus() || !current.isValid())
        return;
    // Needs listViewInterface installed as a factory, which is what gives the view a table
    // interface.
    QAccessibleInterface* cell =
        QAccessible::queryAccessibleInterface(&view)->tableInterface()->cellAt(current.row(), 0);
    if (!cell)
        return;
    QAccessibleEvent focus(cell, QAccessible::Focus);
    QAccessible::updateAccessibility(&focus);
}

void tellRowsChanged(ListView& view) {
    if (!QAccessible::isActive())
        return;
    // Names no rows, since one event stands for all the insertions, removals and new texts shown
    // in this frame.
    QAccessibleTableModelChangeEvent changed(&view, QAccessibleTableModelChangeEvent::DataChanged);
    QAccessible::updateAccessibility(&changed);
}

} // namespace ui::detail
