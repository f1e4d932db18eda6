#pragma once

#include "contract/NumberText.h"

#include <QString>

namespace ui {

// Number text as the programs show it (the device classes write a number read as text the
// same way).
using kavlet::toText;

// The fixed-decimal format: rounded to `decimals` places, the user's decimal separator, a zero
// before it below 1, a leading minus for negatives, no digit grouping.
QString fixedText(double value, int decimals);

// R(x): the nearest 32-bit integer, a half going to the even neighbour. A value that does
// not fit (or is no number) fails with "Overflow".
int R(double value);

// x rounded to `decimals` places, ties to even.
double roundTo(double value, int decimals);

// Text to a number as a user types it: blanks around it, the locale's decimal separator or
// a point, an exponent. Anything else fails with "Type mismatch".
double toDouble(const QString& text);
// The same, rounded to a 32-bit integer by R.
int toInt32(const QString& text);

// A text the user typed, as a message quotes it: whole when short, else its first
// characters and an ellipsis, so a long entry cannot fill the message box.
QString headOf(const QString& text);

} // namespace ui
