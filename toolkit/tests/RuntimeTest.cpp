/*
 * Checks how handlers run when they throw, how the random draws follow their generator and
 * overrides, and how long a sleep lasts. The handler tests share a fixture whose message hook
 * collects captions and texts, so each reported failure can be compared as a list entry. Handlers
 * are run directly through the guard or reached by a Qt signal.
 */
#include "toolkit/Runtime.h"
#include "contract/Error.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSet>

#include <gtest/gtest.h>

namespace {

class Guarded : public ::testing::Test {
protected:
    void SetUp() override {
        ui::setMessageHook([this](const QString& caption, const QString& text) {
            captions.append(caption);
            texts.append(text);
        });
    }
    // The hook captures this fixture, so it has to be cleared before the fixture is destroyed.
    void TearDown() override { ui::setMessageHook({}); }
    QStringList captions;
    QStringList texts;
};

TEST_F(Guarded, AnUntrappedFailureStopsTheHandlerAndShowsItsDescription) {
    QStringList ran;
    ui::runHandler([&] {
        ran << "before";
        throw kavlet::DeviceError("KavletCOM.KavletStepper", "Device is not attached");
        ran << "after";
    });
    ui::runHandler([&] { ran << "next handler"; });
    EXPECT_EQ(ran, QStringList({"before", "next handler"}));
    EXPECT_EQ(texts, QStringList({"Device is not attached"}));
    EXPECT_EQ(captions, QStringList({QCoreApplication::applicationName()}));
}

TEST_F(Guarded, AnyExceptionIsReportedAndNoneEscapes) {
    ui::runHandler([] { throw std::runtime_error("disk on fire"); });
    ui::runHandler([] { throw 42; });
    EXPECT_EQ(texts, QStringList({"disk on fire", "Unexpected failure"}));
}

// Q_OBJECT in a source file needs the generated .moc included at the end of that file.
class Sender : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void OnPositionChange(int Index, int Position);
};

class Window : public QObject {
public:
    void Stepper_OnPositionChange(int Index, int Position) {
        seen.append({Index, Position});
        if (Position < 0)
            throw kavlet::Error("test", "negative");
    }
    QList<QPair<int, int>> seen;
};

TEST_F(Guarded, ConnectedHandlersRunThroughTheGuard) {
    Sender sender;
    Window window;
    ui::connectHandler(&sender, &Sender::OnPositionChange, &window,
                       &Window::Stepper_OnPositionChange);
    Q_EMIT sender.OnPositionChange(0, 5);
    // The handler records the pair before it throws, so {1, -1} is expected in the list, and the
    // third emit shows the connection survives the failure.
    Q_EMIT sender.OnPositionChange(1, -1);
    Q_EMIT sender.OnPositionChange(0, 7);
    EXPECT_EQ(window.seen, (QList<QPair<int, int>>{{0, 5}, {1, -1}, {0, 7}}));
    EXPECT_EQ(texts, QStringList({"negative"}));
}

TEST(Random, DrawsTheSameUnseededSequenceInEveryRunAndTakesOverrides) {
    // The generator's state persists through the process, so compare with a fresh copy of the
    // formula rather than with the first draws of the run.
    quint32 state = 327680;
    const auto next = [&state] {
        state = (state * 1140671485u + 12820163u) & 0xFFFFFFu;
        return float(state) / 16777216.0f;
    };
    // The three overrides are used up in order without advancing the generator, so the following
    // draw matches the copy's first step.
    ui::setRandomOverride({0.5, 0.999, 0.99999999});
    EXPECT_FLOAT_EQ(ui::Rnd(), 0.5f);
    EXPECT_FLOAT_EQ(ui::Rnd(), 0.999f);
    EXPECT_LT(ui::Rnd(), 1.0f); // would round up to 1 in single precision
    QSet<float> seen;
    for (int i = 0; i < 200; ++i) {
        const float r = ui::Rnd();
        EXPECT_EQ(r, next());
        EXPECT_GE(r, 0.0f);
        EXPECT_LT(r, 1.0f);
        seen.insert(r);
    }
    // At least 191 of the 200 draws must differ, which leaves room for a few repeats.
    EXPECT_GT(seen.size(), 190); // not stuck
}

TEST(Sleep, BlocksForAtLeastTheTimeAsked) {
    QElapsedTimer timer;
    timer.start();
    ui::Sleep(30);
    // elapsed() counts whole milliseconds, hence the margin of one.
    EXPECT_GE(timer.elapsed(), 29);
}

} // namespace

#include "RuntimeTest.moc"
