/*
 * Runs the panel window against a scripted board and checks both ends: what the controls show, and
 * which reads and writes the board's call log holds. A scripted test loads the window first and
 * then puts values on the board before raising attach, because the attach handler reads them at
 * that moment. User input is imitated by hovering, dragging, pressing keys and clicking. Errors
 * the window reports collect in messages, so an empty list there shows that a refusal was dropped.
 * The last test uses the simulated board instead and has to wait for its attach.
 */
#include "voltdesk/Form1.h"
#include "defaults/BoardDefaults.h"
#include "testing/WindowTest.h"

#include <QTest>

#include <algorithm>
#include <tuple>

using kavlet::testing::Call;
using kavlet::testing::control;
using kavlet::testing::flushEvents;

namespace {

// How one channel of a scripted board reads.
struct Channel {
    // These defaults let a test name just the leading values: {-10, 10, 2.5} leaves the channel
    // off, and {} is a channel at 0 V with the full -10 to 10 range.
    double min = -10;
    double max = 10;
    double volts = 0;
    bool enabled = false;
};

// The fixture the scripted tests share. It puts values on the board, raises its events and finds
// the window's controls by name, so a test can read as a sequence of board and user actions.
class Panel : public kavlet::testing::WindowTest<voltdesk::Form1> {
protected:
    // The name must match the one Form_Load gives the device object, or the script would reach
    // some other board.
    kavlet::testing::ScriptedBoard& analog() { return board("kavletAnalog"); }

    // Sets values without raising any event, so a test can still override one of them, or make a
    // read fail, before it attaches the board. Values that belong to a channel are keyed by name
    // and zero-based index, such as VoltageMax[1].
    void script(const std::vector<Channel>& channels) {
        analog().set("DeviceName", "Kavlet Analog 4-Output");
        analog().set("SerialNumber", 402117);
        analog().set("DeviceVersion", 100);
        analog().set("ChannelCount", static_cast<int>(channels.size()));
        for (size_t i = 0; i < channels.size(); ++i) {
            analog().set(QString("VoltageMin[%1]").arg(i), channels[i].min);
            analog().set(QString("VoltageMax[%1]").arg(i), channels[i].max);
            analog().set(QString("Voltage[%1]").arg(i), channels[i].volts);
            analog().set(QString("ChannelEnabled[%1]").arg(i), channels[i].enabled);
        }
    }
    void attach(const std::vector<Channel>& channels) {
        script(channels);
        analog().attach();
        flushEvents();
    }
    // A board of `count` channels, each at 0 V and off; a count of 0 or less has none.
    void attachChannels(int count) {
        // A negative count cast to size_t would become a huge size, so the list is clamped to
        // empty.
        script(std::vector<Channel>(static_cast<size_t>(std::max(count, 0))));
        // Replaces the clamped count that script has just set, so that the window itself gets to
        // read a count such as -3.
        analog().set("ChannelCount", count);
        analog().attach();
        flushEvents();
    }
    void detach() {
        analog().detach();
        flushEvents();
    }

    // Elements of a control array are found by array name and index, so the caption of the third
    // row is channelNumL(2).
    ui::Label* caption(int i) { return ctl<ui::Label>(QString("channelNumL(%1)").arg(i)); }
    ui::Slider* slider(int i) { return ctl<ui::Slider>(QString("voltageSlider(%1)").arg(i)); }
    ui::TextBox* voltage(int i) { return ctl<ui::TextBox>(QString("voltageF(%1)").arg(i)); }
    ui::CheckBox* box(int i) { return ctl<ui::CheckBox>(QString("enable(%1)").arg(i)); }
    QString text(const QString& name) { return ctl<ui::TextBox>(name)->Text(); }
    double frameHeight() { return ctl<ui::Frame>("channelOutput")->Height(); }
    // A row has exactly one slider and the window has none outside the rows, so counting sliders
    // counts rows.
    int rows() { return static_cast<int>(window->findChildren<ui::Slider*>().size()); }
    // Looks the caption up directly, because here a missing control is a valid answer and not a
    // failed test.
    bool hasRow(int i) {
        return window->findChild<ui::Label*>(QString("channelNumL(%1)").arg(i)) != nullptr;
    }

