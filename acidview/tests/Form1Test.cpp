/*
 * Tests the pH meter window against a scripted sensor board, and once against the board that
 * installBoardDefaults sets up. A scripted test loads the window, sets properties on the board or
 * raises its events, and flushes the event queue so that the window's handlers have run. It then
 * checks the captions, the slider and the log of calls that reached the backend. Several tests
 * empty that log first, so that it holds only the calls of the step under test.
 */
#include "acidview/Form1.h"
#include "defaults/BoardDefaults.h"
#include "testing/WindowTest.h"
#include "toolkit/Runtime.h"

#include <QTest>

#include <cmath>
#include <tuple>
#include <vector>

using kavlet::testing::control;
using kavlet::testing::flushEvents;

namespace {

// Reaches the sensor by the name PHSensor, which is the one Form_Load gives the control, so the
// two must stay the same.
class PHMeter : public kavlet::testing::WindowTest<acidview::Form1> {
protected:
    kavlet::testing::ScriptedBoard& sensor() { return board("PHSensor"); }

    void attach() {
        sensor().attach();
        flushEvents();
    }

    // Raises all the values before flushing, so a check made afterwards sees the state left by the
    // last of them.
    void readings(const std::vector<double>& values) {
        for (double pH : values)
            sensor().raise("OnPHChange", {pH});
        flushEvents();
    }

    QString caption(const QString& label) { return ctl<ui::Label>(label)->Caption(); }
    int sliderValue() { return ctl<ui::Slider>("sldrPH")->Value(); }
};

// The single logged call shows that loading writes no setting; the sensitivity waits for an
// attach.
TEST_F(PHMeter, LoadOpensTheSensorAndShowsZeros) {
    load();
    ASSERT_EQ(backend.calls().size(), 1u);
    EXPECT_EQ(backend.calls()[0].member, "Open");
    EXPECT_EQ(window->Caption(), "PH Sensor - A very simple example");
    EXPECT_EQ(caption("lblMessage"), "Attach a KavletPHSensor");
    EXPECT_EQ(caption("Label1"), "0");
    EXPECT_EQ(caption("Label4"), "0");
    auto* slider = ctl<ui::Slider>("sldrPH");
    EXPECT_EQ(slider->Value(), 0);
    EXPECT_EQ(slider->Min(), -1);
    EXPECT_EQ(slider->Max(), 15);
    EXPECT_EQ(slider->SmallChange(), 1);
    EXPECT_EQ(slider->LargeChange(), 5);
    EXPECT_EQ(slider->TickFrequency(), 10);
}

// Two attachments must give two writes, since the window does not count on the setting outliving a
// detach.
TEST_F(PHMeter, EveryAttachWritesTheSensitivity) {
    load();
    attach();
    EXPECT_EQ(caption("lblMessage"), "KavletPHSensor Attached");
    sensor().detach();
    attach();
    const auto writes = calls("put", "PHSensitivity");
    ASSERT_EQ(writes.size(), 2u);
    for (const auto& write : writes)
        EXPECT_EQ(write.value, QVariant(0.01));
}

// The log is emptied just before the detach, so an empty log at the end shows that the handler
// neither reads nor writes the sensor. The reading of 7.2 was averaged to 1.2, which puts the
// slider at 1.
TEST_F(PHMeter, DetachChangesOnlyTheStatusLineWhichEndsWithABlank) {
    load();
    attach();
    sensor().set("Potential", 0.02);
    readings({7.2});
    backend.clearCalls();
    sensor().detach();
    flushEvents();
    EXPECT_EQ(caption("lblMessage"), "Attach a KavletPHSensor ");
    EXPECT_EQ(caption("Label1"), "1.2");
    EXPECT_EQ(caption("Label4"), "20");
    EXPECT_EQ(sliderValue(), 1);
    EXPECT_TRUE(backend.calls().empty());
}

// Readings from load on, and what the slider and the pH text show after the last of them.
using Case = std::tuple<std::vector<double>, int, const char*>;
// Each case runs in a new fixture and so starts with a ring of zeros.
class MeanOfSix : public PHMeter, public ::testing::WithParamInterface<Case> {};

TEST_P(MeanOfSix, ShowsTheRoundedMean) {
    const auto& [values, position, text] = GetParam();
    load();
    attach();
    readings(values);
    EXPECT_EQ(sliderValue(), position);
    EXPECT_EQ(caption("Label1"), text);
}

// The readings 6 and 9 give 15 / 6 = 2.5, which goes to the even position 2. The clamp touches the
// slider alone: 100 / 6 pins it at 15 while the text still shows 16.667.
INSTANTIATE_TEST_SUITE_P(Readings, MeanOfSix,
                         ::testing::Values(
                             // The first reading counts five zeros with it.
                             Case{{7.2}, 1, "1.2"}, Case{{6, 9}, 2, "2.5"},
                             Case{{7, 7, 7, 7, 7, 7}, 7, "7"}, Case{{7, 7, 7, 7, 7, 7, 7}, 7, "7"},
                             // Only the six latest count.
                             Case{{1, 7, 7, 7, 7, 7, 7}, 7, "7"},
                             // 7.0625 ties to the even third decimal.
                             Case{{7, 7, 7, 7, 7, 7.375}, 7, "7.062"},
                             Case{{7, 7, 7, 7, 7, 7.3875}, 7, "7.065"},
                             // Slider positions tie to even.
                             Case{{6.5, 6.5, 6.5, 6.5, 6.5, 6.5}, 6, "6.5"},
                             Case{{7.5, 7.5, 7.5, 7.5, 7.5, 7.5}, 8, "7.5"},
                             // Means beyond the scale pin the slider at its nearest end.
                             Case{{100}, 15, "16.667"}, Case{{-30}, -1, "-5"}));

// Three readings give 21 / 6 = 3.5, so the reading handler does not depend on an attach having
// come first.
TEST_F(PHMeter, TheMeanWorksWithoutAnAttach) {
    load();
    readings({7, 7, 7});
    EXPECT_EQ(caption("Label1"), "3.5");
}

using Potential = std::tuple<double, const char*>;
class Millivolts : public PHMeter, public ::testing::WithParamInterface<Potential> {};

// Emptying the log before the one reading makes the count of 1 mean one read of the potential for
// each event.
TEST_P(Millivolts, ThePotentialIsReadAtEveryReadingAndShownInMillivolts) {
    const auto& [volts, text] = GetParam();
    load();
    attach();
    sensor().set("Potential", volts);
    backend.clearCalls();
    readings({7});
    EXPECT_EQ(calls("get", "Potential").size(), 1u);
    EXPECT_EQ(caption("Label4"), text);
}

// The sign is kept, and the value is not rounded to three decimals as the pH is.
INSTANTIATE_TEST_SUITE_P(Volts, Millivolts,
                         ::testing::Values(Potential{0.125, "125"}, Potential{-0.05, "-50"},
                                           Potential{0.0, "0"}, Potential{0.05916, "59.16"}));

// Five sevens and 7.6 add up to 42.6, a mean of 7.1. A ring cleared by the detach or the attach
// would show 7.6 / 6, about 1.267.
TEST_F(PHMeter, TheRingCarriesOverADetach) {
    load();
    attach();
    readings({7, 7, 7, 7, 7});
    sensor().detach();
    flushEvents();
    attach();
    readings({7.6});
    EXPECT_EQ(caption("Label1"), "7.1");
    EXPECT_EQ(sliderValue(), 7);
}

// The window connects no handler to the slider, so a drag sends nothing to the sensor, and the
// next reading moves the slider back to the mean.
TEST_F(PHMeter, AHandSetSliderLastsUntilTheNextReading) {
    load();
    attach();
    readings({7, 7, 7, 7, 7, 7});
    backend.clearCalls();
    ctl<ui::Slider>("sldrPH")->userDrag(12);
    flushEvents();
    EXPECT_EQ(sliderValue(), 12);
    EXPECT_TRUE(backend.calls().empty());
    readings({7});
    EXPECT_EQ(sliderValue(), 7);
}

// The potential is read at the end of the handler, so its failure leaves the new pH on show and
// the old potential caption in place.
TEST_F(PHMeter, AnUnreadablePotentialIsReportedAfterThePHIsShown) {
    load();
    attach();
    sensor().fail("Potential", "Device is busy");
    readings({7.2});
    EXPECT_EQ(messages, QStringList{"Device is busy"});
    EXPECT_EQ(caption("Label1"), "1.2");
    EXPECT_EQ(caption("Label4"), "0");
    EXPECT_FALSE(ui::programEnded());
}

} // namespace

