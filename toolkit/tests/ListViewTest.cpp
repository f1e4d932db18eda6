/*
 * Exercises a list view on a real, shown form through its public calls and checks what a user
 * would get: display order, lookups, column widths, row geometry, selection, painting and
 * type-ahead. Most tests add items with a small helper and compare the list, read back as strings,
 * with the expected order. Positions given to the list, its items and its columns count from 1,
 * while model rows and columns count from 0, so Item(801) is model row 800. Geometry and paint
 * checks depend on the event loop: a change may show only with the next frame, so tests either run
 * events, wait for a condition or force a repaint before they look.
 */
#include "toolkit/ListView.h"

#include "contract/Error.h"
#include "toolkit/Form.h"
#include "toolkit/Geometry.h"

#include <QApplication>

#include <QElapsedTimer>
#include <QHeaderView>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>

namespace {

using ui::ListItem;

// Gives each test a fresh form with an empty list in its default view. Tests that need columns,
// sub-items or a header call makeReport() first.
class ListViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        form.setClientSize(5535, 4050);
        list = ui::place(new ui::ListView("list", &form), 0, 360, 5535, 2595);
        form.show();
        // Geometry and paint tests need a window that is really on screen. A fatal failure here
        // keeps the test body from running at all.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    }

    // The report view with a "Key" and a "Value" column.
    void makeReport() {
        // The two widths add up to the list's own 5535 twips, split three to one: 4151.25 +
        // 1383.75.
        list->setView(ui::ViewMode::Report);
        list->ColumnHeaders().Add(1, "Key", 4151.25f);
        list->ColumnHeaders().Add(2, "Value", 1383.75f);
    }

    // The item is inserted by its text before it has a value. In a list sorted by sub-item it
    // therefore enters with an empty key and moves to its place when the value is set.
    ListItem add(int index, const QString& text, const QString& value = {}) {
        ListItem item = list->ListItems().Add(index, text);
        // Tests for null, not for empty: leaving the argument out makes no sub-item call, which
        // matters in lists that have no second column to hold one.
        if (!value.isNull())
            item.setSubItem(1, value);
        return item;
    }

    // The items in display order, "text" or "text=sub-item 1".
    QStringList shown() const {
        QStringList rows;
        const ui::ListItems& items = list->ListItems();
        for (int i = 1; i <= items.Count(); ++i) {
            const ListItem item = items.Item(i);
            // Sub-item 1 exists only with a second column, and reading it without one would fail,
            // so the column count is asked first. An empty value and one never set look the same
            // in the result.
            const QString value = list->ColumnHeaders().Count() > 1 ? item.SubItem(1) : QString();
            rows << (value.isEmpty() ? item.Text() : item.Text() + "=" + value);
        }
        return rows;
    }

    // Turns a failure into its description so that it can be compared like a value. Only
    // kavlet::Error is caught; another exception escapes and fails the test, and a call that
    // succeeds gives a text no expected failure equals.
    static QString failureOf(const std::function<void()>& action) {
        try {
            action();
        } catch (const kavlet::Error& failure) {
            return failure.description();
        }
        return "no failure";
    }

    ui::Form form{"test"};
    // The fixture never deletes the list; it is created with the form as its parent.
    ui::ListView* list = nullptr;
};

TEST_F(ListViewTest, AnUnsortedListKeepsItemsWhereTheyWereAdded) {
    add(1, "b");
    add(2, "c");
    // Inserting at 1 pushes "b" and "c" down. The next call asks for 4, which is Count + 1 and so
    // appends.
    add(1, "a");
    add(4, "d");
    EXPECT_EQ(shown(), QStringList({"a", "b", "c", "d"}));
    list->ListItems().Remove(2);
    EXPECT_EQ(shown(), QStringList({"a", "c", "d"}));
    EXPECT_EQ(list->ListItems().Count(), 3);
    EXPECT_EQ(list->ListItems().Item(3).Text(), "d");
    EXPECT_EQ(list->ListItems().FindItem("c").Index(), 2);
    list->ListItems().Clear();
    EXPECT_EQ(list->ListItems().Count(), 0);
    EXPECT_FALSE(list->ListItems().FindItem("a"));
}

