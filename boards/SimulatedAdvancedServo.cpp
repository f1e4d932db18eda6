#include "boards/SimulatedAdvancedServo.h"

#include "contract/KavletAdvancedServo.h"

#include <algorithm>
#include <cmath>

namespace kavlet::sim {

namespace {

constexpr int TickMs = 20;         // position reports up to 50 times a second per motor
constexpr double StepS = 0.005;    // the motion is worked out in steps this short
constexpr double LongestGapS = 10; // a stalled event loop does not replay more than this

// The controller reports positions to a hundredth of a degree.
double roundedPosition(double degrees) {
    return std::round(degrees * 100) / 100;
}

QString modelName(int motors) {
    return QStringLiteral("Kavlet Advanced Servo %1-Motor").arg(motors);
}

} // namespace

using namespace AdvancedServoIds;

SimulatedAdvancedServo::SimulatedAdvancedServo()
    : SimulatedBoard(KavletAdvancedServo::info(), {modelName(MotorsMax), 190311, 313}) {
    ticker_.setInterval(TickMs);
    ticker_.setTimerType(Qt::PreciseTimer);
    connect(&ticker_, &QTimer::timeout, this, &SimulatedAdvancedServo::tick);
}

QJsonObject SimulatedAdvancedServo::inputs() const {
    return {{QStringLiteral("motors"), nextMotorCount_}};
}

std::optional<QString> SimulatedAdvancedServo::setInput(const QString& name,
                                                        const QJsonValue& value) {
    if (name != QLatin1String("motors"))
        return SimulatedBoard::setInput(name, value);
    const std::optional<int> count = wholeNumberIn(value, 1, MotorsMax);
    if (!count)
        return QStringLiteral("motors is a whole number from 1 to %1").arg(MotorsMax);
    nextMotorCount_ = *count;
    return {};
}

SimulatedAdvancedServo::Motor& SimulatedAdvancedServo::motor(std::optional<int> index) {
    return motors_[checkIndex(index, static_cast<int>(motors_.size()))];
}

QVariant SimulatedAdvancedServo::getMember(const MemberInfo& member, std::optional<int> index) {
    if (member.dispid == MotorCount)
        return static_cast<int>(motors_.size());
    const Motor& m = motor(index);
    switch (member.dispid) {
    case Position:
        if (!m.known)
            refuse(QStringLiteral("Value unknown"));
        return roundedPosition(m.position);
    case AdvancedServoIds::AccelerationMin:
        return AccelerationMin;
    case AdvancedServoIds::PositionMin:
        return PositionMin;
    case AdvancedServoIds::PositionMax:
        return PositionMax;
    case AdvancedServoIds::VelocityMax:
        return VelocityMax;
    default:
        refuse(QStringLiteral("Member not found"));
    }
}

void SimulatedAdvancedServo::putMember(const MemberInfo& member, std::optional<int> index,
                                       const QVariant& value) {
    Motor& m = motor(index);
    switch (member.dispid) {
    case Position:
        m.target = inRange(doubleValue(value), PositionMin, PositionMax);
        m.hasTarget = true;
        m.settle();
        break;
    case VelocityLimit:
        m.velocityLimit = inRange(doubleValue(value), 0, VelocityMax);
        break;
    case Acceleration:
        m.acceleration = inRange(doubleValue(value), AccelerationMin, AccelerationMax);
        break;
    case Engaged:
        m.engaged = boolValue(value);
        if (!m.engaged)
            m.velocity = 0; // an unpowered servo stops where it is
        m.settle();
        break;
    case ServoType:
        m.type = static_cast<int>(inRange(intValue(value), ServoTypeMin, ServoTypeMax));
        break;
    default:
        refuse(QStringLiteral("Member not found"));
    }
}

// A powered servo whose position the controller does not know yet goes straight to its
// first target, and from then on the controller tracks it.
void SimulatedAdvancedServo::Motor::settle() {
    if (engaged && hasTarget && !known) {
        position = target;
        velocity = 0;
        known = true;
    }
}

void SimulatedAdvancedServo::attached() {
    // Power-up: the settings are the controller's defaults and no position is known.
    setIdentity({modelName(nextMotorCount_), identity().serialNumber, identity().deviceVersion});
    motors_.assign(static_cast<size_t>(nextMotorCount_), Motor{});
    lastTick_ = now();
    ticker_.start();
}

void SimulatedAdvancedServo::detached() {
    ticker_.stop();
}

void SimulatedAdvancedServo::tick() {
    const double t = now();
    const double dt = t - lastTick_;
    lastTick_ = t;
    advance(dt);
}

void SimulatedAdvancedServo::advance(double dt) {
    for (double left = std::min(dt, LongestGapS); left > 0; left -= StepS)
        for (Motor& m : motors_)
            m.run(std::min(left, StepS));
    for (int i = 0; i < static_cast<int>(motors_.size()); ++i)
        report(i);
}

// A trapezoidal profile: speed up at the acceleration up to the velocity limit, and slow down
// in time to stop on the target.
void SimulatedAdvancedServo::Motor::run(double dt) {
    if (!engaged || !known || !hasTarget)
        return;
    const double distance = target - position;
    if (distance == 0 && velocity == 0)
        return;
    const double direction = distance > 0 ? 1 : -1;
    const double stoppingDistance = velocity * velocity / (2 * acceleration);
    if (velocity * direction < 0 || std::abs(distance) <= stoppingDistance)
        velocity -= (velocity > 0 ? 1 : -1) * std::min(std::abs(velocity), acceleration * dt);
    else
        velocity += direction * acceleration * dt;
    velocity = std::clamp(velocity, -velocityLimit, velocityLimit);
    const double next = position + velocity * dt;
    // Reaching or passing the target on the way to it ends the move there.
    if (velocity * direction > 0 && (next - target) * direction >= 0) {
        position = target;
        velocity = 0;
    } else {
        position = next;
    }
}

void SimulatedAdvancedServo::report(int index) {
    Motor& m = motors_[static_cast<size_t>(index)];
    if (!m.known)
        return;
    const double position = roundedPosition(m.position);
    if (m.hasReported && position == m.reported)
        return;
    m.reported = position;
    m.hasReported = true;
    raiseEvent(QStringLiteral("OnPositionChange"), {index, position});
}

QJsonObject SimulatedAdvancedServo::limits() const {
    return {{"Position", range(PositionMin, PositionMax)},
            {"VelocityLimit", range(0, VelocityMax)},
            {"Acceleration", range(AccelerationMin, AccelerationMax)},
            {"ServoType", range(ServoTypeMin, ServoTypeMax)}};
}

} // namespace kavlet::sim
