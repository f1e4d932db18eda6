/*
 * Checks the calculations that lead from raw readings to displayed angles, then the gyro
 * integration and the helpers of the graph. An acceleration goes through tiltFrom, whose tilt
 * bearingFrom needs along with the field, and the resulting angles enter OrientationFilter::add,
 * which returns their means. Filter, gyro state and ring all carry values from call to call, so
 * the tests build a fresh one and the order of calls within a test matters. Angles are compared as
 * two-decimal text where the display counts, and as doubles where the arithmetic does.
 */
#include "tiltview/Orientation.h"
#include "tiltview/Graph.h"
#include "toolkit/Text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using tiltview::FilterElement;
using tiltview::OrientationFilter;
using tiltview::pi;

// What the window shows for an angle in radians.
QString shown(double radians) {
    return ui::fixedText(180 / pi * radians, 2);
}

// a0 to a2 go to tiltFrom and b0 to b2 to bearingFrom, in that order.
struct Reading {
    double a0, a1, a2;
    double b0, b1, b2;
};

// The first update after the window was made: the filter is empty before it, so the means
// are the values themselves.
FilterElement firstUpdate(const Reading& r) {
    const auto tilt = tiltview::tiltFrom(r.a0, r.a1, r.a2);
    // A reading given here must yield both a tilt and a bearing, since each is dereferenced.
    // ASSERT_ macros need a function returning void, so these are EXPECT_.
    EXPECT_TRUE(tilt.has_value());
    const auto bearing = tiltview::bearingFrom(*tilt, r.b0, r.b1, r.b2);
    EXPECT_TRUE(bearing.has_value());
    OrientationFilter filter;
    return filter.add({*bearing, tilt->pitch, tilt->roll});
}

struct WorkedCase {
    Reading reading;
    const char* pitch;
    const char* roll;
    const char* bearing;
};

class WorkedNumbers : public ::testing::TestWithParam<WorkedCase> {};

// In the first case the acceleration (0.5, 0.2, 0.8) has length sqrt(0.93) = 0.9644. The pitch is
// the arcsine of 0.5 / 0.9644 = 0.5185, or 31.23 degrees, and the roll that of 0.2 / 0.9644 =
// 0.2074, or 11.97 degrees.
TEST_P(WorkedNumbers, ShowPitchRollAndBearing) {
    const WorkedCase& c = GetParam();
    const FilterElement mean = firstUpdate(c.reading);
    EXPECT_EQ(shown(mean.pitchAngle), c.pitch);
    EXPECT_EQ(shown(mean.rollAngle), c.roll);
    EXPECT_EQ(shown(mean.bearing), c.bearing);
}

// The flat cases keep the tilt at zero, so that only the field decides the bearing. Mirroring
// takes the bearing from a full turn, which is why 0 comes out as 360.00 and not as 0.00.
INSTANTIATE_TEST_SUITE_P(
    Orientation, WorkedNumbers,
    ::testing::Values(WorkedCase{{0.5, 0.2, 0.8, 0.1, 0.2, 0.3}, "31.23", "11.97", "326.55"},
                      // Upside down: pitch and roll change sign.
                      WorkedCase{{0.5, 0.2, -0.8, 0.1, 0.2, 0.3}, "-31.23", "-11.97", "39.97"},
                      // Flat: the bearing follows the horizontal field round the compass.
                      WorkedCase{{0, 0, 1, 0.2, 0, 0.4}, "0.00", "0.00", "90.00"},
                      WorkedCase{{0, 0, 1, -0.2, 0, 0.4}, "0.00", "0.00", "270.00"},
                      WorkedCase{{0, 0, 1, 0, 0.2, 0.4}, "0.00", "0.00", "0.00"},
                      WorkedCase{{0, 0, 1, 0, -0.2, 0.4}, "0.00", "0.00", "180.00"},
                      WorkedCase{{0, 0, 1, 0, 0, 0.4}, "0.00", "0.00", "0.00"},
                      WorkedCase{{0, 0, 1, 0.2, 0.2, 0.4}, "0.00", "0.00", "45.00"},
                      // A negative reading on axis 1 mirrors the bearing ...
                      WorkedCase{{0, -0.2, 1, 0.2, 0.2, 0.4}, "0.00", "-11.31", "323.93"},
                      // ... and turns a bearing of 0 into a full turn.
                      WorkedCase{{0, -0.2, 1, 0, 0.2, 0}, "0.00", "-11.31", "360.00"}));