TEST_F(ListViewTest, PositionsOutsideTheListFailAndChangeNothing) {
    add(1, "a");
    add(2, "b");
    // With two items, 3 is still a valid place to add but no valid place to read or remove, hence
    // 4 for Add and 3 for the others. There are no columns, so adding at 2 is already one too far.
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"Add(0)", [&] { list->ListItems().Add(0, "x"); }},
        {"Add(Count + 2)", [&] { list->ListItems().Add(4, "x"); }},
        {"Remove(0)", [&] { list->ListItems().Remove(0); }},
        {"Remove(Count + 1)", [&] { list->ListItems().Remove(3); }},
        {"Item(0)", [&] { list->ListItems().Item(0); }},
        {"Item(Count + 1)", [&] { list->ListItems().Item(3); }},
        {"column Add(0)", [&] { list->ColumnHeaders().Add(0, "x", 100); }},
        {"column Add(Count + 2)", [&] { list->ColumnHeaders().Add(2, "x", 100); }},
        {"column Item(1) of none", [&] { list->ColumnHeaders().Item(1); }},
    };
    for (const auto& [name, action] : cases) {
        EXPECT_EQ(failureOf(action), "Index out of bounds") << name;
    }
    // A call that failed only after inserting or removing something would pass the loop above and
    // be caught here.
    EXPECT_EQ(shown(), QStringList({"a", "b"}));
    EXPECT_EQ(list->ColumnHeaders().Count(), 0);
}

TEST_F(ListViewTest, ASortedListPlacesEveryNewItemByItsKey) {
    list->setSorted(true);
    // Each key asks for position 1, so an order that merely followed the requests would come out
    // as q, a, x, c, m.
    for (const char* key : {"m", "c", "x", "a", "q"})
        add(1, key);
    EXPECT_EQ(shown(), QStringList({"a", "c", "m", "q", "x"}));
    // The position asked for does not matter for distinct keys.
    add(6, "b");
    EXPECT_EQ(shown(), QStringList({"a", "b", "c", "m", "q", "x"}));
    list->setSortOrder(ui::SortOrder::Descending);
    EXPECT_EQ(shown(), QStringList({"x", "q", "m", "c", "b", "a"}));
    // Insertion has to follow the reversed order too: "n" belongs between "q" and "m".
    add(1, "n");
    EXPECT_EQ(shown(), QStringList({"x", "q", "n", "m", "c", "b", "a"}));
}

// A text looked for and not found is most often added next: whatever changed in between, the
// new item still goes to its place by key.
TEST_F(ListViewTest, AnItemAddedAfterAFailedFindGoesToItsPlaceWhateverChangedBetween) {
    // Each change could make a place remembered from the failed search wrong. Adding "a" or
    // removing "c" shifts the place of "m" by one, and turning "c" into "y" moves an item from
    // before that place to behind it.
    const std::vector<std::pair<const char*, std::function<void()>>> changes{
        {"nothing", [] {}},
        {"an item added before it", [&] { add(1, "a"); }},
        {"an item removed", [&] { list->ListItems().Remove(1); }},
        {"a text changed", [&] { list->ListItems().Item(1).setText("y"); }},
        {"the order reversed", [&] { list->setSortOrder(ui::SortOrder::Descending); }},
        {"another text looked for", [&] { list->ListItems().FindItem("d"); }},
    };
    for (const auto& [change, run] : changes) {
        // Start each case afresh: an earlier one leaves the order descending and items in the
        // list.
        list->ListItems().Clear();
        list->setSortOrder(ui::SortOrder::Ascending);
        list->setSorted(true);
        for (const char* key : {"c", "e", "k", "q", "w"})
            add(1, key);
        // The search has to come directly before the change, since the case under test is a find,
        // then a change, then an add.
        ASSERT_FALSE(list->ListItems().FindItem("m"));
        run();
        add(1, "m");
        // Sorting the list's own contents gives the expected order without spelling it out per
        // case. Plain string comparison is enough because these keys are all single lower-case
        // letters. It would not notice a lost item, so "m" is also looked up below.
        QStringList expected = shown();
        std::sort(expected.begin(), expected.end(), [&](const QString& x, const QString& y) {
            const bool ascending = list->SortOrder() == ui::SortOrder::Ascending;
            return ascending ? x < y : y < x;
        });
        EXPECT_EQ(shown(), expected) << change;
        EXPECT_EQ(list->ListItems().FindItem("m").Text(), "m") << change;
    }
}

