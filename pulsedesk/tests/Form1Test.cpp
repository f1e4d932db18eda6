/*
 * Drives the pulse counter window against a scripted board and checks two things: what the
 * controls show and which calls reach the counter, in which order. A test sets properties on the
 * board, loads the window, raises attach, count or detach events or acts as the user, then flushes
 * the event queue before it looks. The recorded calls are turned into short lines of text, so a
 * whole exchange can be compared as one list. Clearing the record between the setup and the action
 * keeps the attach traffic out of the comparison.
 */
#include "pulsedesk/Form1.h"
#include "testing/WindowTest.h"
#include "toolkit/Style.h"
#include "toolkit/Widgets.h"

#include <QApplication>
#include <QLocale>

// Texts in failure reports.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace {

using kavlet::testing::Call;
using kavlet::testing::flushEvents;

// Expected word for word, both for text that is no fitting number and for a value the counter
// itself refuses.
const QString TimeoutMessage = "Please set a value between 100-100000 milliseconds";

// A call as the tests compare it: what, on which member and channel, with which value.
QString describe(const Call& call) {
    // The parts are joined in a fixed order, so a refused write of false to channel 0 reads "put
    // ChannelEnabled[0]=false !Device is not attached". A member without a channel gets no
    // brackets, as in "get IsAttached".
    QString text = call.op + " " + call.member;
    if (call.index)
        text += QString("[%1]").arg(*call.index);
    if (call.op == "put")
        text += "=" + call.value.toString();
    // Only the first argument is printed, which is enough for ResetTotals, whose argument is the
    // channel. A call without arguments has no parentheses: "call Open".
    if (call.op == "call" && !call.args.isEmpty())
        text += "(" + call.args.value(0).toString() + ")";
    if (call.error)
        text += " !" + *call.error;
    return text;
}

// Shared setup and shorthand for the tests. Constructing the fixture does not set up a counter; a
// test calls attachCounter() for the usual one, or load() alone for a window with nothing
// attached.
class PulseDesk : public kavlet::testing::WindowTest<pulsedesk::Form1> {
protected:
    kavlet::testing::ScriptedBoard& counter() { return board("kavletFrequencyCounter"); }

    // A two-channel counter with both channels enabled, attached after the window loaded.
    void attachCounter(std::initializer_list<std::pair<const char*, QVariant>> properties = {}) {
        // FilterType[0] is not set here, so a value that a test stored before calling this
        // survives until the attach overwrites it.
        counter().set("DeviceName", "Kavlet Frequency Counter 2-input");
        counter().set("SerialNumber", 262145);
        counter().set("DeviceVersion", 103);
        counter().set("ChannelCount", 2);
        counter().set("ChannelEnabled[0]", true);
        counter().set("ChannelEnabled[1]", true);
        counter().set("Timeout[0]", 100000);
        counter().set("Timeout[1]", 2500000);
        counter().set("FilterType[1]", 2);
        counter().set("Frequency[0]", 1000.5);
        counter().set("Frequency[1]", 60.25);
        counter().set("TotalCount[0]", 5000);
        counter().set("TotalTime[0]", 4997);
        counter().set("TotalCount[1]", 77);
        counter().set("TotalTime[1]", 1280);
        // The caller's properties go in last and therefore replace the defaults above. They must
        // be in place before attach(), because the window reads them while it handles that event.
        for (const auto& [key, value] : properties)
            counter().set(key, value);
        load();
        counter().attach();
        // The window handles the attach only when events are processed; without this flush the
        // fields would still be empty when the test compares them.
        flushEvents();
    }

    // Covers everything recorded since the start or since the last clearCalls(), in call order.
    QStringList log() const {
        QStringList lines;
        for (const Call& call : backend.calls())
            lines.append(describe(call));
        return lines;
    }
    QStringList log(const QString& op, const QString& member) const {
        QStringList lines;
        for (const Call& call : calls(op, member))
            lines.append(describe(call));
        return lines;
    }

    // Finds out which kind of control carries the name. The multi-line and combo lookups give null
    // for another type and fall through, so a plain text box is the last case; nameF is found by
    // the first lookup.
    QString text(const QString& name) {
        if (auto* multi = window->findChild<ui::MultiLineTextBox*>(name))
            return multi->Text();
        if (auto* combo = window->findChild<ui::ComboBox*>(name))
            return combo->Text();
        return ctl<ui::TextBox>(name)->Text();
    }
    bool enabled(const QString& name) { return placed(name).Enabled(); }
    QStringList items(const QString& name) {
        QStringList entries;
        for (int i = 0; i < combo(name)->ListCount(); ++i)
            entries.append(combo(name)->List(i));
        return entries;
    }
    ui::ComboBox* combo(const QString& name) { return ctl<ui::ComboBox>(name); }
    ui::CheckBox* enabledBox() { return ctl<ui::CheckBox>("enabledState"); }