// At 1 and -1 the divisor sqrt(-x * x + 1) is zero, so the ends are compared exactly, while the
// values between them are checked by taking the sine back.
TEST(ArcSin, GivesAQuarterTurnAtTheEnds) {
    EXPECT_EQ(tiltview::ArcSin(1), pi / 2);
    EXPECT_EQ(tiltview::ArcSin(-1), -pi / 2);
    EXPECT_EQ(tiltview::ArcSin(0), 0);
    for (double x : {-0.999, -0.5, 0.1, 0.7071, 0.999999})
        EXPECT_NEAR(std::sin(tiltview::ArcSin(x)), x, 1e-12) << x;
}

TEST(ArcSin, IsComputedThroughTheArctangent) {
    // The order of operations decides the last bits; these are the ones the window shows.
    const double x = 0.5 / std::sqrt(0.5 * 0.5 + 0.2 * 0.2 + 0.8 * 0.8);
    // Compared bit for bit: a mathematically equal formula, such as std::asin, may differ in the
    // last place and fail here.
    EXPECT_EQ(tiltview::ArcSin(x), std::atan(x / std::sqrt(-x * x + 1)));
}

// Only the direction counts, not the strength: -2 / 2 gives -1 and 0.5 / 0.5 gives 1, a quarter
// turn either way. A positive reading on axis 1 does not mirror.
TEST(Tilt, AccelerationAlongAnAxisGivesAQuarterTurn) {
    const auto along0 = tiltview::tiltFrom(-2, 0, 0);
    ASSERT_TRUE(along0);
    EXPECT_EQ(shown(along0->pitch), "-90.00");
    const auto along1 = tiltview::tiltFrom(0, 0.5, 0);
    ASSERT_TRUE(along1);
    EXPECT_EQ(shown(along1->roll), "90.00");
    EXPECT_FALSE(along1->mirrored);
}

// Without a length to divide by, the ratios for pitch and roll would be 0 / 0. Negative zeros
// count as zero, and one NaN or infinite component is enough to refuse the whole reading.
TEST(Tilt, NoAccelerationGivesNoTilt) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(tiltview::tiltFrom(0, 0, 0));
    EXPECT_FALSE(tiltview::tiltFrom(-0.0, 0, -0.0));
    EXPECT_FALSE(tiltview::tiltFrom(nan, 0, 1));
    EXPECT_FALSE(tiltview::tiltFrom(0, inf, 1));
}

// -0.0 < 0 is false, so a sign-bit test such as std::signbit would break this: the bearing would
// be mirrored from 0 to a full turn.
TEST(Tilt, ANegativeZeroOnAxisOneDoesNotMirror) {
    const auto tilt = tiltview::tiltFrom(0, -0.0, 1);
    ASSERT_TRUE(tilt);
    EXPECT_FALSE(tilt->mirrored);
    EXPECT_EQ(tiltview::bearingFrom(*tilt, 0, 0.2, 0), 0.0);
}

// A field of zero along both horizontal axes still gives a bearing of 0, as a flat worked case
// shows; only NaN and infinity give none.
TEST(Bearing, AFieldThatIsNoNumberGivesNoBearing) {
    const tiltview::Tilt flat;
    EXPECT_FALSE(tiltview::bearingFrom(flat, std::numeric_limits<double>::quiet_NaN(), 0, 0));
    EXPECT_FALSE(tiltview::bearingFrom(flat, 0, std::numeric_limits<double>::infinity(), 0));
}

// Fills a filter with `n` equal values.
void fill(OrientationFilter& filter, double bearing, int n) {
    // In a new filter the first value finds no stored entries, so even 6.2 shifts nothing, and the
    // equal values after it make no jump.
    for (int i = 0; i < n; ++i)
        filter.add({bearing, 0, 0});
}

