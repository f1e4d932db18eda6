#pragma once

#include "toolkit/ListViewRows.h"

#include <QAbstractTableModel>

#include <limits>
#include <vector>

namespace ui {

enum class SortOrder { Ascending, Descending };

namespace detail {

// What a list view shows, as a Qt model: the columns, the items in display order, the sort
// settings. Display column c shows the item text or a sub-item, as its header says; an item
// is found by its text through an index, never by a walk of the list.
class ListViewModel : public QAbstractTableModel {
public:
    struct Column {
        QString text;
        float width = 0; // twips
        int subItem = 0; // what it shows: 0 the item text, k sub-item k
    };

    using QAbstractTableModel::QAbstractTableModel;

    // Columns, at 0-based display positions.
    int columnHeaderCount() const { return static_cast<int>(columns_.size()); }
    const Column& columnHeader(int position) const { return columns_[position]; }
    void addColumnHeader(int position, const QString& text, float width);
    void setColumnWidth(int position, float width) { columns_[position].width = width; }

    // Items, at 0-based positions in display order; positions are checked by the caller.
    int itemCount() const { return rows_.size(); }
    ListRow* rowAt(int position) const { return rows_.at(position); }
    int positionOf(const ListRow* row) const { return rows_.positionOf(row); }
    // A new item asked for at `position`; a sorted list puts it in its place by the sort key
    // instead (among equal keys, as near the asked position as the order allows).
    ListRow* addItem(int position, const QString& text);
    void removeItem(int position);
    void clearItems();
    // The first item in display order whose text is exactly `text`, or nullptr.
    ListRow* findText(const QString& text) const;
    // The first row from `from` on, then from the top, whose text in display column `column`
    // starts with `prefix` ignoring case, as QString::startsWith sees it; -1 when none does.
    // A binary search where the list is sorted by that column.
    int findPrefix(QStringView prefix, int column, int from) const;
    void setText(ListRow* row, const QString& text);
    void setSubItem(ListRow* row, int index, const QString& text);

    // The positions the view shows. A change of a text elsewhere signals no dataChanged: the
    // view would not repaint for it, and telling its position is what costs.
    void setShownRows(int first, int last) {
        shownFirst_ = first;
        shownLast_ = last;
    }

    bool sorted() const { return sorted_; }
    void setSorted(bool sorted);
    int sortKey() const { return sortKey_; }
    void setSortKey(int key);
    SortOrder sortOrder() const { return sortOrder_; }
    void setSortOrder(SortOrder order);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    QByteArrayView sortText(const ListRow* row) const { return row->texts.packed(sortKey_); }
    bool keyBefore(QByteArrayView x, QByteArrayView y) const;
    int sortedPosition(const ListRow* row, int wanted) const;
    void placeAfterChange(ListRow* row, int column);
    void resort();

    RowSequence rows_;
    RowIndex index_;
    int shownFirst_ = 0;
    int shownLast_ = std::numeric_limits<int>::max(); // all, until a view tells
    std::vector<Column> columns_;
    bool sorted_ = false;
    int sortKey_ = 0;
    SortOrder sortOrder_ = SortOrder::Ascending;
};

} // namespace detail

} // namespace ui
