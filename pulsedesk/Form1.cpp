#include "pulsedesk/Form1.h"

#include "contract/Controls.h"
#include "toolkit/Accessibility.h"
#include "toolkit/Runtime.h"
#include "toolkit/Style.h"
#include "toolkit/Text.h"

#include <QCoreApplication>
#include <QSignalBlocker>

#include <cmath>

using ui::SystemColor;
using ui::toText;

namespace pulsedesk {

namespace {

// The filter list, in the order it is shown, and the FilterType value of each entry.
const QString ZeroCrossing = QStringLiteral("ZERO_CROSSING");
const QString LogicLevel = QStringLiteral("LOGIC_LEVEL");
constexpr int ZeroCrossingFilter = 1;
constexpr int LogicLevelFilter = 2;

const QString TimeoutMessage = QStringLiteral("Please set a value between 100-100000 milliseconds");

// A read-only display field: locked, on the button-face colour.
template <typename Box> Box* display(Box* box) {
    box->setLocked(true);
    ui::setBackColor(box, SystemColor::ButtonFace);
    return box;
}

} // namespace

Form1::Form1()
    : Form(QStringLiteral("Form1")) {
    // The caption names no program; a screen reader and the task bar tell this one by it.
    setAccessibleDescription("PulseDesk, frequency counter example");
    setClientSize(4995, 7560);
    createControls();
    ui::runHandler([this] { Form_Load(); });
}

void Form1::createControls() {
    createDetailsFrame();
    createDataFrame();

    ui::connectHandler(enabledState, &ui::CheckBox::Click, this, &Form1::enabledState_Click);
    ui::connectHandler(channelIndex, &ui::ComboBox::Click, this, &Form1::channelIndex_Click);
    ui::connectHandler(filterType, &ui::ComboBox::Click, this, &Form1::filterType_Click);
    ui::connectHandler(setTimeoutCmd, &ui::CommandButton::Click, this, &Form1::setTimeoutCmd_Click);
    ui::connectHandler(resetCmd, &ui::CommandButton::Click, this, &Form1::resetCmd_Click);
}

void Form1::createDetailsFrame() {
    using ui::place;
    Frame1 =
        place(new ui::Frame("Frame1", this, "Frequency Counter Details"), 175, 120, 4635, 3015);
    Label1 = place(new ui::Label("Label1", Frame1, "Attached:"), 360, 360, 855, 285);
    attachF = place(display(new ui::TextBox("attachF", Frame1)), 1680, 360, 2500, 285);
    // Only 15 twips high: a thin strip in which the caption does not show.
    Label2 = place(new ui::Label("Label2", Frame1, "Label2"), 480, 720, 2895, 15);
    ui::hideFromScreenReaders(Label2); // it shows nothing to read
    Label3 = place(new ui::Label("Label3", Frame1, "Name:"), 360, 745, 731, 285);
    nameF = place(display(new ui::MultiLineTextBox("nameF", Frame1)), 1680, 745, 2500, 800);
    Label4 = place(new ui::Label("Label4", Frame1, "Serial No:"), 360, 1645, 735, 285);
    serialF = place(display(new ui::TextBox("serialF", Frame1)), 1680, 1645, 2500, 285);
    ui::setForeColor(serialF, SystemColor::MenuText);
    Label5 = place(new ui::Label("Label5", Frame1, "Version:"), 360, 2030, 735, 285);
    versionF = place(display(new ui::TextBox("versionF", Frame1)), 1680, 2030, 2500, 285);
    ui::setForeColor(versionF, SystemColor::MenuText);
    Label6 = place(new ui::Label("Label6", Frame1, "# Channels:"), 360, 2400, 855, 285);
    numChannelsF = place(display(new ui::TextBox("numChannelsF", Frame1)), 1680, 2400, 2500, 285);
}

void Form1::createDataFrame() {
    using ui::place;
    Frame2 = place(new ui::Frame("Frame2", this, "Frequency Data"), 175, 3240, 4635, 4095);
    Label7 = place(new ui::Label("Label7", Frame2, "Choose Channel:"), 360, 360, 1455, 375);
    channelIndex = place(new ui::ComboBox("channelIndex", Frame2), 1680, 300, 1100, 315);
    enabledState = place(new ui::CheckBox("enabledState", Frame2, "Enabled"), 3120, 290, 1095, 375);
    Label8 = place(new ui::Label("Label8", Frame2, "Filter:"), 360, 720, 495, 255);
    filterType = place(new ui::ComboBox("filterType", Frame2), 1680, 720, 2500, 315);
    Label15 = place(new ui::Label("Label15", Frame2, "Timeout(ms)"), 360, 1140, 975, 255);
    timeoutF = place(new ui::TextBox("timeoutF", Frame2), 1680, 1140, 1425, 285);
    setTimeoutCmd =
        place(new ui::CommandButton("setTimeoutCmd", Frame2, "Set Timeout"), 3240, 1140, 1215, 285);
    Label9 = place(new ui::Label("Label9", Frame2, "Count Events:"), 360, 1560, 1095, 375);
    countEventF = place(display(new ui::TextBox("countEventF", Frame2)), 1680, 1560, 800, 285);
    Label10 = place(new ui::Label("Label10", Frame2, "pulses in"), 2520, 1610, 735, 285);
    pulseEventF = place(display(new ui::TextBox("pulseEventF", Frame2)), 3240, 1560, 800, 285);
    Label11 = place(new ui::Label("Label11", Frame2, "ms"), 4080, 1605, 360, 285);
    Label12 = place(new ui::Label("Label12", Frame2, "Frquency (Hz):"), 360, 1980, 1095, 255);
    frequencyF = place(display(new ui::TextBox("frequencyF", Frame2)), 1680, 1980, 2500, 285);
    Label13 = place(new ui::Label("Label13", Frame2, "Total Count:"), 360, 2400, 975, 375);
    totalCountF = place(display(new ui::TextBox("totalCountF", Frame2)), 1680, 2400, 2500, 285);
    Label14 = place(new ui::Label("Label14", Frame2, "Total Time (ms):"), 360, 2820, 1335, 495);
    totalTimeF = place(display(new ui::TextBox("totalTimeF", Frame2)), 1680, 2820, 2500, 285);
    resetCmd = place(new ui::CommandButton("resetCmd", Frame2, "Reset Total Count and Time"), 2400,
                     3240, 1935, 735);

    // Nothing here can be used until a counter attaches.
    channelIndex->setEnabled(false);
    channelIndex->setLocked(true);
    enabledState->setEnabled(false);
    filterType->setEnabled(false);
    filterType->setLocked(true);
    timeoutF->setEnabled(false);
    timeoutF->setLocked(true);
    setTimeoutCmd->setEnabled(false);
    resetCmd->setEnabled(false);
}

void Form1::Form_Load() {
    kavletFrequencyCounter = kavlet::Controls::Add<kavlet::KavletFrequencyCounter>(
        "KavletCOM.KavletFrequencyCounter", "kavletFrequencyCounter", this);
    ui::connectHandler(kavletFrequencyCounter, &kavlet::KavletFrequencyCounter::OnAttach, this,
                       &Form1::kavletFrequencyCounter_OnAttach);
    ui::connectHandler(kavletFrequencyCounter, &kavlet::KavletFrequencyCounter::OnDetach, this,
                       &Form1::kavletFrequencyCounter_OnDetach);
    ui::connectHandler(kavletFrequencyCounter, &kavlet::KavletFrequencyCounter::OnCount, this,
                       &Form1::kavletFrequencyCounter_OnCount);
    kavletFrequencyCounter->Open();
    attachF->setText(toText(kavletFrequencyCounter->IsAttached()));
}

void Form1::kavletFrequencyCounter_OnAttach() {
    enabledState->setEnabled(true);
    channelIndex->setEnabled(true);
    channelIndex->setLocked(false);
    filterType->setLocked(false);
    timeoutF->setLocked(false);

    attachF->setText(toText(kavletFrequencyCounter->IsAttached()));
    nameF->setText(kavletFrequencyCounter->DeviceName());
    serialF->setText(toText(kavletFrequencyCounter->SerialNumber()));
    versionF->setText(toText(kavletFrequencyCounter->DeviceVersion()));
    numChannelsF->setText(toText(kavletFrequencyCounter->ChannelCount()));

    // The list is emptied at detach, so a new attach does not add the channels twice.
    const int channels = kavletFrequencyCounter->ChannelCount();
    for (int i = 0; i < channels; ++i)
        channelIndex->AddItem(toText(i));
    channelIndex->setText("0");
    enabledState->setValue(kavletFrequencyCounter->ChannelEnabled(shownChannel()));

    filterType->AddItem(ZeroCrossing);
    filterType->AddItem(LogicLevel);
    filterType->setText(ZeroCrossing);
    kavletFrequencyCounter->setFilterType(shownChannel(), ZeroCrossingFilter);

    showTimeout();
    showFrequencyAndTotals();
    enabledState_Click();
}

void Form1::kavletFrequencyCounter_OnDetach() {
    attachF->setText("False");
    nameF->setText("");
    serialF->setText("");
    versionF->setText("");
    numChannelsF->setText("");
    disableShownChannel();
    enabledState->setEnabled(false);
    channelIndex->Clear();
    filterType->Clear();
    timeoutF->setText("");
    setTimeoutCmd->setEnabled(false);
    for (ui::TextBox* box : {countEventF, pulseEventF, frequencyF, totalCountF, totalTimeF})
        box->setText("");
    resetCmd->setEnabled(false);
}

// Unchecking the Enabled box applies the enable rule. The counter has already left, so the
// library refuses the write; that is expected here, and the dependent controls are disabled
// all the same rather than left usable for a channel that is gone.
void Form1::disableShownChannel() {
    if (!enabledState->Value())
        return;
    {
        const QSignalBlocker quiet(enabledState);
        enabledState->setValue(false);
    }
    try {
        kavletFrequencyCounter->setChannelEnabled(shownChannel(), false);
    } catch (const kavlet::Error&) {
    }
    enableChannelControls(false);
}

void Form1::kavletFrequencyCounter_OnCount(int Index, int Time, int Counts) {
    // Only the shown channel's events are shown; a channel text that is no number shows none.
    const std::optional<double> shown = channelNumber();
    if (!shown || *shown != Index)
        return;
    countEventF->setText(toText(Counts));
    pulseEventF->setText(toText(Time / 1000.0));
    showFrequencyAndTotals();
}

// The channel enable rule: the box's state goes to the board, every time, and the channel's
// settings can be used only while the channel is enabled.
void Form1::enabledState_Click() {
    const bool enabled = enabledState->Value();
    kavletFrequencyCounter->setChannelEnabled(shownChannel(), enabled);
    enableChannelControls(enabled);
}

void Form1::enableChannelControls(bool enabled) {
    filterType->setEnabled(enabled);
    setTimeoutCmd->setEnabled(enabled);
    resetCmd->setEnabled(enabled);
    timeoutF->setEnabled(enabled);
}

void Form1::channelIndex_Click() {
    // Runs the enable rule only when the new channel's state differs from the box's.
    enabledState->setValue(kavletFrequencyCounter->ChannelEnabled(shownChannel()));
    switch (kavletFrequencyCounter->FilterType(shownChannel())) {
    case ZeroCrossingFilter:
        filterType->setText(ZeroCrossing);
        break;
    case LogicLevelFilter:
        filterType->setText(LogicLevel);
        break;
    default:
        break; // a filter the list does not know: the box keeps what it showed
    }
    showTimeout();
    countEventF->setText("0");
    pulseEventF->setText("0");
    showFrequencyAndTotals();
}

void Form1::filterType_Click() {
    const QString filter = filterType->Text();
    if (filter == ZeroCrossing)
        kavletFrequencyCounter->setFilterType(shownChannel(), ZeroCrossingFilter);
    else if (filter == LogicLevel)
        kavletFrequencyCounter->setFilterType(shownChannel(), LogicLevelFilter);
}

// The timeout is typed in milliseconds; the board takes microseconds. Every failure, from a
// text that is no number to the board refusing the value, gets the one message.
void Form1::setTimeoutCmd_Click() {
    try {
        const int channel = shownChannel();
        const int microseconds = ui::R(ui::toDouble(timeoutF->Text()) * 1000);
        kavletFrequencyCounter->setTimeout(channel, microseconds);
    } catch (const kavlet::Error&) {
        ui::MsgBox(TimeoutMessage);
    }
}

void Form1::resetCmd_Click() {
    kavletFrequencyCounter->ResetTotals(shownChannel());
    totalCountF->setText("0");
    totalTimeF->setText("0");
}

// The channel box's text as a number, or nothing when it is no number.
std::optional<double> Form1::channelNumber() const {
    try {
        return ui::toDouble(channelIndex->Text());
    } catch (const kavlet::Error&) {
        return std::nullopt;
    }
}

// The shown channel, from the channel box's text at every use. The box is editable, so a
// text that names none of the listed channels stops the handler before it reaches the board.
int Form1::shownChannel() const {
    const int channels = channelIndex->ListCount();
    const std::optional<double> number = channelNumber();
    if (number && *number >= 0 && *number < channels && std::floor(*number) == *number)
        return static_cast<int>(*number);
    // One arg() for all, so a typed "%1" is shown as typed, not filled in.
    const QString text = ui::headOf(channelIndex->Text());
    const QString description =
        channels > 0
            ? QStringLiteral("There is no channel \"%1\": the channel must be a whole "
                             "number from 0 to %2")
                  .arg(text, toText(channels - 1))
            : QStringLiteral("There is no channel \"%1\": the counter has no channels").arg(text);
    throw kavlet::Error(QCoreApplication::applicationName(), description);
}

void Form1::showTimeout() {
    timeoutF->setText(toText(kavletFrequencyCounter->Timeout(shownChannel()) / 1000.0));
}

void Form1::showFrequencyAndTotals() {
    frequencyF->setText(toText(kavletFrequencyCounter->Frequency(shownChannel())));
    totalCountF->setText(toText(kavletFrequencyCounter->TotalCount(shownChannel())));
    totalTimeF->setText(toText(kavletFrequencyCounter->TotalTime(shownChannel())));
}

} // namespace pulsedesk
