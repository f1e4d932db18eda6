#include "boards/SimulatedSpatial.h"

#include <QJsonArray>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace kavlet::sim {

namespace {

using Vec = std::array<double, 3>;
using Mat = std::array<Vec, 3>;

// The world: north, east, down.
constexpr Vec North{1, 0, 0};
constexpr Vec Down{0, 0, 1};
// The second world axis is east, hence the minus sign. West, north and down in this order form a
// right-handed set, as the board's axes 0, 1 and 2 must.
constexpr Vec West{0, -1, 0};

double radians(double degrees) {
    return degrees * std::numbers::pi / 180;
}

double dot(const Vec& a, const Vec& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

Vec apply(const Mat& m, const Vec& v) {
    return {dot(m[0], v), dot(m[1], v), dot(m[2], v)};
}

// The product applies b first and then a. In a chain of turns, each factor on the right therefore
// turns about an axis already carried along by the factors to its left.
Mat multiply(const Mat& a, const Mat& b) {
    Mat product{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            product[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
    return product;
}

// A right-handed turn by `degrees` about a unit axis.
Mat rotation(const Vec& u, double degrees) {
    // This is Rodrigues' formula, which needs u to have length 1. A turn of 90 degrees about Down
    // gives c = 0, s = 1, k = 1 and takes north (1, 0, 0) to east (0, 1, 0), so positive headings
    // run clockwise seen from above.
    const double c = std::cos(radians(degrees));
    const double s = std::sin(radians(degrees));
    const double k = 1 - c;
    return {{{c + u[0] * u[0] * k, u[0] * u[1] * k - u[2] * s, u[0] * u[2] * k + u[1] * s},
             {u[1] * u[0] * k + u[2] * s, c + u[1] * u[1] * k, u[1] * u[2] * k - u[0] * s},
             {u[2] * u[0] * k - u[1] * s, u[2] * u[1] * k + u[0] * s, c + u[2] * u[2] * k}}};
}

} // namespace

// The heading grows without wrapping, and callers that need a range reduce it themselves. The
// rocking phases count from zero on the clock, not from attach. With the default roll of 15 and
// amplitude of 12, the roll peaks at 27 degrees at t = 1.25, a quarter of its period.
SpatialMotion::Attitude SpatialMotion::attitudeAt(double t) const {
    const double pitchPhase = 2 * std::numbers::pi * t / PitchPeriod;
    const double rollPhase = 2 * std::numbers::pi * t / RollPeriod;
    return {heading + turnRate * (t - headingSince), pitch + rockAmplitude * std::sin(pitchPhase),
            roll + rockAmplitude * std::sin(rollPhase)};
}

SpatialMotion::Reading SpatialMotion::readingAt(double t) const {
    const Attitude a = attitudeAt(t);
    // The board's axes in the world: flat and heading north, axis 0 points west, 1 north and
    // 2 down. It turns about the vertical, then pitches about its axis 1, then rolls about
    // its axis 0.
    const Mat yaw = rotation(Down, a.heading);
    // The minus sign makes a positive pitch tip axis 0 toward the ground: at a pitch of 30 degrees
    // its down component is sin 30, so it reads 0.5 g.
    const Mat yawPitch = multiply(yaw, rotation(North, -a.pitch));
    const Mat attitude = multiply(yawPitch, rotation(West, a.roll));
    const Vec axes[3] = {apply(attitude, West), apply(attitude, North), apply(attitude, Down)};

    // The angular velocity in the world, from the rates of the three turns.
    const double pitchRate = rockAmplitude * 2 * std::numbers::pi / PitchPeriod *
                             std::cos(2 * std::numbers::pi * t / PitchPeriod);
    const double rollRate = rockAmplitude * 2 * std::numbers::pi / RollPeriod *
                            std::cos(2 * std::numbers::pi * t / RollPeriod);
    // Each turn's axis is moved by the turns before it: pitch happens about north after the yaw,
    // roll about west after yaw and pitch. The pitch rate is subtracted below because the pitch
    // was built as a turn by the negative angle. The order here must match the attitude matrix, or
    // the gyro would disagree with the other sensors.
    const Vec pitchAxis = apply(yaw, North);
    const Vec rollAxis = apply(yawPitch, West);
    Vec spin{};
    for (int i = 0; i < 3; ++i)
        spin[i] = turnRate * Down[i] - pitchRate * pitchAxis[i] + rollRate * rollAxis[i];

    // The field has no east part because headings count from magnetic north. Flat and heading
    // north, axis 1 reads about 0.211 gauss and axis 2 about 0.453.
    const Vec field{FieldGauss * std::cos(radians(DipDegrees)), 0,
                    FieldGauss * std::sin(radians(DipDegrees))};
    Reading reading{};
    // The board's axes are unit vectors, so a dot product with each one gives the part of a world
    // vector that this axis senses.
    for (int i = 0; i < 3; ++i) {
        reading.accel[i] = dot(Down, axes[i]);
        reading.gyroRate[i] = dot(spin, axes[i]);
        reading.magField[i] = dot(field, axes[i]);
    }
    return reading;
}

void SpatialMotion::setHeading(double t, double degrees) {
    heading = degrees;
    headingSince = t;
}

// The heading must be brought up to t at the old rate before the new rate is stored; otherwise the
// time already passed would count at the new rate and the board would jump. From 340 at 12 degrees
// per second, five seconds lead to 400, which is stored as 40.
void SpatialMotion::setTurnRate(double t, double degreesPerSecond) {
    setHeading(t, std::fmod(attitudeAt(t).heading, 360.0));
    turnRate = degreesPerSecond;
}

SimulatedSpatial::SimulatedSpatial()
    : SimulatedBoard(KavletSpatial::info(), {QStringLiteral("Kavlet Spatial 3/3/3"), 302210, 300}) {
    ticker_.setTimerType(Qt::PreciseTimer);
    connect(&ticker_, &QTimer::timeout, this, &SimulatedSpatial::takeDueSamples);
}

QJsonObject SimulatedSpatial::inputs() const {
    // fmod keeps the sign of its argument, so a board turning anticlockwise can give -30 here,
    // reported as 330.
    double heading = std::fmod(motion_.attitudeAt(now()).heading, 360.0);
    if (heading < 0)
        heading += 360;
    return {{"dataRateMs", dataRateMs_},
            {"turnRate", motion_.turnRate},
            {"heading", heading},
            {"pitch", motion_.pitch},
            {"roll", motion_.roll},
            {"rockAmplitude", motion_.rockAmplitude},
            {"gyroOffset", QJsonArray{gyroOffset_[0], gyroOffset_[1], gyroOffset_[2]}}};
}

std::optional<QString> SimulatedSpatial::setAngle(const QString& name, const QJsonValue& value,
                                                  double min, double max) {
    const std::optional<double> given = numberIn(value, min, max);
    if (!given)
        return QStringLiteral("%1 is an angle from %2 to %3 degrees").arg(name).arg(min).arg(max);
    const double degrees = *given;
    if (name == QLatin1String("heading"))
        motion_.setHeading(now(), degrees);
    else if (name == QLatin1String("pitch"))
        motion_.pitch = degrees;
    else if (name == QLatin1String("roll"))
        motion_.roll = degrees;
    else
        motion_.rockAmplitude = degrees;
    return {};
}

std::optional<QString> SimulatedSpatial::setInput(const QString& name, const QJsonValue& value) {
    if (name == QLatin1String("dataRateMs")) {
        // The rates the board's sampling supports: 1, 2 and 4 ms, and multiples of 8 ms.
        const double ms = value.toDouble(-1);
        const bool supported =
            ms == 1 || ms == 2 || ms == 4 || (ms >= 8 && ms <= 1000 && std::fmod(ms, 8) == 0);
        if (!value.isDouble() || !supported)
            return QStringLiteral("dataRateMs is 1, 2, 4 or a multiple of 8 up to 1000");
        // The stamps go on from the last sample, at the new spacing.
        dataRateMs_ = static_cast<int>(ms);
        ticker_.setInterval(std::max(dataRateMs_, DataRateMs));
        return {};
    }
    if (name == QLatin1String("turnRate")) {
        const std::optional<double> rate = numberIn(value, -TurnRateMax, TurnRateMax);
        if (!rate)
            return QStringLiteral("turnRate is from %1 to %2 degrees per second")
                .arg(-TurnRateMax)
                .arg(TurnRateMax);
        motion_.setTurnRate(now(), *rate);
        return {};
    }
    if (name == QLatin1String("heading"))
        return setAngle(name, value, 0, 360);
    if (name == QLatin1String("pitch"))
        return setAngle(name, value, -90, 90);
    if (name == QLatin1String("roll"))
        return setAngle(name, value, -180, 180);
    if (name == QLatin1String("rockAmplitude"))
        return setAngle(name, value, 0, 45);
    if (name == QLatin1String("gyroOffset")) {
        const QJsonArray rates = value.toArray();
        const bool fits = value.isArray() && rates.size() == Axes &&
                          std::all_of(rates.begin(), rates.end(), [](const QJsonValue& rate) {
                              return rate.isDouble() && std::abs(rate.toDouble()) <= GyroOffsetMax;
                          });
        if (!fits)
            return QStringLiteral("gyroOffset is three rates from %1 to %2 degrees per second")
                .arg(-GyroOffsetMax)
                .arg(GyroOffsetMax);
        for (int axis = 0; axis < Axes; ++axis)
            gyroOffset_[axis] = rates[axis].toDouble();
        return {};
    }
    return SimulatedBoard::setInput(name, value);
}

// Each call draws from the random generator, so two samples for the same t differ in their noise.
SpatialSample SimulatedSpatial::takeSample(double t, long long stampMs) {
    const SpatialMotion::Reading truth = motion_.readingAt(t);
    SpatialSample sample{};
    for (int axis = 0; axis < Axes; ++axis) {
        sample.accel[axis] = truth.accel[axis] + accelNoise_(random());
        sample.gyroRate[axis] = truth.gyroRate[axis] + gyroOffset_[axis];
        sample.magField[axis] = truth.magField[axis] + fieldNoise_(random());
    }
    // The stamp is split into whole seconds and the rest in microseconds: 12345 ms becomes 12 s
    // and 345000 µs.
    sample.stampSeconds = static_cast<std::int32_t>(stampMs / 1000);
    sample.stampMicros = static_cast<std::int32_t>(stampMs % 1000 * 1000);
    return sample;
}

QVariant SimulatedSpatial::getMember(const MemberInfo& member, std::optional<int> index) {
    switch (member.dispid) {
    case SpatialIds::AccelAxes:
    case SpatialIds::GyroAxes:
    case SpatialIds::CompassAxes:
        return Axes;
    case SpatialIds::AxisAcceleration:
        return newest_.accel[checkIndex(index, Axes)];
    case SpatialIds::AxisMagneticField:
        return newest_.magField[checkIndex(index, Axes)];
    default:
        refuse(QStringLiteral("Member not found"));
    }
}

void SimulatedSpatial::putMember(const MemberInfo&, std::optional<int>, const QVariant&) {
    refuse(QStringLiteral("Member not found"));
}

void SimulatedSpatial::callMember(const MemberInfo& member, const QVariantList& args) {
    if (member.dispid == SpatialIds::RezeroGyro)
        gyroOffset_ = {}; // the board measures its zero-rate offset afresh
    else
        SimulatedBoard::callMember(member, args);
}

void SimulatedSpatial::attached() {
    // The first sample is taken at once, and sent with the next ones after OnAttach.
    attachedAt_ = now();
    // Taking it here also gives the acceleration and field members a value before the first tick.
    // Assigning pending_ afresh drops leftovers, and the next stamp is one interval on because
    // stamp 0 is used.
    newest_ = takeSample(attachedAt_, 0);
    pending_ = {newest_};
    nextStampMs_ = dataRateMs_;
    ticker_.start(std::max(dataRateMs_, DataRateMs));
}

void SimulatedSpatial::detached() {
    ticker_.stop();
    pending_.clear();
}

void SimulatedSpatial::replayed(const QString& event, const QVariantList& args) {
    const SpatialSamples batch = event == QLatin1String("OnSamplesReady") && !args.isEmpty()
                                     ? args.front().value<SpatialSamples>()
                                     : SpatialSamples();
    // An empty batch has no last sample to take, so newest_ keeps its value.
    if (!batch.isEmpty())
        newest_ = batch.back();
}

void SimulatedSpatial::takeDueSamples() {
    const long long elapsedMs = static_cast<long long>((now() - attachedAt_) * 1000);
    if (isReplaying()) {
        // The recording's samples stand in for the board's own, which go untaken.
        pending_.clear();
        // Steps past the elapsed time so that no backlog is made up when the replay ends. With 8
        // ms spacing, a next stamp of 8 and 27 ms elapsed, it adds 24 and gives 32.
        if (elapsedMs >= nextStampMs_)
            nextStampMs_ += ((elapsedMs - nextStampMs_) / dataRateMs_ + 1) * dataRateMs_;
        return;
    }
    // Samples nobody collected in time are lost beyond what the board buffers.
    const long long due = (elapsedMs - nextStampMs_) / dataRateMs_ + 1;
    // Skips the oldest intervals so that the loop takes at most BatchMax samples: with 1030 due,
    // the first 6 are passed over.
    if (due > BatchMax)
        nextStampMs_ += (due - BatchMax) * dataRateMs_;
    // Sample times come from the stamps, not from when the timer fired, so a late tick leaves the
    // spacing even. With 8 ms spacing and 27 ms elapsed, it takes 8, 16 and 24 and leaves 32 for
    // later.
    for (; nextStampMs_ <= elapsedMs; nextStampMs_ += dataRateMs_) {
        newest_ = takeSample(attachedAt_ + nextStampMs_ / 1000.0, nextStampMs_);
        pending_.append(newest_);
    }
    if (pending_.isEmpty())
        return;
    // pending_ is emptied before the event is raised, so code that runs during the event cannot
    // send these samples again.
    const SpatialSamples batch = std::exchange(pending_, {});
    raiseEvent(QStringLiteral("OnSamplesReady"),
               {QVariant::fromValue(batch), static_cast<int>(batch.size())});
}

} // namespace kavlet::sim
