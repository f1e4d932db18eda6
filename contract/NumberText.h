#pragma once

#include <QString>

namespace kavlet {

// Number text as the platform writes it, for the toolkit's displays and for a device value
// that a window takes as text: integers in decimal; doubles in the general format with up to
// 15 significant digits and no trailing zeros; Booleans as "True" or "False".
QString toText(int value);
QString toText(double value);
QString toText(bool value);

// The text with its points replaced by the user's decimal separator.
QString withLocaleSeparator(QString text);

} // namespace kavlet