TEST_F(ListViewTest, KeysSortInDictionaryOrderWithCapitalsFirstAmongEqualLetters) {
    list->setSorted(true);
    // Case decides only between words that are otherwise equal: "alpha" comes before "Apple"
    // although its first letter is small. Digits compare as characters, so "10" comes before "9".
    for (const char* key : {"banana", "apple", "Cherry", "alpha", "Apple", "Alpha", "10", "9"})
        add(1, key);
    EXPECT_EQ(shown(),
              QStringList({"10", "9", "Alpha", "alpha", "Apple", "apple", "banana", "Cherry"}));
}

TEST_F(ListViewTest, SwitchingSortingOnSortsTheItemsAlreadyThere) {
    for (const char* key : {"c", "a", "b"})
        add(list->ListItems().Count() + 1, key);
    list->setSorted(true);
    EXPECT_EQ(shown(), QStringList({"a", "b", "c"}));
    // Switching sorting off does not bring back the order of adding; the items stay as sorted, and
    // from here position 1 is taken literally.
    list->setSorted(false);
    add(1, "z");
    EXPECT_EQ(shown(), QStringList({"z", "a", "b", "c"}));
}

TEST_F(ListViewTest, EqualKeysKeepTheirOrderAndANewOneGoesWhereItWasAsked) {
    makeReport();
    list->setSorted(true);
    add(1, "k", "first");
    add(2, "k", "second");
    add(1, "a");
    // Position 1 lies before "a", where a "k" may not go, so it lands at the nearest allowed
    // place, the front of the run of equal keys. The next one asks for the end and gets the back
    // of the run.
    add(1, "k", "front");
    add(list->ListItems().Count() + 1, "k", "back");
    EXPECT_EQ(shown(), QStringList({"a", "k=front", "k=first", "k=second", "k=back"}));
    // A re-sort is stable.
    list->setSortOrder(ui::SortOrder::Descending);
    // The run of "k" items moves as a block and is not reversed, which simply reading the
    // ascending list backwards would do.
    EXPECT_EQ(shown(), QStringList({"k=front", "k=first", "k=second", "k=back", "a"}));
}

TEST_F(ListViewTest, SortingBySubItemMovesAnItemWhenThatSubItemChanges) {
    makeReport();
    list->setSorted(true);
    list->setSortKey(1);
    // The handle is kept while later items are inserted ahead of it: the item ends up third, and
    // the handle must still change that same item.
    ListItem one = add(1, "one", "3");
    add(1, "two", "1");
    add(1, "three", "2");
    EXPECT_EQ(shown(), QStringList({"two=1", "three=2", "one=3"}));
    one.setSubItem(1, "0");
    EXPECT_EQ(shown(), QStringList({"one=0", "two=1", "three=2"}));
    // The text is no sort key now: a new text leaves the item where it is.
    one.setText("zzz");
    EXPECT_EQ(shown(), QStringList({"zzz=0", "two=1", "three=2"}));
    // A refused key must leave the old one in force, which the next line checks.
    EXPECT_EQ(failureOf([&] { list->setSortKey(-1); }), "Invalid property value");
    EXPECT_EQ(list->SortKey(), 1);
}

TEST_F(ListViewTest, ChangingTheTextOfAnItemInAListSortedByTextMovesIt) {
    list->setSorted(true);
    add(1, "b");
    ListItem item = add(1, "c");
    add(1, "d");
    // The item goes from second to first place, so the handle's index has to change with it, and a
    // lookup must forget the old text as well as learn the new one.
    item.setText("a");
    EXPECT_EQ(shown(), QStringList({"a", "b", "d"}));
    EXPECT_EQ(item.Index(), 1);
    EXPECT_FALSE(list->ListItems().FindItem("c"));
    EXPECT_EQ(list->ListItems().FindItem("a").Index(), 1);
}