    // The user picks the list entry with that text.
    void pick(const QString& name, const QString& entry) {
        // Fails if the list lacks the entry. ASSERT_GE leaves this helper only, so the calling
        // test still runs on after the failure is recorded.
        const int index = items(name).indexOf(entry);
        ASSERT_GE(index, 0) << entry.toStdString();
        combo(name)->pick(index);
        flushEvents();
    }
    void click(const QString& button) {
        ctl<ui::CommandButton>(button)->click();
        flushEvents();
    }
    // Typing alone sends nothing to the counter; the write comes from the button, so both steps
    // are needed.
    void setTimeout(const QString& milliseconds) {
        ctl<ui::TextBox>("timeoutF")->setText(milliseconds);
        click("setTimeoutCmd");
    }

    // The controls that follow the enabled box: usable while it is checked, disabled while it is
    // not. channelIndex is left out because it stays usable on a disabled channel, so that another
    // one can be picked.
    const QStringList dependents{"filterType", "setTimeoutCmd", "resetCmd", "timeoutF"};
};

TEST_F(PulseDesk, LoadOpensTheCounterAndShowsWhetherOneIsAttached) {
    load();
    // IsAttached is asked once, directly after Open; with no counter there, no other property is
    // read.
    EXPECT_EQ(log(), QStringList({"call Open", "get IsAttached"}));
    EXPECT_EQ(text("attachF"), "False");
    EXPECT_EQ(text("nameF"), "");
    EXPECT_TRUE(messages.isEmpty());
}

// Open returns at once; a counter attached before it says so afterwards, through OnAttach.
TEST_F(PulseDesk, ACounterAttachedBeforeOpenIsSetUpByTheAttachThatFollows) {
    counter().setAttached(true);
    counter().set("DeviceName", "Kavlet Frequency Counter 2-input");
    counter().set("ChannelCount", 2);
    // Builds the window without flushing events, so the state between Open and the attach event
    // can be seen: attachF already says True while nameF is still empty.
    window = std::make_unique<pulsedesk::Form1>();
    EXPECT_EQ(log(), QStringList({"call Open", "get IsAttached"}));
    EXPECT_EQ(text("attachF"), "True");
    EXPECT_EQ(text("nameF"), "");
    flushEvents();
    EXPECT_EQ(text("nameF"), "Kavlet Frequency Counter 2-input");
    EXPECT_EQ(items("channelIndex"), QStringList({"0", "1"}));
    EXPECT_TRUE(messages.isEmpty());
}

TEST_F(PulseDesk, TheWindowStartsWithItsDesignLayoutAndEverythingUnusable) {
    load();
    EXPECT_EQ(window->Caption(), "Form1");
    EXPECT_EQ(window->Width(), 4995);
    EXPECT_EQ(window->Height(), 7560);

    auto* strip = ctl<ui::Label>("Label2");
    EXPECT_EQ(strip->Height(), 15);
    EXPECT_EQ(strip->Caption(), "Label2");
    EXPECT_EQ(strip->parentWidget()->objectName(), "Frame1");
    auto* name = ctl<ui::MultiLineTextBox>("nameF");
    EXPECT_EQ(name->Height(), 800);
    EXPECT_TRUE(name->Locked());
    EXPECT_EQ(ctl<ui::CommandButton>("resetCmd")->parentWidget()->objectName(), "Frame2");

    // Locked as well as disabled, and without entries: the lists are filled by the attach, not by
    // the design.
    for (const char* box : {"channelIndex", "filterType"}) {
        EXPECT_FALSE(enabled(box)) << box;
        EXPECT_TRUE(combo(box)->Locked()) << box;
        EXPECT_EQ(combo(box)->ListCount(), 0) << box;
    }
    EXPECT_FALSE(enabledBox()->Enabled());
    EXPECT_FALSE(enabledBox()->Value());
    EXPECT_FALSE(enabled("timeoutF"));
    EXPECT_TRUE(ctl<ui::TextBox>("timeoutF")->Locked());
    EXPECT_FALSE(enabled("setTimeoutCmd"));
    EXPECT_FALSE(enabled("resetCmd"));
}

