#pragma once

#include "contract/KavletSpatial.h"

#include <cmath>
#include <random>

namespace kavlet::benchdata {

// What a spatial board turning and rocking on a desk sends: samples stamped 1 ms apart whose
// readings move from one sample to the next, with a little noise, so that every number the
// window shows changes from event to event as it does with a real board.
class SampleStream {
public:
    SpatialSamples next(int size) {
        SpatialSamples samples;
        samples.reserve(size);
        for (int i = 0; i < size; ++i) {
            samples.append(take(stampMs_));
            ++stampMs_;
        }
        newest_ = samples.last();
        return samples;
    }
    const SpatialSample& newest() const { return newest_; }

private:
    SpatialSample take(long long stampMs) {
        const double t = static_cast<double>(stampMs) / 1000;
        const double heading = 0.2 * t; // radians
        const double tilt = 0.2 * std::sin(t);
        SpatialSample s{};
        s.accel[0] = std::sin(tilt) + noise_(random_);
        s.accel[1] = 0.25 * std::cos(0.7 * t) + noise_(random_);
        s.accel[2] = std::cos(tilt) + noise_(random_);
        s.gyroRate[0] = 11.5 * std::cos(t);
        s.gyroRate[1] = -8 + std::sin(t);
        s.gyroRate[2] = 12;
        s.magField[0] = 0.2 * std::sin(heading) + noise_(random_);
        s.magField[1] = 0.2 * std::cos(heading) + noise_(random_);
        s.magField[2] = 0.45 + noise_(random_);
        s.stampSeconds = static_cast<std::int32_t>(stampMs / 1000);
        s.stampMicros = static_cast<std::int32_t>(stampMs % 1000 * 1000);
        return s;
    }

    long long stampMs_ = 0;
    SpatialSample newest_{};
    std::mt19937 random_{2026};
    std::normal_distribution<double> noise_{0, 0.002};
};

} // namespace kavlet::benchdata
