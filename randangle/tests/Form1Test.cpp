/*
 * Drives the random-angle window against a scripted servo board and checks what it writes to the
 * board and shows in its message label. A test sets the draws that ui::Rnd() will hand out, loads
 * the window, attaches the board and then reads the recorded calls, the caption and the reported
 * messages. The draws must be set before the attach, because the attach handler consumes one. The
 * last test leaves the fixture aside and runs the window on the default boards instead.
 */
#include "randangle/Form1.h"
#include "defaults/BoardDefaults.h"
#include "testing/WindowTest.h"
#include "toolkit/Runtime.h"

#include <QTest>

#include <tuple>

using kavlet::testing::Call;
using kavlet::testing::control;
using kavlet::testing::flushEvents;

namespace {

class RandomAngle : public kavlet::testing::WindowTest<randangle::Form1> {
protected:
    // The scripted draws are set through a free function and not held by the window, so they are
    // cleared here or a leftover draw would reach the next test.
    void TearDown() override {
        ui::setRandomOverride({});
        WindowTest::TearDown();
    }

    kavlet::testing::ScriptedBoard& servo() { return board("Servo"); }

    // Flushing lets the attach handler finish before a test looks at the log or the caption.
    void attach() {
        servo().attach();
        flushEvents();
    }

    QString status() { return ctl<ui::Label>("lblMessage")->Caption(); }
};

TEST_F(RandomAngle, LoadOpensTheControllerAndWaits) {
    load();
    ASSERT_EQ(backend.calls().size(), 1u);
    EXPECT_EQ(backend.calls()[0].member, "Open");
    EXPECT_EQ(window->Caption(), "Servo - A very simple example");
    EXPECT_EQ(status(), "Unattached");
    EXPECT_EQ(ctl<ui::Label>("Label1")->Caption(), "");
}

using Draw = std::tuple<double, int>;
class Angles : public RandomAngle, public ::testing::WithParamInterface<Draw> {};

TEST_P(Angles, AttachSetsTheTypeThenSendsMotorZeroToTheDrawnAngle) {
    const auto [r, angle] = GetParam();
    ui::setRandomOverride({r});
    load();
    attach();
    const auto& log = backend.calls();
    // Entry 0 is the Open from loading, so the attach accounts for entries 1 and 2; the type has
    // to come before the position.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1].op, "put");
    EXPECT_EQ(log[1].member, "ServoType");
    EXPECT_EQ(log[1].index, 0);
    EXPECT_EQ(log[1].value, QVariant(3));
    EXPECT_EQ(log[2].op, "put");
    EXPECT_EQ(log[2].member, "Position");
    EXPECT_EQ(log[2].index, 0);
    EXPECT_EQ(log[2].value, QVariant(static_cast<double>(angle)));
    EXPECT_EQ(status(), QStringLiteral("Attached. Angle = %1").arg(angle));
}

// The draws sit around the rounding edges: 0.005 * 181 - 1 = -0.095 floors to -1, where cutting
// off the fraction would give 0, while 0.0056 gives 0.0136 and so 0. The largest draw gives just
// under 180 and stays at 179.
INSTANTIATE_TEST_SUITE_P(Draws, Angles,
                         ::testing::Values(Draw{0.0, -1}, Draw{0.005, -1}, Draw{0.0056, 0},
                                           Draw{0.5, 89}, Draw{0.9999999, 179}));

TEST_F(RandomAngle, TheLowestAngleShowsWithItsMinusSign) {
    ui::setRandomOverride({0.001});
    load();
    attach();
    EXPECT_EQ(status(), "Attached. Angle = -1");
}

TEST_F(RandomAngle, EveryAttachSetsTheTypeAgainAndDrawsANewAngle) {
    ui::setRandomOverride({0.5, 0.25});
    load();
    attach();
    servo().detach();
    flushEvents();
    EXPECT_EQ(status(), "Unattached");
    attach();
    EXPECT_EQ(calls("put", "ServoType").size(), 2u);
    const auto moves = calls("put", "Position");
    ASSERT_EQ(moves.size(), 2u);
    EXPECT_EQ(moves[0].value, QVariant(89.0));
    EXPECT_EQ(moves[1].value, QVariant(44.0)); // 0.25 * 181 - 1 = 44.25
    EXPECT_EQ(status(), "Attached. Angle = 44");
}

TEST_F(RandomAngle, DetachWritesNothing) {
    ui::setRandomOverride({0.5});
    load();
    attach();
    // Forgets the Open and the attach's two writes, so that whatever is left in the log comes from
    // the detach.
    backend.clearCalls();
    servo().detach();
    flushEvents();
    EXPECT_TRUE(backend.calls().empty());
}

// The handler sets the type before it calls ui::Rnd() and sets the caption last, so an error from
// the type leaves both the draw and the caption untouched.
TEST_F(RandomAngle, ARefusedTypeStopsTheAttachBeforeAnyDraw) {
    ui::setRandomOverride({0.5, 0.25});
    servo().fail("ServoType", "Value out of range");
    load();
    attach();
    EXPECT_EQ(messages, QStringList{"Value out of range"});
    EXPECT_TRUE(calls("put", "Position").empty());
    EXPECT_EQ(status(), "Unattached");
    // The draw was not used up.
    EXPECT_FLOAT_EQ(ui::Rnd(), 0.5f);
}

// 1000 * 181 - 1 = 180999, far above the 16-bit limit of 32767. The conversion fails before the
// position is written, though the type has been sent by then.
TEST_F(RandomAngle, ADrawBeyondSixteenBitsIsReportedAndMovesNothing) {
    ui::setRandomOverride({1000.0});
    load();
    attach();
    EXPECT_EQ(messages, QStringList{"Overflow"});
    EXPECT_TRUE(calls("put", "Position").empty());
    EXPECT_EQ(status(), "Unattached");
}

} // namespace

TEST(SimulatedServo, TakesTheDrawnAngle) {
    kavlet::defaults::installBoardDefaults(); // as the program\'s main does
    QStringList messages;
    ui::setMessageHook([&](const QString&, const QString& text) { messages << text; });
    ui::setRandomOverride({0.75});
    {
        // The inner block destroys the window while the message hook and the list it fills are
        // still in place.
        randangle::Form1 window;
        auto* status = control<ui::Label>(&window, "lblMessage");
        EXPECT_EQ(status->Caption(), "Unattached");
        // No test code attaches this board, so the test waits up to five seconds for the caption
        // to change.
        ASSERT_TRUE(QTest::qWaitFor([&] { return status->Caption() != "Unattached"; }, 5000));
        EXPECT_EQ(status->Caption(), "Attached. Angle = 134"); // 0.75 * 181 - 1 = 134.75
    }
    EXPECT_TRUE(messages.isEmpty()) << messages.join(", ").toStdString();
    ui::setMessageHook({});
    ui::setRandomOverride({});
}
