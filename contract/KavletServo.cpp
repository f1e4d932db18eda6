/*
 * Writes servo positions and types by dispatch id and motor index; both members are write-only,
 * and as the event table is empty there is no dispatchEvent override.
 */
#include "contract/KavletServo.h"

namespace kavlet {

using namespace ServoIds;

const ClassInfo& KavletServo::info() {
    static const ClassInfo cls{"KavletServo", "KavletCOM.KavletServo", members, events};
    return cls;
}

KavletServo::KavletServo(std::unique_ptr<DeviceLink> link, QObject* parent)
    : Device(info(), std::move(link), parent) {}

void KavletServo::setPosition(int motor, double degrees) {
    putValue(ServoIds::Position, motor, degrees);
}
void KavletServo::setServoType(int motor, int type) {
    putValue(ServoIds::ServoType, motor, type);
}

} // namespace kavlet
