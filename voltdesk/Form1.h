#pragma once

#include "contract/KavletAnalog.h"
#include "toolkit/ControlArray.h"
#include "toolkit/Form.h"
#include "toolkit/Slider.h"
#include "toolkit/Widgets.h"

#include <functional>

namespace voltdesk {

// The analog output panel: opens the first analog output board and gives each of its
// channels a row of caption, voltage slider, voltage box and enable box, built when the
// board attaches.
class Form1 : public ui::Form {
    Q_OBJECT
public:
    Form1();

private:
    void createControls();
    void Form_Load();

    void kavletAnalog_OnAttach();
    void kavletAnalog_OnDetach();
    void voltageSlider_MouseMove(int Index);
    void enable_Click(int Index);

    void growWindow();
    void showDetails();
    void buildRows();
    void createRow(int i);
    void setUpRow(int i);
    void clearRow(int i);
    void writeToBoard(const std::function<void()>& write);
    bool boardAttached();

    kavlet::KavletAnalog* kavletAnalog = nullptr;

    ui::Frame* Details = nullptr;
    ui::Label* Label1 = nullptr;
    ui::TextBox* attachF = nullptr;
    ui::Label* Label2 = nullptr;
    ui::Label* Label3 = nullptr;
    ui::TextBox* nameF = nullptr;
    ui::Label* Label4 = nullptr;
    ui::TextBox* serialF = nullptr;
    ui::Label* Label5 = nullptr;
    ui::TextBox* versionF = nullptr;
    ui::Label* Label6 = nullptr;
    ui::TextBox* numChannelsF = nullptr;

    ui::Frame* channelOutput = nullptr;
    ui::ControlArray<ui::Label> channelNumL{"channelNumL"};
    ui::Label* Label8 = nullptr;
    ui::Label* Label9 = nullptr;
    ui::ControlArray<ui::Slider> voltageSlider{"voltageSlider"};
    ui::ControlArray<ui::TextBox> voltageF{"voltageF"};
    ui::ControlArray<ui::CheckBox> enable{"enable"};
};

} // namespace voltdesk
