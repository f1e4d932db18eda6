#include "boards/SimulatedFrequencyCounter.h"

#include "contract/KavletFrequencyCounter.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kavlet::sim {

namespace {

constexpr int ReportMs = 250;           // a few count reports a second per channel
constexpr double JitterFraction = 2e-3; // the inputs' frequencies wander this much

// Totals are kept in a wider type; one too large for an int reads as the largest int instead of
// wrapping.
int clampedInt(long long value) {
    return static_cast<int>(std::clamp<long long>(value, std::numeric_limits<int>::min(),
                                                  std::numeric_limits<int>::max()));
}

} // namespace

using namespace FrequencyCounterIds;

SimulatedFrequencyCounter::SimulatedFrequencyCounter()
    : SimulatedBoard(KavletFrequencyCounter::info(),
                     {QStringLiteral("Kavlet Frequency Counter 2-input"), 262145, 103}) {
    channels_[0].input = 1000;
    channels_[1].input = 60;
    ticker_.setInterval(ReportMs);
    connect(&ticker_, &QTimer::timeout, this, &SimulatedFrequencyCounter::tick);
}

QJsonObject SimulatedFrequencyCounter::inputs() const {
    QJsonObject values;
    for (int i = 0; i < Channels; ++i)
        values[QStringLiteral("frequency%1").arg(i)] = channels_[i].input;
    return values;
}

std::optional<QString> SimulatedFrequencyCounter::setInput(const QString& name,
                                                           const QJsonValue& value) {
    for (int i = 0; i < Channels; ++i) {
        if (name != QStringLiteral("frequency%1").arg(i))
            continue;
        const std::optional<double> hz = numberIn(value, 0, FrequencyMax);
        if (!hz)
            return QStringLiteral("%1 is a frequency from 0 to %2 Hz").arg(name).arg(FrequencyMax);
        channels_[i].input = *hz;
        return {};
    }
    return SimulatedBoard::setInput(name, value);
}

QVariant SimulatedFrequencyCounter::getMember(const MemberInfo& member, std::optional<int> index) {
    if (member.dispid == ChannelCount)
        return Channels;
    const Channel& channel = channels_[checkIndex(index, Channels)];
    switch (member.dispid) {
    case Frequency:
        return measuredFrequency(channel, now());
    case Timeout:
        return channel.timeout;
    case ChannelEnabled:
        return channel.enabled;
    case FilterType:
        return channel.filter;
    case TotalTime:
        return clampedInt(channel.totalMicros / 1000); // milliseconds
    case TotalCount:
        return clampedInt(channel.totalCount);
    default:
        refuse(QStringLiteral("Member not found"));
    }
}

void SimulatedFrequencyCounter::putMember(const MemberInfo& member, std::optional<int> index,
                                          const QVariant& value) {
    Channel& channel = channels_[checkIndex(index, Channels)];
    switch (member.dispid) {
    case Timeout:
        channel.timeout = static_cast<int>(inRange(intValue(value), TimeoutMin, TimeoutMax));
        break;
    case ChannelEnabled: {
        const bool enabled = boolValue(value);
        // A channel switched on starts measuring afresh; one switched off shows nothing.
        if (enabled && !channel.enabled)
            restart(channel, now());
        channel.enabled = enabled;
        break;
    }
    case FilterType:
        channel.filter = static_cast<int>(inRange(intValue(value), ZeroCrossing, LogicLevel));
        break;
    default:
        refuse(QStringLiteral("Member not found"));
    }
}

void SimulatedFrequencyCounter::callMember(const MemberInfo& member, const QVariantList& args) {
    if (member.dispid != ResetTotals) {
        SimulatedBoard::callMember(member, args);
        return;
    }
    if (args.size() != 1)
        refuse(QStringLiteral("Wrong number of arguments"));
    Channel& channel = channels_[checkIndex(intValue(args[0]), Channels)];
    channel.totalCount = 0;
    channel.totalMicros = 0;
}

// Each attach starts the time base and totals anew, but timeout, filter and enabled state carry
// over from before.
void SimulatedFrequencyCounter::attached() {
    const double t = now();
    for (Channel& channel : channels_) {
        restart(channel, t);
        channel.totalCount = 0;
        channel.totalMicros = 0;
    }
    ticker_.start();
}