TEST(Filter, HoldsTenEntriesAndDropsTheOldest) {
    OrientationFilter filter;
    fill(filter, 1.0, 10);
    EXPECT_EQ(filter.bearingFilter.size(), 10u);
    // Each add replaces one 1.0 by 1.5: the mean is 1.05 for k = 1 and 1.5 for k = 10. The step of
    // 0.5 is small enough not to count as a crossing of north.
    for (int k = 1; k <= 10; ++k) {
        const FilterElement mean = filter.add({1.5, 0.01 * k, 0});
        EXPECT_EQ(filter.bearingFilter.size(), 10u);
        EXPECT_DOUBLE_EQ(mean.bearing, ((10 - k) * 1.0 + k * 1.5) / 10) << k;
        EXPECT_EQ(filter.lastBearing, mean.bearing);
    }
    EXPECT_EQ(filter.add({1.5, 0, 0}).bearing, 1.5); // the step has come through fully
}

// The mean divides by the entries held, not by ten: (0.3 + 0.5) / 2 = 0.4 after two updates.
TEST(Filter, GrowsOneEntryPerUpdateUntilFull) {
    OrientationFilter filter;
    const FilterElement first = filter.add({0.3, 0.2, 0.1});
    EXPECT_EQ(first.bearing, 0.3);
    EXPECT_EQ(first.pitchAngle, 0.2);
    EXPECT_EQ(first.rollAngle, 0.1);
    EXPECT_DOUBLE_EQ(filter.add({0.5, 0, 0}).bearing, 0.4);
    EXPECT_EQ(filter.bearingFilter.size(), 2u);
}

TEST(Filter, CrossingNorthUpwardRaisesTheStoredBearings) {
    OrientationFilter filter;
    fill(filter, 0.1, 10);
    const FilterElement mean = filter.add({6.2, 0, 0});
    const double fullTurn = pi * 360 / 180;
    EXPECT_DOUBLE_EQ(mean.bearing, (9 * (0.1 + fullTurn) + 6.2) / 10);
    EXPECT_EQ(filter.bearingFilter.back().bearing, 6.2); // the new value is never shifted
    EXPECT_GT(180 / pi * mean.bearing, 360);
}

// The nine kept entries fall to 6.2 - 6.2832 = -0.0832, which gives a mean of -0.0649, or about
// -3.7 degrees. Callers must expect bearings below zero.
TEST(Filter, CrossingNorthDownwardLowersThemAndTheBearingDipsBelowZero) {
    OrientationFilter filter;
    fill(filter, 6.2, 10);
    const FilterElement mean = filter.add({0.1, 0, 0});
    EXPECT_LT(mean.bearing, 0);
    EXPECT_DOUBLE_EQ(mean.bearing, (9 * (6.2 - pi * 360 / 180) + 0.1) / 10);
}

// Only the first 6.2 is a jump. The following ones are close to the raised mean, so nothing shifts
// again, and the tenth pushes out the last raised entry.
TEST(Filter, ShiftedEntriesAgeOutAndTheBearingReturnsIntoRange) {
    OrientationFilter filter;
    fill(filter, 0.1, 10);
    double mean = 0;
    for (int i = 0; i < 10; ++i)
        mean = filter.add({6.2, 0, 0}).bearing;
    EXPECT_DOUBLE_EQ(mean, 6.2);
}

TEST(Filter, AResetKeepsTheEntriesButWrapsAgainstZeroNext) {
    OrientationFilter filter;
    fill(filter, 6.0, 10);
    filter.filterLength = 3;
    filter.reset();
    EXPECT_EQ(filter.lastBearing, 0);
    EXPECT_EQ(filter.filterLength, 10);
    ASSERT_EQ(filter.bearingFilter.size(), 10u);
    // 6.0 against a previous mean of 0 is a jump across north: every kept entry goes up.
    const FilterElement mean = filter.add({6.0, 0, 0});
    EXPECT_DOUBLE_EQ(mean.bearing, (9 * (6.0 + pi * 360 / 180) + 6.0) / 10);
}

// Rates are per second and the stamp is the sum of seconds and microseconds. The braces zero the
// fields that are not set here.
kavlet::SpatialSample sampleAt(int seconds, int micros, double rate0, double rate1 = 0,
                               double rate2 = 0) {
    kavlet::SpatialSample s{};
    s.gyroRate[0] = rate0;
    s.gyroRate[1] = rate1;
    s.gyroRate[2] = rate2;
    s.stampSeconds = seconds;
    s.stampMicros = micros;
    return s;
}

