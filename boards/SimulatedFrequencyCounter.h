#pragma once

#include "boards/SimulatedBoard.h"

#include <array>

namespace kavlet::sim {

// A two-input frequency counter. Each input sees a steady signal of its own frequency with a
// little jitter; an enabled channel counts its pulses and reports, a few times a second, how
// many it counted and the time from the last pulse it reported to the last one it counted.
class SimulatedFrequencyCounter : public SimulatedBoard {
    Q_OBJECT
public:
    static constexpr int Channels = 2;
    static constexpr int TimeoutMin = 100000;    // microseconds
    static constexpr int TimeoutMax = 100000000; // microseconds
    static constexpr int TimeoutDefault = 1000000;
    static constexpr double FrequencyMax = 1000000; // Hz, what the input stage follows
    static constexpr int ZeroCrossing = 1;
    static constexpr int LogicLevel = 2;

    SimulatedFrequencyCounter();

    // frequency0, frequency1: the signal on each input, in Hz (0 for none).
    QJsonObject inputs() const override;
    std::optional<QString> setInput(const QString& name, const QJsonValue& value) override;
    QJsonObject limits() const override;

protected:
    QVariant getMember(const MemberInfo& member, std::optional<int> index) override;
    void putMember(const MemberInfo& member, std::optional<int> index,
                   const QVariant& value) override;
    void callMember(const MemberInfo& member, const QVariantList& args) override;
    void attached() override;
    void detached() override;
    void replayed(const QString& event, const QVariantList& args) override;

private:
    struct Channel {
        double input = 0; // Hz
        bool enabled = true;
        int filter = ZeroCrossing;
        int timeout = TimeoutDefault;

        // Measurement: where the signal is in its cycle, when the last pulse edge was, and
        // what the last report measured.
        double phase = 0;
        double lastCount = 0; // seconds on the board's clock
        double lastEdge = 0;
        double frequency = 0;
        long long totalCount = 0;
        long long totalMicros = 0;
    };

    void tick();
    void count(int index, double t);
    void restart(Channel& channel, double t);
    double measuredFrequency(const Channel& channel, double t) const;

    std::array<Channel, Channels> channels_;
    QTimer ticker_;
};

} // namespace kavlet::sim