    // The writes of a member, as (channel, value) in order.
    std::vector<std::pair<int, QVariant>> writes(const QString& member) const {
        // Refused writes are in this list too, since the log keeps them with their error. A write
        // without an index would show as channel -1, which matches no row.
        std::vector<std::pair<int, QVariant>> found;
        for (const Call& call : calls("put", member))
            found.emplace_back(call.index.value_or(-1), call.value);
        return found;
    }
};

using Writes = std::vector<std::pair<int, QVariant>>;

// Two logged calls mean that loading opens the board and asks whether it is attached, but reads no
// details and no channel. Row 0 therefore still has the values createControls gave it.
TEST_F(Panel, LoadOpensTheBoardShowsIsAttachedAndKeepsTheDesignedRow) {
    load();
    const auto& log = backend.calls();
    // Asserted, not just expected, because the next lines index into the log.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].op, "call");
    EXPECT_EQ(log[0].member, "Open");
    EXPECT_EQ(log[1].member, "IsAttached");
    EXPECT_EQ(text("attachF"), "False");
    EXPECT_EQ(window->Caption(), "Form1");
    EXPECT_EQ(window->Width(), 4875);
    EXPECT_EQ(window->Height(), 4860);
    EXPECT_EQ(frameHeight(), 1455);
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(caption(0)->Caption(), "Channel 1");
    EXPECT_TRUE(caption(0)->font().bold());
    EXPECT_EQ(slider(0)->Min(), 0);
    EXPECT_EQ(slider(0)->Max(), 10);
    EXPECT_EQ(slider(0)->Value(), 0);
    EXPECT_EQ(slider(0)->SmallChange(), 1);
    EXPECT_EQ(slider(0)->LargeChange(), 5);
    EXPECT_EQ(slider(0)->TickFrequency(), 500);
    EXPECT_EQ(voltage(0)->Text(), "0");
    EXPECT_TRUE(voltage(0)->Locked());
    // 850 is the designed position. Setting a row up moves both boxes to 720, so 850 shows that no
    // set-up has run yet.
    EXPECT_EQ(voltage(0)->Top(), 850);
    EXPECT_EQ(box(0)->Top(), 850);
    EXPECT_FALSE(box(0)->Value());
    for (const ui::Placed* control :
         std::initializer_list<const ui::Placed*>{slider(0), voltage(0), box(0)}) {
        EXPECT_TRUE(control->Enabled());
        EXPECT_TRUE(control->Visible());
    }
}

// The state is set before load() because Form_Load reads IsAttached right after Open and shows the
// answer.
TEST_F(Panel, ABoardAttachedAtLoadShowsTrue) {
    analog().setAttached(true);
    load();
    EXPECT_EQ(text("attachF"), "True");
}

TEST_F(Panel, AttachShowsTheDetails) {
    load();
    attachChannels(4);
    EXPECT_EQ(text("attachF"), "True");
    EXPECT_EQ(text("nameF"), "Kavlet Analog 4-Output");
    EXPECT_EQ(text("serialF"), "402117");
    EXPECT_EQ(text("versionF"), "100");
    EXPECT_EQ(text("numChannelsF"), "4");
}

// The window converts what it reads: numbers to text by the default conversion, to 32-bit
// integers by R(x), a half to the even neighbour.
TEST_F(Panel, AttachConvertsNumbersAsTheWindowSays) {
    load();
    script(std::vector<Channel>(2));
    analog().set("DeviceName", 42);
    // 1111.5 lies halfway between 1111 and 1112 and goes to the even 1112; in the same way -2.5
    // goes to -2.
    analog().set("SerialNumber", 1111.5);
    analog().set("DeviceVersion", -2.5);
    // Overrides the 2 that script set. The tie goes down to the even 2, so rows 0 and 1 are built
    // and both have scripted values to read.
    analog().set("ChannelCount", 2.5);
    analog().attach();
    flushEvents();
    EXPECT_EQ(messages, QStringList());
    EXPECT_EQ(text("nameF"), "42");
    EXPECT_EQ(text("serialF"), "1112");
    EXPECT_EQ(text("versionF"), "-2");
    EXPECT_EQ(text("numChannelsF"), "2");
    EXPECT_EQ(rows(), 2);
    EXPECT_FALSE(hasRow(2));
}

// The name is wanted as text, so a number is written out whole and not rounded as the serial
// number is, and the attach goes on to build its rows.
TEST_F(Panel, ANameThatIsAFractionShowsAsItsNumberText) {
    load();
    script(std::vector<Channel>(4));
    analog().set("DeviceName", 3.25);
    analog().attach();
    flushEvents();
    EXPECT_EQ(text("nameF"), "3.25");
    EXPECT_EQ(rows(), 4);
}

// growWindow reads the count before anything else happens in the attach, so the error ends the
// handler there. That is why there is one message and no new row, although the count is read again
// further on.
TEST_F(Panel, AChannelCountThatIsNoNumberStopsTheAttachWithTheMismatch) {
    load();
    script(std::vector<Channel>(4));
    analog().set("ChannelCount", "four");
    analog().attach();
    flushEvents();
    EXPECT_EQ(messages, QStringList{"Type mismatch: ChannelCount did not give a 32-bit integer"});
    EXPECT_EQ(rows(), 1);
}

TEST_F(Panel, FourChannelsGetFourRowsOneUnderAnother) {
    load();
    attachChannels(4);
    ASSERT_EQ(rows(), 4);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(caption(i)->Caption(), QString("Channel %1").arg(i + 1));
        // With a pitch of 1000, the four captions lie at 460, 1460, 2460 and 3460.
        EXPECT_EQ(caption(i)->Top(), 1000 * i + 460);
        // setUpRow sets Top but never Left, so a new row's Left can only come from row 0 through
        // Load.
        EXPECT_EQ(caption(i)->Left(), 240);
        EXPECT_EQ(slider(i)->Top(), 1000 * i + 720);
        EXPECT_EQ(slider(i)->Left(), 360);
        EXPECT_EQ(voltage(i)->Top(), 1000 * i + 720);
        EXPECT_EQ(voltage(i)->Left(), 2780);
        EXPECT_EQ(box(i)->Top(), 1000 * i + 720);
        EXPECT_EQ(box(i)->Left(), 3800);
        for (const ui::Placed* control :
             std::initializer_list<const ui::Placed*>{caption(i), slider(i), voltage(i), box(i)}) {
            EXPECT_TRUE(control->Visible());
            EXPECT_TRUE(control->Enabled());
            EXPECT_EQ(control->widget()->parentWidget()->objectName(), "channelOutput");
        }
    }
}

