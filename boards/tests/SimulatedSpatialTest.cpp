/*
 * Checks the motion model behind the simulated spatial board as plain arithmetic, then the board
 * that samples it. The model tests ask for readingAt() at chosen times and compare the result with
 * values worked out from the angles, taking gravity as 1 and the field as 0.5 with a dip of 65
 * degrees. The board tests collect the batches sent with OnSamplesReady while the event loop runs,
 * or call takeSample() for a sample at a time of their own. Settings go in through setInput(),
 * which returns no value on success and a text on refusal.
 */
#include "boards/SimulatedSpatial.h"
#include "contract/CommonIds.h"
#include "contract/Error.h"
#include "contract/SpatialIds.h"
#include "testing/BoardTest.h"

#include <QJsonArray>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

using kavlet::SpatialSample;
using kavlet::SpatialSamples;
using kavlet::sim::SimulatedSpatial;
using kavlet::sim::SpatialMotion;
using Vec = std::array<double, 3>;

double norm(const Vec& v) {
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}
double dot(const Vec& a, const Vec& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
double degrees(double radians) {
    return radians * 180 / std::numbers::pi;
}
double sinDeg(double d) {
    return std::sin(d * std::numbers::pi / 180);
}
double cosDeg(double d) {
    return std::cos(d * std::numbers::pi / 180);
}

// Turning and rocking are both switched off, so the given angles hold at whatever time is asked
// for.
SpatialMotion still(double heading, double pitch, double roll) {
    SpatialMotion motion;
    motion.turnRate = 0;
    motion.rockAmplitude = 0;
    motion.heading = heading;
    motion.pitch = pitch;
    motion.roll = roll;
    return motion;
}

TEST(SpatialMotion, AFlatBoardReadsGravityOnAxisTwoAndTheFieldByHeading) {
    // The dip splits the field of 0.5 into about 0.211 along the ground and 0.453 along the
    // vertical.
    const double horizontal = 0.5 * cosDeg(65);
    const double vertical = 0.5 * sinDeg(65);
    struct Case {
        double heading;
        Vec field;
    };
    // Heading north, axis 1 points north; heading east, axis 0 points north.
    for (const Case& c :
         {Case{0, {0, horizontal, vertical}}, Case{90, {horizontal, 0, vertical}},
          Case{180, {0, -horizontal, vertical}}, Case{270, {-horizontal, 0, vertical}}}) {
        const auto reading = still(c.heading, 0, 0).readingAt(3);
        for (int axis = 0; axis < 3; ++axis) {
            EXPECT_NEAR(reading.accel[axis], axis == 2 ? 1 : 0, 1e-12) << c.heading;
            EXPECT_NEAR(reading.magField[axis], c.field[axis], 1e-12) << c.heading;
            EXPECT_NEAR(reading.gyroRate[axis], 0, 1e-12) << c.heading;
        }
    }
}

TEST(SpatialMotion, PitchTipsAxisZeroAndRollTipsAxisOne) {
    // The three parts are about 0.174, 0.337 and 0.925, whose squares add up to 1. The heading of
    // 30 has no part in them, since turning about the vertical leaves gravity where it is.
    const auto reading = still(30, 10, 20).readingAt(0);
    EXPECT_NEAR(reading.accel[0], sinDeg(10), 1e-12);
    EXPECT_NEAR(reading.accel[1], sinDeg(20) * cosDeg(10), 1e-12);
    EXPECT_NEAR(reading.accel[2], cosDeg(20) * cosDeg(10), 1e-12);
}

TEST(SpatialMotion, GravityAndFieldKeepTheirSizeAndDipWhateverTheAttitude) {
    const SpatialMotion motion; // turning and rocking
    for (double t = 0; t < 20; t += 0.73) {
        const auto r = motion.readingAt(t);
        EXPECT_NEAR(norm(r.accel), 1, 1e-12) << t;
        EXPECT_NEAR(norm(r.magField), 0.5, 1e-12) << t;
        // The angle between the field and the downward vertical the accelerometer shows.
        EXPECT_NEAR(degrees(std::asin(dot(r.magField, r.accel) / 0.5)), 65, 1e-9) << t;
    }
}

TEST(SpatialMotion, TheGyroReadsTheTrueRatesOfTheMotion) {
    // A vector fixed in the world turns the other way in the board's frame:
    // dv/dt = -omega x v. Checked on the field and on gravity by central differences.
    const SpatialMotion motion;
    // A larger step would let the curve of the motion into the difference, a much smaller one the
    // rounding of doubles; here both stay far below the 1e-6 allowed.
    const double h = 1e-5;
    // Starting at 0.1 keeps t - h above zero.
    for (double t = 0.1; t < 12; t += 1.1) {
        const auto r = motion.readingAt(t);
        const auto before = motion.readingAt(t - h);
        const auto after = motion.readingAt(t + h);
        Vec w;
        // The gyro gives degrees per second, while the cross product below needs radians per
        // second.
        for (int i = 0; i < 3; ++i)
            w[i] = r.gyroRate[i] * std::numbers::pi / 180;
        // One vector isn't enough: a wrong rate about the vector's own direction doesn't change it
        // and would go unseen. The field and gravity point different ways, so together they pin
        // down all three rates.
        for (const auto member :
             {&SpatialMotion::Reading::magField, &SpatialMotion::Reading::accel}) {
            const Vec& v = r.*member;
            const Vec cross{w[1] * v[2] - w[2] * v[1], w[2] * v[0] - w[0] * v[2],
                            w[0] * v[1] - w[1] * v[0]};
            for (int i = 0; i < 3; ++i) {
                const double change = ((after.*member)[i] - (before.*member)[i]) / (2 * h);
                EXPECT_NEAR(change, -cross[i], 1e-6) << "t " << t << " axis " << i;
            }
        }
    }
}

TEST(SpatialMotion, TurningFlatShowsOnTheVerticalAxisOnly) {
    SpatialMotion motion = still(0, 0, 0);
    motion.turnRate = 12;
    const auto r = motion.readingAt(4);
    EXPECT_NEAR(r.gyroRate[2], 12, 1e-12);
    EXPECT_NEAR(r.gyroRate[0], 0, 1e-12);
    EXPECT_NEAR(r.gyroRate[1], 0, 1e-12);
    // Four seconds at 12 degrees per second from heading 0 make 48.
    EXPECT_NEAR(motion.attitudeAt(4).heading, 48, 1e-12);
}

TEST(SpatialMotion, ATurnRateChangeGoesOnFromThePresentHeading) {
    SpatialMotion motion = still(350, 0, 0);
    motion.turnRate = 10;
    // At 3 s the heading is 350 + 30, which wraps to 20, and two seconds at -5 take it to 10.
    // Applying the new rate from time zero would give 335 at 3 s instead.
    motion.setTurnRate(3, -5);
    EXPECT_NEAR(motion.attitudeAt(3).heading, 20, 1e-9);
    EXPECT_NEAR(motion.attitudeAt(5).heading, 10, 1e-9);
}

// Records what the board sends: batches and counts get one entry per OnSamplesReady event, so the
// same index in both means the same event.
class SimulatedSpatialBoard : public ::testing::Test {
protected:
    void SetUp() override {
        board.setEventSink([this](const QString& event, const QVariantList& args) {
            if (event != QLatin1String("OnSamplesReady"))
                return;
            // value() yields an empty result for a missing argument instead of failing, so a
            // malformed event shows up as an empty batch or a count of 0.
            const auto samples = args.value(0).value<SpatialSamples>();
            counts.push_back(args.value(1).toInt());
            batches.push_back(samples);
            // What the board reports right after it sent a batch is its newest sample.
            if (!samples.isEmpty()) {
                // This has to be compared inside the sink, since by the time a test looks the
                // board may hold a newer sample. Once false, the flag stays false for the rest of
                // the test.
                newestAgrees = newestAgrees &&
                               board.get(kavlet::SpatialIds::AxisAcceleration, 2).toDouble() ==
                                   samples.back().accel[2] &&
                               board.get(kavlet::SpatialIds::AxisMagneticField, 0).toDouble() ==
                                   samples.back().magField[0];
            }
        });
    }

    void attach() { kavlet::testing::openBoard(board); }
    // Keeps the event loop running until n samples are in, and gives false after 10 s without
    // them.
    bool waitForSamples(qsizetype n) {
        return QTest::qWaitFor([&] { return allSamples().size() >= n; }, 10000);
    }
    // Joins the batches in the order they came, so checks on neighbouring samples also cover the
    // step from one batch to the next.
    SpatialSamples allSamples() const {
        SpatialSamples all;
        for (const SpatialSamples& batch : batches)
            all += batch;
        return all;
    }
    // Puts the two parts of the stamp together in whole milliseconds: 2 s and 8000 microseconds
    // make 2008. The LL keeps the product out of 32-bit range trouble.
    static long long stampMs(const SpatialSample& s) {
        return s.stampSeconds * 1000LL + s.stampMicros / 1000;
    }
    // Gives the text of the DeviceError that a read raises, or an empty string if the read
    // succeeds.
    QString refusal(int dispid, std::optional<int> index) {
        try {
            board.get(dispid, index);
        } catch (const kavlet::DeviceError& e) {
            return e.description();
        }
        return {};
    }

    SimulatedSpatial board;
    std::vector<SpatialSamples> batches;
    std::vector<int> counts;
    bool newestAgrees = true;
};

TEST_F(SimulatedSpatialBoard, SendsTimeStampedBatchesAtItsDataRate) {
    attach();
    ASSERT_TRUE(waitForSamples(40));
    const SpatialSamples all = allSamples();
    EXPECT_EQ(stampMs(all[0]), 0);
    // Stamps must be exactly 8 ms apart, with no gap or repeat where batches meet. The assertion
    // ends the test at the first wrong step instead of failing for each one after it.
    for (qsizetype i = 1; i < all.size(); ++i)
        ASSERT_EQ(stampMs(all[i]) - stampMs(all[i - 1]), 8) << i;
    for (std::size_t i = 0; i < batches.size(); ++i)
        EXPECT_EQ(counts[i], batches[i].size());
    // The flag starts out true, so it says something only because the wait above made sure batches
    // came.
    EXPECT_TRUE(newestAgrees);
    EXPECT_EQ(board.get(kavlet::SpatialIds::CompassAxes, std::nullopt).toInt(), 3);
    // With three axes the valid indexes are 0 to 2, so 3 is the first one refused.
    EXPECT_EQ(refusal(kavlet::SpatialIds::AxisAcceleration, 3), "Index out of range");
}

TEST_F(SimulatedSpatialBoard, AFasterRateComesInBiggerBatches) {
    // Set before attaching, so that the very first samples already come at the new rate.
    ASSERT_EQ(board.setInput("dataRateMs", 1), std::nullopt);
    attach();
    ASSERT_TRUE(waitForSamples(200));
    const SpatialSamples all = allSamples();
    for (qsizetype i = 1; i < all.size(); ++i)
        ASSERT_EQ(stampMs(all[i]) - stampMs(all[i - 1]), 1) << i;
    // More samples than batches means that at least one batch carried several.
    EXPECT_GT(all.size(), static_cast<qsizetype>(batches.size()));
}

TEST_F(SimulatedSpatialBoard, SamplesShowGravityAndTheFieldWithLittleNoise) {
    attach();
    ASSERT_TRUE(waitForSamples(20));
    for (const SpatialSample& s : allSamples()) {
        const Vec accel{s.accel[0], s.accel[1], s.accel[2]};
        const Vec field{s.magField[0], s.magField[1], s.magField[2]};
        EXPECT_NEAR(norm(accel), 1, 0.02);
        EXPECT_NEAR(norm(field), 0.5, 0.02);
        // 0.8 is the cosine of about 37 degrees, which the tilt of the board must stay below.
        EXPECT_GT(s.accel[2], 0.8); // rocking about a gently tilted rest
    }
}

TEST_F(SimulatedSpatialBoard, RezeroGyroTakesTheOffsetAway) {
    ASSERT_EQ(board.setInput("gyroOffset", QJsonArray{0.5, -1, 2}), std::nullopt);
    // This is a copy, so the true rates stay at hand whatever is done to the board later.
    SpatialMotion truth = board.motion();
    // The sample is for second 2, with 2000 as the same time in milliseconds, hence the stamp of 2
    // s and 0 microseconds below. Its rates are the true ones plus the offset of each axis.
    const SpatialSample drifting = board.takeSample(2, 2000);
    EXPECT_NEAR(drifting.gyroRate[1], truth.readingAt(2).gyroRate[1] - 1, 1e-12);
    EXPECT_NEAR(drifting.gyroRate[2], truth.readingAt(2).gyroRate[2] + 2, 1e-12);
    EXPECT_EQ(drifting.stampSeconds, 2);
    EXPECT_EQ(drifting.stampMicros, 0);

    // Rezeroing needs an attached board, though taking a sample by hand and setting inputs do not.
    EXPECT_THROW(board.call(kavlet::SpatialIds::RezeroGyro, {}), kavlet::DeviceError);
    attach();
    board.call(kavlet::SpatialIds::RezeroGyro, {});
    // Sampling the same moment again leaves the offset as the one difference from before, and the
    // exact comparison demands that nothing of it remains.
    const SpatialSample zeroed = board.takeSample(2, 2000);
    for (int axis = 0; axis < 3; ++axis)
        EXPECT_EQ(zeroed.gyroRate[axis], truth.readingAt(2).gyroRate[axis]);
    EXPECT_EQ(board.inputs()["gyroOffset"].toArray(), (QJsonArray{0, 0, 0}));
}

TEST_F(SimulatedSpatialBoard, TheBenchMayChangeOnlyWhatARealBoardAllows) {
    struct Case {
        const char* name;
        QJsonValue value;
        bool accepted;
    };
    // The rate isn't a plain range: 12 is refused although 4 and 16 are accepted. The angles do
    // take their end values, as with pitch 90 and roll -180, and the offset needs three numbers,
    // each within its limit.
    for (const Case& c :
         {Case{"dataRateMs", 16, true}, Case{"dataRateMs", 4, true}, Case{"dataRateMs", 3, false},
          Case{"dataRateMs", 12, false}, Case{"dataRateMs", 1008, false},
          Case{"dataRateMs", "8", false}, Case{"turnRate", -30, true},
          Case{"turnRate", 5000, false}, Case{"heading", 359.5, true}, Case{"heading", 361, false},
          Case{"pitch", 90, true}, Case{"pitch", -91, false}, Case{"roll", -180, true},
          Case{"roll", "flat", false}, Case{"rockAmplitude", 0, true},
          Case{"rockAmplitude", -1, false}, Case{"gyroOffset", QJsonArray{1, 2}, false},
          Case{"gyroOffset", QJsonArray{1, 2, 11}, false}, Case{"temperature", 20, false}}) {
        // Taken anew for each case because accepted values pile up: after 16 and then 4 have gone
        // in, the refused 3 must leave 4.
        const QJsonObject before = board.inputs();
        const std::optional<QString> refusal = board.setInput(c.name, c.value);
        EXPECT_EQ(!refusal, c.accepted) << c.name << " " << refusal.value_or("").toStdString();
        // The heading moves on with the turn; the others stay as set.
        if (std::string(c.name) == "heading")
            continue;
        const QJsonValue after = board.inputs().value(c.name);
        EXPECT_EQ(after, c.accepted ? c.value : before.value(c.name)) << c.name;
    }
}

TEST_F(SimulatedSpatialBoard, AFixedAttitudeIsWhatTheSamplesShow) {
    // The turn is stopped before the heading is set, so the heading can't move on from 90.
    for (const auto& [name, value] :
         {std::pair{"turnRate", 0.0}, std::pair{"rockAmplitude", 0.0}, std::pair{"heading", 90.0},
          std::pair{"pitch", 0.0}, std::pair{"roll", 0.0}})
        ASSERT_EQ(board.setInput(name, value), std::nullopt) << name;
    EXPECT_NEAR(board.inputs()["heading"].toDouble(), 90, 1e-9);
    // A late moment is chosen on purpose: any turning left over would have carried the heading far
    // off by 50 s.
    const SpatialSample s = board.takeSample(50, 50000);
    // Facing east, axis 0 points north and gets the whole horizontal part, about 0.211, leaving
    // none for axis 1.
    EXPECT_NEAR(s.magField[0], 0.5 * cosDeg(65), 0.01);
    EXPECT_NEAR(s.magField[1], 0, 0.01);
    for (int axis = 0; axis < 3; ++axis)
        EXPECT_EQ(s.gyroRate[axis], 0);
}

TEST_F(SimulatedSpatialBoard, ReadingsAreRefusedWhileDetached) {
    EXPECT_EQ(refusal(kavlet::SpatialIds::AxisAcceleration, 0), "Device is not attached");
    attach();
    // With a sample already in, the refusal after unplugging can only come from being detached,
    // not from a lack of data.
    ASSERT_TRUE(waitForSamples(1));
    board.unplug();
    EXPECT_EQ(refusal(kavlet::SpatialIds::AxisMagneticField, 1), "Device is not attached");
}

} // namespace
