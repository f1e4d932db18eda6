#pragma once

#include "contract/Device.h"
#include "contract/ServoIds.h"

namespace kavlet {

// Servo controller. Indexed members take the 0-based motor index.
class KavletServo : public Device {
    Q_OBJECT

public:
    static const ClassInfo& info();
    KavletServo(std::unique_ptr<DeviceLink> link, QObject* parent);

    void setPosition(int motor, double degrees);
    void setServoType(int motor, int type);
};

} // namespace kavlet