// None of the properties checked here is set by setUpRow. They reach rows 1 and 2 when Load makes
// the new controls from row 0, so a design change to row 0 carries over to the others.
TEST_F(Panel, NewRowsTakeOverTheDesignOfRowZero) {
    load();
    attachChannels(3);
    for (int i = 1; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(caption(i)->Width(), 1665);
        EXPECT_EQ(caption(i)->Height(), 255);
        EXPECT_TRUE(caption(i)->font().bold());
        EXPECT_EQ(slider(i)->Width(), 2055);
        EXPECT_EQ(slider(i)->Height(), 675);
        EXPECT_EQ(slider(i)->orientation(), Qt::Horizontal);
        EXPECT_EQ(slider(i)->SmallChange(), 1);
        EXPECT_EQ(slider(i)->LargeChange(), 5);
        EXPECT_EQ(slider(i)->TickFrequency(), 500);
        EXPECT_EQ(voltage(i)->Width(), 600);
        EXPECT_EQ(voltage(i)->Height(), 285);
        EXPECT_TRUE(voltage(i)->Locked());
        EXPECT_EQ(voltage(i)->palette().color(QPalette::Base),
                  voltage(0)->palette().color(QPalette::Base));
        EXPECT_EQ(box(i)->Width(), 375);
        EXPECT_EQ(box(i)->Caption(), "");
    }
}

// Channel counts of the boards that attach one after another, and the rows, client height
// and frame height after the last of them.
using Growth = std::tuple<std::vector<int>, int, double, double>;
// Gives the panel fixture a list of boards to attach in turn.
class WindowGrowth : public Panel, public ::testing::WithParamInterface<Growth> {};

