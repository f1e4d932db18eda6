#pragma once

#include <QtGlobal>

#include <array>

// The acceleration graph's arithmetic, apart from the window so it can be checked alone.
namespace tiltview {

// The recent accelerations of one axis: slot 6 takes the newest value, slots 0..5 the six
// latest.
using AccelRing = std::array<double, 7>;

// Takes the newest value and gives the mean of the six latest; values not yet received
// count as 0.
double movingMean(AccelRing& ring, double value);

// A coordinate in twips as a 16-bit integer: rounded to the nearest, ties to even; beyond
// the 16-bit range the nearest end of it, and 0 for what is no number.
qint16 toInt16(double twips);

} // namespace tiltview