// Runs the window on real waiting times instead of raised events, so it polls for each state for
// up to five seconds.
TEST(SimulatedSensor, ShowsTheRisingMeanAndThePotential) {
    kavlet::defaults::installBoardDefaults(); // as the program\'s main does
    QStringList messages;
    ui::setMessageHook([&](const QString&, const QString& text) { messages << text; });
    {
        // The inner block ends the window's life before the messages are checked, so the check
        // covers its destruction too.
        acidview::Form1 window;
        auto* status = control<ui::Label>(&window, "lblMessage");
        auto* pH = control<ui::Label>(&window, "Label1");
        auto* millivolts = control<ui::Label>(&window, "Label4");
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return status->Caption() == "KavletPHSensor Attached"; }, 5000));
        // The first reading is averaged with five zeros: about a sixth of a pH near 7.
        ASSERT_TRUE(QTest::qWaitFor([&] { return pH->Caption() != "0"; }, 5000));
        // The tolerance admits a first reading from about 6.4 to 7.6. A second one near 7 would
        // lift the mean to about 2.33, so this must be looked at straight after the first.
        EXPECT_NEAR(pH->Caption().toDouble(), 7.0 / 6, 0.1);
        bool ok = false;
        const double potential = millivolts->Caption().toDouble(&ok);
        EXPECT_TRUE(ok) << millivolts->Caption().toStdString();
        EXPECT_LT(std::abs(potential), 30) << "far from a pH near 7";
    }
    EXPECT_TRUE(messages.isEmpty()) << messages.join(", ").toStdString();
    ui::setMessageHook({});
}