TEST_F(ListViewTest, FindItemIsExactCaseSensitiveAndTakesTheFirstInDisplayOrder) {
    makeReport();
    add(1, "x", "1");
    add(2, "X", "2");
    add(3, "x", "3");
    // The order is now x=0, x=1, X=2, x=3. The newest "x" stands first, so lookup must go by
    // display position and not by age. Each removal below takes away the current first match, and
    // the next "x" must take over.
    add(1, "x", "0");
    EXPECT_EQ(list->ListItems().FindItem("x").SubItem(1), "0");
    EXPECT_EQ(list->ListItems().FindItem("X").SubItem(1), "2");
    EXPECT_FALSE(list->ListItems().FindItem("x "));
    EXPECT_FALSE(list->ListItems().FindItem(""));
    list->ListItems().Remove(1);
    EXPECT_EQ(list->ListItems().FindItem("x").SubItem(1), "1");
    list->ListItems().Remove(1);
    EXPECT_EQ(list->ListItems().FindItem("x").SubItem(1), "3");
    list->ListItems().Remove(2);
    EXPECT_FALSE(list->ListItems().FindItem("x"));
    EXPECT_EQ(shown(), QStringList({"X=2"}));
}

TEST_F(ListViewTest, SubItemsExistForTheColumnsAfterTheFirst) {
    makeReport();
    ListItem item = add(1, "key");
    // A sub-item that was never set reads as empty; only an index without a column fails.
    EXPECT_EQ(item.SubItem(1), "");
    item.setSubItem(1, "value");
    EXPECT_EQ(item.SubItem(1), "value");
    // Two columns allow sub-item 1 alone. Index 0 is refused as well, since the first column shows
    // the item's text.
    EXPECT_EQ(failureOf([&] { item.SubItem(2); }), "Invalid property value");
    EXPECT_EQ(failureOf([&] { item.setSubItem(0, "x"); }), "Invalid property value");
    EXPECT_EQ(failureOf([] { ListItem().Text(); }), "Object variable not set");
}

TEST_F(ListViewTest, ColumnsKeepTheirWidthsInTwipsAndShowTextThenSubItems) {
    makeReport();
    EXPECT_EQ(list->ColumnHeaders().Item(1).Text(), "Key");
    // Exact comparison works because both widths are exact in binary and must come back as given,
    // not converted to whole pixels and back.
    EXPECT_EQ(list->ColumnHeaders().Item(1).Width(), 4151.25f);
    EXPECT_EQ(list->ColumnHeaders().Item(2).Width(), 1383.75f);
    auto* header = list->findChild<QHeaderView*>();
    ASSERT_NE(header, nullptr);
    EXPECT_TRUE(header->isVisible());
    EXPECT_EQ(header->sectionSize(0), ui::twipsToPixelsX(4151.25));
    EXPECT_EQ(header->sectionSize(1), ui::twipsToPixelsX(1383.75));
    add(1, "k", "v");
    const QAbstractItemModel* model = list->model();
    EXPECT_EQ(model->headerData(1, Qt::Horizontal).toString(), "Value");
    EXPECT_EQ(model->data(model->index(0, 0)).toString(), "k");
    EXPECT_EQ(model->data(model->index(0, 1)).toString(), "v");

    // A column put in front shows the next sub-item; the others keep theirs.
    list->ColumnHeaders().Add(1, "Extra", 500);
    // Sub-item 2 is valid only now that there are three columns. The new column shows it although
    // it stands first, and the key moves to model column 1.
    list->ListItems().Item(1).setSubItem(2, "x");
    EXPECT_EQ(model->data(model->index(0, 0)).toString(), "x");
    EXPECT_EQ(model->data(model->index(0, 1)).toString(), "k");
    EXPECT_EQ(header->sectionSize(1), ui::twipsToPixelsX(4151.25));
    EXPECT_EQ(failureOf([&] { list->ColumnHeaders().Add(1, "bad", -1); }),
              "Invalid property value");
}

