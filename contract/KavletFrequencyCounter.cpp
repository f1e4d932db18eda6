/*
 * Turns a frequency counter's typed calls into dispatches by member id. Getters and setters pass
 * an id and channel to the Device helpers, while events come back through dispatchEvent as a Qt
 * signal. Channel numbers are not range-checked here but go on exactly as the caller gave them.
 */
#include "contract/KavletFrequencyCounter.h"

namespace kavlet {

using namespace FrequencyCounterIds;

const ClassInfo& KavletFrequencyCounter::info() {
    // Built on the first call and then shared, so its address stays the same; its spans point at
    // the constant tables in FrequencyCounterIds.
    static const ClassInfo cls{"KavletFrequencyCounter", "KavletCOM.KavletFrequencyCounter",
                               members, events};
    return cls;
}

KavletFrequencyCounter::KavletFrequencyCounter(std::unique_ptr<DeviceLink> link, QObject* parent)
    : Device(info(), std::move(link), parent) {}

int KavletFrequencyCounter::ChannelCount() {
    // The id must be qualified: inside the class a bare ChannelCount names this method, not the
    // constant.
    return getCount(FrequencyCounterIds::ChannelCount);
}
double KavletFrequencyCounter::Frequency(int channel) {
    return getDouble(FrequencyCounterIds::Frequency, channel);
}
int KavletFrequencyCounter::Timeout(int channel) {
    return getInt32(FrequencyCounterIds::Timeout, channel);
}
void KavletFrequencyCounter::setTimeout(int channel, int microseconds) {
    putValue(FrequencyCounterIds::Timeout, channel, microseconds);
}
bool KavletFrequencyCounter::ChannelEnabled(int channel) {
    return getBool(FrequencyCounterIds::ChannelEnabled, channel);
}
void KavletFrequencyCounter::setChannelEnabled(int channel, bool value) {
    putValue(FrequencyCounterIds::ChannelEnabled, channel, value);
}
int KavletFrequencyCounter::FilterType(int channel) {
    return getInt32(FrequencyCounterIds::FilterType, channel);
}
void KavletFrequencyCounter::setFilterType(int channel, int value) {
    putValue(FrequencyCounterIds::FilterType, channel, value);
}
void KavletFrequencyCounter::ResetTotals(int channel) {
    callMethod(FrequencyCounterIds::ResetTotals, {channel});
}
int KavletFrequencyCounter::TotalTime(int channel) {
    return getInt32(FrequencyCounterIds::TotalTime, channel);
}
int KavletFrequencyCounter::TotalCount(int channel) {
    return getInt32(FrequencyCounterIds::TotalCount, channel);
}

void KavletFrequencyCounter::dispatchEvent(const QString& event, const QVariantList& args) {
    // All three arguments are converted before the signal goes out, so a conversion that throws
    // means no signal. Another event name emits nothing here.
    if (event == QLatin1String("OnCount"))
        Q_EMIT OnCount(intArg(args, 0, event), intArg(args, 1, event), intArg(args, 2, event));
}

} // namespace kavlet
