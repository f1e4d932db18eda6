/*
 * Turns sensor readings into angles along two paths. Gyro rates are integrated axis by axis into
 * GyroState, which carries angle and time stamp from one event to the next. Acceleration goes
 * through tiltFrom, and bearingFrom needs the resulting Tilt to level the compass field before it
 * can read a bearing. Both give an empty optional for input they cannot use. OrientationFilter
 * averages the values added to it and remembers its last mean, so the order of calls matters.
 */
#include "tiltview/Orientation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tiltview {

const double pi = 4 * std::atan(1.0);

namespace {

// The full turn as the bearing arithmetic has always written it.
double fullTurn() {
    return pi * 360 / 180;
}

} // namespace

double ArcSin(double x) {
    if (x >= 1)
        return pi / 2;
    if (x <= -1)
        return -pi / 2;
    // The ends are handled above because the root would be 0 there, and beyond them not a number.
    const double root = std::sqrt(-x * x + 1);
    return std::atan(x / root);
}

void GyroState::reset() {
    for (int axis = 0; axis < 3; ++axis) {
        haveStamp[axis] = false;
        lastStampMs[axis] = 0;
        gyroAngle[axis] = 0;
    }
}

double stampMs(const kavlet::SpatialSample& sample) {
    const std::int64_t wholeMs = static_cast<std::int64_t>(sample.stampSeconds) * 1000;
    return static_cast<double>(wholeMs) + sample.stampMicros / 1000.0;
}

void IntegrateGyroAxis(GyroState& gyro, const kavlet::SpatialSamples& samples, int count,
                       int axis) {
    const qsizetype used = std::min<qsizetype>(count, samples.size());
    for (qsizetype i = 0; i < used; ++i) {
        const kavlet::SpatialSample& s = samples[i];
        const double rate = s.gyroRate[axis];
        const double t = stampMs(s);
        // Without an earlier stamp there is no interval, so the first sample adds nothing.
        // Afterwards 100 degrees per second over 10 ms adds 1 degree.
        if (gyro.haveStamp[axis])
            gyro.gyroAngle[axis] =
                ((t - gyro.lastStampMs[axis]) / 1000) * rate + gyro.gyroAngle[axis];
        gyro.lastStampMs[axis] = t;
        gyro.haveStamp[axis] = true;
    }
}

std::optional<Tilt> tiltFrom(double a0, double a1, double a2) {
    const double g = std::sqrt(a1 * a1 + a0 * a0 + a2 * a2);
    // Written as a negation so that a length that is not a number fails here as well as zero.
    if (!(g > 0) || !std::isfinite(g))
        return std::nullopt;
    const double n0 = a0 / g;
    const double n1 = a1 / g;
    const double n2 = a2 / g;
    Tilt tilt;
    tilt.pitch = ArcSin(n0);
    tilt.roll = ArcSin(n1);
    // With axis 2 negative both angles change sign.
    if (n2 < 0) {
        tilt.pitch = -tilt.pitch;
        tilt.roll = -tilt.roll;
    }
    tilt.mirrored = n1 < 0;
    return tilt;
}

std::optional<double> bearingFrom(const Tilt& tilt, double b0, double b1, double b2) {
    if (!std::isfinite(b0) || !std::isfinite(b1) || !std::isfinite(b2))
        return std::nullopt;
    const double cp = std::cos(tilt.pitch);
    const double sp = std::sin(tilt.pitch);
    const double cr = std::cos(tilt.roll);
    const double sr = std::sin(tilt.roll);
    const double P[3][3] = {{cp, sp, 0}, {-sp, cp, 0}, {0, 0, 1}};
    const double R[3][3] = {{1, 0, 0}, {0, cr, sr}, {0, -sr, cr}};
    double T[3][3];
    // T is R times P. The sums below run down its columns 0 and 2, which applies the transpose of
    // T to the field.
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            double sum = 0;
            for (int k = 0; k < 3; ++k)
                sum = sum + R[i][k] * P[k][j];
            T[i][j] = sum;
        }
    }

    // The field as the tilt matrices take it: axis 0, axis 2, axis 1 negated.
    const double m[3] = {b0, b2, -b1};
    double h0 = 0;
    double h2 = 0;
    for (int k = 0; k < 3; ++k) {
        h0 = h0 + T[k][0] * m[k];
        h2 = h2 + T[k][2] * m[k];
    }
    const double X = -h0;
    const double Y = -h2;

    // Stays 0 when X is 0 and Y is not negative, as for a field of all zeros. With no tilt X is
    // -b0 and Y is b1, so a field of (0.2, 0.2, 0.4) gives -atan(-1), or 45 degrees.
    double b = 0;
    if (Y < 0)
        b = pi - std::atan(X / Y);
    else if (Y > 0 && X < 0)
        b = -std::atan(X / Y);
    else if (Y > 0 && X > 0)
        b = 2 * pi - std::atan(X / Y);
    else if (Y == 0 && X < 0)
        b = pi / 2;
    else if (Y == 0 && X > 0)
        b = pi * 1.5;

    if (tilt.mirrored)
        b = std::abs(b - fullTurn());
    return b;
}

void OrientationFilter::reset() {
    lastBearing = 0;
    filterLength = 10;
}

FilterElement OrientationFilter::add(const FilterElement& value) {
    // A jump of more than 2 rad is the heading crossing north: the stored bearings move by a
    // full turn toward the new one, so the mean does not swing through south.
    if (std::abs(value.bearing - lastBearing) > 2) {
        const bool up = value.bearing > lastBearing;
        for (FilterElement& entry : bearingFilter)
            entry.bearing = up ? entry.bearing + fullTurn() : entry.bearing - fullTurn();
    }
    // Added after the shift, so the new value keeps its own turn. A stored 6.1 followed by 0.1
    // becomes about -0.18, and the mean is about -0.04.
    bearingFilter.push_back(value);
    if (bearingFilter.size() > static_cast<std::size_t>(filterLength))
        bearingFilter.pop_front();

    FilterElement sum;
    for (const FilterElement& entry : bearingFilter) {
        sum.bearing = sum.bearing + entry.bearing;
        sum.pitchAngle = sum.pitchAngle + entry.pitchAngle;
        sum.rollAngle = sum.rollAngle + entry.rollAngle;
    }
    const double entries = static_cast<double>(bearingFilter.size());
    FilterElement mean;
    mean.bearing = sum.bearing / entries;
    mean.pitchAngle = sum.pitchAngle / entries;
    mean.rollAngle = sum.rollAngle / entries;
    lastBearing = mean.bearing;
    return mean;
}

} // namespace tiltview