TEST_F(PulseDesk, DisplayFieldsAreLockedOnTheButtonFaceColour) {
    load();
    const QColor buttonFace = ui::systemColor(ui::SystemColor::ButtonFace);
    for (const char* box : {"attachF", "serialF", "versionF", "numChannelsF", "countEventF",
                            "pulseEventF", "frequencyF", "totalCountF", "totalTimeF"}) {
        EXPECT_TRUE(ctl<ui::TextBox>(box)->Locked()) << box;
        EXPECT_EQ(ctl<QWidget>(box)->palette().color(QPalette::Base), buttonFace) << box;
    }
    // Checked apart from the loop because nameF is a MultiLineTextBox, and the loop looks up its
    // names as TextBox.
    EXPECT_EQ(ctl<QWidget>("nameF")->palette().color(QPalette::Base), buttonFace);
    const QColor menuText = ui::systemColor(ui::SystemColor::MenuText);
    for (const char* box : {"serialF", "versionF"})
        EXPECT_EQ(ctl<QWidget>(box)->palette().color(QPalette::Text), menuText) << box;
    // The timeout field keeps the normal background of an editable field.
    EXPECT_EQ(ctl<QWidget>("timeoutF")->palette().color(QPalette::Active, QPalette::Base),
              QApplication::palette().color(QPalette::Active, QPalette::Base));
}

TEST_F(PulseDesk, AttachRunsItsStepsInOrder) {
    // Starts from the other filter, so the log shows that the attach writes 1 without first
    // reading what the counter holds.
    counter().set("FilterType[0]", 2);
    attachCounter();
    // Skips the two calls of the load, Open and the first IsAttached. The rest is compared in
    // order and in full, so an added, dropped or swapped read fails here. ChannelEnabled is
    // written twice: once because the box changes from unchecked to checked, once by the rule run
    // at the end.
    EXPECT_EQ(log().mid(2),
              QStringList({
                  "get IsAttached", "get DeviceName", "get SerialNumber", "get DeviceVersion",
                  "get ChannelCount", "get ChannelCount", "get ChannelEnabled[0]",
                  "put ChannelEnabled[0]=true", // the box turned checked
                  "put FilterType[0]=1", "get Timeout[0]", "get Frequency[0]", "get TotalCount[0]",
                  "get TotalTime[0]",
                  "put ChannelEnabled[0]=true", // the enable rule, once more
              }));
    EXPECT_TRUE(messages.isEmpty());
}

TEST_F(PulseDesk, AttachShowsTheDetailsAndChannelZero) {
    attachCounter();
    EXPECT_EQ(text("attachF"), "True");
    EXPECT_EQ(text("nameF"), "Kavlet Frequency Counter 2-input");
    EXPECT_EQ(text("serialF"), "262145");
    EXPECT_EQ(text("versionF"), "103");
    EXPECT_EQ(text("numChannelsF"), "2");
    EXPECT_EQ(items("channelIndex"), QStringList({"0", "1"}));
    EXPECT_EQ(text("channelIndex"), "0");
    EXPECT_TRUE(enabled("channelIndex"));
    EXPECT_FALSE(combo("channelIndex")->Locked());
    EXPECT_EQ(items("filterType"), QStringList({"ZERO_CROSSING", "LOGIC_LEVEL"}));
    EXPECT_EQ(text("filterType"), "ZERO_CROSSING");
    EXPECT_FALSE(combo("filterType")->Locked());
    // The counter holds 100000 microseconds and the field shows milliseconds: 100000 / 1000 = 100.
    EXPECT_EQ(text("timeoutF"), "100");
    EXPECT_FALSE(ctl<ui::TextBox>("timeoutF")->Locked());
    EXPECT_EQ(text("frequencyF"), "1000.5");
    EXPECT_EQ(text("totalCountF"), "5000");
    EXPECT_EQ(text("totalTimeF"), "4997");
    // The event fields wait for the first count event.
    EXPECT_EQ(text("countEventF"), "");
    EXPECT_EQ(text("pulseEventF"), "");
    EXPECT_TRUE(enabledBox()->Enabled());
    EXPECT_TRUE(enabledBox()->Value());
    for (const QString& name : dependents)
        EXPECT_TRUE(enabled(name)) << name.toStdString();
}