TEST_F(ListViewTest, AColumnTheUserResizesReportsItsNewWidth) {
    makeReport();
    auto* header = list->findChild<QHeaderView*>();
    // Resizing the section makes the header send the same signal as a drag with the mouse.
    header->resizeSection(1, 40);
    EXPECT_FLOAT_EQ(list->ColumnHeaders().Item(2).Width(), float(ui::pixelsToTwipsX(40)));
    // The untouched column keeps its exact width instead of one rounded to pixels.
    EXPECT_EQ(list->ColumnHeaders().Item(1).Width(), 4151.25f);
}

TEST_F(ListViewTest, TheListViewHasNoHeaderAndOneColumn) {
    add(1, "a");
    EXPECT_FALSE(list->findChild<QHeaderView*>()->isVisible());
    const QModelIndex first = list->model()->index(0, 0);
    // Without columns of its own the view shows a single one, stretched over the whole viewport.
    EXPECT_EQ(list->visualRect(first).width(), list->viewport()->width());
    EXPECT_EQ(list->indexAt(QPoint(5, 2)), first);
    // Just below the only row there is no item to hit.
    EXPECT_FALSE(list->indexAt(QPoint(5, list->rowHeight() + 2)).isValid());
}

TEST_F(ListViewTest, RowsLieOneRowHeightApartAndScroll) {
    makeReport();
    for (int i = 0; i < 1000; ++i)
        add(i + 1, QString::number(i));
    QCoreApplication::processEvents();
    const int h = list->rowHeight();
    QScrollBar* bar = list->verticalScrollBar();
    // The bar counts pixels, not rows: its range is the height of all rows less the part that is
    // visible.
    EXPECT_EQ(bar->maximum(), 1000 * h - list->viewport()->height());
    const QModelIndex row500 = list->model()->index(500, 0);
    list->scrollTo(row500, QAbstractItemView::PositionAtTop);
    EXPECT_EQ(bar->value(), 500 * h);
    EXPECT_EQ(list->visualRect(row500).top(), 0);
    const int valueColumn = list->findChild<QHeaderView*>()->sectionViewportPosition(1);
    // With row 500 at the top, one row height down is row 501, and the x position lies just inside
    // the second column.
    EXPECT_EQ(list->indexAt(QPoint(valueColumn + 3, h + 1)), list->model()->index(501, 1));
    list->ListItems().Remove(1000);
    // The scroll range follows with the next frame.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return bar->maximum() == 999 * h - list->viewport()->height(); }));
}

// A value changed off screen shows once its row is scrolled to; one changed on the screen
// reached by scrolling shows with the next frame.
TEST_F(ListViewTest, ValuesChangedOnOrOffScreenShowWhenTheirRowsAreOnScreen) {
    makeReport();
    list->setSorted(true);
    // Padding to four digits makes text order equal number order, so the item with number i is
    // model row i.
    for (int i = 0; i < 1000; ++i)
        add(1, QString("key%1").arg(i, 4, 10, QChar('0')), "old");
    // Keeps the text last painted in the second column of each row. The map is mutable because
    // paint() is const.
    struct Recorder : QStyledItemDelegate {
        using QStyledItemDelegate::QStyledItemDelegate;
        void paint(QPainter* painter, const QStyleOptionViewItem& option,
                   const QModelIndex& index) const override {
            if (index.column() == 1)
                shown[index.row()] = index.data().toString();
            QStyledItemDelegate::paint(painter, option, index);
        }
        mutable std::map<int, QString> shown;
    };
    auto* recorder = new Recorder(list);
    list->setItemDelegate(recorder);
    // Waits until the first rows have been painted, so that the change below really happens to a
    // row already drawn past, off screen.
    EXPECT_TRUE(QTest::qWaitFor([&] { return recorder->shown.count(0) == 1; }));
    list->ListItems().Item(801).setSubItem(1, "new 800");
    list->scrollTo(list->model()->index(800, 0), QAbstractItemView::PositionAtTop);
    // A row not painted yet yields an empty string here, so the wait simply goes on.
    EXPECT_TRUE(QTest::qWaitFor([&] { return recorder->shown[800] == "new 800"; }));
    EXPECT_EQ(recorder->shown[801], "old");
    // Nothing scrolls between this change and the wait, so the change itself has to bring about
    // the repaint.
    list->ListItems().Item(802).setSubItem(1, "new 801");
    EXPECT_TRUE(QTest::qWaitFor([&] { return recorder->shown[801] == "new 801"; }));
}

