// The plot window on a stream the test writes: live, paused (what comes meanwhile is not
// shown, and the rows shown are exported whole) and zoomed.
#include "benchtool/plot/PlotWindow.h"

#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLocalServer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QValueAxis>

#include <cmath>

#include <gtest/gtest.h>

namespace kavlet::bench {

namespace {

// Drives a plot window over a local socket: the fixture plays the board and writes JSON event
// lines into the server's end, and the window follows the client's end. The tests press the
// window's own controls, found by their text, then judge the outcome from its data, the rows it
// saves as CSV and the axes of its chart. SetUp has to accept the connection before report can
// write to it. After writing, report runs the event loop for a while, since the window takes lines
// in only there.
class PlotWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.listen(dir_.filePath("plot")));
        client_.connectToServer(server_.fullServerName());
        ASSERT_TRUE(server_.waitForNewConnection(5000));
        // The server stays the owner of the accepted socket, so board_ is a plain pointer that
        // nothing here deletes.
        board_ = server_.nextPendingConnection();
        auto made = PlotData::make("KavletPHSensor", {});
        auto* data = std::get_if<PlotData>(&made);
        // The message is built only when the assertion fails, and then the variant holds the
        // QString, so the std::get cannot throw.
        ASSERT_NE(data, nullptr) << std::get<QString>(made).toStdString();
        // The 10 is the span in seconds the window starts with; the row counts expected below rest
        // on it.
        window_ = std::make_unique<PlotWindow>(std::move(*data), "plot", 10);
        window_->show();
        window_->follow(&client_);
    }

    // A pH report every 10 ms from `fromMs` to `toMs`, as the board's stream has it.
    void report(int fromMs, int toMs) {
        QByteArray lines;
        for (int ms = fromMs; ms < toMs; ms += 10)
            lines += QStringLiteral("{\"t\":%1,\"wall\":0,\"serial\":68420,\"kind\":\"event\","
                                    "\"name\":\"OnPHChange\",\"values\":[%2]}\n")
                         .arg(qint64{ms} * 1000)
                         .arg(7 + ms / 100000.0)
                         .toLatin1();
        board_->write(lines);
        board_->flush();
        // The window lives in this thread, so a plain sleep would keep it from reading the socket;
        // qWait runs the event loop meanwhile.
        QTest::qWait(100);
        QCoreApplication::processEvents();
    }

    qsizetype exportedRows() {
        // The same path serves each call, so the counts hold only if saving replaces the earlier
        // file.
        const QString path = dir_.filePath("shown.csv");
        EXPECT_TRUE(window_->saveRows(path));
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        // One line is the header, so 1002 line ends mean 1001 rows.
        return file.readAll().count('\n') - 1;
    }

    // Finds a control by its visible text, so a changed caption in the window has to be changed in
    // the tests too.
    template <typename T> T* control(const QString& text) {
        for (T* widget : window_->findChildren<T*>())
            if (widget->text() == text)
                return widget;
        ADD_FAILURE() << "no control " << text.toStdString();
        return nullptr;
    }

    // Members go in reverse order: the window first, while the client it follows still exists, and
    // the folder holding the socket last.
    QTemporaryDir dir_;
    QLocalServer server_;
    QLocalSocket client_;
    QLocalSocket* board_ = nullptr;
    std::unique_ptr<PlotWindow> window_;
};

TEST_F(PlotWindowTest, LiveItShowsTheLastSpanAndExportsEveryRowOfIt) {
    report(0, 30000);
    EXPECT_EQ(window_->data().signalNames(), QStringList{"pH"});
    // The last 10 s: from 19.99 s to 29.99 s, a report every 10 ms, both ends included.
    EXPECT_EQ(exportedRows(), 1001);
    // Twice the span reaches back to 9.99 s, which gives 2001 rows with both ends included.
    window_->findChild<QDoubleSpinBox*>()->setValue(20);
    EXPECT_EQ(exportedRows(), 2001);
    // One step of zoom halves the span, from 20 s to 10 s, and the spin box has to follow the
    // button.
    control<QPushButton>("Zoom in")->click();
    EXPECT_EQ(window_->findChild<QDoubleSpinBox*>()->value(), 10);
}

