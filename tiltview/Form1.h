#pragma once

#include "contract/KavletSpatial.h"
#include "tiltview/Graph.h"
#include "tiltview/Orientation.h"
#include "toolkit/Form.h"
#include "toolkit/PictureBox.h"
#include "toolkit/Widgets.h"

namespace tiltview {

// The spatial monitor: gyro angles, the raw compass field, pitch, roll and a tilt-compensated
// bearing, and a graph of the averaged acceleration.
class Form1 : public ui::Form {
    Q_OBJECT
public:
    Form1();

protected:
    void Form_Unload() override;

private:
    void createControls();
    void Form_Load();

    void spatial_OnAttach();
    void spatial_OnDetach();
    void spatial_OnSamplesReady(const kavlet::SpatialSamples& samples, int count);
    void zeroGyroBtn_Click();

    void setUpAccelGraph();
    void UpdateAccelGraph(const kavlet::SpatialSamples& samples);
    void eraseZCircle();
    void UpdateOrientation();

    kavlet::KavletSpatial* spatial = nullptr;

    // Gyro angles and the bearing filter.
    GyroState gyro;
    OrientationFilter orientation;

    // The acceleration graph: moving means and what was drawn last.
    AccelRing xRing{}, yRing{}, zRing{};
    double xMean = 0, yMean = 0, zMean = 0;
    float centerX = 0;
    qint16 centerY = 0;
    double tipX = 0;
    qint16 tipY = 0;

    ui::Label* lblMessage = nullptr;
    ui::PictureBox* AccelGraph = nullptr;
    ui::Label* lblSerialNumber = nullptr;
    ui::Frame* gyroData = nullptr;
    ui::Label* Label1 = nullptr;
    ui::Label* Label2 = nullptr;
    ui::Label* Label3 = nullptr;
    ui::TextBox* gyroX = nullptr;
    ui::TextBox* gyroY = nullptr;
    ui::TextBox* gyroZ = nullptr;
    ui::CommandButton* zeroGyroBtn = nullptr;
    ui::Frame* Frame1 = nullptr;
    ui::Label* Label4 = nullptr;
    ui::Label* Label5 = nullptr;
    ui::Label* Label6 = nullptr;
    ui::TextBox* compassX = nullptr;
    ui::TextBox* compassY = nullptr;
    ui::TextBox* compassZ = nullptr;
    ui::Label* Label7 = nullptr;
    ui::Label* Label8 = nullptr;
    ui::Label* Label9 = nullptr;
    ui::TextBox* pitchAngleTxt = nullptr;
    ui::TextBox* rollAngleTxt = nullptr;
    ui::TextBox* bearingTxt = nullptr;
};

} // namespace tiltview