// The window converts what it reads: numbers to text by the default conversion, to 32-bit
// integers by R(x), a half to the even neighbour.
TEST_F(PulseDesk, AttachConvertsNumbersAsTheWindowSays) {
    // The three halves together pin the rounding: 1111.5 gives 1112, -2.5 gives -2 and 2.5 gives
    // 2. Cutting off would fail on the first, rounding away from zero on the second, rounding up
    // on the third. The channel list is built from the rounded count, hence two entries.
    attachCounter({{"DeviceName", 42},
                   {"SerialNumber", 1111.5},
                   {"DeviceVersion", -2.5},
                   {"ChannelCount", 2.5}});
    EXPECT_EQ(messages, QStringList());
    EXPECT_EQ(text("nameF"), "42");
    EXPECT_EQ(text("serialF"), "1112");
    EXPECT_EQ(text("versionF"), "-2");
    EXPECT_EQ(text("numChannelsF"), "2");
    EXPECT_EQ(items("channelIndex"), QStringList({"0", "1"}));
    EXPECT_EQ(text("timeoutF"), "100");
}

TEST_F(PulseDesk, ANameThatIsAFractionShowsAsItsNumberText) {
    // A fraction keeps its digits here: the name is converted to text, not to an integer as the
    // serial number is.
    attachCounter({{"DeviceName", 3.25}});
    EXPECT_EQ(text("nameF"), "3.25");
    EXPECT_EQ(items("channelIndex"), QStringList({"0", "1"}));
}

TEST_F(PulseDesk, ASerialNumberBeyondThirtyTwoBitsStopsTheAttachWithTheMismatch) {
    // 5e9 is above 2147483647, the largest 32-bit integer. The serial number is read before the
    // channel count, so the attach ends with the channel list still empty.
    attachCounter({{"SerialNumber", 5e9}});
    EXPECT_EQ(messages, QStringList{"Type mismatch: SerialNumber did not give a 32-bit integer"});
    EXPECT_EQ(items("channelIndex"), QStringList());
}

TEST_F(PulseDesk, AttachWithChannelZeroDisabledWritesFalseBackAndDisablesItsSettings) {
    attachCounter({{"ChannelEnabled[0]", false}});
    EXPECT_FALSE(enabledBox()->Value());
    EXPECT_TRUE(enabledBox()->Enabled());
    // One write, not the two of an enabled channel: the box was already unchecked, so reading
    // false does not change it, and only the rule at the end of the attach writes.
    EXPECT_EQ(log("put", "ChannelEnabled"), QStringList{"put ChannelEnabled[0]=false"});
    for (const QString& name : dependents)
        EXPECT_FALSE(enabled(name)) << name.toStdString();
    EXPECT_TRUE(enabled("channelIndex"));
}

TEST_F(PulseDesk, AttachSetsZeroCrossingOnChannelZeroOnly) {
    attachCounter({{"FilterType[0]", 2}});
    EXPECT_EQ(counter().value("FilterType[0]").toInt(), 1);
    // Channel 1 keeps its logic level setting, as the attach touches the filter of the selected
    // channel alone.
    EXPECT_EQ(counter().value("FilterType[1]").toInt(), 2);
    EXPECT_EQ(log("put", "FilterType"), QStringList{"put FilterType[0]=1"});
    EXPECT_TRUE(calls("get", "FilterType").empty());
}

TEST_F(PulseDesk, TheTimeoutShowsInMilliseconds) {
    const struct {
        int micros;
        // Shown without trailing zeros or a fixed number of decimals: 1500 / 1000 is "1.5", 1000 /
        // 1000 is plain "1".
        const char* shown;
    } cases[] = {{100000, "100"}, {1500, "1.5"}, {1000, "1"}, {12345, "12.345"}, {0, "0"}};
    for (const auto& c : cases) {
        attachCounter({{"Timeout[0]", c.micros}});
        EXPECT_EQ(text("timeoutF"), c.shown) << c.micros;
    }
}

TEST_F(PulseDesk, ACountEventShowsItsPulsesAndTimeAndReadsTheRest) {
    attachCounter();
    // Changes the three properties behind the window's back, so the new texts below can only come
    // from reads made by the event handler.
    counter().set("Frequency[0]", 999.75);
    counter().set("TotalCount[0]", 5042);
    counter().set("TotalTime[0]", 5039);
    backend.clearCalls();
    // The arguments are the channel, the time in microseconds and the number of pulses. Pulses and
    // time are taken from the event, 1500 becoming "1.5" milliseconds; the log shows that
    // frequency and totals are read from the counter instead.
    counter().raise("OnCount", {0, 1500, 42});
    flushEvents();
    EXPECT_EQ(text("countEventF"), "42");
    EXPECT_EQ(text("pulseEventF"), "1.5");
    EXPECT_EQ(text("frequencyF"), "999.75");
    EXPECT_EQ(text("totalCountF"), "5042");
    EXPECT_EQ(text("totalTimeF"), "5039");
    EXPECT_EQ(log(), QStringList({"get Frequency[0]", "get TotalCount[0]", "get TotalTime[0]"}));

    counter().raise("OnCount", {0, 1000, 1});
    flushEvents();
    EXPECT_EQ(text("pulseEventF"), "1");
}

