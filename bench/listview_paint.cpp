// bench_listview_paint: the repaint of a shown list view of a million rows, as keywatch's key
// list shows them (the report view, a key and a value column, full-row selection, sorted),
// beside a bare QTreeView over a plain model of the same rows in a window of the same size.
//
// "Jump" is what a keypress of type-ahead costs: the current row moved far away (the view
// scrolls to it) and the window's repaint that follows, with the paints of each class of
// widget a jump; "JumpAfterPause" the same after a pause of a person typing; "Repaint" is the
// rows on screen painted again with nothing changed; "Scroll" is one row down, the view
// scrolled by a row. "ByDelegate" is the list with its cells painted by an item delegate, as
// it painted them before it painted them itself.
//
//   bench_listview_paint [--benchmark_filter=Jump]
#include "toolkit/Form.h"
#include "toolkit/ListView.h"
#include "toolkit/Style.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QHeaderView>
#include <QStyledItemDelegate>
#include <QThread>
#include <QTreeView>

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr int Rows = 1000000;

QString keyText(int i) {
    return QStringLiteral("key:%1").arg(i, 12, 10, QChar('0'));
}
QString valueText(int i) {
    return QStringLiteral("val:%1").arg(i, 12, 10, QChar('0'));
}

// The reference's model: the same rows as two columns of QStrings.
class PlainModel : public QAbstractTableModel {
public:
    PlainModel() {
        keys_.reserve(Rows);
        values_.reserve(Rows);
        for (int i = 0; i < Rows; ++i) {
            keys_.push_back(keyText(i));
            values_.push_back(valueText(i));
        }
    }
    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : Rows;
    }
    int columnCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : 2;
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (role != Qt::DisplayRole || !index.isValid())
            return {};
        return index.column() == 0 ? keys_[index.row()] : values_[index.row()];
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
            return {};
        return section == 0 ? QStringLiteral("Key") : QStringLiteral("Value");
    }

private:
    std::vector<QString> keys_;
    std::vector<QString> values_;
};

// A window of keywatch's size holding one view at the key list's place, shown and focused.
struct Window {
    ui::Form form{QStringLiteral("Kavlet Dictionary")};
    QAbstractItemView* view = nullptr;
    std::unique_ptr<PlainModel> plain;

    void show() {
        form.show();
        form.activateWindow();
        view->setFocus();
        view->setCurrentIndex(view->model()->index(0, 0));
        QCoreApplication::processEvents();
    }
};

Window& listViewWindow() {
    static Window* window = [] {
        auto* w = new Window;
        w->form.setClientSize(5535, 4050);
        auto* list = ui::place(new ui::ListView("lvStatus", &w->form), 0, 360, 5535, 2595);
        list->setView(ui::ViewMode::Report);
        list->setFullRowSelect(true);
        const float width = static_cast<float>(list->Width());
        list->ColumnHeaders().Add(1, "Key", width / 4 * 3);
        list->ColumnHeaders().Add(2, "Value", width / 4);
        for (int i = 0; i < Rows; ++i)
            list->ListItems().Add(i + 1, keyText(i)).setSubItem(1, valueText(i));
        list->setSorted(true); // sorted once, not on every add
        w->view = list;
        w->show();
        return w;
    }();
    return *window;
}

Window& treeViewWindow() {
    static Window* window = [] {
        auto* w = new Window;
        w->form.setClientSize(5535, 4050);
        w->plain = std::make_unique<PlainModel>();
        auto* tree = ui::place(new ui::Control<QTreeView>(&w->form), 0, 360, 5535, 2595);
        tree->setRootIsDecorated(false);
        tree->setUniformRowHeights(true);
        tree->setSelectionBehavior(QAbstractItemView::SelectRows);
        tree->setFont(ui::defaultFont());
        tree->setModel(w->plain.get());
        tree->header()->resizeSection(0, ui::twipsToPixelsX(5535.f / 4 * 3));
        tree->header()->resizeSection(1, ui::twipsToPixelsX(5535.f / 4));
        w->view = tree;
        w->show();
        return w;
    }();
    return *window;
}

