#pragma once

#include <QString>
#include <QVariant>
#include <QVariantList>

#include <functional>
#include <optional>

namespace kavlet {

// The one narrow way a device object reaches its board: members by dispatch id, events back
// by name. A failed call throws DeviceError. Implementations: the simulated boards (boards/)
// and the scripted boards of the tests (testing/).
class DeviceLink {
public:
    using EventSink = std::function<void(const QString& event, const QVariantList& args)>;

    virtual ~DeviceLink() = default;

    virtual QVariant get(int dispid, std::optional<int> index) = 0;
    virtual void put(int dispid, std::optional<int> index, const QVariant& value) = 0;
    virtual QVariant call(int dispid, const QVariantList& args) = 0;

    // The device object that owns this link receives its events here.
    void setEventSink(EventSink sink) { sink_ = std::move(sink); }

protected:
    void raise(const QString& event, const QVariantList& args = {}) const {
        if (sink_)
            sink_(event, args);
    }

private:
    EventSink sink_;
};

} // namespace kavlet
