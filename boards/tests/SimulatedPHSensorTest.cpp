/*
 * Puts a simulated pH board through its paces with a fixture that collects the values of its
 * OnPHChange events and can push the sampling on by hand. A test opens the board, then either
 * waits on the event loop or calls sample(), which advances the board in steps of 0.05 s and keeps
 * the reading after each. The reports gather in one vector, so a test clears it before the stretch
 * it wants to judge.
 */
#include "boards/SimulatedPHSensor.h"
#include "contract/CommonIds.h"
#include "contract/Error.h"
#include "contract/PHSensorIds.h"
#include "testing/BoardTest.h"

#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

namespace {

using kavlet::testing::failureOf;

using namespace kavlet::PHSensorIds;
using kavlet::sim::SimulatedPHSensor;

// The sensor with its sampling steppable by hand.
class SteppedSensor : public SimulatedPHSensor {
public:
    using SimulatedPHSensor::advance;
    using SimulatedPHSensor::reading;
};

class PHSensor : public ::testing::Test {
protected:
    void SetUp() override {
        board.setEventSink([this](const QString& name, const QVariantList& args) {
            if (name == "OnPHChange")
                reports.push_back(args[0].toDouble());
        });
    }
    void open() { kavlet::testing::openBoard(board); }
    // The readings of `seconds` of sampling at the board's pace.
    std::vector<double> sample(double seconds) {
        std::vector<double> readings;
        // Adding up 0.05 rounds, so a long stretch may take one step more than seconds / 0.05;
        // 0.05 gives exactly one step and 0.1 gives two.
        for (double t = 0; t < seconds; t += 0.05) {
            board.advance(0.05);
            readings.push_back(board.reading());
        }
        return readings;
    }

    SteppedSensor board;
    std::vector<double> reports;
};

TEST_F(PHSensor, ReportsItsFirstReadingSoonAfterAttachingWithAMatchingPotential) {
    EXPECT_EQ(failureOf([&] { board.get(Potential, {}); }), "Device is not attached");
    open();
    // The wait runs the event loop for up to 3 s; going on without a report would call front() on
    // an empty vector.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !reports.empty(); }, 3000));
    EXPECT_NEAR(reports.front(), 7, 0.5);
    const double volts = board.get(Potential, {}).toDouble();
    EXPECT_NEAR(volts, SimulatedPHSensor::potentialAt(board.reading()), 0.5e-4);
}

TEST_F(PHSensor, ThePotentialFollowsNernst) {
    EXPECT_EQ(SimulatedPHSensor::potentialAt(7), 0.0);
    // The voltage falls as the pH rises, so taking 8 from 7 gives a positive step of about 0.059
    // V.
    const double perUnit = SimulatedPHSensor::potentialAt(7) - SimulatedPHSensor::potentialAt(8);
    EXPECT_NEAR(perUnit, 0.059, 0.0005);
    EXPECT_GT(SimulatedPHSensor::potentialAt(4), 0); // acid: positive
    // The curve is a straight line through 0 V at pH 7: three units down to 4 make about 0.177 V.
    EXPECT_NEAR(SimulatedPHSensor::potentialAt(4), 3 * perUnit, 1e-12);
}

TEST_F(PHSensor, TheSensitivityTakesZeroToTheWholeScale) {
    open();
    EXPECT_EQ(failureOf([&] { board.put(PHSensitivity, {}, -0.01); }), "Value out of range");
    EXPECT_EQ(failureOf([&] { board.put(PHSensitivity, {}, 14.5); }), "Value out of range");
    EXPECT_EQ(failureOf([&] { board.put(PHSensitivity, {}, "fine"); }), "Type mismatch");
    // The sensitivity can be written but not read back.
    EXPECT_EQ(failureOf([&] { board.get(PHSensitivity, {}); }), "Member not found");
    for (double sensitivity : {0.0, 0.01, 14.0})
        EXPECT_EQ(failureOf([&] { board.put(PHSensitivity, {}, sensitivity); }), "no failure");
}

TEST_F(PHSensor, TheReadingDriftsSlowlyAroundTheLiquidsPH) {
    open();
    const auto readings = sample(300);
    const auto [low, high] = std::minmax_element(readings.begin(), readings.end());
    EXPECT_GT(*low, 6.7);
    EXPECT_LT(*high, 7.3);
    // A constant 7 would pass the other bounds, so some movement is demanded as well.
    EXPECT_GT(*high - *low, 0.02) << "no drift at all";
    double sum = 0;
    for (double r : readings)
        sum += r;
    EXPECT_NEAR(sum / static_cast<double>(readings.size()), 7, 0.1);
    // Slowly: one sample never jumps far from the one before.
    for (size_t i = 1; i < readings.size(); ++i)
        EXPECT_LT(std::abs(readings[i] - readings[i - 1]), 0.05);
}

TEST_F(PHSensor, ReportsOnlyMovesLargerThanTheSensitivity) {
    open();
    board.put(PHSensitivity, {}, 0.01);
    sample(0.05);
    reports.clear();
    // The first report is compared with this reading, each later one with the report before it.
    // From 7.000, reports of 7.012 and 7.025 pass; 7.020 after 7.012 would be a move of only 0.008
    // and fail.
    double last = board.reading();
    sample(120);
    // Without enough reports the loop below would prove little or nothing.
    ASSERT_GE(reports.size(), 10u);
    for (double r : reports) {
        EXPECT_GT(std::abs(r - last), 0.01);
        last = r;
    }
    // A sensitivity as wide as the scale can't be exceeded by a move between two readings on it.
    board.put(PHSensitivity, {}, 14.0);
    reports.clear();
    sample(60);
    EXPECT_TRUE(reports.empty());
}

TEST_F(PHSensor, ANewLiquidIsFollowedWithTheElectrodesLag) {
    open();
    sample(1);
    EXPECT_EQ(board.setInput("pH", 4.0), std::nullopt);
    EXPECT_EQ(board.inputs().value("pH").toDouble(), 4.0);
    // Two samples after the change the reading must still be near the old liquid.
    sample(0.1);
    EXPECT_GT(board.reading(), 6.5) << "no lag";
    sample(30);
    EXPECT_NEAR(board.reading(), 4, 0.3);
    // 0.02 V is about the 0.3 pH allowed above times 0.059 V per unit.
    EXPECT_NEAR(board.get(Potential, {}).toDouble(), SimulatedPHSensor::potentialAt(4), 0.02);
}

TEST_F(PHSensor, ReadingsStayOnTheScale) {
    open();
    // At the very top of the scale any upward drift would leave it, unless the reading is held in.
    EXPECT_EQ(board.setInput("pH", 14.0), std::nullopt);
    for (double r : sample(60)) {
        EXPECT_LE(r, SimulatedPHSensor::PHMax);
        EXPECT_GE(r, SimulatedPHSensor::PHMin);
    }
}

TEST_F(PHSensor, TheLiquidsPHIsANumberFromZeroToFourteen) {
    for (const QJsonValue& bad : {QJsonValue(-0.5), QJsonValue(14.5), QJsonValue("7")})
        EXPECT_EQ(board.setInput("pH", bad), "pH is a number from 0 to 14");
    // The refused values left the starting pH in place. Inputs can be set and read without opening
    // the board.
    EXPECT_EQ(board.inputs().value("pH").toDouble(), 7.0);
    EXPECT_NE(board.setInput("motors", 1), std::nullopt);
}

} // namespace