TEST_F(PulseDesk, ACountEventOfAnotherChannelChangesNothing) {
    attachCounter();
    // A value the window has not seen yet: if the event of channel 1 caused a read for channel 0,
    // frequencyF would turn to 1.
    counter().set("Frequency[0]", 1.0);
    backend.clearCalls();
    counter().raise("OnCount", {1, 1500, 42});
    flushEvents();
    EXPECT_EQ(text("countEventF"), "");
    EXPECT_EQ(text("frequencyF"), "1000.5");
    EXPECT_TRUE(backend.calls().empty());
}

TEST_F(PulseDesk, TheChannelTextIsComparedAsANumber) {
    attachCounter();
    // Parsed as a number, the text gives 1 despite the blanks and the decimals. The event of
    // channel 0 is therefore dropped and the one of channel 1 shown, with 3000 microseconds as
    // "3".
    combo("channelIndex")->setText(" 1.0 ");
    counter().raise("OnCount", {0, 2000, 5});
    counter().raise("OnCount", {1, 3000, 9});
    flushEvents();
    EXPECT_EQ(text("countEventF"), "9");
    EXPECT_EQ(text("pulseEventF"), "3");
    EXPECT_EQ(text("frequencyF"), "60.25");

    // A text that is no number shows no event, and says nothing.
    combo("channelIndex")->setText("one");
    backend.clearCalls();
    counter().raise("OnCount", {1, 4000, 11});
    flushEvents();
    EXPECT_EQ(text("countEventF"), "9");
    EXPECT_TRUE(backend.calls().empty());
    EXPECT_TRUE(messages.isEmpty());
}

TEST_F(PulseDesk, TheEnableRuleWritesAtEveryChangeOfTheBox) {
    attachCounter();
    backend.clearCalls();
    // Unchecking writes false and checking again writes true, one write per click, and the
    // dependent controls follow at once.
    enabledBox()->click();
    flushEvents();
    for (const QString& name : dependents)
        EXPECT_FALSE(enabled(name)) << name.toStdString();
    enabledBox()->click();
    flushEvents();
    for (const QString& name : dependents)
        EXPECT_TRUE(enabled(name)) << name.toStdString();
    EXPECT_EQ(log(), QStringList({"put ChannelEnabled[0]=false", "put ChannelEnabled[0]=true"}));
}

TEST_F(PulseDesk, DetachEmptiesTheWindowAndIgnoresTheRefusedWrite) {
    attachCounter();
    counter().raise("OnCount", {0, 1500, 42});
    flushEvents();
    backend.clearCalls();
    counter().detach();
    flushEvents();

    // Emptying the window unchecks the box, and that change runs the enable rule, which tries to
    // write to a counter that has gone. The error is recorded on the call but must not reach the
    // user as a message.
    EXPECT_EQ(log(), QStringList{"put ChannelEnabled[0]=false !Device is not attached"});
    EXPECT_TRUE(messages.isEmpty());
    EXPECT_EQ(text("attachF"), "False");
    for (const char* box :
         {"nameF", "serialF", "versionF", "numChannelsF", "timeoutF", "countEventF", "pulseEventF",
          "frequencyF", "totalCountF", "totalTimeF"})
        EXPECT_EQ(text(box), "") << box;
    EXPECT_FALSE(enabledBox()->Value());
    EXPECT_FALSE(enabledBox()->Enabled());
    // Unlike the freshly loaded window, the emptied lists stay unlocked, and channelIndex also
    // stays enabled.
    for (const char* box : {"channelIndex", "filterType"}) {
        EXPECT_EQ(text(box), "") << box;
        EXPECT_EQ(combo(box)->ListCount(), 0) << box;
        EXPECT_FALSE(combo(box)->Locked()) << box;
    }
    EXPECT_TRUE(enabled("channelIndex"));
    EXPECT_FALSE(ctl<ui::TextBox>("timeoutF")->Locked());
    for (const QString& name : dependents)
        EXPECT_FALSE(enabled(name)) << name.toStdString();
}

