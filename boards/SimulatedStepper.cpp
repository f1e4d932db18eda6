/*
 * Drives one stepper motor on a timer and tells listeners what changed. A tick measures the time
 * since the last one, moves the motor if it is engaged, then compares position, velocity and coil
 * current with the values last sent. Writing a target just stores it, and the ticks do the moving;
 * redefining the position or switching power reports at once. The timer runs from attach to
 * detach, while position, target and limits outlast a detach.
 */
#include "boards/SimulatedStepper.h"

#include "contract/KavletStepper.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kavlet::sim {

namespace {

constexpr int TickMs = 25;             // 40 reports a second at most, like a real drive
constexpr double CurrentReportS = 0.2; // coil current a few times a second while powered
constexpr int Motors = 1;

} // namespace

using namespace StepperIds;

SimulatedStepper::SimulatedStepper()
    : SimulatedBoard(KavletStepper::info(),
                     {QStringLiteral("Kavlet Bipolar Drive Single-Axis"), 301544, 102}) {
    ticker_.setInterval(TickMs);
    // Qt's default coarse timer may be off by about 5%. Late ticks don't change the motor's speed,
    // since step() works from the measured time.
    ticker_.setTimerType(Qt::PreciseTimer);
    connect(&ticker_, &QTimer::timeout, this, &SimulatedStepper::step);
}

QJsonObject SimulatedStepper::inputs() const {
    QJsonObject values;
    for (int i = 0; i < InputCount; ++i)
        values[QStringLiteral("input%1").arg(i)] = inputs_[i];
    return values;
}

std::optional<QString> SimulatedStepper::setInput(const QString& name, const QJsonValue& value) {
    for (int i = 0; i < InputCount; ++i) {
        if (name != QStringLiteral("input%1").arg(i))
            continue;
        if (!value.isBool())
            return QStringLiteral("%1 is true or false").arg(name);
        setDigitalInput(i, value.toBool());
        return {};
    }
    return SimulatedBoard::setInput(name, value);
}

void SimulatedStepper::setDigitalInput(int index, bool state) {
    // An index off the board is ignored without an error, and so is an unchanged state, so setting
    // an input to true twice raises one event.
    if (index < 0 || index >= InputCount || inputs_[index] == state)
        return;
    inputs_[index] = state;
    if (isAttached())
        raiseEvent(QStringLiteral("OnInputChange"), {index, state});
}

QVariant SimulatedStepper::getMember(const MemberInfo& member, std::optional<int> index) {
    // The motor count belongs to the whole board, so it is answered before the index check.
    if (member.dispid == StepperIds::MotorCount)
        return Motors;
    checkIndex(index, Motors);
    switch (member.dispid) {
    case StepperIds::AccelerationMin:
        return AccelerationMin;
    case StepperIds::AccelerationMax:
        return AccelerationMax;
    case StepperIds::VelocityMin:
        return VelocityMin;
    case StepperIds::VelocityMax:
        return VelocityMax;
    case StepperIds::Stopped:
        // At rest is not enough while powered: just after a new target is written the velocity is
        // still 0, yet the motor has not stopped until its rounded position equals the target.
        return velocity_ == 0 && (!engaged_ || std::llround(position_) == target_);
    case StepperIds::CurrentMin:
        return CurrentMin;
    case StepperIds::CurrentMax:
        return CurrentMax;
    default:
        refuse(QStringLiteral("Member not found"));
    }
}

void SimulatedStepper::putMember(const MemberInfo& member, std::optional<int> index,
                                 const QVariant& value) {
    checkIndex(index, Motors);
    switch (member.dispid) {
    case ActualPosition:
        // Redefines where the motor is; it does not move, so the target follows.
        position_ = intValue(value);
        target_ = intValue(value);
        report();
        break;
    case TargetPosition:
        // Takes effect at the next tick if engaged; otherwise the motor leaves for it once it is
        // powered.
        target_ = intValue(value);
        break;
    case StepperIds::Acceleration:
        acceleration_ = inRange(doubleValue(value), AccelerationMin, AccelerationMax);
        break;
    case VelocityLimit:
        velocityLimit_ = inRange(doubleValue(value), VelocityMin, VelocityMax);
        break;
    case CurrentLimit:
        currentLimit_ = inRange(doubleValue(value), CurrentMin, CurrentMax);
        break;
    case Engaged:
        engaged_ = boolValue(value);
        if (!engaged_)
            velocity_ = 0; // an unpowered motor stops where it is
        report();
        break;
    default:
        refuse(QStringLiteral("Member not found"));
    }
}