// Detaching between boards removes no row, so the next board's growth is counted from the rows
// already there. For {2, 4} the first board adds one row, 4860 to 5860, and the second adds two,
// 5860 to 7860.
TEST_P(WindowGrowth, CountsFromThePresentHeightsAndNeverShrinks) {
    const auto& [counts, expectedRows, height, frame] = GetParam();
    load();
    for (int count : counts) {
        attachChannels(count);
        detach();
    }
    EXPECT_EQ(rows(), expectedRows);
    EXPECT_EQ(window->Height(), height);
    EXPECT_EQ(frameHeight(), frame);
    EXPECT_EQ(window->Width(), 4875);
}

// Beyond the designed row, each row adds 1000 to both heights: eight rows give 4860 + 7000 and
// 1455 + 7000. For {4, 2} four rows already cover two channels, so nothing changes. Counts of 0
// and -3 are below the one designed row, so nothing grows and the row loop does not run.
INSTANTIATE_TEST_SUITE_P(
    Boards, WindowGrowth,
    ::testing::Values(Growth{{4}, 4, 7860, 4455}, Growth{{1}, 1, 4860, 1455},
                      Growth{{2}, 2, 5860, 2455}, Growth{{2, 4}, 4, 7860, 4455},
                      Growth{{4, 2}, 4, 7860, 4455}, Growth{{4, 4}, 4, 7860, 4455},
                      Growth{{0}, 1, 4860, 1455}, Growth{{-3}, 1, 4860, 1455},
                      Growth{{0, 3}, 3, 6860, 3455}, Growth{{8}, 8, 11860, 8455}));

// Growth is added to the current height, not worked out from the designed one: 5000 + 2 * 1000 =
// 7000. The frame was not resized by hand and goes from 1455 to 3455.
TEST_F(Panel, GrowthFollowsWhateverHeightTheWindowHasNow) {
    load();
    window->setHeight(5000);
    attachChannels(3);
    EXPECT_EQ(window->Height(), 7000);
    EXPECT_EQ(frameHeight(), 3455);
}

// Row 0 goes through setUpRow like any other row. Its caption is already at 460, but its two boxes
// move from the designed 850 to 720.
TEST_F(Panel, OneChannelAddsNoRowButMovesRowZerosBoxesUp) {
    load();
    attach({{-10, 10, 2.5, true}});
    EXPECT_FALSE(hasRow(1));
    EXPECT_EQ(window->Height(), 4860);
    EXPECT_EQ(voltage(0)->Top(), 720);
    EXPECT_EQ(box(0)->Top(), 720);
    EXPECT_EQ(caption(0)->Top(), 460);
    EXPECT_EQ(voltage(0)->Text(), "2.5");
    EXPECT_TRUE(box(0)->Value());
}

// The details are still shown, but the row loop has no pass to make. Row 0 keeps its designed
// range and stays enabled, and no voltage is read.
TEST_F(Panel, ABoardWithNoChannelsLeavesRowZeroAsItWas) {
    load();
    analog().set("ChannelCount", 0);
    analog().attach();
    flushEvents();
    EXPECT_EQ(text("numChannelsF"), "0");
    EXPECT_EQ(voltage(0)->Top(), 850);
    EXPECT_EQ(voltage(0)->Text(), "0");
    EXPECT_EQ(slider(0)->Max(), 10);
    EXPECT_TRUE(slider(0)->Enabled());
    EXPECT_TRUE(calls("get", "Voltage").empty());
    EXPECT_TRUE(messages.isEmpty());
}

// The count is refused as growWindow reads it, before either height is touched. Carried further,
// 1000 times that many rows would not fit in an int.
TEST_F(Panel, AChannelCountBeyondAnyBoardIsReportedAndBuildsNoRows) {
    load();
    analog().set("ChannelCount", 1000000000);
    analog().attach();
    flushEvents();
    EXPECT_EQ(messages, QStringList({"The board reports a ChannelCount of 1000000000, more than "
                                     "any board has (64 at most)"}));
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(window->Height(), 4860);
}

// A channel's VoltageMin, VoltageMax and Voltage, and the slider's range and position and
// the voltage box's text that attach gives it.
using Scale = std::tuple<Channel, int, int, int, const char*>;
// Gives the panel fixture one channel's readings and the slider state expected from them.
class SliderScale : public Panel, public ::testing::WithParamInterface<Scale> {};

