#pragma once

#include "contract/AnalogIds.h"
#include "contract/Device.h"

namespace kavlet {

// Analog voltage output. Indexed members take the 0-based channel index.
class KavletAnalog : public Device {
    Q_OBJECT

public:
    static const ClassInfo& info();
    KavletAnalog(std::unique_ptr<DeviceLink> link, QObject* parent);

    int ChannelCount();
    double Voltage(int channel);
    void setVoltage(int channel, double volts);
    double VoltageMax(int channel);
    double VoltageMin(int channel);
    bool ChannelEnabled(int channel);
    void setChannelEnabled(int channel, bool value);
};

} // namespace kavlet