// An interval needs two stamps, so the rate of 90 adds nothing yet. The stamp becomes 5 * 1000 +
// 250000 / 1000 = 5250 ms, for axis 0 alone.
TEST(Gyro, TheFirstSampleOnlyRecordsItsTime) {
    tiltview::GyroState gyro;
    const kavlet::SpatialSamples one{sampleAt(5, 250000, 90)};
    tiltview::IntegrateGyroAxis(gyro, one, 1, 0);
    EXPECT_EQ(gyro.gyroAngle[0], 0);
    EXPECT_TRUE(gyro.haveStamp[0]);
    EXPECT_EQ(gyro.lastStampMs[0], 5250);
    EXPECT_FALSE(gyro.haveStamp[1]);
}

// Four samples bound three intervals of 10 ms, each adding 90 * 0.01 = 0.9.
TEST(Gyro, EachIntervalAddsItsRateTimesItsLength) {
    tiltview::GyroState gyro;
    const kavlet::SpatialSamples batch{sampleAt(1, 0, 90), sampleAt(1, 10000, 90),
                                       sampleAt(1, 20000, 90), sampleAt(1, 30000, 90)};
    tiltview::IntegrateGyroAxis(gyro, batch, 4, 0);
    EXPECT_NEAR(gyro.gyroAngle[0], 3 * 0.9, 1e-12);
    EXPECT_EQ(ui::fixedText(gyro.gyroAngle[0], 3), "2.700");
}

// The first rate, 1000, has no interval before it and drops out. The others add 0.1 and -0.4, in
// all -0.3.
TEST(Gyro, TheRateOfEachSampleIsHeldOverTheIntervalEndingAtIt) {
    tiltview::GyroState gyro;
    const kavlet::SpatialSamples batch{sampleAt(0, 0, 1000), sampleAt(0, 10000, 10),
                                       sampleAt(0, 30000, -20)};
    tiltview::IntegrateGyroAxis(gyro, batch, 3, 0);
    EXPECT_DOUBLE_EQ(gyro.gyroAngle[0], 0.01 * 10 + 0.02 * -20);
}

// The stamp kept from one call closes the first interval of the next. Were it dropped, only the
// interval inside the second call would count: 0.36 instead of 1.08.
TEST(Gyro, IntegrationCarriesAcrossEvents) {
    tiltview::GyroState gyro;
    tiltview::IntegrateGyroAxis(gyro, {sampleAt(2, 0, 0, 45)}, 1, 1);
    tiltview::IntegrateGyroAxis(gyro, {sampleAt(2, 8000, 0, 45), sampleAt(2, 16000, 0, 45)}, 2, 1);
    tiltview::IntegrateGyroAxis(gyro, {sampleAt(2, 24000, 0, 45)}, 1, 1);
    EXPECT_NEAR(gyro.gyroAngle[1], 3 * 0.008 * 45, 1e-12);
    EXPECT_EQ(gyro.gyroAngle[0], 0); // the axes keep apart
    EXPECT_FALSE(gyro.haveStamp[0]);
}

// Integer division would make 1 of 1500 / 1000 and lose the half millisecond.
TEST(Gyro, TheMicrosecondsAreDividedAsFloatingPoint) {
    EXPECT_EQ(tiltview::stampMs(sampleAt(0, 1500, 0)), 1.5);
    EXPECT_NEAR(tiltview::stampMs(sampleAt(-1, 999999, 0)), -0.001, 1e-9);
}

// 3000000 * 1000 exceeds the largest 32-bit int, 2147483647, so the product must be formed as a
// double. The 20 ms across the change of second add 100 * 0.02 = 2.
TEST(Gyro, TimeStampsBeyondThirtyTwoBitMillisecondsStayExact) {
    tiltview::GyroState gyro;
    const int late = 3000000; // about 35 days of running
    tiltview::IntegrateGyroAxis(
        gyro, {sampleAt(late, 990000, 0, 0, 100), sampleAt(late + 1, 10000, 0, 0, 100)}, 2, 2);
    EXPECT_EQ(gyro.lastStampMs[2], 3000001010.0);
    EXPECT_NEAR(gyro.gyroAngle[2], 2.0, 1e-9);
}