TEST_P(SliderScale, HundredthsOfAVoltTiesToEvenAndTheBoxShowsTheVoltageAsRead) {
    const auto& [channel, min, max, position, shown] = GetParam();
    load();
    attach({channel});
    EXPECT_EQ(slider(0)->Min(), min);
    EXPECT_EQ(slider(0)->Max(), max);
    EXPECT_EQ(slider(0)->Value(), position);
    EXPECT_EQ(voltage(0)->Text(), shown);
}

INSTANTIATE_TEST_SUITE_P(Channels, SliderScale,
                         ::testing::Values(Scale{{-10, 10, 0.125}, -1000, 1000, 12, "0.125"},
                                           Scale{{-10, 10, 0.375}, -1000, 1000, 38, "0.375"},
                                           Scale{{-10, 10, -0.125}, -1000, 1000, -12, "-0.125"},
                                           Scale{{-10, 10, 2.5}, -1000, 1000, 250, "2.5"},
                                           Scale{{-10, 10, -10}, -1000, 1000, -1000, "-10"},
                                           Scale{{0, 5, 1.234}, 0, 500, 123, "1.234"},
                                           Scale{{-2.5, 2.5, 0}, -250, 250, 0, "0"}));

// Attaching moves the slider without writing a voltage; only the mouse handler does that. The
// hover takes the slider's 12, writes 0.12 and replaces the 0.125 that was read.
TEST_F(Panel, TheFirstMouseMoveReplacesTheVoltageAsReadWithTheSlidersPosition) {
    load();
    attach({{-10, 10, 0.125}});
    ASSERT_EQ(voltage(0)->Text(), "0.125");
    slider(0)->userHover();
    EXPECT_EQ(voltage(0)->Text(), "0.12");
    EXPECT_EQ(writes("Voltage"), (Writes{{0, 0.12}}));
}

// The handler does not compare the position with the last one sent, so three hovers over an
// unmoved slider give three equal writes.
TEST_F(Panel, EveryMouseMoveWritesEvenWhenThePositionStaysTheSame) {
    load();
    attachChannels(2);
    slider(1)->setValue(-340);
    for (int i = 0; i < 3; ++i)
        slider(1)->userHover();
    EXPECT_EQ(writes("Voltage"), (Writes{{1, -3.4}, {1, -3.4}, {1, -3.4}}));
    EXPECT_EQ(voltage(1)->Text(), "-3.4");
    EXPECT_EQ(voltage(0)->Text(), "0");
}

// A slider position, and the voltage that a mouse move writes and shows.
using Move = std::tuple<int, double, const char*>;
// Gives the panel fixture a slider position and the voltage it stands for.
class MouseMove : public Panel, public ::testing::WithParamInterface<Move> {};

TEST_P(MouseMove, WritesAndShowsThePositionInVolts) {
    const auto& [position, volts, shown] = GetParam();
    load();
    attachChannels(4);
    slider(2)->setValue(position);
    slider(2)->userHover();
    // Comparing exactly works because a whole number divided by 100.0 gives the double nearest to
    // the decimal, the same one the literal has: 5 / 100.0 is 0.05.
    EXPECT_EQ(writes("Voltage"), (Writes{{2, volts}}));
    EXPECT_EQ(voltage(2)->Text(), shown);
}

INSTANTIATE_TEST_SUITE_P(Positions, MouseMove,
                         ::testing::Values(Move{250, 2.5, "2.5"}, Move{-1000, -10, "-10"},
                                           Move{5, 0.05, "0.05"}, Move{0, 0, "0"},
                                           Move{1000, 10, "10"}, Move{-1, -0.01, "-0.01"}));

TEST_F(Panel, ADragWritesWhereTheThumbWasLetGo) {
    load();
    attachChannels(4);
    slider(3)->userDrag(725);
    EXPECT_EQ(writes("Voltage"), (Writes{{3, 7.25}}));
    EXPECT_EQ(voltage(3)->Text(), "7.25");
}

