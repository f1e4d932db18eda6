/*
 * Drives a stepper controller by passing typed calls to Device with an id from StepperIds and, for
 * all but MotorCount, a motor index. Limits are written as given, without a check against the Min
 * and Max getters, so a caller that wants one has to read those first. Events take the way back:
 * dispatchEvent picks a signal by name and converts its arguments.
 */
#include "contract/KavletStepper.h"

namespace kavlet {

using namespace StepperIds;

const ClassInfo& KavletStepper::info() {
    static const ClassInfo cls{"KavletStepper", "KavletCOM.KavletStepper", members, events};
    return cls;
}

KavletStepper::KavletStepper(std::unique_ptr<DeviceLink> link, QObject* parent)
    : Device(info(), std::move(link), parent) {}

void KavletStepper::setActualPosition(int motor, int value) {
    // A bare id works in the setters: their own names start with "set", so the lookup reaches the
    // constant through the using-directive.
    putValue(ActualPosition, motor, value);
}
void KavletStepper::setTargetPosition(int motor, int value) {
    putValue(TargetPosition, motor, value);
}
void KavletStepper::setAcceleration(int motor, double value) {
    putValue(Acceleration, motor, value);
}
void KavletStepper::setVelocityLimit(int motor, double value) {
    putValue(VelocityLimit, motor, value);
}
void KavletStepper::setCurrentLimit(int motor, double value) {
    putValue(CurrentLimit, motor, value);
}
int KavletStepper::MotorCount() {
    // Here the method has the constant's name and would hide it, so the id is qualified.
    return getCount(StepperIds::MotorCount);
}
double KavletStepper::AccelerationMin(int motor) {
    return getDouble(StepperIds::AccelerationMin, motor);
}
double KavletStepper::AccelerationMax(int motor) {
    return getDouble(StepperIds::AccelerationMax, motor);
}
double KavletStepper::VelocityMin(int motor) {
    return getDouble(StepperIds::VelocityMin, motor);
}
double KavletStepper::VelocityMax(int motor) {
    return getDouble(StepperIds::VelocityMax, motor);
}
void KavletStepper::setEngaged(int motor, bool value) {
    putValue(Engaged, motor, value);
}
bool KavletStepper::Stopped(int motor) {
    return getBool(StepperIds::Stopped, motor);
}
double KavletStepper::CurrentMin(int motor) {
    return getDouble(StepperIds::CurrentMin, motor);
}
double KavletStepper::CurrentMax(int motor) {
    return getDouble(StepperIds::CurrentMax, motor);
}

void KavletStepper::dispatchEvent(const QString& event, const QVariantList& args) {
    // For example, OnPositionChange with {0, 1500} emits index 0 and position 1500. Conversion
    // comes before the emit, so a failing argument means no signal; a name that matches no branch
    // emits nothing.
    if (event == QLatin1String("OnInputChange"))
        Q_EMIT OnInputChange(intArg(args, 0, event), boolArg(args, 1, event));
    else if (event == QLatin1String("OnPositionChange"))
        Q_EMIT OnPositionChange(intArg(args, 0, event), intArg(args, 1, event));
    else if (event == QLatin1String("OnCurrentChange"))
        Q_EMIT OnCurrentChange(intArg(args, 0, event), doubleArg(args, 1, event));
    else if (event == QLatin1String("OnVelocityChange"))
        Q_EMIT OnVelocityChange(intArg(args, 0, event), doubleArg(args, 1, event));
}

} // namespace kavlet
