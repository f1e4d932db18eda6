#pragma once

#include "toolkit/Geometry.h"
#include "toolkit/ListViewModel.h"

#include <QAbstractItemView>
#include <QElapsedTimer>

#include <functional>

class QHeaderView;

namespace ui {

// How a list view shows its items: the texts one below the other, or the report view with a
// header over columns of texts and sub-items.
enum class ViewMode { List, Report };

// A column of the report view: its header text and its width in twips.
class ColumnHeader {
public:
    ColumnHeader(QString text, float width)
        : text_(std::move(text))
        , width_(width) {}
    QString Text() const { return text_; }
    float Width() const { return width_; }

private:
    QString text_;
    float width_;
};

// The columns of a list view, at 1-based positions. The first column added shows the item
// text, each later one the next sub-item, wherever it is inserted.
class ColumnHeaders {
public:
    // A new column at `index` (Count() + 1 appends) with its header text and width in twips.
    void Add(int index, const QString& text, float width);
    int Count() const;
    ColumnHeader Item(int index) const;

private:
    friend class ListView;
    explicit ColumnHeaders(detail::ListViewModel& model)
        : model_(model) {}
    detail::ListViewModel& model_;
};

// One item of a list view: a handle, valid until the item is removed. Sub-items are numbered
// from 1, up to the count of columns less one; one never set reads as empty.
class ListItem {
public:
    ListItem() = default;
    explicit operator bool() const { return row_ != nullptr; }

    QString Text() const;
    void setText(const QString& text);
    QString SubItem(int index) const;
    void setSubItem(int index, const QString& text);
    // Its 1-based position in display order.
    int Index() const;

private:
    friend class ListItems;
    ListItem(detail::ListViewModel* model, detail::ListRow* row)
        : model_(model)
        , row_(row) {}
    void checkHandle() const;
    void checkSubItem(int index) const;

    detail::ListViewModel* model_ = nullptr;
    detail::ListRow* row_ = nullptr;
};

// The items of a list view, at 1-based positions in display order.
class ListItems {
public:
    // A new item with that text at `index` (Count() + 1 appends). In a sorted list it goes to
    // its place by the sort key instead.
    ListItem Add(int index, const QString& text);
    void Remove(int index);
    void Clear();
    int Count() const;
    ListItem Item(int index) const;
    // The first item in display order whose text is exactly `text` (case counts), or a null
    // handle. Found through an index of the texts, so it costs the same in any list.
    ListItem FindItem(const QString& text) const;

private:
    friend class ListView;
    explicit ListItems(detail::ListViewModel& model)
        : model_(model) {}
    void checkIndex(int index, int last) const;
    detail::ListViewModel& model_;
};

// The list view: items with sub-items, sorting by a column, a list view and a report view
// with column headers. Built for very long lists: rows have one height, so the view finds
// any row by arithmetic and paints only the rows on screen, and the model inserts and
// removes items in O(log n) time.
class ListView : public Control<QAbstractItemView> {
    Q_OBJECT
public:
    ListView(const QString& name, QWidget* parent);

    // Sorting keeps the items in order of the sort key: 0 the item text, k sub-item k.
    bool Sorted() const { return model_->sorted(); }
    void setSorted(bool sorted) { model_->setSorted(sorted); }
    int SortKey() const { return model_->sortKey(); }
    void setSortKey(int key);
    ui::SortOrder SortOrder() const { return model_->sortOrder(); }
    void setSortOrder(ui::SortOrder order) { model_->setSortOrder(order); }
    ViewMode View() const { return view_; }
    void setView(ViewMode view);
    // A selected item is highlighted across all its columns rather than in the first only.
    bool FullRowSelect() const { return fullRowSelect_; }
    void setFullRowSelect(bool on);

    ui::ColumnHeaders& ColumnHeaders() { return columnHeaders_; }
    const ui::ColumnHeaders& ColumnHeaders() const { return columnHeaders_; }
    ui::ListItems& ListItems() { return listItems_; }
    const ui::ListItems& ListItems() const { return listItems_; }

    int rowHeight() const { return rowHeight_; }

    // What a screen reader is told of the item at a 0-based position beyond its texts (the
    // description of its cells).
    void setItemDescription(std::function<QString(int position)> describe) {
        describe_ = std::move(describe);
    }
    QString itemDescription(int position) const {
        return describe_ ? describe_(position) : QString();
    }

    QRect visualRect(const QModelIndex& index) const override;
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
    QModelIndex indexAt(const QPoint& point) const override;
    void keyboardSearch(const QString& search) override;

protected:
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    int horizontalOffset() const override;
    int verticalOffset() const override;
    bool isIndexHidden(const QModelIndex& index) const override;
    void setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) override;
    QRegion visualRegionForSelection(const QItemSelection& selection) const override;
    void updateGeometries() override;
    void rowsInserted(const QModelIndex& parent, int start, int end) override;
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                     const QList<int>& roles) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void tellChangesOnceAFrame();
    void columnsChanged();
    void applyColumnWidths();
    void columnResizedByUser(int column, int newSize);
    bool columnShown(int column) const;
    int columnLeft(int column) const;
    int columnWidth(int column) const;
    void tellShownRows();
    int contentHeight() const;
    void updateRowHeight();
    void rowsChanged();
    void showRows();

    // A child object of the view: it goes only after the view has let go of it.
    detail::ListViewModel* model_;
    ui::ColumnHeaders columnHeaders_;
    ui::ListItems listItems_;
    QHeaderView* header_ = nullptr;
    ViewMode view_ = ViewMode::List;
    bool fullRowSelect_ = false;
    bool applyingWidths_ = false;
    int rowHeight_ = 16;
    // Rows changed that the window's next frame shows.
    bool rowsPending_ = false;
    QString keyboardInput_;
    QElapsedTimer keyboardInputTime_;
    std::function<QString(int)> describe_;
};

} // namespace ui
