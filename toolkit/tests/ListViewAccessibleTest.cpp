// The list view as a screen reader reads it, through Qt's accessibility interfaces. The cases
// of events need accessibility active (an AT-SPI bus: ctest runs them under
// scripts/with-accessibility-bus) and are skipped without it.
#include "toolkit/Form.h"
#include "toolkit/FramePace.h"
#include "toolkit/ListView.h"

#include <QAccessible>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

// Shows a sorted report list of three rows and two columns, with the keys b, d, f and their
// capitals as values, and fetches the interfaces the cases question. The interfaces belong to
// QAccessible's cache, so nothing here deletes them.
class ListViewAccessibleTest : public ::testing::Test {
protected:
    void SetUp() override {
        form.setClientSize(5535, 4050);
        list = ui::place(new ui::ListView("list", &form), 0, 360, 5535, 2595);
        list->setAccessibleName("Keys");
        list->setView(ui::ViewMode::Report);
        list->ColumnHeaders().Add(1, "Key", 4151.25f);
        list->ColumnHeaders().Add(2, "Value", 1383.75f);
        // Sorting is on before the rows come: each key is added at 1, which by itself would leave
        // f, d, b, and the cases count on b, d, f.
        list->setSorted(true);
        for (const char* key : {"b", "d", "f"})
            list->ListItems().Add(1, key).setSubItem(1, QString(key).toUpper());
        form.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
        face = QAccessible::queryAccessibleInterface(list);
        ASSERT_NE(face, nullptr);
        table = face->tableInterface();
        ASSERT_NE(table, nullptr);
    }
    // The update handler is global to the process. It is removed here, before the form is
    // destroyed and even after a failed assertion, so that no later event reaches it.
    void TearDown() override { QAccessible::installUpdateHandler(nullptr); }

    QString cellText(int row, int column) const {
        QAccessibleInterface* cell = table->cellAt(row, column);
        // A missing cell gives a text of its own, so it can't pass for a cell whose text is empty.
        return cell ? cell->text(QAccessible::Name) : QStringLiteral("<none>");
    }

    ui::Form form{"test"};
    ui::ListView* list = nullptr;
    QAccessibleInterface* face = nullptr;
    QAccessibleTableInterface* table = nullptr;
};

TEST_F(ListViewAccessibleTest, IsANamedTableOfTheRowsWithTheColumnsHeaders) {
    EXPECT_EQ(face->role(), QAccessible::Table);
    EXPECT_EQ(face->text(QAccessible::Name), "Keys");
    EXPECT_EQ(table->rowCount(), 3);
    EXPECT_EQ(table->columnCount(), 2);
    // Three rows of two cells; the headers are not counted among the children.
    EXPECT_EQ(face->childCount(), 6);
    EXPECT_EQ(table->columnDescription(0), "Key");
    EXPECT_EQ(table->columnDescription(1), "Value");
    EXPECT_EQ(cellText(1, 0), "d");
    EXPECT_EQ(cellText(1, 1), "D");
    EXPECT_EQ(table->cellAt(3, 0), nullptr);
    EXPECT_EQ(table->cellAt(0, 2), nullptr);
    // Children run row by row: 3 is row 3 / 2 = 1, column 3 % 2 = 1, the cell "D".
    QAccessibleInterface* cell = face->child(3);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->role(), QAccessible::Cell);
    EXPECT_EQ(cell->text(QAccessible::Name), "D");
    EXPECT_EQ(face->indexOfChild(cell), 3);
    EXPECT_EQ(cell->parent(), face);
    const QList<QAccessibleInterface*> headers = cell->tableCellInterface()->columnHeaderCells();
    ASSERT_EQ(headers.size(), 1);
    EXPECT_EQ(headers[0]->text(QAccessible::Name), "Value");
    EXPECT_EQ(headers[0]->role(), QAccessible::ColumnHeader);
    EXPECT_FALSE(cell->rect().isEmpty());
    EXPECT_EQ(face->childAt(cell->rect().center().x(), cell->rect().center().y()), cell);
}

// A cell stays the same object while its row lives, wherever the row moves; a removed row's
// cells are no longer valid.
TEST_F(ListViewAccessibleTest, CellsFollowTheirRowsAndEndWithThem) {
    QAccessibleInterface* d = table->cellAt(1, 0);
    // The id outlives the cell. Once the row is removed the pointer d must not be used, but the id
    // can still be looked up, and gives null.
    const QAccessible::Id id = QAccessible::uniqueId(d);
    list->ListItems().Add(1, "a"); // sorted in before it
    EXPECT_EQ(table->cellAt(2, 0), d);
    EXPECT_EQ(d->tableCellInterface()->rowIndex(), 2);
    EXPECT_EQ(d->text(QAccessible::Name), "d");
    // Remove counts from 1: of a, b, d, f the third is d, which leaves f at table row 2.
    list->ListItems().Remove(3);
    EXPECT_EQ(QAccessible::accessibleInterface(id), nullptr);
    EXPECT_EQ(cellText(2, 0), "f");
    list->ListItems().Clear();
    EXPECT_EQ(table->rowCount(), 0);
    EXPECT_EQ(face->childCount(), 0);
}

TEST_F(ListViewAccessibleTest, TellsTheSelectedRowAndSelectsOne) {
    list->setCurrentIndex(list->model()->index(2, 0));
    EXPECT_EQ(table->selectedRowCount(), 1);
    EXPECT_EQ(table->selectedRows(), QList<int>{2});
    EXPECT_TRUE(table->isRowSelected(2));
    EXPECT_TRUE(table->cellAt(2, 1)->state().selected);
    EXPECT_FALSE(table->cellAt(1, 1)->state().selected);
    EXPECT_TRUE(table->selectRow(0));
    EXPECT_EQ(list->currentIndex().row(), 0);
    // Selecting row 0 replaces the earlier selection; both would make four cells, not two.
    EXPECT_EQ(table->selectedCellCount(), 2);
}

