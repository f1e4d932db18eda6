#pragma once

#include "contract/KavletAdvancedServo.h"
#include "toolkit/Form.h"
#include "toolkit/Slider.h"
#include "toolkit/Widgets.h"

namespace sweepdesk {

// The multi-servo sweeper: prepares every motor of the first servo controller when it
// attaches and moves them all together with one slider.
class Form1 : public ui::Form {
    Q_OBJECT
public:
    Form1();

private:
    void createControls();
    void Form_Load();

    void Servo_OnAttach();
    void Servo_OnDetach();
    void Servo_OnError(const QString& Description, int SCODE);
    void Servo_OnPositionChange(int Index, double Position);
    void sldrRotate_Scroll();

    void prepareMotors();
    void setUpSlider();
    void moveAllMotors();

    kavlet::KavletAdvancedServo* Servo = nullptr;

    ui::Frame* Frame1 = nullptr;
    ui::Slider* sldrRotate = nullptr;
    ui::Label* Label2 = nullptr;
    ui::Label* lblMessage = nullptr;
    ui::Label* Label1 = nullptr;
    ui::Label* lblAngle = nullptr;
    ui::Label* label3 = nullptr;
    ui::Label* lblNumMotors = nullptr;
    ui::Label* Label4 = nullptr;
    ui::Label* lblSerialNumber = nullptr;
};

} // namespace sweepdesk
