#include "boards/SimulatedPHSensor.h"

#include "contract/KavletPHSensor.h"

#include <algorithm>
#include <cmath>

namespace kavlet::sim {

namespace {

constexpr int SampleMs = 50;        // twenty samples a second
constexpr double ResponseS = 2;     // the electrode's time constant
constexpr double DriftS = 30;       // how long the wander takes to forget itself
constexpr double DriftSize = 0.05;  // pH: the typical size of the wander
constexpr double NoiseSize = 0.002; // pH: the noise on one sample

} // namespace

using namespace PHSensorIds;

SimulatedPHSensor::SimulatedPHSensor()
    : SimulatedBoard(KavletPHSensor::info(), {QStringLiteral("Kavlet PH Sensor"), 68420, 108}) {
    ticker_.setInterval(SampleMs);
    connect(&ticker_, &QTimer::timeout, this, &SimulatedPHSensor::tick);
}

QJsonObject SimulatedPHSensor::inputs() const {
    return {{QStringLiteral("pH"), liquid_}};
}

std::optional<QString> SimulatedPHSensor::setInput(const QString& name, const QJsonValue& value) {
    if (name != QLatin1String("pH"))
        return SimulatedBoard::setInput(name, value);
    const std::optional<double> pH = numberIn(value, PHMin, PHMax);
    if (!pH)
        return QStringLiteral("pH is a number from %1 to %2").arg(PHMin).arg(PHMax);
    liquid_ = *pH;
    return {};
}

QVariant SimulatedPHSensor::getMember(const MemberInfo& member, std::optional<int>) {
    // The sensor measures the potential to a tenth of a millivolt.
    if (member.dispid == Potential)
        return std::round(potentialAt(reading_) * 1e4) / 1e4;
    refuse(QStringLiteral("Member not found"));
}

void SimulatedPHSensor::putMember(const MemberInfo& member, std::optional<int>,
                                  const QVariant& value) {
    if (member.dispid != PHSensitivity)
        refuse(QStringLiteral("Member not found"));
    sensitivity_ = inRange(doubleValue(value), 0, SensitivityMax);
}

void SimulatedPHSensor::attached() {
    // Power-up: the default sensitivity, and a first report with the first sample.
    sensitivity_ = SensitivityDefault;
    electrode_ = liquid_;
    hasReported_ = false;
    lastTick_ = now();
    ticker_.start();
}

void SimulatedPHSensor::detached() {
    ticker_.stop();
}

void SimulatedPHSensor::replayed(const QString& event, const QVariantList& args) {
    if (event != QLatin1String("OnPHChange") || args.isEmpty())
        return;
    reading_ = args.front().toDouble();
    reported_ = reading_;
    hasReported_ = true;
}

void SimulatedPHSensor::tick() {
    const double t = now();
    const double dt = t - lastTick_;
    lastTick_ = t;
    // While a recording plays, its readings are the sensor's.
    if (isReplaying())
        return;
    advance(dt);
}

double SimulatedPHSensor::gaussian() {
    return std::normal_distribution<double>(0.0, 1.0)(random());
}

void SimulatedPHSensor::advance(double dt) {
    dt = std::max(dt, 0.0);
    electrode_ += (liquid_ - electrode_) * (1 - std::exp(-dt / ResponseS));
    // The wander is an Ornstein-Uhlenbeck process, stepped exactly for any dt.
    const double keep = std::exp(-dt / DriftS);
    drift_ = drift_ * keep + DriftSize * std::sqrt(1 - keep * keep) * gaussian();
    reading_ = std::clamp(electrode_ + drift_ + NoiseSize * gaussian(), PHMin, PHMax);
    if (hasReported_ && std::abs(reading_ - reported_) <= sensitivity_)
        return;
    reported_ = reading_;
    hasReported_ = true;
    raiseEvent(QStringLiteral("OnPHChange"), {reading_});
}

QJsonObject SimulatedPHSensor::limits() const {
    return {{"PHSensitivity", range(0, SensitivityMax)}};
}

} // namespace kavlet::sim
