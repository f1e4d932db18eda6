/*
 * Reads a spatial sensor's axis counts and per-axis values by dispatch id, and unpacks
 * OnSamplesReady into a typed signal.
 */
#include "contract/KavletSpatial.h"

#include "contract/Error.h"

namespace kavlet {

using namespace SpatialIds;

const ClassInfo& KavletSpatial::info() {
    static const ClassInfo cls{"KavletSpatial", "KavletCOM.KavletSpatial", members, events};
    return cls;
}

KavletSpatial::KavletSpatial(std::unique_ptr<DeviceLink> link, QObject* parent)
    : Device(info(), std::move(link), parent) {}

int KavletSpatial::AccelAxes() {
    return getCount(SpatialIds::AccelAxes);
}
int KavletSpatial::GyroAxes() {
    return getCount(SpatialIds::GyroAxes);
}
int KavletSpatial::CompassAxes() {
    return getCount(SpatialIds::CompassAxes);
}
double KavletSpatial::AxisAcceleration(int axis) {
    return getDouble(SpatialIds::AxisAcceleration, axis);
}
double KavletSpatial::AxisMagneticField(int axis) {
    return getDouble(SpatialIds::AxisMagneticField, axis);
}
void KavletSpatial::RezeroGyro() {
    callMethod(SpatialIds::RezeroGyro);
}

void KavletSpatial::dispatchEvent(const QString& event, const QVariantList& args) {
    if (event != QLatin1String("OnSamplesReady"))
        return;
    // The empty test must come first, because args[0] on an empty list is out of range. The
    // conversion test matters too: value() on an unsuitable variant gives an empty list, which
    // would look like a batch without samples.
    if (args.isEmpty() || !args[0].canConvert<SpatialSamples>())
        throw DeviceError(progId(), QStringLiteral("OnSamplesReady came without samples"));
    // The count is passed on without comparing it with the list's size.
    Q_EMIT OnSamplesReady(args[0].value<SpatialSamples>(), intArg(args, 1, event));
}

} // namespace kavlet