// Counts the paints of a widget.
struct PaintCounter : QObject {
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    // Returning false lets the event go on to the widget, which paints as usual.
    bool eventFilter(QObject*, QEvent* event) override {
        paints += event->type() == QEvent::Paint;
        return false;
    }
    int paints = 0;
};

// Rows that stream in while the event loop runs are shown a frame at a time, not row by row;
// the last frame shows the last row, and scrolling to a row just added finds it.
TEST_F(ListViewTest, StreamingRowsRepaintOncePerFrameAndShowTheLastOne) {
    makeReport();
    list->setSorted(true);
    // Paints still pending from the setup should not be counted.
    QCoreApplication::processEvents();
    PaintCounter counter(list->viewport());
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 400; ++i) {
        add(1, QString("key%1").arg(i, 4, 10, QChar('0')), "v");
        // Runs the event loop after each row, giving the view the chance to paint every time.
        QTest::qWait(1);
    }
    const qint64 elapsed = clock.elapsed();
    // The limit grows with the time taken, so a slow machine does not fail it. At 800 ms it allows
    // 800 / 40 + 3 = 23 paints, against about 400 if each row caused one.
    EXPECT_LE(counter.paints, elapsed / 40 + 3) << "over " << elapsed << " ms";
    const int h = list->rowHeight();
    QScrollBar* bar = list->verticalScrollBar();
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return bar->maximum() == 400 * h - list->viewport()->height(); }));
    // A value on screen changed many times in one frame shows its last text.
    struct Recorder : QStyledItemDelegate {
        using QStyledItemDelegate::QStyledItemDelegate;
        void paint(QPainter* painter, const QStyleOptionViewItem& option,
                   const QModelIndex& index) const override {
            if (index.row() == 0 && index.column() == 1)
                shown = index.data().toString();
            QStyledItemDelegate::paint(painter, option, index);
        }
        mutable QString shown;
    };
    auto* recorder = new Recorder(list);
    list->setItemDelegate(recorder);
    // No events run inside this loop, so its 51 changes fall into one frame. The value is not the
    // sort key, so item 1 stays in place.
    for (int i = 0; i <= 50; ++i)
        list->ListItems().Item(1).setSubItem(1, QString("value %1").arg(i));
    EXPECT_TRUE(QTest::qWaitFor([&] { return recorder->shown == "value 50"; }));
    // "zzz" sorts behind the "key" texts and becomes model row 400. No event runs before
    // scrollTo(), which must therefore count the new row itself instead of relying on the scroll
    // range of the last frame.
    add(1, "zzz", "last");
    const QModelIndex last = list->model()->index(400, 0);
    list->scrollTo(last, QAbstractItemView::PositionAtBottom);
    // A QRect's bottom is its last pixel inside, hence the minus one.
    EXPECT_EQ(list->visualRect(last).bottom(), list->viewport()->height() - 1);
    EXPECT_EQ(list->indexAt(QPoint(5, list->viewport()->height() - 2)), last);
}

// Counts the cells the view asks to be painted.
class CountingDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        ++painted;
        QStyledItemDelegate::paint(painter, option, index);
    }
    mutable int painted = 0;
};

TEST_F(ListViewTest, ALongListPaintsOnlyTheRowsOnScreen) {
    makeReport();
    list->setSorted(true);
    for (int i = 0; i < 100000; ++i)
        add(1, QString("key%1").arg(i, 6, 10, QChar('0')), "v");
    auto* delegate = new CountingDelegate(list);
    list->setItemDelegate(delegate);
    QCoreApplication::processEvents();
    // Painting caused by installing the delegate is left out. The repaint() that follows paints
    // before it returns, so the count is complete right after it.
    delegate->painted = 0;
    list->viewport()->repaint();
    // The extra row allows for one cut off at the bottom: a viewport of 200 pixels with rows of 17
    // shows 200 / 17 + 1 = 12 rows, or 24 cells in two columns.
    const int rowsOnScreen = list->viewport()->height() / list->rowHeight() + 1;
    // Without this check, a view that painted nothing would pass.
    EXPECT_GT(delegate->painted, 0);
    EXPECT_LE(delegate->painted, 2 * rowsOnScreen);
}