TEST_F(PlotWindowTest, PausedItKeepsWhatItShowsAndZoomsIntoIt) {
    report(0, 10000);
    control<QCheckBox>("Pause")->click();
    const qsizetype shown = exportedRows();
    report(10000, 20000);
    EXPECT_EQ(exportedRows(), shown) << "reports while paused change nothing shown";
    EXPECT_NEAR(window_->data().newest(), 19.99, 1e-9) << "... and are kept";

    control<QPushButton>("Zoom in")->click();
    // Half the span holds half the rows, give or take those lying on its two ends.
    EXPECT_NEAR(static_cast<double>(exportedRows()), shown / 2.0, 2);
    control<QPushButton>("Zoom out")->click();
    EXPECT_EQ(exportedRows(), shown);
    EXPECT_TRUE(window_->savePicture(dir_.filePath("charts.png")));
    EXPECT_GT(QFileInfo(dir_.filePath("charts.png")).size(), 1000);

    control<QCheckBox>("Pause")->click();
    // Zooming in and out again has left the span at 10 s, so live it shows 9.99 s to 19.99 s.
    EXPECT_EQ(exportedRows(), 1001) << "live again, it shows what came while paused";
    report(20000, 21000);
    EXPECT_NEAR(window_->data().newest(), 20.99, 1e-9);
}

TEST_F(PlotWindowTest, EachAxisHasItsUnitAndTicksOnRoundNumbers) {
    report(0, 30000);
    window_->refresh();
    const auto views = window_->findChildren<QChartView*>();
    ASSERT_EQ(views.size(), 1);
    QStringList titles;
    for (QAbstractAxis* axis : views.front()->chart()->axes()) {
        auto* values = qobject_cast<QValueAxis*>(axis);
        ASSERT_TRUE(values);
        titles.append(values->titleText());
        EXPECT_EQ(values->tickType(), QValueAxis::TicksDynamic);
        EXPECT_EQ(values->tickAnchor(), 0);
        // 1, 2 or 5 times a power of ten.
        const double step = values->tickInterval();
        // Divides the step by its power of ten: 0.05 has a log10 of about -1.3, rounded down to
        // -2, and 0.05 / 0.01 is 5. The 1e-9 keeps an exact power of ten from dropping a decade
        // when its logarithm comes out a hair too low.
        const double scaled = step / std::pow(10.0, std::floor(std::log10(step) + 1e-9));
        EXPECT_TRUE(std::abs(scaled - 1) < 1e-9 || std::abs(scaled - 2) < 1e-9 ||
                    std::abs(scaled - 5) < 1e-9)
            << values->titleText().toStdString() << ": " << step;
    }
    EXPECT_EQ(titles, QStringList({"time (s)", "pH"}));
    // The pH axis runs from tick to tick around the values (7 to 7.3).
    auto* ph = qobject_cast<QValueAxis*>(views.front()->chart()->axes(Qt::Vertical).front());
    const double step = ph->tickInterval();
    // std::remainder measures to the nearest multiple, so a bound a rounding error below a tick
    // gives nearly 0; fmod would give nearly a whole step.
    EXPECT_NEAR(std::remainder(ph->min(), step), 0, 1e-9);
    EXPECT_NEAR(std::remainder(ph->max(), step), 0, 1e-9);
    // The 10 s shown hold the values 7.1999 to 7.2999, so the lower end is only asked to reach
    // 7.2.
    EXPECT_LE(ph->min(), 7.2);
    EXPECT_GE(ph->max(), 7.3);
}

} // namespace

} // namespace kavlet::bench
