/*
 * Turns counter events and user clicks into reads and writes for one channel. The channel is not
 * cached: handlers derive it from the channel box's text through shownChannel, which throws when
 * that text names no listed channel. The constructor builds the controls before Form_Load opens
 * the counter, because the event handlers write straight into them.
 */
#pragma once

#include "contract/KavletFrequencyCounter.h"
#include "toolkit/Form.h"
#include "toolkit/Widgets.h"

#include <optional>

namespace pulsedesk {

// The frequency counter panel: opens the first frequency counter and shows, for the channel
// chosen in the channel box, its live readings and settings.
class Form1 : public ui::Form {
    Q_OBJECT
public:
    Form1();

private:
    void createControls();
    void createDetailsFrame();
    void createDataFrame();
    void Form_Load();

    void kavletFrequencyCounter_OnAttach();
    void kavletFrequencyCounter_OnDetach();
    void kavletFrequencyCounter_OnCount(int Index, int Time, int Counts);

    void enabledState_Click();
    void channelIndex_Click();
    void filterType_Click();
    void setTimeoutCmd_Click();
    void resetCmd_Click();

    // Reports a bad text as an empty result, so a count event can be dropped silently;
    // shownChannel turns the same case into an error.
    std::optional<double> channelNumber() const;
    int shownChannel() const;
    void enableChannelControls(bool enabled);
    // Runs at detach before the channel list is cleared, as shownChannel checks the text against
    // that list.
    void disableShownChannel();
    void showTimeout();
    void showFrequencyAndTotals();

    // Null until Form_Load runs, after createControls has connected the widgets' handlers.
    kavlet::KavletFrequencyCounter* kavletFrequencyCounter = nullptr;

    ui::Frame* Frame1 = nullptr;
    ui::Label* Label1 = nullptr;
    ui::TextBox* attachF = nullptr;
    ui::Label* Label2 = nullptr;
    ui::Label* Label3 = nullptr;
    ui::MultiLineTextBox* nameF = nullptr;
    ui::Label* Label4 = nullptr;
    ui::TextBox* serialF = nullptr;
    ui::Label* Label5 = nullptr;
    ui::TextBox* versionF = nullptr;
    ui::Label* Label6 = nullptr;
    ui::TextBox* numChannelsF = nullptr;

    ui::Frame* Frame2 = nullptr;
    ui::Label* Label7 = nullptr;
    ui::ComboBox* channelIndex = nullptr;
    ui::CheckBox* enabledState = nullptr;
    ui::Label* Label8 = nullptr;
    ui::ComboBox* filterType = nullptr;
    ui::Label* Label15 = nullptr;
    ui::TextBox* timeoutF = nullptr;
    ui::CommandButton* setTimeoutCmd = nullptr;
    ui::Label* Label9 = nullptr;
    ui::TextBox* countEventF = nullptr;
    ui::Label* Label10 = nullptr;
    ui::TextBox* pulseEventF = nullptr;
    ui::Label* Label11 = nullptr;
    ui::Label* Label12 = nullptr;
    ui::TextBox* frequencyF = nullptr;
    ui::Label* Label13 = nullptr;
    ui::TextBox* totalCountF = nullptr;
    ui::Label* Label14 = nullptr;
    ui::TextBox* totalTimeF = nullptr;
    ui::CommandButton* resetCmd = nullptr;
};

} // namespace pulsedesk
