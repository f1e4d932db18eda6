// The list view paints its cells itself (toolkit/ListViewCells), not through its item
// delegate; what it paints must be what the delegate paints, pixel for pixel. The reference is
// the delegate's own path: a delegate of a class of its own, which the list leaves to paint
// every cell.
#include "ScreenPixels.h"
#include "toolkit/Form.h"
#include "toolkit/ListView.h"

#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QProxyStyle>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// A plain delegate of a class of its own: the list paints none of its cells itself.
class OwnDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
};

// The application's style, counting the item view items it draws (the delegate's cells).
class CountingStyle : public QProxyStyle {
public:
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        items += element == CE_ItemViewItem;
        QProxyStyle::drawControl(element, option, painter, widget);
    }
    mutable int items = 0;
};

// Texts that take every way through the painting: kerned pairs, ligatures ("fi", "ffi"),
// texts elided in one column and not in another, spaces at either end, punctuation, empty
// texts, a text of thousands of characters, and texts beyond ASCII, with tabs or with a line
// break, which the delegate paints.
const std::vector<std::array<QString, 3>> rows = {
    {"key:000000900001", "val:000000900001", "k"},
    {"AVATAR To Wa Ty r. LT Yo", "Te", "AV"},
    {"a long key that does not fit in its column at all, so it is elided on the right side",
     "a long value elided", "xyz"},
    {"office: file flow fjord", "ffi", "fi"},
    {"  spaces at both ends  ", "  ", " "},
    {R"({}[]|\~`^!"#$%&'()*+,-./:;<=>?@_)", "", "{}"},
    {"", "no key", ""},
    {QString::fromUtf8("Gr\xc3\xbc\xc3\x9f"
                       "e \xe6\x97\xa5\xe6\x9c\xac"),
     "tab\there", "line\nbreak"},
    {"key:000000900002", QString::fromUtf8("v\xc3\xa9"), "W"},
    {"0123456789", "iiiiiiiiiiiiiiiiiiiiiiiiiiii", "mmmm"},
    {"longer than the table places: " + QString(5000, 'x'), "v", "w"},
};

class ListViewPaintTest : public ::testing::Test {
protected:
    void SetUp() override {
        form.setClientSize(5535, 4050);
        list = ui::place(new ui::ListView("list", &form), 0, 360, 5535, 2595);
        list->setStyle(&style);
        other = new QLineEdit(&form);
        other->move(0, 0);
        list->ColumnHeaders().Add(1, "Key", 3000);
        list->ColumnHeaders().Add(2, "Value", 1383.75f);
        // Narrow enough that an ellipsis alone does not fit, then just a letter and it.
        list->ColumnHeaders().Add(3, "Narrow", 150);
        list->ColumnHeaders().Add(4, "Small", 300);
        for (int i = 0; i < 40; ++i) {
            const auto& texts = rows[static_cast<std::size_t>(i) % rows.size()];
            ui::ListItem item = list->ListItems().Add(i + 1, texts[0]);
            item.setSubItem(1, texts[1]);
            item.setSubItem(2, texts[2]);
            item.setSubItem(3, texts[i % 3]);
        }
        form.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
        form.activateWindow();
        QCoreApplication::processEvents();
    }

    QImage render() { return ui::testing::renderInScreenPixels(list->viewport()); }

    // The list as it paints itself and as its delegate paints it: the same pixels, and the
    // cells really painted by the list.
    void expectPaintedAsTheDelegatePaints(const char* state) {
        SCOPED_TRACE(state);
        QCoreApplication::processEvents();
        style.items = 0;
        const QImage own = render();
        const int delegateCells = style.items;
        QAbstractItemDelegate* plain = list->itemDelegate();
        OwnDelegate reference;
        list->setItemDelegate(&reference);
        style.items = 0;
        const QImage expected = render();
        const int allCells = style.items;
        list->setItemDelegate(plain);
        ASSERT_GE(allCells, list->viewport()->height() / list->rowHeight());
        EXPECT_LT(delegateCells, allCells / 3);
        ui::testing::expectSamePixels(own, expected);
    }

    void select(int row) {
        list->selectionModel()->select(list->model()->index(row, 0),
                                       QItemSelectionModel::ClearAndSelect |
                                           QItemSelectionModel::Rows);
    }

    CountingStyle style;
    ui::Form form{"test"};
    ui::ListView* list = nullptr;
    QLineEdit* other = nullptr;
};

TEST_F(ListViewPaintTest, TheListViewPaintsAsItsDelegateWithAndWithoutSelectionAndFocus) {
    expectPaintedAsTheDelegatePaints("list view, nothing selected");
    list->setFocus();
    list->setCurrentIndex(list->model()->index(1, 0));
    select(1);
    expectPaintedAsTheDelegatePaints("list view, the current row selected, focused");
    list->setCurrentIndex(list->model()->index(3, 0));
    expectPaintedAsTheDelegatePaints("list view, the focus on a row not selected");
    other->setFocus();
    expectPaintedAsTheDelegatePaints("list view, focus elsewhere");
}

TEST_F(ListViewPaintTest, TheReportViewPaintsAsItsDelegateInEveryState) {
    list->setView(ui::ViewMode::Report);
    expectPaintedAsTheDelegatePaints("report view, nothing selected");
    list->setFocus();
    list->setCurrentIndex(list->model()->index(0, 0));
    select(0);
    list->setFullRowSelect(true);
    expectPaintedAsTheDelegatePaints("full-row select, the current row selected, focused");
    select(2);
    list->setCurrentIndex(list->model()->index(7, 0));
    select(2);
    expectPaintedAsTheDelegatePaints("full-row select, the focus on a row beyond ASCII");
    list->setFullRowSelect(false);
    expectPaintedAsTheDelegatePaints("first column selected");
    list->verticalScrollBar()->setValue(list->rowHeight() * 3 + 5);
    list->horizontalScrollBar()->setValue(37);
    expectPaintedAsTheDelegatePaints("scrolled by part of a row and across");
    other->setFocus();
    expectPaintedAsTheDelegatePaints("focus elsewhere");
    list->setEnabled(false);
    expectPaintedAsTheDelegatePaints("disabled");
}

} // namespace
