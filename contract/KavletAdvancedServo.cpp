/*
 * Maps each servo member to one typed Device call with its dispatch id, the motor index passed
 * along where the member has one. Nothing is cached here, so each getter asks the link again.
 */
#include "contract/KavletAdvancedServo.h"

namespace kavlet {

using namespace AdvancedServoIds;

// Device keeps only a reference to this object, so it is a static that outlives the devices using
// it. It is built on the first call.
const ClassInfo& KavletAdvancedServo::info() {
    static const ClassInfo cls{"KavletAdvancedServo", "KavletCOM.KavletAdvancedServo", members,
                               events};
    return cls;
}

KavletAdvancedServo::KavletAdvancedServo(std::unique_ptr<DeviceLink> link, QObject* parent)
    : Device(info(), std::move(link), parent) {}

double KavletAdvancedServo::Position(int motor) {
    // The id must be qualified: inside the class, plain Position would name the method and not the
    // constant.
    return getDouble(AdvancedServoIds::Position, motor);
}
void KavletAdvancedServo::setPosition(int motor, double degrees) {
    putValue(AdvancedServoIds::Position, motor, degrees);
}
void KavletAdvancedServo::setVelocityLimit(int motor, double value) {
    putValue(AdvancedServoIds::VelocityLimit, motor, value);
}
void KavletAdvancedServo::setAcceleration(int motor, double value) {
    putValue(AdvancedServoIds::Acceleration, motor, value);
}
void KavletAdvancedServo::setEngaged(int motor, bool value) {
    putValue(AdvancedServoIds::Engaged, motor, value);
}
int KavletAdvancedServo::MotorCount() {
    // Read through getCount, so a count above MaxCount throws.
    return getCount(AdvancedServoIds::MotorCount);
}
double KavletAdvancedServo::AccelerationMin(int motor) {
    return getDouble(AdvancedServoIds::AccelerationMin, motor);
}
double KavletAdvancedServo::PositionMin(int motor) {
    return getDouble(AdvancedServoIds::PositionMin, motor);
}
double KavletAdvancedServo::PositionMax(int motor) {
    return getDouble(AdvancedServoIds::PositionMax, motor);
}
double KavletAdvancedServo::VelocityMax(int motor) {
    return getDouble(AdvancedServoIds::VelocityMax, motor);
}
void KavletAdvancedServo::setServoType(int motor, int type) {
    putValue(AdvancedServoIds::ServoType, motor, type);
}

// Arguments [2, 90.5] emit OnPositionChange(2, 90.5). One that is missing or does not convert
// throws, and Device::deliver reports it as OnError.
void KavletAdvancedServo::dispatchEvent(const QString& event, const QVariantList& args) {
    if (event == QLatin1String("OnPositionChange"))
        Q_EMIT OnPositionChange(intArg(args, 0, event), doubleArg(args, 1, event));
}

} // namespace kavlet