TEST_F(PulseDesk, DetachWithTheBoxUncheckedWritesNothing) {
    // With the box already unchecked, the detach changes nothing on it, so the refused write of
    // the previous test does not happen.
    attachCounter({{"ChannelEnabled[0]", false}});
    backend.clearCalls();
    counter().detach();
    flushEvents();
    EXPECT_TRUE(backend.calls().empty());
    EXPECT_TRUE(messages.isEmpty());
}

TEST_F(PulseDesk, AReattachListsEachEntryOnce) {
    attachCounter();
    counter().detach();
    flushEvents();
    // A different count shows that the list is rebuilt from the new value: entries left over from
    // the first attach would appear twice.
    counter().set("ChannelCount", 3);
    counter().attach();
    flushEvents();
    EXPECT_EQ(items("channelIndex"), QStringList({"0", "1", "2"}));
    EXPECT_EQ(items("filterType"), QStringList({"ZERO_CROSSING", "LOGIC_LEVEL"}));
    EXPECT_EQ(text("attachF"), "True");
    EXPECT_TRUE(enabledBox()->Value());
    EXPECT_TRUE(messages.isEmpty());
}

TEST_F(PulseDesk, PickingAChannelOfTheSameStateWritesNoEnabledState) {
    attachCounter();
    counter().raise("OnCount", {0, 1500, 42});
    flushEvents();
    backend.clearCalls();
    pick("channelIndex", "1");
    // Both channels are enabled, so the box keeps its value and the enable rule does not run. No
    // FilterType write appears either: showing the channel's filter is not the same as the user
    // picking one.
    EXPECT_EQ(log(), QStringList({"get ChannelEnabled[1]", "get FilterType[1]", "get Timeout[1]",
                                  "get Frequency[1]", "get TotalCount[1]", "get TotalTime[1]"}));
    EXPECT_EQ(text("filterType"), "LOGIC_LEVEL");
    EXPECT_EQ(text("timeoutF"), "2500");
    // The last event belonged to channel 0, so its 42 pulses and 1.5 milliseconds are replaced by
    // zeros until channel 1 reports a count.
    EXPECT_EQ(text("countEventF"), "0");
    EXPECT_EQ(text("pulseEventF"), "0");
    EXPECT_EQ(text("frequencyF"), "60.25");
    EXPECT_EQ(text("totalCountF"), "77");
    EXPECT_EQ(text("totalTimeF"), "1280");
}

TEST_F(PulseDesk, PickingAChannelOfTheOtherStateWritesItsOwnStateBack) {
    attachCounter({{"ChannelEnabled[1]", false}});
    backend.clearCalls();
    pick("channelIndex", "1");
    // The box changes from checked to unchecked, which triggers a write. It must go to channel 1,
    // the channel now selected, with the value just read from it; channel 0 must stay enabled.
    EXPECT_EQ(log("put", "ChannelEnabled"), QStringList{"put ChannelEnabled[1]=false"});
    EXPECT_FALSE(enabledBox()->Value());
    for (const QString& name : dependents)
        EXPECT_FALSE(enabled(name)) << name.toStdString();

    backend.clearCalls();
    pick("channelIndex", "0");
    EXPECT_EQ(log("put", "ChannelEnabled"), QStringList{"put ChannelEnabled[0]=true"});
    for (const QString& name : dependents)
        EXPECT_TRUE(enabled(name)) << name.toStdString();
}

TEST_F(PulseDesk, AChannelWithAnUnknownFilterKeepsTheFilterText) {
    attachCounter({{"FilterType[1]", 7}});
    // Moves the text away from the entry the attach selects, so a kept text can be told from one
    // reset to ZERO_CROSSING.
    pick("filterType", "LOGIC_LEVEL");
    pick("channelIndex", "1");
    EXPECT_EQ(text("filterType"), "LOGIC_LEVEL");
    EXPECT_EQ(counter().value("FilterType[1]").toInt(), 7); // shown, not written

    counter().set("FilterType[1]", 1);
    // Channel 1 is already selected; picking it again still runs the handler, which now reads 1
    // and shows the matching entry.
    pick("channelIndex", "1");
    EXPECT_EQ(text("filterType"), "ZERO_CROSSING");
}

