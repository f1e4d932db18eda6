#include "toolkit/ListViewModel.h"

#include <algorithm>

namespace ui::detail {

void ListViewModel::addColumnHeader(int position, const QString& text, float width) {
    const Column column{text, width, columnHeaderCount()};
    // Without headers the one column shows the item text already; the first header only
    // names it.
    if (columns_.empty()) {
        columns_.push_back(column);
        Q_EMIT headerDataChanged(Qt::Horizontal, 0, 0);
        return;
    }
    beginInsertColumns({}, position, position);
    columns_.insert(columns_.begin() + position, column);
    endInsertColumns();
}

ListRow* ListViewModel::addItem(int position, const QString& text) {
    auto* row = new ListRow;
    row->texts.set(0, text);
    const int at = sorted_ ? sortedPosition(row, position) : position;
    beginInsertRows({}, at, at);
    rows_.insert(at, row);
    index_.add(row);
    endInsertRows();
    return row;
}

void ListViewModel::removeItem(int position) {
    beginRemoveRows({}, position, position);
    ListRow* row = rows_.take(position);
    index_.take(row);
    endRemoveRows();
    delete row;
}

void ListViewModel::clearItems() {
    if (rows_.size() == 0)
        return;
    // Rows removed, not a model reset, which would also reset the columns' widths.
    beginRemoveRows({}, 0, rows_.size() - 1);
    rows_.clear();
    index_.clear();
    endRemoveRows();
}

ListRow* ListViewModel::findText(const QString& text) const {
    ListRow* first = nullptr;
    int firstPosition = -1; // asked for only when the text is on more than one row
    index_.forEachWithText(packText(text), [&](ListRow* row) {
        if (!first) {
            first = row;
            return;
        }
        if (firstPosition < 0)
            firstPosition = positionOf(first);
        if (const int position = positionOf(row); position < firstPosition) {
            first = row;
            firstPosition = position;
        }
    });
    return first;
}

int ListViewModel::findPrefix(QStringView prefix, int column, int from) const {
    const int rows = rows_.size();
    if (rows == 0)
        return -1;
    const int subItem = columns_.empty() ? 0 : columns_[column].subItem;
    const PackedText packed = packText(prefix);
    if (sorted_ && subItem == sortKey_) {
        // The rows that start with it lie together: an ascending list has the ones before
        // them first, a descending one those after them.
        const bool ascending = sortOrder_ == SortOrder::Ascending;
        const int first = rows_.partitionPoint([&](QByteArrayView key) {
            const int order = comparePackedPrefix(key, packed);
            return ascending ? order < 0 : order > 0;
        });
        const int end = rows_.partitionPoint([&](QByteArrayView key) {
            const int order = comparePackedPrefix(key, packed);
            return ascending ? order <= 0 : order >= 0;
        });
        if (first == end)
            return -1;
        return from >= first && from < end ? from : first;
    }
    for (int step = 0; step < rows; ++step) {
        const int row = (from + step) % rows;
        if (comparePackedPrefix(rows_.at(row)->texts.packed(subItem), packed) == 0)
            return row;
    }
    return -1;
}

void ListViewModel::setText(ListRow* row, const QString& text) {
    index_.take(row);
    row->texts.set(0, text);
    index_.add(row);
    placeAfterChange(row, 0);
}

void ListViewModel::setSubItem(ListRow* row, int index, const QString& text) {
    row->texts.set(index, text);
    placeAfterChange(row, index);
}

void ListViewModel::setSorted(bool sorted) {
    const bool wasSorted = sorted_;
    sorted_ = sorted;
    if (sorted && !wasSorted)
        resort();
}

void ListViewModel::setSortKey(int key) {
    if (key == sortKey_)
        return;
    sortKey_ = key;
    if (sorted_)
        resort();
}

void ListViewModel::setSortOrder(SortOrder order) {
    if (order == sortOrder_)
        return;
    sortOrder_ = order;
    if (sorted_)
        resort();
}

int ListViewModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : rows_.size();
}

int ListViewModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : std::max(1, columnHeaderCount());
}

QVariant ListViewModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid())
        return {};
    const ListRow* row = rows_.at(index.row());
    const int subItem = columns_.empty() ? 0 : columns_[index.column()].subItem;
    return row->texts.text(subItem);
}

QVariant ListViewModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= columnHeaderCount())
        return {};
    if (role == Qt::DisplayRole)
        return columns_[section].text;
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    return {};
}

// Keys in dictionary order, letters of either case together ("apple" < "Banana" <
// "cherry"); texts that differ only in case keep a fixed order, capitals first, so the
// order never depends on how the items arrived.
bool ListViewModel::keyBefore(QByteArrayView x, QByteArrayView y) const {
    const int order = compareKeys(x, y);
    return sortOrder_ == SortOrder::Ascending ? order < 0 : order > 0;
}

// Where a stable re-sort would put a row added at `wanted`: after the rows that come before
// it, before those that come after it, and among equal keys at the asked place.
int ListViewModel::sortedPosition(const ListRow* row, int wanted) const {
    const QByteArrayView key = sortText(row);
    const bool descending = sortOrder_ == SortOrder::Descending;
    const int low = rows_.keyPoint(key, descending, false);
    if (wanted <= low)
        return low;
    return std::min(wanted, rows_.keyPoint(key, descending, true));
}

// After a change of the text or of sub-item `subItem`: the columns that show it are
// repainted, and in a list sorted by it the row moves to its new place.
void ListViewModel::placeAfterChange(ListRow* row, int subItem) {
    const bool moves = sorted_ && sortKey_ == subItem;
    // A row off the view's screen needs no repaint, nor (unless it moves) its position, which
    // in a long list costs reads of memory far from the row's own.
    if (!moves && !rows_.mayLieBetween(row, shownFirst_, shownLast_))
        return;
    const int from = positionOf(row);
    for (int column = 0; column < columnCount(); ++column) {
        const int shown = columns_.empty() ? 0 : columns_[column].subItem;
        if (shown == subItem)
            Q_EMIT dataChanged(index(from, column), index(from, column), {Qt::DisplayRole});
    }
    if (!moves)
        return;
    rows_.take(from);
    const int to = sortedPosition(row, from);
    rows_.insert(from, row);
    if (to == from)
        return;
    beginMoveRows({}, from, from, {}, to > from ? to + 1 : to);
    rows_.take(from);
    rows_.insert(to, row);
    endMoveRows();
}

void ListViewModel::resort() {
    Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const QModelIndexList oldIndexes = persistentIndexList();
    std::vector<std::pair<const ListRow*, int>> kept;
    kept.reserve(static_cast<std::size_t>(oldIndexes.size()));
    for (const QModelIndex& old : oldIndexes)
        kept.emplace_back(rows_.at(old.row()), old.column());

    std::vector<ListRow*> all = rows_.takeAll();
    std::stable_sort(all.begin(), all.end(), [this](const ListRow* a, const ListRow* b) {
        return keyBefore(sortText(a), sortText(b));
    });
    rows_.setKeyText(sortKey_);
    rows_.assign(all);

    QModelIndexList newIndexes;
    newIndexes.reserve(oldIndexes.size());
    for (const auto& [row, column] : kept)
        newIndexes.append(index(positionOf(row), column));
    changePersistentIndexList(oldIndexes, newIndexes);
    Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

} // namespace ui::detail