TEST_F(ListViewTest, TheSelectionStaysOnItsItemWhileOthersComeAndGo) {
    makeReport();
    list->setSorted(true);
    for (const char* key : {"m", "p", "t"})
        add(1, key);
    // Selects the whole row, because selectedRows() reports only rows selected in every column.
    list->selectionModel()->select(list->model()->index(0, 0),
                                   QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // Names the selected item, or the number of rows if it is not exactly one, so a lost or
    // widened selection shows in the failure message.
    const auto selectedText = [&] {
        const QModelIndexList rows = list->selectionModel()->selectedRows();
        return rows.size() == 1 ? rows[0].data().toString() : QString("(%1 rows)").arg(rows.size());
    };
    // "m" starts in row 0, is pushed to row 2 by the two additions, returns to row 1 on the
    // removal and ends in row 2 after the reversal. A selection tied to a row number would name
    // another item.
    add(1, "a");
    add(1, "b");
    EXPECT_EQ(selectedText(), "m");
    list->ListItems().Remove(1);
    EXPECT_EQ(selectedText(), "m");
    list->setSortOrder(ui::SortOrder::Descending);
    EXPECT_EQ(selectedText(), "m");
    EXPECT_EQ(shown(), QStringList({"t", "p", "m", "b"}));
}

TEST_F(ListViewTest, WithoutFullRowSelectOnlyTheFirstColumnPicksAnItem) {
    makeReport();
    add(1, "a", "1");
    add(2, "b", "2");
    QCoreApplication::processEvents();
    const int h = list->rowHeight();
    // Ten pixels into the second column, halfway down the second row.
    const QPoint inValue(ui::twipsToPixelsX(4151.25) + 10, h + h / 2);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, inValue);
    EXPECT_TRUE(list->selectionModel()->selectedRows().isEmpty());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(10, h + h / 2));
    ASSERT_EQ(list->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(list->selectionModel()->selectedRows()[0].row(), 1);

    list->setFullRowSelect(true);
    // Clicks the first row, not the one already selected, so a selection left over from before
    // cannot pass for the new one.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(inValue.x(), h / 2));
    ASSERT_EQ(list->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(list->selectionModel()->selectedRows()[0].row(), 0);
}

// Random texts over a few letters of both cases, a character beyond ASCII and a digit, with
// repeats, so that prefixes, case variants and equal texts all occur.
QString randomText(std::mt19937& random) {
    // The two escaped bytes become one character through fromUtf8(), so indexing picks whole
    // characters, seven in all.
    static const QString letters = QString::fromUtf8("aAbB\xc3\xa9_1");
    QString text;
    // Between one and four characters. Plain remainders are used, and the generator is passed by
    // reference so that each call continues its sequence.
    const int length = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < length; ++i)
        text += letters[static_cast<qsizetype>(random() % letters.size())];
    return text;
}

// FindItem in a sorted list searches the sorted texts; in any order it gives what a walk of
// the list in display order stops at first.
TEST_F(ListViewTest, FindItemFindsTheFirstExactTextInEveryOrder) {
    makeReport();
    std::mt19937 random(5);
    // About a quarter of the 600 texts have a single character out of seven, so many repeat. The
    // running number as value tells equal texts apart.
    for (int i = 0; i < 600; ++i)
        add(1, randomText(random), QString::number(i));
    // The reference answer: the position of the first match counted from 1, or 0 for none, which
    // no item can have.
    const auto walk = [&](const QString& text) {
        const ui::ListItems& items = list->ListItems();
        for (int i = 1; i <= items.Count(); ++i) {
            if (items.Item(i).Text() == text)
                return i;
        }
        return 0;
    };
    const auto expectSameAsWalk = [&](const char* order) {
        // Seeded anew in each call, so every order is probed with the same texts.
        std::mt19937 probes(9);
        for (int probe = 0; probe < 300; ++probe) {
            const QString text = randomText(probes);
            const ListItem found = list->ListItems().FindItem(text);
            // A failed assertion leaves only this lambda; the test goes on to the next order.
            ASSERT_EQ(found ? found.Index() : 0, walk(text)) << order << " " << text.toStdString();
        }
    };
    expectSameAsWalk("added");
    list->setSorted(true);
    expectSameAsWalk("ascending");
    list->setSortOrder(ui::SortOrder::Descending);
    expectSameAsWalk("descending");
    // The texts are no longer in sorted order here, yet the first match in display order is still
    // what counts.
    list->setSortKey(1);
    expectSameAsWalk("by value");
    list->setSortKey(0);
    list->ListItems().Remove(17);
    // Still descending. The new item asks for position 1 and so goes in front of other "aB" items,
    // where lookup must now find it.
    add(1, "aB", "new");
    expectSameAsWalk("after changes");
    list->setSorted(false);
    add(1, "aB", "front");
    expectSameAsWalk("unsorted again");
}

