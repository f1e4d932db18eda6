#include "testing/scenario/Programs.h"

#include "axisdesk/Form1.h"

namespace kavlet::scenario {

// Every program joins here, one entry each.
const std::vector<Program>& programs() {
    static const std::vector<Program> all{
        {"axisdesk",
         {{"Stepper", "KavletCOM.KavletStepper"}},
         [] { return std::make_unique<axisdesk::Form1>(); }},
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
