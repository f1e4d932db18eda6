#pragma once

#include <QModelIndex>

class QAccessibleInterface;
class QObject;
class QString;

namespace ui {

class ListView;

namespace detail {

// A list view as a screen reader reads it: a table of its rows and columns with the columns'
// headers, the selected rows, and the focus on the current row. A cell is made when it is
// asked for, never all of a long list's at once, and stays the same object while its row
// lives, wherever the row moves.
QAccessibleInterface* listViewInterface(const QString& className, QObject* object);

// The current row moved: the screen reader's focus goes to its first cell.
void tellCurrentRow(ListView& view, const QModelIndex& current);

// Rows came, went or changed since the last frame: one event for all of them.
void tellRowsChanged(ListView& view);

} // namespace detail

} // namespace ui