// The current row moved to random rows far apart, each followed by the window's repaint.
// Counts the paints of the widgets of a window.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* window) {
        window->installEventFilter(this);
        for (QWidget* widget : window->findChildren<QWidget*>())
            widget->installEventFilter(this);
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++paints[watched->metaObject()->className()];
        return false;
    }
    std::map<std::string, int> paints;
};

// The current row moved to random rows far apart, each followed by the window's repaint; what
// was painted is counted per class of widget and jump.
void jump(benchmark::State& state, Window& window) {
    std::mt19937 random(1);
    QAbstractItemView* view = window.view;
    PaintCounter counter(&window.form);
    for (auto _ : state) {
        view->setCurrentIndex(view->model()->index(static_cast<int>(random() % Rows), 0));
        view->viewport()->repaint();
    }
    for (const auto& [name, paints] : counter.paints)
        state.counters[name] = double(paints) / double(state.iterations());
}

// The same after a pause of a person typing (the caches cold, the core maybe slowed down).
void jumpAfterPause(benchmark::State& state, Window& window) {
    std::mt19937 random(2);
    QAbstractItemView* view = window.view;
    for (auto _ : state) {
        state.PauseTiming();
        QThread::msleep(300);
        state.ResumeTiming();
        view->setCurrentIndex(view->model()->index(static_cast<int>(random() % Rows), 0));
        view->viewport()->repaint();
    }
}

void repaint(benchmark::State& state, Window& window) {
    for (auto _ : state)
        window.view->viewport()->repaint();
}

// One row down from the middle of the list, the view scrolled by a row.
void scroll(benchmark::State& state, Window& window) {
    QAbstractItemView* view = window.view;
    view->setCurrentIndex(view->model()->index(Rows / 2, 0));
    view->viewport()->repaint();
    int row = Rows / 2;
    for (auto _ : state) {
        view->setCurrentIndex(view->model()->index(++row, 0));
        view->scrollTo(view->currentIndex(), QAbstractItemView::PositionAtBottom);
        view->viewport()->repaint();
    }
}

// The list with every cell painted by an item delegate of its own (a subclass of the plain
// one, which the list leaves to paint its cells), as the list painted before it painted its
// cells itself.
class OwnDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
};

void throughDelegate(benchmark::State& state, void (*run)(benchmark::State&, Window&)) {
    Window& window = listViewWindow();
    QAbstractItemDelegate* plain = window.view->itemDelegate();
    OwnDelegate delegate;
    window.view->setItemDelegate(&delegate);
    run(state, window);
    window.view->setItemDelegate(plain);
}

void BM_JumpListView(benchmark::State& state) {
    jump(state, listViewWindow());
}
void BM_JumpTreeView(benchmark::State& state) {
    jump(state, treeViewWindow());
}
void BM_JumpAfterPauseListView(benchmark::State& state) {
    jumpAfterPause(state, listViewWindow());
}
void BM_JumpAfterPauseTreeView(benchmark::State& state) {
    jumpAfterPause(state, treeViewWindow());
}
void BM_JumpListViewByDelegate(benchmark::State& state) {
    throughDelegate(state, jump);
}
void BM_JumpAfterPauseListViewByDelegate(benchmark::State& state) {
    throughDelegate(state, jumpAfterPause);
}
void BM_RepaintListViewByDelegate(benchmark::State& state) {
    throughDelegate(state, repaint);
}
void BM_RepaintListView(benchmark::State& state) {
    repaint(state, listViewWindow());
}
void BM_RepaintTreeView(benchmark::State& state) {
    repaint(state, treeViewWindow());
}
void BM_ScrollListView(benchmark::State& state) {
    scroll(state, listViewWindow());
}
void BM_ScrollTreeView(benchmark::State& state) {
    scroll(state, treeViewWindow());
}

BENCHMARK(BM_JumpListView)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JumpTreeView)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JumpListViewByDelegate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JumpAfterPauseListView)->Unit(benchmark::kMicrosecond)->Iterations(20);
BENCHMARK(BM_JumpAfterPauseTreeView)->Unit(benchmark::kMicrosecond)->Iterations(20);
BENCHMARK(BM_JumpAfterPauseListViewByDelegate)->Unit(benchmark::kMicrosecond)->Iterations(20);
BENCHMARK(BM_RepaintListView)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RepaintTreeView)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RepaintListViewByDelegate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScrollListView)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScrollTreeView)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
