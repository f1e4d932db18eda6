#include "boards/SimulatedServo.h"

#include "contract/KavletServo.h"

namespace kavlet::sim {

using namespace ServoIds;

SimulatedServo::SimulatedServo()
    : SimulatedBoard(KavletServo::info(), {QStringLiteral("Kavlet Servo 1-Motor"), 24068, 313}) {}

QVariant SimulatedServo::getMember(const MemberInfo&, std::optional<int>) {
    // Every member of the class is write-only; the base refuses reads before they get here.
    refuse(QStringLiteral("Member not found"));
}

void SimulatedServo::putMember(const MemberInfo& member, std::optional<int> index,
                               const QVariant& value) {
    checkIndex(index, Motors);
    switch (member.dispid) {
    case Position:
        position_ = inRange(doubleValue(value), PositionMin, PositionMax);
        break;
    case ServoType:
        type_ = static_cast<int>(inRange(intValue(value), ServoTypeMin, ServoTypeMax));
        break;
    default:
        refuse(QStringLiteral("Member not found"));
    }
}

// Power-up: the controller's default servo type.
void SimulatedServo::attached() {
    type_ = ServoTypeMin;
}

QJsonObject SimulatedServo::limits() const {
    return {{"Position", range(PositionMin, PositionMax)},
            {"ServoType", range(ServoTypeMin, ServoTypeMax)}};
}

} // namespace kavlet::sim
