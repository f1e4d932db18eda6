/*
 * Simulates an analog output board whose channels each hold a voltage and an on/off state. The
 * base class looks up the member and checks attachment before getMember or putMember runs, and
 * these pick the channel through output(), which refuses a bad index. A channel count given to
 * setInput waits in nextChannelCount_ until attached() resizes outputs_ and renames the board to
 * match.
 */
#include "boards/SimulatedAnalog.h"

#include "contract/KavletAnalog.h"

#include <cmath>

namespace kavlet::sim {

using namespace AnalogIds;

namespace {

QString modelName(int channels) {
    return QStringLiteral("Kavlet Analog %1-Output").arg(channels);
}

} // namespace

// The four starting outputs match DefaultChannels, so a first attach with no change of input keeps
// them all.
SimulatedAnalog::SimulatedAnalog()
    : SimulatedBoard(KavletAnalog::info(), {modelName(DefaultChannels), 402117, 100})
    , outputs_{{2.5, true}, {0, false}, {-1.25, true}, {7.5, false}} {}

QJsonObject SimulatedAnalog::inputs() const {
    return {{QStringLiteral("channels"), nextChannelCount_}};
}

std::optional<QString> SimulatedAnalog::setInput(const QString& name, const QJsonValue& value) {
    if (name != QLatin1String("channels"))
        return SimulatedBoard::setInput(name, value);
    const std::optional<int> count = wholeNumberIn(value, 1, MaxChannels);
    if (!count)
        return QStringLiteral("channels is a whole number from 1 to %1").arg(MaxChannels);
    nextChannelCount_ = *count;
    return {};
}

// Going from 4 channels to 2 drops the last two with their state; going back to 4 adds them at 0 V
// and off.
void SimulatedAnalog::attached() {
    // Another model takes effect when it is plugged in, never under a running window.
    outputs_.resize(static_cast<size_t>(nextChannelCount_));
    setIdentity({modelName(nextChannelCount_), identity().serialNumber, identity().deviceVersion});
}

SimulatedAnalog::Output& SimulatedAnalog::output(std::optional<int> index) {
    return outputs_[static_cast<size_t>(checkIndex(index, static_cast<int>(outputs_.size())))];
}

QVariant SimulatedAnalog::getMember(const MemberInfo& member, std::optional<int> index) {
    // Answered before output(), which would refuse a read that carries no index.
    if (member.dispid == ChannelCount)
        return static_cast<int>(outputs_.size());
    const Output& channel = output(index);
    switch (member.dispid) {
    case Voltage:
        return channel.voltage;
    case AnalogIds::VoltageMax:
        return VoltageMax;
    case AnalogIds::VoltageMin:
        return VoltageMin;
    case ChannelEnabled:
        return channel.enabled;
    default:
        refuse(QStringLiteral("Member not found"));
    }
}

void SimulatedAnalog::putMember(const MemberInfo& member, std::optional<int> index,
                                const QVariant& value) {
    Output& channel = output(index);
    switch (member.dispid) {
    case Voltage:
        // A refusal throws before the assignment, so 10.5 leaves the old voltage in place while 10
        // is accepted.
        channel.voltage = inRange(doubleValue(value), VoltageMin, VoltageMax);
        break;
    case ChannelEnabled:
        channel.enabled = boolValue(value);
        break;
    default:
        refuse(QStringLiteral("Member not found"));
    }
}

QJsonObject SimulatedAnalog::limits() const {
    return {{"Voltage", range(VoltageMin, VoltageMax)}};
}

} // namespace kavlet::sim