void SimulatedStepper::attached() {
    // Starts the clock here, so the first tick does not count the time spent detached as motion.
    lastStep_ = now();
    reportedPosition_ = std::llround(position_);
    reportedVelocity_ = velocity_;
    // coilCurrent() is 0 or positive, so -1 differs from whatever it gives and the first current
    // is sent, even a 0.
    reportedCurrent_ = -1;
    ticker_.start();
}

void SimulatedStepper::detached() {
    ticker_.stop();
    // Power is lost, so after the next attach the motor rests until Engaged is written again.
    engaged_ = false;
    velocity_ = 0;
}

double SimulatedStepper::coilCurrent() const {
    if (!engaged_)
        return 0;
    // Near the limit while holding, a little less at speed (back EMF), rounded as a drive's
    // current sense would be.
    const double fraction = 1.0 - 0.15 * std::abs(velocity_) / VelocityMax;
    // With a 0.5 A limit this gives 0.5 at rest and, at 250000, 0.5 * 0.85 = 0.425.
    return std::round(currentLimit_ * fraction * 1000) / 1000;
}

void SimulatedStepper::step() {
    const double t = now();
    const double dt = t - lastStep_;
    lastStep_ = t;
    if (engaged_)
        move(dt);
    report();
}

void SimulatedStepper::move(double dt) {
    const double distance = static_cast<double>(target_) - position_;
    // Settles on the exact target when it is under half a step away and the speed left can be shed
    // in this tick: at acceleration 20000 and 25 ms, up to 500.
    if (std::abs(distance) < 0.5 && std::abs(velocity_) <= acceleration_ * dt) {
        position_ = static_cast<double>(target_);
        velocity_ = 0;
        return;
    }
    const double direction = distance > 0 ? 1 : -1;
    // The distance needed to brake to zero, v²/2a: at velocity 10000 and acceleration 20000, 2500
    // steps.
    const double stoppingDistance = velocity_ * velocity_ / (2 * acceleration_);
    if (velocity_ * direction < 0 || std::abs(distance) <= stoppingDistance)
        velocity_ -= (velocity_ > 0 ? 1 : -1) * std::min(std::abs(velocity_), acceleration_ * dt);
    else
        velocity_ += direction * acceleration_ * dt;
    // A velocity limit lowered in mid-move therefore cuts the speed at once, without a ramp.
    velocity_ = std::clamp(velocity_, -velocityLimit_, velocityLimit_);
    const double next = position_ + velocity_ * dt;
    // Reaching or passing the target on the way to it ends the move there.
    if (velocity_ * direction > 0 && (next - static_cast<double>(target_)) * direction >= 0) {
        position_ = static_cast<double>(target_);
        velocity_ = 0;
    } else {
        position_ = next;
    }
}

void SimulatedStepper::report() {
    if (!isAttached())
        return;
    const long long position = std::llround(position_);
    if (position != reportedPosition_) {
        reportedPosition_ = position;
        // The position is held in a wider type than the event's int, so it is pinned to the int
        // range for sending.
        const auto clamped = std::clamp<long long>(position, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max());
        raiseEvent(QStringLiteral("OnPositionChange"), {0, static_cast<int>(clamped)});
    }
    const double velocity = std::round(velocity_);
    if (velocity != reportedVelocity_) {
        reportedVelocity_ = velocity;
        raiseEvent(QStringLiteral("OnVelocityChange"), {0, velocity});
    }
    const double current = coilCurrent();
    const double t = now();
    // A change held back by the interval is not lost: reportedCurrent_ keeps the old value, so a
    // later tick sends the current of that moment. A drop to 0 does not wait.
    if (current != reportedCurrent_ && (t - lastCurrentReport_ >= CurrentReportS || current == 0)) {
        reportedCurrent_ = current;
        lastCurrentReport_ = t;
        raiseEvent(QStringLiteral("OnCurrentChange"), {0, current});
    }
}

QJsonObject SimulatedStepper::limits() const {
    return {{"Acceleration", range(AccelerationMin, AccelerationMax)},
            {"VelocityLimit", range(VelocityMin, VelocityMax)},
            {"CurrentLimit", range(CurrentMin, CurrentMax)}};
}

} // namespace kavlet::sim