TEST_F(PulseDesk, PickingAFilterWritesItEveryTime) {
    attachCounter();
    backend.clearCalls();
    pick("filterType", "LOGIC_LEVEL");
    // The second pick does not change the selection, yet it is written again: the write follows
    // the pick, not a change of the text.
    pick("filterType", "LOGIC_LEVEL");
    pick("filterType", "ZERO_CROSSING");
    EXPECT_EQ(log(),
              QStringList({"put FilterType[0]=2", "put FilterType[0]=2", "put FilterType[0]=1"}));
}

TEST_F(PulseDesk, TheTimeoutIsWrittenInMicrosecondsRoundedHalfToEven) {
    const struct {
        const char* typed;
        int micros;
    } cases[] = {{"2.5", 2500}, {"12.3456", 12346},    {"0.0025", 2},
                 {"0.0035", 4}, {" 250 ", 250000},     {"1e2", 100000},
                 {"-3", -3000}, {"100000", 100000000}, {"1.0005", 1000}};
    attachCounter();
    for (const auto& c : cases) {
        backend.clearCalls();
        setTimeout(c.typed);
        EXPECT_EQ(log(), QStringList{QString("put Timeout[0]=%1").arg(c.micros)}) << c.typed;
        EXPECT_EQ(text("timeoutF"), c.typed) << c.typed; // not read back
    }
    EXPECT_TRUE(messages.isEmpty());
}

TEST_F(PulseDesk, NumbersFollowTheUsersLocale) {
    // Holds the default locale as it was. The default is shared by the whole process, so it must
    // be put back for the tests that run after this one.
    const QLocale saved;
    // Must come before the attach, which already formats numbers: 1500 microseconds then show as
    // "1,5".
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    attachCounter({{"Timeout[0]", 1500}});
    EXPECT_EQ(text("timeoutF"), "1,5");
    EXPECT_EQ(text("frequencyF"), "1000,5");
    backend.clearCalls();
    // With the German locale, a decimal point is still accepted beside the comma: all four texts
    // mean 2.5 milliseconds and write 2500.
    for (const char* typed : {"2,5", " 2,5 ", "2.5", "2,5e0"})
        setTimeout(typed);
    combo("channelIndex")->setText("1,0");
    click("resetCmd");
    QLocale::setDefault(saved);
    EXPECT_EQ(log(),
              QStringList({"put Timeout[0]=2500", "put Timeout[0]=2500", "put Timeout[0]=2500",
                           "put Timeout[0]=2500", "call ResetTotals(1)"}));
    EXPECT_TRUE(messages.isEmpty());
}

TEST_F(PulseDesk, ATimeoutThatIsNoFittingNumberShowsTheMessageAndWritesNothing) {
    attachCounter();
    backend.clearCalls();
    // Besides texts that are no number, this covers numbers that cannot be held: 1e7 milliseconds
    // are 1e10 microseconds and -3e6 are -3e9, both outside 32 bits, and 1e400 exceeds a double.
    // In all cases the typed text stays in the field for correction.
    for (const char* typed : {"abc", "", "  ", "12ms", "1e7", "-3e6", "1e400", "nan", "inf"}) {
        messages.clear();
        setTimeout(typed);
        EXPECT_EQ(messages, QStringList{TimeoutMessage}) << typed;
        EXPECT_EQ(text("timeoutF"), typed) << typed;
    }
    EXPECT_TRUE(backend.calls().empty());
}

TEST_F(PulseDesk, ATimeoutTheCounterRefusesShowsTheSameMessage) {
    // Makes the scripted counter refuse values outside this range, given in microseconds. It is
    // set before the attach, and the limits include both ends.
    counter().limit("Timeout", 100000, 100000000);
    attachCounter();
    // Just below the range, just above it and far below: 99999, 100000001 and 0 microseconds. All
    // fit a 32-bit integer, so the window does send them and the refusal comes from the counter;
    // the stored timeout keeps its old value.
    for (const char* typed : {"99.999", "100000.001", "0"}) {
        backend.clearCalls();
        messages.clear();
        setTimeout(typed);
        EXPECT_EQ(messages, QStringList{TimeoutMessage}) << typed;
        ASSERT_EQ(calls("put", "Timeout").size(), 1u) << typed;
        EXPECT_EQ(calls("put", "Timeout")[0].error, "Value out of range") << typed;
    }
    EXPECT_EQ(counter().value("Timeout[0]").toInt(), 100000);
}

