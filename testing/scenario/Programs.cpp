#include "testing/scenario/Programs.h"

#include "acidview/Form1.h"
#include "axisdesk/Form1.h"
#include "keywatch/Form1.h"
#include "pulsedesk/Form1.h"
#include "randangle/Form1.h"
#include "sweepdesk/Form1.h"
#include "tiltview/Form1.h"
#include "voltdesk/Form1.h"

namespace kavlet::scenario {

// Every program joins here, one entry each.
const std::vector<Program>& programs() {
    static const std::vector<Program> all{
        {"axisdesk",
         {{"Stepper", "KavletCOM.KavletStepper"}},
         [] { return std::make_unique<axisdesk::Form1>(); }},
        {"sweepdesk",
         {{"Servo", "KavletCOM.KavletAdvancedServo"}},
         [] { return std::make_unique<sweepdesk::Form1>(); }},
        {"acidview",
         {{"PHSensor", "KavletCOM.KavletPHSensor"}},
         [] { return std::make_unique<acidview::Form1>(); }},
        {"pulsedesk",
         {{"kavletFrequencyCounter", "KavletCOM.KavletFrequencyCounter"}},
         [] { return std::make_unique<pulsedesk::Form1>(); }},
        {"randangle",
         {{"Servo", "KavletCOM.KavletServo"}},
         [] { return std::make_unique<randangle::Form1>(); }},
        {"voltdesk",
         {{"kavletAnalog", "KavletCOM.KavletAnalog"}},
         [] { return std::make_unique<voltdesk::Form1>(); }},
        {"tiltview",
         {{"spatial", "KavletCOM.KavletSpatial"}},
         [] { return std::make_unique<tiltview::Form1>(); }},
        {"keywatch",
         {{"Dict", "KavletCOM.KavletDictionary", BoardKind::Dictionary},
          {"Listener", "KavletCOM.KavletKeyListener", BoardKind::Dictionary}},
         [] { return std::make_unique<keywatch::Form1>(); }},
    };
    return all;
}

const Program* findProgram(const QString& name) {
    for (const Program& program : programs())
        if (program.name == name)
            return &program;
    return nullptr;
}

} // namespace kavlet::scenario
