#include "voltdesk/Form1.h"

#include "contract/Controls.h"
#include "toolkit/Accessibility.h"
#include "toolkit/Runtime.h"
#include "toolkit/Style.h"
#include "toolkit/Text.h"

using ui::R;
using ui::toText;

namespace voltdesk {

namespace {

// Rows lie this far apart, and the window and the frame grow by as much for each new one.
constexpr int RowPitch = 1000;

// The slider's positions are hundredths of a volt.
int sliderPosition(double volts) {
    return R(volts * 100);
}

ui::TextBox* readOnlyBox(ui::TextBox* box) {
    ui::setBackColor(box, ui::SystemColor::ButtonFace);
    box->setLocked(true);
    return box;
}

} // namespace

Form1::Form1()
    : Form(QStringLiteral("Form1")) {
    // The caption names no program; a screen reader and the task bar tell this one by it.
    setAccessibleDescription("VoltDesk, analog output example");
    setClientSize(4875, 4860);
    createControls();
    ui::runHandler([this] { Form_Load(); });
}

void Form1::createControls() {
    using ui::place;

    Details = place(new ui::Frame("Details", this, "Analog Details"), 175, 120, 4455, 3015);
    Label1 = place(new ui::Label("Label1", Details, "Attached:"), 360, 360, 855, 285);
    attachF = readOnlyBox(place(new ui::TextBox("attachF", Details), 1560, 360, 2500, 285));
    // A thin strip in which the caption does not show.
    Label2 = place(new ui::Label("Label2", Details, "Label2"), 480, 720, 2895, 15);
    ui::hideFromScreenReaders(Label2); // it shows nothing to read
    Label3 = place(new ui::Label("Label3", Details, "Name:"), 360, 745, 731, 285);
    nameF = readOnlyBox(place(new ui::TextBox("nameF", Details), 1560, 745, 2500, 800));
    nameF->setAlignment(Qt::AlignLeft | Qt::AlignTop); // a tall one-line box shows its text on top
    Label4 = place(new ui::Label("Label4", Details, "Serial No:"), 360, 1645, 735, 285);
    serialF = readOnlyBox(place(new ui::TextBox("serialF", Details), 1560, 1645, 2500, 285));
    ui::setForeColor(serialF, ui::SystemColor::MenuText);
    Label5 = place(new ui::Label("Label5", Details, "Version:"), 360, 2030, 735, 285);
    versionF = readOnlyBox(place(new ui::TextBox("versionF", Details), 1560, 2030, 2500, 285));
    ui::setForeColor(versionF, ui::SystemColor::MenuText);
    Label6 = place(new ui::Label("Label6", Details, "# Channels:"), 360, 2400, 855, 285);
    numChannelsF =
        readOnlyBox(place(new ui::TextBox("numChannelsF", Details), 1560, 2400, 2500, 285));

    channelOutput =
        place(new ui::Frame("channelOutput", this, "Channel Output"), 175, 3240, 4455, 1455);
    channelNumL.setFirst(place(new ui::Label({}, channelOutput, "Channel 1"), 240, 460, 1665, 255));
    channelNumL(0)->setFont(ui::msSansSerif(8.25, true));
    Label8 = place(new ui::Label("Label8", channelOutput, "Voltage(V)"), 2640, 460, 855, 375);
    Label9 = place(new ui::Label("Label9", channelOutput, "Enabled"), 3600, 460, 735, 255);
    voltageSlider.setFirst(place(new ui::Slider({}, channelOutput), 360, 720, 2055, 675));
    voltageSlider(0)->setRange(0, 10);
    voltageSlider(0)->setValue(0);
    voltageSlider(0)->setSmallChange(1);
    voltageSlider(0)->setLargeChange(5);
    voltageSlider(0)->setTickFrequency(500);
    voltageF.setFirst(readOnlyBox(place(new ui::TextBox({}, channelOutput), 2780, 850, 600, 285)));
    voltageF(0)->setText("0");
    enable.setFirst(place(new ui::CheckBox({}, channelOutput), 3800, 850, 375, 375));

    voltageSlider.connectHandler(&ui::Slider::MouseMove, this, &Form1::voltageSlider_MouseMove);
    enable.connectHandler(&ui::CheckBox::Click, this, &Form1::enable_Click);
}

void Form1::Form_Load() {
    kavletAnalog =
        kavlet::Controls::Add<kavlet::KavletAnalog>("KavletCOM.KavletAnalog", "kavletAnalog", this);
    ui::connectHandler(kavletAnalog, &kavlet::KavletAnalog::OnAttach, this,
                       &Form1::kavletAnalog_OnAttach);
    ui::connectHandler(kavletAnalog, &kavlet::KavletAnalog::OnDetach, this,
                       &Form1::kavletAnalog_OnDetach);
    kavletAnalog->Open();
    attachF->setText(toText(kavletAnalog->IsAttached()));
}

void Form1::kavletAnalog_OnAttach() {
    growWindow();
    showDetails();
    buildRows();
}

// Room for the rows the row builder is about to add; the window never shrinks.
void Form1::growWindow() {
    const int n = kavletAnalog->ChannelCount();
    if (channelNumL.Count() >= n)
        return;
    const int added = n - channelNumL.Count();
    setHeight(Height() + RowPitch * added);
    channelOutput->setHeight(channelOutput->Height() + RowPitch * added);
}

void Form1::showDetails() {
    attachF->setText(toText(kavletAnalog->IsAttached()));
    nameF->setText(kavletAnalog->DeviceName());
    serialF->setText(toText(kavletAnalog->SerialNumber()));
    versionF->setText(toText(kavletAnalog->DeviceVersion()));
    numChannelsF->setText(toText(kavletAnalog->ChannelCount()));
}

// One row per channel, from the board's present state. Rows of channels this board lacks
// (left by one with more) are not touched.
void Form1::buildRows() {
    const int n = kavletAnalog->ChannelCount();
    for (int i = 0; i < n; ++i) {
        if (i >= channelNumL.Count())
            createRow(i);
        setUpRow(i);
    }
}

void Form1::createRow(int i) {
    channelNumL.Load(i);
    voltageSlider.Load(i);
    voltageF.Load(i);
    enable.Load(i);
}

void Form1::setUpRow(int i) {
    const int top = RowPitch * i;

    channelNumL(i)->setVisible(true);
    channelNumL(i)->setCaption("Channel " + toText(i + 1));
    channelNumL(i)->setTop(top + 460);

    voltageSlider(i)->setEnabled(true);
    voltageSlider(i)->setVisible(true);
    voltageSlider(i)->setValue(0);
    voltageSlider(i)->setTop(top + 720);
    voltageSlider(i)->setMax(sliderPosition(kavletAnalog->VoltageMax(i)));
    voltageSlider(i)->setMin(sliderPosition(kavletAnalog->VoltageMin(i)));
    voltageSlider(i)->setValue(sliderPosition(kavletAnalog->Voltage(i)));

    // The board's voltage as it reads, not rounded to the slider's scale.
    voltageF(i)->setEnabled(true);
    voltageF(i)->setVisible(true);
    voltageF(i)->setText("0");
    voltageF(i)->setTop(top + 720);
    voltageF(i)->setText(toText(kavletAnalog->Voltage(i)));

    // Each change of the box's state runs enable_Click, which writes it back to the board.
    enable(i)->setEnabled(true);
    enable(i)->setVisible(true);
    enable(i)->setValue(false);
    enable(i)->setTop(top + 720);
    enable(i)->setValue(kavletAnalog->ChannelEnabled(i));
}

void Form1::kavletAnalog_OnDetach() {
    attachF->setText("False");
    nameF->setText("");
    serialF->setText("");
    versionF->setText("");
    numChannelsF->setText("");
    for (int i = 0; i < voltageSlider.Count(); ++i)
        clearRow(i);
}

// Rows stay, with their captions, but answer nothing until the next attach.
void Form1::clearRow(int i) {
    voltageSlider(i)->setValue(0);
    voltageSlider(i)->setEnabled(false);
    voltageF(i)->setText("0");
    voltageF(i)->setEnabled(false);
    enable(i)->setValue(false); // a checked box writes False to the board that has gone
    enable(i)->setEnabled(false);
}

void Form1::voltageSlider_MouseMove(int Index) {
    const double volts = voltageSlider(Index)->Value() / 100.0;
    writeToBoard([&] { kavletAnalog->setVoltage(Index, volts); });
    voltageF(Index)->setText(toText(voltageSlider(Index)->Value() / 100.0));
}

void Form1::enable_Click(int Index) {
    const bool enabled = enable(Index)->Value();
    writeToBoard([&] { kavletAnalog->setChannelEnabled(Index, enabled); });
}

// Row 0 answers the user before the first attach, and the detach sequence unchecks the boxes
// of a board that has just left. The library refuses those writes, and a message box at
// every mouse move would make the window unusable: a refusal while no board is attached is
// dropped and the handler goes on. One while a board is attached is reported as usual.
void Form1::writeToBoard(const std::function<void()>& write) {
    if (!kavletAnalog)
        return; // the load could not make the device object: there is nothing to write to
    try {
        write();
    } catch (const kavlet::DeviceError&) {
        if (boardAttached())
            throw;
    }
}

bool Form1::boardAttached() {
    // A board whose state cannot even be read is no board to report about.
    try {
        return kavletAnalog->IsAttached();
    } catch (const kavlet::DeviceError&) {
        return false;
    }
}

} // namespace voltdesk