// The count is capped at the length of the list, and a count of zero or less, or an empty list,
// leaves angle and stamp as they were. Had the sample at 1 s been read, the stamp would be 1000,
// not 10.
TEST(Gyro, OnlySamplesThatExistAreUsed) {
    tiltview::GyroState gyro;
    const kavlet::SpatialSamples two{sampleAt(0, 0, 100), sampleAt(0, 10000, 100)};
    tiltview::IntegrateGyroAxis(gyro, two, 40000, 0);
    EXPECT_DOUBLE_EQ(gyro.gyroAngle[0], 1.0);
    EXPECT_EQ(gyro.lastStampMs[0], 10);

    for (int count : {0, -1, std::numeric_limits<int>::min()}) {
        tiltview::IntegrateGyroAxis(gyro, {sampleAt(1, 0, 100)}, count, 0);
        EXPECT_EQ(gyro.lastStampMs[0], 10) << count;
    }
    tiltview::IntegrateGyroAxis(gyro, {}, 5, 0);
    EXPECT_DOUBLE_EQ(gyro.gyroAngle[0], 1.0);
}

TEST(Gyro, ResetStartsEveryAxisAgain) {
    tiltview::GyroState gyro;
    tiltview::IntegrateGyroAxis(gyro, {sampleAt(0, 0, 100), sampleAt(1, 0, 100)}, 2, 0);
    gyro.reset();
    EXPECT_EQ(gyro.gyroAngle[0], 0);
    EXPECT_EQ(gyro.lastStampMs[0], 0);
    EXPECT_FALSE(gyro.haveStamp[0]);
}

// The sum is divided by six from the start: 0.6 / 6 = 0.1. The newest value also stands in slot 5,
// ready for the next update, but counts once; twice would give 0.2.
TEST(GraphMeans, CountMissingValuesAsZeroAndKeepTheNewestInSlotSix) {
    tiltview::AccelRing ring{};
    EXPECT_DOUBLE_EQ(tiltview::movingMean(ring, 0.6), 0.1);
    EXPECT_EQ(ring[6], 0.6);
    EXPECT_EQ(ring[5], 0.6);
    EXPECT_EQ(ring[4], 0);
}

// After five updates the mean is 5 * 1.2 / 6 = 1.0. On the way down the fifth gives (1.2 - 5 *
// 0.6) / 6 = -0.3, still above -0.6.
TEST(GraphMeans, ReachAConstantOnTheSixthUpdate) {
    tiltview::AccelRing ring{};
    double mean = 0;
    for (int update = 1; update <= 5; ++update) {
        mean = tiltview::movingMean(ring, 1.2);
        EXPECT_LT(mean, 1.2) << update;
    }
    EXPECT_DOUBLE_EQ(tiltview::movingMean(ring, 1.2), 1.2);
    EXPECT_DOUBLE_EQ(tiltview::movingMean(ring, 1.2), 1.2);
    // A step takes six updates to come through.
    for (int update = 1; update <= 5; ++update)
        EXPECT_GT(tiltview::movingMean(ring, -0.6), -0.6) << update;
    EXPECT_DOUBLE_EQ(tiltview::movingMean(ring, -0.6), -0.6);
}

TEST(GraphRounding, TiesGoToEvenAndTheRangeIsKept) {
    struct Case {
        double twips;
        qint16 expected;
    };
    // Rounding halves away from zero would give 1779 and -51 for the second and third case. Values
    // beyond the range stop at its ends instead of wrapping, and NaN becomes 0.
    for (const Case& c : {Case{1777.5, 1778}, Case{1778.5, 1778}, Case{-50.5, -50},
                          Case{1728.4, 1728}, Case{32767.4, 32767}, Case{40000, 32767},
                          Case{-1e9, -32768}, Case{std::numeric_limits<double>::infinity(), 32767},
                          Case{std::numeric_limits<double>::quiet_NaN(), 0}})
        EXPECT_EQ(tiltview::toInt16(c.twips), c.expected) << c.twips;
}

} // namespace
