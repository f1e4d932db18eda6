/*
 * Maps the analog output's members to typed Device calls, with the channel as index. It overrides
 * no event handling, so only the signals of Device itself are emitted.
 */
#include "contract/KavletAnalog.h"

namespace kavlet {

using namespace AnalogIds;

const ClassInfo& KavletAnalog::info() {
    // Static because Device stores a reference to it, not a copy.
    static const ClassInfo cls{"KavletAnalog", "KavletCOM.KavletAnalog", members, events};
    return cls;
}

KavletAnalog::KavletAnalog(std::unique_ptr<DeviceLink> link, QObject* parent)
    : Device(info(), std::move(link), parent) {}

int KavletAnalog::ChannelCount() {
    // Goes through getCount, so a value above MaxCount throws instead of being returned.
    return getCount(AnalogIds::ChannelCount);
}
double KavletAnalog::Voltage(int channel) {
    return getDouble(AnalogIds::Voltage, channel);
}
void KavletAnalog::setVoltage(int channel, double volts) {
    putValue(AnalogIds::Voltage, channel, volts);
}
double KavletAnalog::VoltageMax(int channel) {
    return getDouble(AnalogIds::VoltageMax, channel);
}
double KavletAnalog::VoltageMin(int channel) {
    return getDouble(AnalogIds::VoltageMin, channel);
}
bool KavletAnalog::ChannelEnabled(int channel) {
    return getBool(AnalogIds::ChannelEnabled, channel);
}
void KavletAnalog::setChannelEnabled(int channel, bool value) {
    putValue(AnalogIds::ChannelEnabled, channel, value);
}

} // namespace kavlet
