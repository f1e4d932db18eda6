#pragma once

#include "boards/SimulatedBoard.h"

#include <vector>

namespace kavlet::sim {

// A four-channel analog output board, each channel driving -10 V to 10 V. The outputs hold
// their voltage and enabled state while the board is attached and across attaches; a
// voltage outside the range is refused. The board comes with some channels already on and
// set, so a window shows real state at attach.
class SimulatedAnalog : public SimulatedBoard {
    Q_OBJECT
public:
    static constexpr double VoltageMin = -10;
    static constexpr double VoltageMax = 10;
    static constexpr int DefaultChannels = 4;
    static constexpr int MaxChannels = 8;

    SimulatedAnalog();

    // channels: how many outputs the board has from its next attach (1 .. MaxChannels), as
    // if another model were plugged in. Outputs it gains start off at 0 V.
    QJsonObject inputs() const override;
    std::optional<QString> setInput(const QString& name, const QJsonValue& value) override;
    QJsonObject limits() const override;

protected:
    QVariant getMember(const MemberInfo& member, std::optional<int> index) override;
    void putMember(const MemberInfo& member, std::optional<int> index,
                   const QVariant& value) override;
    void attached() override;

private:
    struct Output {
        double voltage = 0;
        bool enabled = false;
    };

    Output& output(std::optional<int> index);

    std::vector<Output> outputs_;
    int nextChannelCount_ = DefaultChannels;
};

} // namespace kavlet::sim
