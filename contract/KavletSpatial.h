#pragma once

#include "contract/Device.h"
#include "contract/SpatialIds.h"

#include <QList>
#include <QMetaType>

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kavlet {

// One time-stamped reading as the library delivers it: 80 bytes, elements back to back.
struct SpatialSample {
    double accel[3];
    double gyroRate[3];
    double magField[3];
    std::int32_t stampSeconds;
    std::int32_t stampMicros;
};

static_assert(sizeof(SpatialSample) == 80);
static_assert(std::is_standard_layout_v<SpatialSample>);
static_assert(offsetof(SpatialSample, gyroRate) == 24);
static_assert(offsetof(SpatialSample, magField) == 48);
static_assert(offsetof(SpatialSample, stampSeconds) == 72);
static_assert(offsetof(SpatialSample, stampMicros) == 76);

using SpatialSamples = QList<SpatialSample>;

// Spatial sensor: accelerometer, gyroscope and compass. Indexed members take the axis.
class KavletSpatial : public Device {
    Q_OBJECT

public:
    static const ClassInfo& info();
    KavletSpatial(std::unique_ptr<DeviceLink> link, QObject* parent);

    int AccelAxes();
    int GyroAxes();
    int CompassAxes();
    double AxisAcceleration(int axis);
    double AxisMagneticField(int axis);
    void RezeroGyro();

Q_SIGNALS:
    // `count` is what the board says; `samples` is what it delivered, which may be fewer.
    void OnSamplesReady(const kavlet::SpatialSamples& samples, int count);

protected:
    void dispatchEvent(const QString& event, const QVariantList& args) override;
};

} // namespace kavlet

Q_DECLARE_METATYPE(kavlet::SpatialSample)
