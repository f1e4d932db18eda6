#pragma once

#include "contract/KavletPHSensor.h"
#include "toolkit/Form.h"
#include "toolkit/Slider.h"
#include "toolkit/Widgets.h"

#include <array>

namespace acidview {

// The pH meter: the pH of the first pH sensor, as a mean of its six latest readings, and the
// electrode potential.
class Form1 : public ui::Form {
    Q_OBJECT
public:
    Form1();

private:
    void createControls();
    void Form_Load();

    void PHSensor_OnAttach();
    void PHSensor_OnDetach();
    void PHSensor_OnPHChange(double PH);

    kavlet::KavletPHSensor* PHSensor = nullptr;

    // The latest readings, oldest first; slot 6 takes the new one before the shift.
    std::array<double, 7> phRing{};
    double phMean = 0;

    ui::Label* lblMessage = nullptr;
    ui::Slider* sldrPH = nullptr;
    ui::Label* Label2 = nullptr;
    ui::Label* Label1 = nullptr;
    ui::Label* Label3 = nullptr;
    ui::Label* Label4 = nullptr;
};

} // namespace acidview
