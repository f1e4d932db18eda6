#pragma once

#include "contract/KavletSpatial.h"

#include <QtGlobal>

#include <deque>
#include <optional>

// The spatial window's angle arithmetic, apart from the window so it can be checked alone.
// Angles are radians, except the gyro angles: the board's rates are degrees per second.
namespace tiltview {

// 4 x arctangent(1), computed once.
extern const double pi;

// One entry of the bearing filter.
class FilterElement {
public:
    double bearing = 0;
    double pitchAngle = 0;
    double rollAngle = 0;
};

// The angle whose sine is x, as arctangent(x / square root(1 - x * x)); at 1 and -1 (and
// beyond, which a normalised reading cannot reach) the quarter turn of that sign.
double ArcSin(double x);

// The gyro angles integrated from the rates, and the time stamp each axis last took.
struct GyroState {
    double gyroAngle[3] = {0, 0, 0};
    double lastStampMs[3] = {0, 0, 0};
    bool haveStamp[3] = {false, false, false};

    // At attach: angles to 0, and the next sample of each axis only records its time.
    void reset();
};

// A sample's time stamp in milliseconds. The seconds are multiplied in 64 bits, so a board
// that has run longer than 24.8 days still gives its true time.
double stampMs(const kavlet::SpatialSample& sample);

// Integrates one axis over the samples of one event: each sample's rate is held over the
// interval that ends at it. Only samples that exist are used, however large `count` is.
void IntegrateGyroAxis(GyroState& gyro, const kavlet::SpatialSamples& samples, int count, int axis);

// Pitch and roll from the present acceleration, and whether axis 1 reads negative (which
// mirrors the bearing).
struct Tilt {
    double pitch = 0;
    double roll = 0;
    bool mirrored = false;
};

// Nothing when the acceleration gives no direction: all zero, or not a number.
std::optional<Tilt> tiltFrom(double a0, double a1, double a2);

// The tilt-compensated bearing in radians from the field on axes 0, 1 and 2: in [0, 2 pi),
// or up to 2 pi itself when mirrored. Nothing for a field that is not a number.
std::optional<double> bearingFrom(const Tilt& tilt, double b0, double b1, double b2);

// The running filter over the last `filterLength` bearings, pitches and rolls, which copes
// with the bearing's wrap at north by shifting the stored bearings a full turn.
class OrientationFilter {
public:
    // At attach the filter's length and the previous mean start again; its entries stay.
    void reset();
    // Adds one value and gives the means over the entries.
    FilterElement add(const FilterElement& value);

    std::deque<FilterElement> bearingFilter;
    qint16 filterLength = 10;
    double lastBearing = 0;
};

} // namespace tiltview
