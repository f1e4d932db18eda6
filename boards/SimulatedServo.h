#pragma once

#include "boards/SimulatedBoard.h"

namespace kavlet::sim {

// A one-motor servo controller: it takes the servo's type and the position to hold.
class SimulatedServo : public SimulatedBoard {
    Q_OBJECT
public:
    static constexpr int Motors = 1;
    static constexpr double PositionMin = -22.5; // degrees
    static constexpr double PositionMax = 232.5;
    static constexpr int ServoTypeMin = 1; // the servo models the controller knows
    static constexpr int ServoTypeMax = 8;

    SimulatedServo();
    QJsonObject limits() const override;

    // What the controller was last told, for a bench to show.
    int servoType() const { return type_; }
    double position() const { return position_; }

protected:
    QVariant getMember(const MemberInfo& member, std::optional<int> index) override;
    void putMember(const MemberInfo& member, std::optional<int> index,
                   const QVariant& value) override;
    void attached() override;

private:
    int type_ = ServoTypeMin;
    double position_ = 0;
};

} // namespace kavlet::sim