// The window listens to the slider's MouseMove and to no other slider event, so keys move the
// thumb while board and box keep the old voltage. End takes the thumb to 1000, and the next hover
// sends that as 10 V.
TEST_F(Panel, KeyboardMovesWriteNothingUntilTheMouseMovesAgain) {
    load();
    attach({{-10, 10, 1.5}});
    for (Qt::Key key : {Qt::Key_Right, Qt::Key_PageUp, Qt::Key_Left, Qt::Key_End})
        slider(0)->userKey(key);
    EXPECT_EQ(slider(0)->Value(), 1000);
    EXPECT_TRUE(writes("Voltage").empty());
    EXPECT_EQ(voltage(0)->Text(), "1.5");
    slider(0)->userHover();
    EXPECT_EQ(writes("Voltage"), (Writes{{0, 10.0}}));
    EXPECT_EQ(voltage(0)->Text(), "10");
}

// setUpRow first unchecks the box and then gives it the board's state. On a new row the unchecking
// changes nothing and so writes nothing; only checking a box runs the click handler, which sends
// True back.
TEST_F(Panel, AttachWritesBackOnlyTheChannelsItChecks) {
    load();
    attach({{-10, 10, 0, true}, {-10, 10, 0, false}, {-10, 10, 0, true}, {-10, 10, 0, false}});
    EXPECT_EQ(writes("ChannelEnabled"), (Writes{{0, true}, {2, true}}));
    EXPECT_TRUE(box(0)->Value());
    EXPECT_FALSE(box(1)->Value());
    EXPECT_TRUE(box(2)->Value());
    EXPECT_FALSE(box(3)->Value());
}

// Fixes the order of the board calls within a row. Voltage is read twice, once for the slider and
// once for the box. The write for channel 0 follows its ChannelEnabled read at once, because
// checking the box runs the click handler inside setUpRow; channel 1 is off and has no write.
TEST_F(Panel, AttachReadsEachChannelInTheRowBuildersOrder) {
    load();
    attach({{-10, 10, 1, true}, {-5, 5, 2, false}});
    std::vector<std::pair<QString, int>> order;
    for (const Call& call : backend.calls())
        if (call.index)
            order.emplace_back(call.op + " " + call.member, *call.index);
    const std::vector<std::pair<QString, int>> expected{
        {"get VoltageMax", 0}, {"get VoltageMin", 0},     {"get Voltage", 0},
        {"get Voltage", 0},    {"get ChannelEnabled", 0}, {"put ChannelEnabled", 0},
        {"get VoltageMax", 1}, {"get VoltageMin", 1},     {"get Voltage", 1},
        {"get Voltage", 1},    {"get ChannelEnabled", 1},
    };
    EXPECT_EQ(order, expected);
    EXPECT_EQ(calls("get", "ChannelCount").size(), 3u); // growth, details, row builder
}

TEST_F(Panel, TheUsersClicksWriteTheirRowsChannelOnly) {
    load();
    attachChannels(4);
    box(1)->click();
    EXPECT_EQ(writes("ChannelEnabled"), (Writes{{1, true}}));
    box(1)->click();
    EXPECT_EQ(writes("ChannelEnabled"), (Writes{{1, true}, {1, false}}));
}

TEST_F(Panel, DetachEmptiesTheDetailsAndDisablesEveryRow) {
    load();
    attach({{-10, 10, 2.5, true}, {-10, 10, -1, false}, {-10, 10, 7, true}});
    // Puts "-1" in the second row's box through the mouse handler, so the detach has to clear a
    // text that did not come straight from the attach.
    slider(1)->userHover();
    detach();
    EXPECT_EQ(text("attachF"), "False");
    for (const char* name : {"nameF", "serialF", "versionF", "numChannelsF"})
        EXPECT_EQ(text(name), "") << name;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(slider(i)->Value(), 0);
        EXPECT_EQ(voltage(i)->Text(), "0");
        EXPECT_FALSE(box(i)->Value());
        EXPECT_EQ(caption(i)->Caption(), QString("Channel %1").arg(i + 1));
        for (const ui::Placed* control :
             std::initializer_list<const ui::Placed*>{slider(i), voltage(i), box(i)}) {
            EXPECT_FALSE(control->Enabled());
            EXPECT_TRUE(control->Visible());
        }
    }
    // Three rows made the window 4860 + 2000 high, and it keeps that height without a board.
    EXPECT_EQ(window->Height(), 6860);
}