// Type-ahead lands on the row that Qt's own item views pick (a table view over the same
// model and current cell is the reference), key by key: for texts typed in one go, a repeated
// first key, no match, from any current row, in either order, unsorted, and in the value
// column.
TEST_F(ListViewTest, TypeAheadFindsTheRowQtsItemViewsFind) {
    makeReport();
    std::mt19937 random(3);
    for (int i = 0; i < 800; ++i)
        add(1, randomText(random), randomText(random));
    QTableView reference;
    reference.setModel(list->model());
    // The interval applies to the whole application, so it is put back at the end of the
    // comparisons.
    const int interval = QApplication::keyboardInputInterval();
    // "z" never occurs in the random texts and stands for no match. The last entry is written as
    // two literals because the "a" would otherwise be read as part of the hexadecimal escape.
    const QStringList typings{"a",
                              "ab",
                              "aB",
                              "Ab_",
                              "b",
                              "bbb",
                              "aaa",
                              "z",
                              "1a",
                              "_",
                              "B1",
                              "abab",
                              "A1b",
                              QString::fromUtf8("\xc3\xa9"
                                                "a")};
    const auto compare = [&](const char* setting, int column) {
        // The same seed gives each setting the same starting rows.
        std::mt19937 starts(7);
        for (const QString& typing : typings) {
            const int start = static_cast<int>(starts() % 800);
            list->setCurrentIndex(list->model()->index(start, column));
            reference.setCurrentIndex(list->model()->index(start, column));
            // Past the input interval the first key begins a new search; the others add up.
            QApplication::setKeyboardInputInterval(0);
            // Lets the clock move past the interval of zero, so that letters from the previous
            // typing are dropped.
            QThread::msleep(2);
            for (qsizetype typed = 0; typed < typing.size(); ++typed) {
                list->keyboardSearch(typing.mid(typed, 1));
                reference.keyboardSearch(typing.mid(typed, 1));
                // From the second key on, the interval is 1000 seconds, so a slow run cannot split
                // one typing into two searches.
                QApplication::setKeyboardInputInterval(1000000);
                ASSERT_EQ(list->currentIndex(), reference.currentIndex())
                    << setting << ": \"" << typing.left(typed + 1).toStdString() << "\" from row "
                    << start;
            }
        }
    };
    list->setSorted(true);
    compare("ascending", 0);
    // The search follows the current column, which here is not the one the list is sorted by.
    compare("ascending, value column", 1);
    list->setSortOrder(ui::SortOrder::Descending);
    compare("descending", 0);
    list->setSortKey(1);
    compare("sorted by value", 1);
    compare("sorted by value, key column", 0);
    list->setSorted(false);
    compare("unsorted", 0);
    QApplication::setKeyboardInputInterval(interval);
    // A keypress reaches it too.
    list->setSorted(true);
    list->setSortKey(0);
    list->setSortOrder(ui::SortOrder::Ascending);
    list->setFocus();
    list->setCurrentIndex(list->model()->index(0, 0));
    // Waits out the restored interval, or the key would be added to the last letters typed in the
    // comparison.
    QThread::msleep(static_cast<unsigned long>(interval) + 20);
    QTest::keyClick(list, Qt::Key_B);
    // The match ignores case, so the row found may begin with a capital.
    EXPECT_TRUE(list->currentIndex().data().toString().startsWith("b", Qt::CaseInsensitive));
}

} // namespace