TEST_F(PulseDesk, ResetShowsZeroTotalsWithoutReadingThem) {
    attachCounter();
    counter().raise("OnCount", {0, 1500, 42});
    flushEvents();
    backend.clearCalls();
    click("resetCmd");
    EXPECT_EQ(log(), QStringList{"call ResetTotals(0)"});
    // The window puts the zeros there itself, as the log holds no read after the reset. The values
    // of the last event and the frequency are no totals and stay.
    EXPECT_EQ(text("totalCountF"), "0");
    EXPECT_EQ(text("totalTimeF"), "0");
    EXPECT_EQ(text("countEventF"), "42");
    EXPECT_EQ(text("pulseEventF"), "1.5");
    EXPECT_EQ(text("frequencyF"), "1000.5");
}

TEST_F(PulseDesk, AChannelTextThatNamesNoChannelStopsTheHandlerBeforeTheCounter) {
    attachCounter();
    // With two channels the valid numbers are 0 and 1, so "2" is the first one past the end; "1.5"
    // is not whole and "1e10" does not fit 32 bits.
    for (const char* typed : {"abc", "", "2", "-1", "1.5", "1e10"}) {
        combo("channelIndex")->setText(typed);
        backend.clearCalls();
        messages.clear();
        click("resetCmd");
        pick("filterType", "LOGIC_LEVEL");
        enabledBox()->click();
        flushEvents();
        EXPECT_TRUE(backend.calls().empty()) << typed << ": " << log().join("; ").toStdString();
        // One message for each of the three actions: the reset, the filter pick and the click on
        // the box.
        ASSERT_EQ(messages.size(), 3) << typed;
        for (const QString& message : messages)
            EXPECT_EQ(message, QString("There is no channel \"%1\": the channel must be a whole "
                                       "number from 0 to 1")
                                   .arg(typed))
                << typed;
        // The timeout entry traps it with its own message.
        messages.clear();
        // The click above left the box unchecked. Checking it again restores the starting state
        // for the timeout entry and for the next round, and emptying the messages afterwards
        // leaves only the timeout's own to compare.
        enabledBox()->setValue(true);
        flushEvents();
        messages.clear();
        setTimeout("250");
        EXPECT_EQ(messages, QStringList{TimeoutMessage}) << typed;
        EXPECT_TRUE(backend.calls().empty()) << typed;
    }
    // The totals were not touched.
    EXPECT_EQ(text("totalCountF"), "5000");
}

// What the user typed is quoted as typed (a "%1" is not filled in), and a long entry by its
// head only.
TEST_F(PulseDesk, TheMessageQuotesTheTypedChannelAsTypedAndALongOneByItsHead) {
    attachCounter();
    // Far longer than what the message may quote: the first 40 characters remain, followed by a
    // single ellipsis character.
    const QString longest(32767, '9');
    const std::pair<QString, QString> cases[] = {
        {"%1", "%1"},
        {"%2%1 %3", "%2%1 %3"},
        {longest, QString(40, '9') + QChar(0x2026)},
    };
    for (const auto& [typed, quoted] : cases) {
        combo("channelIndex")->setText(typed);
        messages.clear();
        click("resetCmd");
        // Joined with + rather than arg(), so that a "%1" in the quoted text is not treated as a
        // placeholder by the test itself.
        EXPECT_EQ(messages, QStringList({"There is no channel \"" + quoted +
                                         "\": the channel must be a whole number from 0 to 1"}));
    }
}

TEST_F(PulseDesk, ADetachWithABadChannelTextStillEmptiesTheWindow) {
    attachCounter();
    // No channel can be derived from this text, so the enable rule cannot write. The detach must
    // still finish: no message, empty lists and disabled settings.
    combo("channelIndex")->setText("x");
    counter().detach();
    flushEvents();
    EXPECT_TRUE(messages.isEmpty());
    EXPECT_EQ(text("attachF"), "False");
    EXPECT_EQ(combo("channelIndex")->ListCount(), 0);
    for (const QString& name : dependents)
        EXPECT_FALSE(enabled(name)) << name.toStdString();
}

TEST_F(PulseDesk, ACounterWithNoChannelsStopsTheAttachWithAClearMessage) {
    attachCounter({{"ChannelCount", 0}});
    // Even the preselected "0" names no channel here. The attach has already shown the count when
    // it stops, so numChannelsF reads "0", but neither the enabled state nor the filter is
    // written.
    EXPECT_EQ(messages, QStringList{"There is no channel \"0\": the counter has no channels"});
    EXPECT_TRUE(calls("put", "ChannelEnabled").empty());
    EXPECT_TRUE(calls("put", "FilterType").empty());
    EXPECT_EQ(text("numChannelsF"), "0");
}

} // namespace
