/*
 * Turns the rows of a recording into named numeric signals, driven by one constant table that says
 * which class, kind and name of row holds which value. valuesOf checks a row against the whole
 * table and scales what it finds, while the lookups by class or by plot name walk the same
 * entries. Results point into that table, so they stay valid for the whole run, and its order is
 * the order in which families are given. A signal is a family plus an index, from which signalName
 * and columnName build the text that users see.
 */
#include "benchtool/Signals.h"

#include <cmath>

namespace kavlet::bench {

namespace {

// The units are the window's: angular rates in degrees per second, the pH sensor's potential
// (volts from the board) in millivolts, servo positions in degrees, analog outputs in volts.
const SignalFamily families[] = {
    {"KavletSpatial", "event", "OnSamplesReady", "accel", "accel", "g", "g", 0, 1, true},
    {"KavletSpatial", "event", "OnSamplesReady", "gyro", "gyro", "deg/s", "deg_s", 3, 1, true},
    {"KavletSpatial", "event", "OnSamplesReady", "field", "field", "G", "gauss", 6, 1, true},
    {"KavletPHSensor", "event", "OnPHChange", "pH", "ph", "pH", "", 0, 1, false},
    {"KavletPHSensor", "get", "Potential", "potential", "potential", "mV", "mv", 0, 1000, false},
    {"KavletFrequencyCounter", "event", "OnCount", "frequency", "frequency", "Hz", "hz", Frequency,
     1, false},
    {"KavletFrequencyCounter", "event", "OnCount", "counts", "counts", "", "", 1, 1, false},
    {"KavletStepper", "event", "OnPositionChange", "position", "position", "steps", "steps", 0, 1,
     false},
    {"KavletStepper", "event", "OnVelocityChange", "velocity", "velocity", "steps/s", "steps_s", 0,
     1, false},
    {"KavletStepper", "event", "OnCurrentChange", "current", "current", "A", "a", 0, 1, false},
    {"KavletAnalog", "put", "Voltage", "voltage", "voltage", "V", "v", 0, 1, false},
    {"KavletAdvancedServo", "event", "OnPositionChange", "position", "position", "deg", "deg", 0, 1,
     false},
    {"KavletServo", "put", "Position", "position", "position", "deg", "deg", 0, 1, false},
};

std::optional<double> number(const QString& text) {
    bool ok = false;
    const double value = text.toDouble(&ok);
    return ok && std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}

} // namespace

// Strips every trailing digit, so accel0 and accel12 both give accel, and a name without digits
// comes back unchanged.
QString familyOf(const QString& signal) {
    qsizetype end = signal.size();
    while (end > 0 && signal[end - 1].isDigit())
        --end;
    return signal.left(end);
}

std::vector<const SignalFamily*> familiesOf(const QString& boardClass) {
    std::vector<const SignalFamily*> found;
    for (const SignalFamily& family : families)
        if (boardClass == QLatin1String(family.boardClass))
            found.push_back(&family);
    return found;
}

// Compares with the plot's spelling, not the column's: for the pH sensor "pH" matches and "ph"
// does not.
const SignalFamily* familyNamed(const QString& boardClass, const QString& name) {
    for (const SignalFamily* family : familiesOf(boardClass))
        if (familyOf(name) == QLatin1String(family->family))
            return family;
    return nullptr;
}

std::vector<SignalValue> valuesOf(const Row& row) {
    std::vector<SignalValue> values;
    if (!row.error.isEmpty())
        return values;
    // The loop goes on after a match because one row can feed several families: OnSamplesReady
    // gives accel, gyro and field, OnCount gives frequency and counts.
    for (const SignalFamily& family : families) {
        if (row.boardClass != QLatin1String(family.boardClass) ||
            row.kind != QLatin1String(family.kind) || row.name != QLatin1String(family.name))
            continue;
        if (family.axes) {
            // The three axes lie side by side from family.value on: gyro starts at 3, so x, y and
            // z are values 3, 4 and 5. An axis that is no number is left out alone.
            for (int axis = 0; axis < 3; ++axis)
                if (const auto v = number(row.values.value(family.value + axis)))
                    values.push_back({&family, axis, *v * family.scale});
            continue;
        }
        std::optional<double> v;
        if (family.value == Frequency) {
            const auto micros = number(row.values.value(0));
            const auto pulses = number(row.values.value(1));
            // 100 pulses in 500000 microseconds give 100 * 1e6 / 500000 = 200 Hz. A time of zero
            // gives no value rather than a division by zero.
            if (micros && pulses && *micros > 0)
                v = *pulses * 1e6 / *micros;
        } else {
            v = number(row.values.value(family.value));
        }
        // An index of -1 marks a row without one, and signalName then adds no suffix. The scale is
        // applied here: a potential of 0.25 V becomes 250 mV.
        if (v)
            values.push_back(
                {&family, row.index ? static_cast<int>(*row.index) : -1, *v * family.scale});
    }
    return values;
}

// For a family with axes the index must be 0, 1 or 2, as it picks a letter: gyro with 1 is gyro_y.
// Otherwise frequency with 0 is frequency_0, and ph with -1 stays ph.
QString signalName(const SignalFamily& family, int index) {
    QString name = QLatin1String(family.column);
    if (family.axes)
        name += QStringLiteral("_") + QLatin1Char("xyz"[index]);
    else if (index >= 0)
        name += QLatin1Char('_') + QString::number(index);
    return name;
}

QString columnName(const SignalFamily& family, int index) {
    const QString unit = QLatin1String(family.columnUnit);
    return signalName(family, index) + (unit.isEmpty() ? QString() : QLatin1Char('_') + unit);
}

} // namespace kavlet::bench