// Cells are made as they are asked for, and only so many are kept, however long the list.
TEST_F(ListViewAccessibleTest, CellsAreMadeOnDemandAndBounded) {
    list->ListItems().Clear();
    // The keys all have six digits, so their sorted order is that of the numbers and row i holds
    // 100000 + i.
    for (int i = 0; i < 20000; ++i)
        list->ListItems().Add(i + 1, QString::number(100000 + i));
    EXPECT_EQ(table->rowCount(), 20000);
    std::vector<QAccessible::Id> ids;
    for (int row = 0; row < 20000; ++row) {
        // Only ids are kept, as many of these cells are expected to be gone by the time they are
        // counted.
        ids.push_back(QAccessible::uniqueId(table->cellAt(row, 0)));
        if (row % 1000 == 0)
            QCoreApplication::processEvents(); // a screen reader's calls come one a turn
    }
    QCoreApplication::processEvents();
    int alive = 0;
    for (const QAccessible::Id id : ids)
        alive += QAccessible::accessibleInterface(id) != nullptr;
    // The bound is the 4096 cells kept plus the 1000 that the loop above asks for between two
    // turns of the event loop.
    EXPECT_LE(alive, 4096 + 1000);
    EXPECT_EQ(cellText(19999, 0), "119999");

    // Ten thousand rows selected at once: all are counted, the cells given are bounded, and
    // every one given stays whole for the call.
    list->selectionModel()->select(
        QItemSelection(list->model()->index(0, 0), list->model()->index(9999, 0)),
        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // The selection names only column 0, and the Rows flag widens it to whole rows: 10000 rows, or
    // 20000 cells, well over the bound on the cells given.
    EXPECT_EQ(table->selectedRowCount(), 10000);
    const QList<QAccessibleInterface*> cells = table->selectedCells();
    // 4096 cells at two a row are rows 0 to 2047, so the last one given is column 1 of row 2047.
    ASSERT_EQ(cells.size(), 4096);
    EXPECT_EQ(cells.front()->text(QAccessible::Name), "100000");
    EXPECT_EQ(cells.back()->tableCellInterface()->rowIndex(), 2047); // two cells a row
    EXPECT_EQ(cells.back()->tableCellInterface()->columnIndex(), 1);
}

// Records each accessibility event with the name its interface had at that moment, since a cell
// may be gone when the list is read. Its members are static because the update handler is a plain
// function with no object to carry state; a case must clear the record itself.
struct Events {
    static inline std::vector<std::pair<QAccessible::Event, QString>> seen;
    static void handle(QAccessibleEvent* event) {
        QAccessibleInterface* face = event->accessibleInterface();
        seen.emplace_back(event->type(), face ? face->text(QAccessible::Name) : QString());
    }
    static int count(QAccessible::Event type) {
        return int(std::count_if(seen.begin(), seen.end(),
                                 [type](const auto& e) { return e.first == type; }));
    }
};

// Checks two things in turn: that moving by key tells the focus of each row reached, and that a
// flood of changes is told at most about once a frame.
TEST_F(ListViewAccessibleTest, FocusFollowsTheSelectionAndChangesAreToldOnceAFrame) {
    if (!qEnvironmentVariableIsSet("KAVLET_ACCESSIBILITY_BUS"))
        GTEST_SKIP() << "needs an accessibility bus (scripts/with-accessibility-bus)";
    // The bridge turns accessibility on once the bus has answered.
    ASSERT_TRUE(QTest::qWaitFor([] { return QAccessible::isActive(); }, 5000))
        << "accessibility did not turn on on the accessibility bus";
    // Key presses and focus need an active window, so this comes before setFocus.
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    list->setFocus();
    ASSERT_TRUE(list->hasFocus());
    Events::seen.clear();
    QAccessible::installUpdateHandler(&Events::handle);
    list->setCurrentIndex(list->model()->index(0, 0));
    // Drops the events of moving to row 0, the starting point, so that the two Down keys account
    // for just "d" and "f".
    Events::seen.clear();
    QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Down);
    QStringList focused;
    for (const auto& [type, name] : Events::seen)
        if (type == QAccessible::Focus)
            focused << name;
    EXPECT_EQ(focused, QStringList({"d", "f"}));

    Events::seen.clear();
    QElapsedTimer time;
    time.start();
    for (int i = 0; i < 3000; ++i) {
        list->ListItems().Add(1, QString::number(i));
        // In a sorted list the first row need not be the one just added: at i = 3 the rows 1 and 2
        // stand before 3, and 1 is removed.
        if (i % 3 == 0)
            list->ListItems().Remove(1);
        // Thirty turns for 3000 additions: many changes gather between two turns, while the list
        // still gets a chance to tell of them along the way.
        if (i % 100 == 0)
            QCoreApplication::processEvents();
    }
    // Leaves time for the last changes to be told before they are counted.
    QTest::qWait(3 * ui::FramePace::FrameMs);
    // The limit grows with the time really taken, so a slow machine does not fail the case. The
    // division rounds down, and the 2 allows for frames begun or ended at the edges: 100 ms with
    // frames of 16 ms would give 6 + 2 = 8.
    const int frames = int(time.elapsed() / ui::FramePace::FrameMs) + 2;
    const int changes = Events::count(QAccessible::TableModelChanged);
    // Without a lower bound, a list that told nothing at all would pass.
    EXPECT_GE(changes, 1);
    EXPECT_LE(changes, frames);
}

} // namespace
