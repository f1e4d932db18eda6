/*
 * Maps a pH sensor's sensitivity, potential and change event onto the Device helpers and a Qt
 * signal.
 */
#include "contract/KavletPHSensor.h"

namespace kavlet {

using namespace PHSensorIds;

const ClassInfo& KavletPHSensor::info() {
    static const ClassInfo cls{"KavletPHSensor", "KavletCOM.KavletPHSensor", members, events};
    return cls;
}

KavletPHSensor::KavletPHSensor(std::unique_ptr<DeviceLink> link, QObject* parent)
    : Device(info(), std::move(link), parent) {}

void KavletPHSensor::setPHSensitivity(double value) {
    // PHSensitivity is not indexed, so nullopt fills the index slot where per-channel classes put
    // their channel.
    putValue(PHSensorIds::PHSensitivity, std::nullopt, value);
}
double KavletPHSensor::Potential() {
    return getDouble(PHSensorIds::Potential);
}

void KavletPHSensor::dispatchEvent(const QString& event, const QVariantList& args) {
    if (event == QLatin1String("OnPHChange"))
        Q_EMIT OnPHChange(doubleArg(args, 0, event));
}

} // namespace kavlet
