/*
 * Declares a window whose click handlers write to a stepper and whose Stepper_ handlers carry the
 * device's events back to the labels and check boxes. The constructor runs createControls and then
 * Form_Load, so the controls are there before the first device event can arrive.
 */
#pragma once

#include "contract/KavletStepper.h"
#include "toolkit/Form.h"
#include "toolkit/Slider.h"
#include "toolkit/Widgets.h"

namespace axisdesk {

// The stepper console: opens the first stepper controller and drives its motor 0.
class Form1 : public ui::Form {
    Q_OBJECT
public:
    Form1();

protected:
    // Runs when the window closes. A device error on disengaging is swallowed, so that the closing
    // goes on.
    void Form_Unload() override;

private:
    void createControls();
    void Form_Load();

    void Stepper_OnAttach();
    void Stepper_OnDetach();
    void Stepper_OnInputChange(int Index, bool State);
    void Stepper_OnPositionChange(int Index, int Position);
    void Stepper_OnVelocityChange(int Index, double Velocity);
    void Stepper_OnCurrentChange(int Index, double Current);

    void VelocitySlider_Click();
    void AccelSlider_Click();
    void PositionSlider_Click();
    void CurrentLimSlider_Click();
    void EngagedCheck_Click();
    void resetPositionBtn_Click();

    // Asks the device on each call and keeps no copy of the state.
    void showStopped();
    // With false it hides the input row as well; with true it leaves that row alone.
    void showCurrentLimitControls(bool shown);
    // Null for an index outside 0 to 3.
    ui::CheckBox* inputBox(int index) const;

    // Null until Form_Load creates it; the handlers use it without a test.
    kavlet::KavletStepper* Stepper = nullptr;

    ui::Label* Label2 = nullptr;
    ui::Label* lblMessage = nullptr;
    ui::Label* label3 = nullptr;
    ui::Label* lblNumMotors = nullptr;
    ui::Label* Label4 = nullptr;
    ui::Label* lblSerialNumber = nullptr;
    ui::Frame* Frame1 = nullptr;
    ui::Label* Label1 = nullptr;
    ui::Slider* VelocitySlider = nullptr;
    ui::Label* Label5 = nullptr;
    ui::Slider* AccelSlider = nullptr;
    ui::Label* Label6 = nullptr;
    ui::Slider* PositionSlider = nullptr;
    ui::Label* CurrentLimLbl = nullptr;
    ui::Slider* CurrentLimSlider = nullptr;
    ui::Label* CurrentLimDispLbl = nullptr;
    ui::Label* Label7 = nullptr;
    ui::Label* CurrentPosition = nullptr;
    ui::CheckBox* EngagedCheck = nullptr;
    ui::Label* Label8 = nullptr;
    ui::Label* CurrentVelocity = nullptr;
    ui::CheckBox* StoppedCheck = nullptr;
    ui::Label* CurrentLbl = nullptr;
    ui::Label* CurrentDispLbl = nullptr;
    ui::Label* Label9 = nullptr;
    ui::CheckBox* input0Chk = nullptr;
    ui::CheckBox* input1Chk = nullptr;
    ui::CheckBox* input2Chk = nullptr;
    ui::CheckBox* input3Chk = nullptr;
    ui::CommandButton* resetPositionBtn = nullptr;
};

} // namespace axisdesk
