/*
 * Typed access to a pH sensor: the pH arrives through OnPHChange, as there is no getter for it,
 * and the sensitivity can be set but not read back.
 */
#pragma once

#include "contract/Device.h"
#include "contract/PHSensorIds.h"

namespace kavlet {

// pH sensor.
class KavletPHSensor : public Device {
    Q_OBJECT

public:
    static const ClassInfo& info();
    KavletPHSensor(std::unique_ptr<DeviceLink> link, QObject* parent);

    void setPHSensitivity(double value);
    double Potential();

Q_SIGNALS:
    void OnPHChange(double PH);

protected:
    void dispatchEvent(const QString& event, const QVariantList& args) override;
};

} // namespace kavlet
