/*
 * Gives a frequency counter typed, per-channel methods and one signal on top of the generic
 * Device, with info() tying the class to its dispatch tables.
 */
#pragma once

#include "contract/Device.h"
#include "contract/FrequencyCounterIds.h"

namespace kavlet {

// Frequency counter. Indexed members take the 0-based channel index.
class KavletFrequencyCounter : public Device {
    Q_OBJECT

public:
    static const ClassInfo& info();
    KavletFrequencyCounter(std::unique_ptr<DeviceLink> link, QObject* parent);

    int ChannelCount();
    double Frequency(int channel);
    int Timeout(int channel);
    // This class passes the number on unscaled; Timeout likewise returns it without converting
    // units.
    void setTimeout(int channel, int microseconds);
    bool ChannelEnabled(int channel);
    void setChannelEnabled(int channel, bool value);
    int FilterType(int channel);
    void setFilterType(int channel, int value);
    void ResetTotals(int channel);
    int TotalTime(int channel);
    int TotalCount(int channel);

Q_SIGNALS:
    void OnCount(int Index, int Time, int Counts);

protected:
    void dispatchEvent(const QString& event, const QVariantList& args) override;
};

} // namespace kavlet
