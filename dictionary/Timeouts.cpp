/*
 * Holds one process-wide set of timeouts and words durations in seconds for messages.
 */
#include "dictionary/Timeouts.h"

namespace kavlet::dictionary {

Timeouts& timeouts() {
    static Timeouts settings;
    return settings;
}

QString secondsText(int milliseconds) {
    return QStringLiteral("%1 seconds").arg(milliseconds / 1000.0);
}

} // namespace kavlet::dictionary