TEST_F(Panel, DetachTriesToSwitchOffTheCheckedChannelsAndShowsNoRefusal) {
    load();
    attach({{-10, 10, 0, true}, {-10, 10, 0, false}, {-10, 10, 0, true}, {-10, 10, 0, false}});
    // Drops the write-backs of the attach, so that the writes found below come from the detach.
    backend.clearCalls();
    detach();
    const auto refused = calls("put", "ChannelEnabled");
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0].index, 0);
    // Rows 0 and 2 were checked. Clearing unchecks a box before disabling it, and that change runs
    // the click handler; rows 1 and 3 do not change and write nothing.
    EXPECT_EQ(refused[1].index, 2);
    for (const Call& call : refused) {
        EXPECT_EQ(call.value, QVariant(false));
        EXPECT_EQ(call.error, "Device is not attached");
    }
    EXPECT_TRUE(messages.isEmpty()) << messages.join(", ").toStdString();
    EXPECT_FALSE(box(3)->Enabled()); // the sequence ran to its end
}

TEST_F(Panel, DetachWritesFalseToABoardThatIsStillThere) {
    // A board that left and came straight back: the write reaches it.
    load();
    attach({{-10, 10, 0, true}});
    backend.clearCalls();
    // Raises the event alone, without taking the board away, so the write that clearing causes is
    // accepted and not refused.
    analog().raise("OnDetach");
    flushEvents();
    EXPECT_EQ(writes("ChannelEnabled"), (Writes{{0, false}}));
    EXPECT_FALSE(calls("put", "ChannelEnabled")[0].error.has_value());
}

// The rows outlive the detach, so the count of four already covers the new board and no height is
// added. Setting the rows up again also enables them: -3 V puts the last slider at -300.
TEST_F(Panel, AttachingAgainAfterDetachAddsNoRow) {
    load();
    attachChannels(4);
    detach();
    attach({{-10, 10, 3, true}, {}, {}, {-10, 10, -3, false}});
    EXPECT_EQ(rows(), 4);
    EXPECT_EQ(window->Height(), 7860);
    EXPECT_TRUE(slider(3)->Enabled());
    EXPECT_EQ(slider(3)->Value(), -300);
    EXPECT_TRUE(box(0)->Value());
}

TEST_F(Panel, TwoChannelsAfterFourLeaveTheOtherRowsAsTheDetachLeftThem) {
    load();
    attach({{-10, 10, 1, true}, {-10, 10, 2, true}, {-10, 10, 3, true}, {-10, 10, 4, true}});
    detach();
    // From here on the log holds the second attach alone, which the check of channel indexes below
    // depends on.
    backend.clearCalls();
    attach({{-5, 5, 0.5, false}, {-5, 5, -0.5, true}});
    EXPECT_EQ(window->Height(), 7860);
    EXPECT_EQ(frameHeight(), 4455);
    EXPECT_EQ(slider(1)->Min(), -500);
    EXPECT_EQ(slider(1)->Value(), -50);
    EXPECT_TRUE(box(1)->Value());
    for (int i = 2; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(slider(i)->Visible());
        EXPECT_FALSE(slider(i)->Enabled());
        EXPECT_EQ(slider(i)->Value(), 0);
        EXPECT_EQ(voltage(i)->Text(), "0");
        EXPECT_FALSE(box(i)->Enabled());
        EXPECT_FALSE(box(i)->Value());
    }
    // The second board has channels 0 and 1 only, so a call with a higher index would mean that a
    // leftover row had been read or written.
    for (const Call& call : backend.calls()) {
        if (call.index) {
            EXPECT_LT(*call.index, 2) << call.op.toStdString() << " " << call.member.toStdString();
        }
    }
}

// The designed row is enabled before any board is there. The refused write is swallowed in
// writeToBoard, so the handler goes on to show position 7 as 0.07.
TEST_F(Panel, WritesBeforeTheFirstAttachAreDroppedSilentlyAndTheBoxStillShowsTheVoltage) {
    load();
    slider(0)->setValue(7);
    slider(0)->userHover();
    EXPECT_EQ(voltage(0)->Text(), "0.07");
    box(0)->click();
    EXPECT_TRUE(box(0)->Value());
    EXPECT_TRUE(messages.isEmpty()) << messages.join(", ").toStdString();
    // The log keeps the attempt although it was refused, which proves that the window did try to
    // write.
    const auto refused = writes("Voltage");
    EXPECT_EQ(refused, (Writes{{0, 0.07}}));
    EXPECT_EQ(calls("put", "Voltage")[0].error, "Device is not attached");
    EXPECT_EQ(calls("put", "ChannelEnabled")[0].error, "Device is not attached");
}

