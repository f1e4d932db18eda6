#pragma once

#include "benchtool/Recording.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <span>

// The numeric signals of each board class, where the record format has them and in what unit:
// one table for the plot's axes and the table form of a recording alike.
namespace kavlet::bench {

struct SignalFamily {
    const char* boardClass;
    // The rows it comes from: their kind and name.
    const char* kind;
    const char* name;
    // The plot's name of the family (its signals add their index: accel0, frequency1), the
    // table's (its columns add the axis or index and the unit: accel_x_g, frequency_0_hz).
    const char* family;
    const char* column;
    // The unit as an axis shows it, and as a column's name ends ("" for none).
    const char* unit;
    const char* columnUnit;
    // Which value of the row: a sample's first of three axes, or one value; Frequency is the
    // pulses over the time of a count.
    int value;
    // The row's value times this is in the unit (the board's volts as millivolts).
    double scale;
    // Three axes of a sample (x, y, z), or one signal per index of the row.
    bool axes;
};

inline constexpr int Frequency = -1;

// A signal's family: its name without the channel number it ends in.
QString familyOf(const QString& signal);

// The families of a class, in the order the table's columns have them.
std::vector<const SignalFamily*> familiesOf(const QString& boardClass);
// The family a plot's name of a signal or a family (accel, gyro2) is of, or nullptr.
const SignalFamily* familyNamed(const QString& boardClass, const QString& name);

// One value a row gives: its signal (the family, and an axis or index) and the value in the
// family's unit.
struct SignalValue {
    const SignalFamily* family;
    int index;
    double value;
};
// The values of one row of a recording; none for a refused member or what is no number.
std::vector<SignalValue> valuesOf(const Row& row);

// A signal's column in the table form: accel_x_g, ph, potential_mv.
QString columnName(const SignalFamily& family, int index);
// Its name without the unit, as --signals takes it: accel_x, ph, frequency_0.
QString signalName(const SignalFamily& family, int index);

} // namespace kavlet::bench
