/*
 * Supports the acceleration graph with a six-value mean that starts from zeros and a conversion of
 * coordinates to 16 bits that clamps instead of overflowing.
 */
#include "tiltview/Graph.h"

#include <cmath>
#include <limits>

namespace tiltview {

double movingMean(AccelRing& ring, double value) {
    ring[6] = value;
    double mean = 0;
    // The shift leaves the new value in slot 5 too, so a first 0.6 gives 0.1.
    for (int i = 0; i < 6; ++i) {
        ring[i] = ring[i + 1];
        mean = mean + ring[i];
    }
    return mean / 6;
}

qint16 toInt16(double twips) {
    if (std::isnan(twips))
        return 0;
    const double rounded = std::nearbyint(twips); // the default rounding: ties to even
    if (rounded <= std::numeric_limits<qint16>::min())
        return std::numeric_limits<qint16>::min();
    if (rounded >= std::numeric_limits<qint16>::max())
        return std::numeric_limits<qint16>::max();
    return static_cast<qint16>(rounded);
}

} // namespace tiltview
