/*
 * Hands out one shared Timeouts that callers can change, and puts milliseconds into words as
 * seconds.
 */
#include "dictionary/Timeouts.h"

namespace kavlet::dictionary {

Timeouts& timeouts() {
    static Timeouts settings;
    return settings;
}

QString secondsText(int milliseconds) {
    if (milliseconds == 1000)
        return QStringLiteral("1 second");
    return QStringLiteral("%1 seconds").arg(milliseconds / 1000.0);
}

} // namespace kavlet::dictionary
