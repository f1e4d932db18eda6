#pragma once

#include "boards/SimulatedBoard.h"
#include "contract/KavletSpatial.h"

#include <array>
#include <random>

namespace kavlet::sim {

// How the simulated spatial board moves: it turns slowly about the vertical and rocks in
// pitch and roll about a resting attitude. Angles are degrees, times seconds on the board's
// clock.
//
// The board's axes: 0 and 1 lie in its plane, 2 goes through it. Lying flat and still it
// reads +1 g on axis 2; heading north, axis 1 points north; pitching tips axis 0 toward the
// ground (axis 0 reads the sine of the pitch), rolling tips axis 1.
struct SpatialMotion {
    static constexpr double PitchPeriod = 7; // seconds per rocking cycle
    static constexpr double RollPeriod = 5;
    static constexpr double FieldGauss = 0.5; // the Earth's field, mid-northern latitudes
    static constexpr double DipDegrees = 65;  // pointing that far below the horizontal

    double heading = 340; // clockwise from magnetic north, at headingSince
    double headingSince = 0;
    double turnRate = 12; // degrees per second, clockwise seen from above
    double pitch = 0;     // the resting attitude the board rocks about
    double roll = 15;
    double rockAmplitude = 12; // degrees either side of the resting attitude

    struct Attitude {
        double heading, pitch, roll;
    };
    Attitude attitudeAt(double t) const;

    // What a perfect board reads at t: gravity in g, angular rates in degrees per second
    // about its own axes, the field in gauss.
    struct Reading {
        std::array<double, 3> accel, gyroRate, magField;
    };
    Reading readingAt(double t) const;

    // The heading goes on from where it is at t, now at another rate or from another start.
    void setHeading(double t, double degrees);
    void setTurnRate(double t, double degreesPerSecond);
};

// A spatial board with 3 accelerometer, 3 gyro and 3 compass axes. It takes a time-stamped
// sample every data-rate interval (8 ms unless the bench sets another) paced against its
// clock, and sends what it took as a batch through OnSamplesReady. The accelerometer and
// compass have a little noise; the gyro reads the true rates plus its zero-rate offset,
// which RezeroGyro takes away. AxisAcceleration and AxisMagneticField give the newest sample.
class SimulatedSpatial : public SimulatedBoard {
    Q_OBJECT
public:
    static constexpr int Axes = 3;
    static constexpr int DataRateMs = 8;
    static constexpr double TurnRateMax = 2000; // degrees per second, the gyro's range
    static constexpr double GyroOffsetMax = 10;
    static constexpr int BatchMax = 1024; // what the board buffers while nobody reads

    SimulatedSpatial();

    // dataRateMs, turnRate, heading, pitch, roll, rockAmplitude and gyroOffset ([x, y, z]).
    QJsonObject inputs() const override;
    std::optional<QString> setInput(const QString& name, const QJsonValue& value) override;

    const SpatialMotion& motion() const { return motion_; }
    // The sample the board takes at t seconds on its clock, stamped `stampMs` after attach.
    SpatialSample takeSample(double t, long long stampMs);

protected:
    QVariant getMember(const MemberInfo& member, std::optional<int> index) override;
    void putMember(const MemberInfo& member, std::optional<int> index,
                   const QVariant& value) override;
    void callMember(const MemberInfo& member, const QVariantList& args) override;
    void attached() override;
    void detached() override;
    void replayed(const QString& event, const QVariantList& args) override;

private:
    void takeDueSamples();
    std::optional<QString> setAngle(const QString& name, const QJsonValue& value, double min,
                                    double max);

    SpatialMotion motion_;
    int dataRateMs_ = DataRateMs;
    std::array<double, 3> gyroOffset_{};

    double attachedAt_ = 0;
    long long nextStampMs_ = 0; // when the next sample is due, after attach
    SpatialSample newest_{};
    SpatialSamples pending_;
    std::normal_distribution<double> accelNoise_{0, 0.002};
    std::normal_distribution<double> fieldNoise_{0, 0.0015};
    QTimer ticker_;
};

} // namespace kavlet::sim
