/*
 * Typed calls and signals for a stepper controller. Positions are ints, while velocity,
 * acceleration and current are doubles, in methods and signals alike.
 */
#pragma once

#include "contract/Device.h"
#include "contract/StepperIds.h"

namespace kavlet {

// Stepper-motor controller. Indexed members take the 0-based motor index.
class KavletStepper : public Device {
    Q_OBJECT

public:
    static const ClassInfo& info();
    KavletStepper(std::unique_ptr<DeviceLink> link, QObject* parent);

    void setActualPosition(int motor, int value);
    // The setters in this class have no matching getters. A position can be followed through
    // OnPositionChange, and a caller that needs it later has to store it.
    void setTargetPosition(int motor, int value);
    void setAcceleration(int motor, double value);
    void setVelocityLimit(int motor, double value);
    void setCurrentLimit(int motor, double value);
    int MotorCount();
    double AccelerationMin(int motor);
    double AccelerationMax(int motor);
    double VelocityMin(int motor);
    double VelocityMax(int motor);
    void setEngaged(int motor, bool value);
    bool Stopped(int motor);
    double CurrentMin(int motor);
    double CurrentMax(int motor);

Q_SIGNALS:
    void OnInputChange(int Index, bool State);
    void OnPositionChange(int Index, int Position);
    void OnCurrentChange(int Index, double Current);
    void OnVelocityChange(int Index, double Velocity);

protected:
    void dispatchEvent(const QString& event, const QVariantList& args) override;
};

} // namespace kavlet
