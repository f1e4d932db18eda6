#pragma once

#include "contract/KavletServo.h"
#include "toolkit/Form.h"
#include "toolkit/Widgets.h"

namespace randangle {

// The servo demo: every time a servo controller attaches, its motor 0 goes to a random angle.
class Form1 : public ui::Form {
    Q_OBJECT
public:
    Form1();

private:
    void createControls();
    void Form_Load();

    void Servo_OnAttach();
    void Servo_OnDetach();

    kavlet::KavletServo* Servo = nullptr;

    ui::Label* Label1 = nullptr;
    ui::Label* lblMessage = nullptr;
};

} // namespace randangle
