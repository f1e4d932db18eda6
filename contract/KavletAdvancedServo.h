/*
 * Gives typed access to a multi-motor servo controller on top of Device: getters convert what the
 * link returns, setters pass their value on, and position events arrive as a signal.
 */
#pragma once

#include "contract/AdvancedServoIds.h"
#include "contract/Device.h"

namespace kavlet {

// Controller of several servo motors. Indexed members take the 0-based motor index.
class KavletAdvancedServo : public Device {
    Q_OBJECT

public:
    static const ClassInfo& info();
    KavletAdvancedServo(std::unique_ptr<DeviceLink> link, QObject* parent);

    double Position(int motor);
    void setPosition(int motor, double degrees);
    void setVelocityLimit(int motor, double value);
    void setAcceleration(int motor, double value);
    void setEngaged(int motor, bool value);
    int MotorCount();
    double AccelerationMin(int motor);
    double PositionMin(int motor);
    double PositionMax(int motor);
    double VelocityMax(int motor);
    void setServoType(int motor, int type);

Q_SIGNALS:
    void OnPositionChange(int Index, double Position);

protected:
    // Called by Device::deliver from the event loop, after the event's name was found in the class
    // table.
    void dispatchEvent(const QString& event, const QVariantList& args) override;
};

} // namespace kavlet
