#pragma once

#include "boards/SimulatedBoard.h"

#include <vector>

namespace kavlet::sim {

// A controller of up to eight hobby servos. While engaged, each motor runs toward its target
// within its velocity limit and acceleration and reports its position as it goes. A servo
// tells the controller nothing, so after power-up a motor's position is unknown until the
// controller has sent it somewhere: the first target of an engaged motor is taken at once.
class SimulatedAdvancedServo : public SimulatedBoard {
    Q_OBJECT
public:
    static constexpr int MotorsMax = 8;
    static constexpr double PositionMin = -22.5; // degrees
    static constexpr double PositionMax = 232.5;
    static constexpr double VelocityMax = 600;    // degrees per second
    static constexpr double AccelerationMin = 20; // degrees per second squared
    static constexpr double AccelerationMax = 200000;
    static constexpr int ServoTypeMin = 1; // the servo models the controller knows
    static constexpr int ServoTypeMax = 8;

    SimulatedAdvancedServo();

    // motors: how many motors the controller that attaches next has (1 to 8).
    QJsonObject inputs() const override;
    std::optional<QString> setInput(const QString& name, const QJsonValue& value) override;
    QJsonObject limits() const override;

protected:
    QVariant getMember(const MemberInfo& member, std::optional<int> index) override;
    void putMember(const MemberInfo& member, std::optional<int> index,
                   const QVariant& value) override;
    void attached() override;
    void detached() override;

    // Moves every engaged motor on by dt seconds and reports the ones that moved.
    void advance(double dt);

private:
    struct Motor {
        int type = ServoTypeMin;
        double acceleration = 2000;
        double velocityLimit = 300;
        bool engaged = false;
        bool known = false;
        bool hasTarget = false;
        double target = 0;
        double position = 0;
        double velocity = 0;
        double reported = 0;
        bool hasReported = false;

        void run(double dt);
        void settle();
    };

    void tick();
    void report(int index);
    Motor& motor(std::optional<int> index);

    int nextMotorCount_ = MotorsMax;
    std::vector<Motor> motors_;
    double lastTick_ = 0;
    QTimer ticker_;
};

} // namespace kavlet::sim