// Position 800 is 8 V, outside the limit of 5. With a board attached writeToBoard passes the error
// on, so the box text is never updated; 400 is 4 V, within the limit, and goes through.
TEST_F(Panel, ARefusalWhileABoardIsAttachedIsReported) {
    load();
    attachChannels(1);
    analog().limit("Voltage", -5, 5);
    slider(0)->setValue(800);
    slider(0)->userHover();
    EXPECT_EQ(messages, QStringList({"Value out of range"}));
    EXPECT_EQ(voltage(0)->Text(), "0"); // the report stops the handler
    slider(0)->setValue(400);
    slider(0)->userHover();
    EXPECT_EQ(voltage(0)->Text(), "4");
}

// The refused write happens in the click handler, inside setUpRow. The error is reported there and
// does not reach the row loop, so row 0 keeps its check and row 1 is still built.
TEST_F(Panel, ARefusedWriteBackAtAttachIsReportedAndTheRowsAreStillBuilt) {
    load();
    analog().limit("ChannelEnabled", 0, 0); // no Boolean is within: every write is refused
    attach({{-10, 10, 0, true}, {-10, 10, 6, false}});
    EXPECT_EQ(messages, QStringList({"Value out of range"}));
    EXPECT_TRUE(box(0)->Value());
    EXPECT_EQ(slider(1)->Value(), 600);
    EXPECT_EQ(voltage(1)->Text(), "6");
}

TEST_F(Panel, AFailedReadAtAttachIsReportedAndStopsTheAttach) {
    load();
    script({{}, {}});
    // VoltageMax is the first value read from the board for a row. By then the window has grown to
    // 5860, the details are shown and row 0 is set up, and none of that is undone when the attach
    // stops at row 1.
    analog().fail("VoltageMax[1]", "Channel unavailable");
    analog().attach();
    flushEvents();
    EXPECT_EQ(messages, QStringList({"Channel unavailable"}));
    EXPECT_EQ(text("numChannelsF"), "2");
    EXPECT_EQ(window->Height(), 5860);
    EXPECT_EQ(voltage(0)->Top(), 720);
}

} // namespace

namespace {

// The window against the board it runs with by default, the simulated one.
TEST(SimulatedBoard, FourRowsFollowTheBoardAndTheSlidersDriveIt) {
    kavlet::defaults::installBoardDefaults(); // as the program\'s main does
    QStringList messages;
    ui::setMessageHook([&](const QString&, const QString& text) { messages << text; });
    // The constructor runs Form_Load, which creates and opens the device object, so the board
    // defaults and the message hook must be in place by now.
    voltdesk::Form1 window;
    auto* device = control<kavlet::KavletAnalog>(&window, "kavletAnalog");
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return device->IsAttached(); }, 5000));
    // Waits for the last of the four rows as well, since an attached board does not by itself
    // prove that the attach handler has built them.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return window.findChild<ui::Slider*>("voltageSlider(3)"); }, 5000));
    flushEvents();
    EXPECT_EQ(window.Height(), 7860);
    auto* slider = control<ui::Slider>(&window, "voltageSlider(1)");
    EXPECT_EQ(slider->Min(), -1000);
    EXPECT_EQ(slider->Max(), 1000);
    slider->setValue(-340);
    slider->userHover();
    EXPECT_EQ(control<ui::TextBox>(&window, "voltageF(1)")->Text(), "-3.4");
    EXPECT_EQ(device->Voltage(1), -3.4);
    auto* box = control<ui::CheckBox>(&window, "enable(1)");
    // The test does not assume how the simulated board starts; it checks that a click turns the
    // state it found into the opposite.
    const bool was = box->Value();
    box->click();
    EXPECT_EQ(device->ChannelEnabled(1), !was);
    EXPECT_TRUE(messages.isEmpty()) << messages.join(", ").toStdString();
    ui::setMessageHook({});
}

} // namespace
