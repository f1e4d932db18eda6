#pragma once

#include "boards/SimulatedBoard.h"

#include <array>

namespace kavlet::sim {

// A one-motor bipolar stepper drive with four digital inputs. While engaged, the motor runs
// toward its target on a trapezoidal profile within the velocity limit and acceleration,
// and reports position, velocity and coil current as it goes.
class SimulatedStepper : public SimulatedBoard {
    Q_OBJECT
public:
    static constexpr double VelocityMin = 0;
    static constexpr double VelocityMax = 250000;
    static constexpr double AccelerationMin = 2000;
    static constexpr double AccelerationMax = 10000000;
    static constexpr double CurrentMin = 0.06;
    static constexpr double CurrentMax = 2.5;
    static constexpr int InputCount = 4;

    SimulatedStepper();

    // What the inputs sense: a change raises OnInputChange while attached.
    void setDigitalInput(int index, bool state);

    // input0 .. input3: the digital inputs' states.
    QJsonObject inputs() const override;
    std::optional<QString> setInput(const QString& name, const QJsonValue& value) override;
    QJsonObject limits() const override;

protected:
    QVariant getMember(const MemberInfo& member, std::optional<int> index) override;
    void putMember(const MemberInfo& member, std::optional<int> index,
                   const QVariant& value) override;
    void attached() override;
    void detached() override;
    // One tick of the motion: the motor moves for the time since the last one, and what
    // changed is reported.
    void step();

private:
    void move(double dt);
    void report();
    double coilCurrent() const;

    // Settings, as the drive keeps them through power cycles of the simulation.
    double velocityLimit_ = 10000;
    double acceleration_ = 20000;
    double currentLimit_ = 0.5;
    bool engaged_ = false;
    long long target_ = 0;

    // Motion state.
    double position_ = 0;
    double velocity_ = 0;
    double lastStep_ = 0;
    std::array<bool, InputCount> inputs_{};

    // What was reported last, so only changes are sent.
    long long reportedPosition_ = 0;
    double reportedVelocity_ = 0;
    double reportedCurrent_ = -1;
    double lastCurrentReport_ = 0;

    QTimer ticker_;
};

} // namespace kavlet::sim