void SimulatedFrequencyCounter::detached() {
    ticker_.stop();
}

// Moves the time base to t, so time spent off or detached does not count as pulses: ten seconds at
// 1000 Hz would otherwise arrive as about 10000 at the next tick. Totals are left to the caller.
void SimulatedFrequencyCounter::restart(Channel& channel, double t) {
    channel.phase = 0;
    channel.lastCount = t;
    channel.lastEdge = t;
    channel.frequency = 0;
}

// A recorded count is what the channel measured: its frequency and totals follow it.
void SimulatedFrequencyCounter::replayed(const QString& event, const QVariantList& args) {
    if (event != QLatin1String("OnCount") || args.size() != 3)
        return;
    const int index = args[0].toInt();
    const int micros = args[1].toInt();
    const int counted = args[2].toInt();
    // Zero micros would divide by zero below. An event skipped here is still raised by
    // replayEvent, only without changing the readings.
    if (index < 0 || index >= Channels || micros <= 0 || counted < 0)
        return;
    Channel& channel = channels_[index];
    const double t = now();
    channel.frequency = counted * 1e6 / micros;
    channel.totalCount += counted;
    channel.totalMicros += micros;
    channel.phase = 0;
    channel.lastCount = t;
    channel.lastEdge = t;
}

void SimulatedFrequencyCounter::tick() {
    const double t = now();
    // raiseEvent would hold back the event anyway, but count would still alter the totals and
    // frequency the recording has set.
    if (isReplaying())
        return;
    for (int i = 0; i < Channels; ++i)
        if (channels_[i].enabled)
            count(i, t);
}

void SimulatedFrequencyCounter::count(int index, double t) {
    Channel& channel = channels_[index];
    const double dt = t - channel.lastCount;
    // Moved on even without a signal, so a silent stretch is not counted once the input returns.
    channel.lastCount = t;
    if (dt <= 0 || channel.input <= 0)
        return;
    std::normal_distribution<double> jitter(0, JitterFraction);
    // The floor of 0.5 keeps hz above zero for the division below.
    const double hz = channel.input * std::max(0.5, 1 + jitter(random()));
    // At 60 Hz with no jitter, 0.26 s after a count that left phase 0, cycles is 15.6: 15 pulses
    // are counted, 0.6 stays in phase, and the last edge was 0.01 s ago. The span is then 250000
    // microseconds and the frequency 60 Hz.
    const double cycles = channel.phase + hz * dt;
    const double pulses = std::floor(cycles);
    channel.phase = cycles - pulses;
    // A slow signal builds up phase over several ticks; lastEdge stays put, so the eventual report
    // spans the whole wait.
    if (pulses < 1)
        return;
    // The last pulse came when the signal last completed a cycle; the report spans the time
    // from the previous report's last pulse to it.
    const double edge = t - channel.phase / hz;
    const long long micros = std::max(1LL, std::llround((edge - channel.lastEdge) * 1e6));
    channel.lastEdge = edge;
    const auto counted = static_cast<long long>(pulses);
    channel.frequency = static_cast<double>(counted) * 1e6 / static_cast<double>(micros);
    channel.totalCount += counted;
    channel.totalMicros += micros;
    raiseEvent(QStringLiteral("OnCount"), {index, clampedInt(micros), clampedInt(counted)});
}

double SimulatedFrequencyCounter::measuredFrequency(const Channel& channel, double t) const {
    if (!channel.enabled)
        return 0;
    // A signal that gave no pulse within the timeout reads as none.
    double lastPulse = channel.lastEdge;
    // Pulses since the last tick are not counted yet but still hold off the timeout. With phase
    // 0.5 at 10 Hz and 0.12 s gone, pending is 1.7, so the last pulse was 0.07 s ago. With an
    // input of 0, pending stays below 1 and the division is not reached.
    const double pending = channel.phase + channel.input * (t - channel.lastCount);
    if (pending >= 1)
        lastPulse = t - (pending - std::floor(pending)) / channel.input;
    if (t - lastPulse > channel.timeout / 1e6)
        return 0;
    return channel.frequency;
}

QJsonObject SimulatedFrequencyCounter::limits() const {
    return {{"Timeout", range(TimeoutMin, TimeoutMax)},
            {"FilterType", range(ZeroCrossing, LogicLevel)}};
}

} // namespace kavlet::sim
