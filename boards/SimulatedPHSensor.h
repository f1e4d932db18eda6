#pragma once

#include "boards/SimulatedBoard.h"

namespace kavlet::sim {

// A pH sensor with its electrode in a liquid. The reading follows the liquid's pH with the
// electrode's lag, wanders slowly around it and carries a little noise; the sensor reports it
// whenever it has moved by more than the sensitivity since the last report. The electrode's
// potential follows the reading (Nernst, at 25 °C).
class SimulatedPHSensor : public SimulatedBoard {
    Q_OBJECT
public:
    static constexpr double PHMin = 0;
    static constexpr double PHMax = 14;
    static constexpr double SensitivityMax = PHMax - PHMin;
    static constexpr double SensitivityDefault = 0.02;
    // R T ln(10) / F at 298.15 K: volts per pH unit.
    static constexpr double NernstSlope = 0.0591597;

    SimulatedPHSensor();

    // The electrode's potential for a pH, in volts: 0 at pH 7, falling as the pH rises.
    static double potentialAt(double pH) { return -NernstSlope * (pH - 7); }

    // pH: the liquid's pH, 0 to 14.
    QJsonObject inputs() const override;
    std::optional<QString> setInput(const QString& name, const QJsonValue& value) override;
    QJsonObject limits() const override;

protected:
    QVariant getMember(const MemberInfo& member, std::optional<int> index) override;
    void putMember(const MemberInfo& member, std::optional<int> index,
                   const QVariant& value) override;
    void attached() override;
    void detached() override;
    void replayed(const QString& event, const QVariantList& args) override;

    // Takes the next sample, dt seconds after the last, and reports it if it moved enough.
    void advance(double dt);
    double reading() const { return reading_; }

private:
    void tick();
    double gaussian();

    double liquid_ = 7;
    double sensitivity_ = SensitivityDefault;
    double electrode_ = 7; // where the electrode's lag has got to
    double drift_ = 0;     // the slow wander of the reading around the liquid's pH
    double reading_ = 7;
    double reported_ = 0;
    bool hasReported_ = false;
    double lastTick_ = 0;
    QTimer ticker_;
};

} // namespace kavlet::sim
