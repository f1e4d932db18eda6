#include "acidview/Form1.h"

#include "contract/Controls.h"
#include "toolkit/Runtime.h"
#include "toolkit/Style.h"
#include "toolkit/Text.h"

#include <algorithm>

using ui::R;
using ui::toText;

namespace acidview {

Form1::Form1()
    : Form(QStringLiteral("PH Sensor - A very simple example")) {
    setClientSize(5070, 1875);
    createControls();
    ui::runHandler([this] { Form_Load(); });
}

void Form1::createControls() {
    using ui::place;
    lblMessage =
        place(new ui::Label("lblMessage", this, "Attach a KavletPHSensor"), 240, 120, 2535, 255);
    lblMessage->setFont(ui::msSansSerif(9.75));
    sldrPH = place(new ui::Slider("sldrPH", this), 240, 480, 4695, 615);
    sldrPH->setRange(-1, 15);
    sldrPH->setValue(0);
    sldrPH->setSmallChange(1);
    sldrPH->setLargeChange(5);
    sldrPH->setTickFrequency(10);
    Label2 = place(new ui::Label("Label2", this, "PH:"), 360, 1200, 375, 255);
    // The slider shows the reading this label names; the one above it is the message line.
    sldrPH->setAccessibleName(Label2->Caption());
    Label1 = place(new ui::Label("Label1", this, "0"), 1920, 1200, 855, 255);
    Label3 = place(new ui::Label("Label3", this, "Potential (milliVolts):"), 360, 1560, 1575, 255);
    Label4 = place(new ui::Label("Label4", this, "0"), 1920, 1560, 2055, 255);
}

void Form1::Form_Load() {
    PHSensor =
        kavlet::Controls::Add<kavlet::KavletPHSensor>("KavletCOM.KavletPHSensor", "PHSensor", this);
    ui::connectHandler(PHSensor, &kavlet::KavletPHSensor::OnAttach, this,
                       &Form1::PHSensor_OnAttach);
    ui::connectHandler(PHSensor, &kavlet::KavletPHSensor::OnDetach, this,
                       &Form1::PHSensor_OnDetach);
    ui::connectHandler(PHSensor, &kavlet::KavletPHSensor::OnPHChange, this,
                       &Form1::PHSensor_OnPHChange);
    lblMessage->setCaption("Attach a KavletPHSensor");
    sldrPH->setValue(0);
    // Opened last, so that the handlers are in place for the first event.
    PHSensor->Open();
}

void Form1::PHSensor_OnAttach() {
    lblMessage->setCaption("KavletPHSensor Attached");
    // Written in the attach handler, so each new attachment gets it again.
    PHSensor->setPHSensitivity(0.01);
}

void Form1::PHSensor_OnDetach() {
    lblMessage->setCaption("Attach a KavletPHSensor ");
}

// The ring is never cleared, so the first readings after load average in zeros and a new
// attachment carries on with the readings of the last one.
void Form1::PHSensor_OnPHChange(double PH) {
    phMean = 0;
    phRing[6] = PH;
    // Going upward, each slot takes its newer neighbour before it is summed, so the oldest reading
    // drops out. A first reading of 7.2 gives 0+0+0+0+0+7.2, a mean of 1.2.
    for (int i = 0; i <= 5; ++i) {
        phRing[i] = phRing[i + 1];
        phMean = phMean + phRing[i];
    }
    phMean = phMean / 6;
    // A mean beyond the scale pins the slider at its nearest end.
    sldrPH->setValue(R(std::clamp(phMean, double(sldrPH->Min()), double(sldrPH->Max()))));
    Label1->setCaption(toText(ui::roundTo(phMean, 3)));
    // Read last: when this read throws, the new mean is already on show. A potential of 0.02 shows
    // as 20.
    Label4->setCaption(toText(PHSensor->Potential() * 1000));
}

} // namespace acidview
