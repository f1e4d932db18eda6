#pragma once

#include "contract/DeviceLink.h"
#include "contract/Members.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>
#include <random>

namespace kavlet::sim {

struct Identity {
    QString deviceName;
    int serialNumber = 0;
    int deviceVersion = 0;
};

// What every simulated board does: it attaches about half a second after Open, answers the
// common members, refuses every other call while detached ("Device is not attached") and
// runs on the UI thread's event loop. A class's board adds its own members and behaviour.
class SimulatedBoard : public QObject, public DeviceLink {
    Q_OBJECT
public:
    SimulatedBoard(const ClassInfo& cls, Identity identity);

    QVariant get(int dispid, std::optional<int> index) final;
    void put(int dispid, std::optional<int> index, const QVariant& value) final;
    QVariant call(int dispid, const QVariantList& args) final;

    bool isAttached() const { return attached_; }
    // The program has opened the device object; a board that is plugged in attaches then.
    bool isOpen() const { return open_; }
    bool isPlugged() const { return plugged_; }
    const Identity& identity() const { return identity_; }
    const ClassInfo& classInfo() const { return cls_; }

    // The board is plugged in or pulled out (OnAttach / OnDetach follow while open).
    void plugIn();
    void unplug();
    // Another board of the class may be plugged in next (a different model or serial).
    void setIdentity(Identity identity) { identity_ = std::move(identity); }
    // The board reports a fault through its error event.
    void reportError(const QString& description, int code = -1);

    // Time as the board sees it, in seconds: a monotonic clock unless a test steps its own.
    using Clock = std::function<double()>;
    void setClock(Clock clock) { testClock_ = std::move(clock); }
    // How long after Open (or plugging in) the board attaches; half a second unless a test
    // wants it sooner. The attach is still an event of its own.
    void setAttachDelay(int milliseconds) { attachDelay_.setInterval(milliseconds); }

    // What the simulated board senses or reports that a person could change on a real one
    // (an input's state, the liquid's pH, a count of channels on the next attach), by name,
    // with its present value.
    virtual QJsonObject inputs() const { return {}; }
    // Changes one of them; the empty text when done, else why not (nothing changes then).
    // A board never accepts what a real board could not do.
    virtual QString setInput(const QString& name, const QJsonValue& value);

Q_SIGNALS:
    // The board has attached or left (after its OnAttach / OnDetach is on its way).
    void attachedChanged(bool attached);

protected:
    virtual QVariant getMember(const MemberInfo& member, std::optional<int> index) = 0;
    virtual void putMember(const MemberInfo& member, std::optional<int> index,
                           const QVariant& value) = 0;
    virtual void callMember(const MemberInfo& member, const QVariantList& args);
    // The board has just attached / detached: start or stop its simulation.
    virtual void attached() {}
    virtual void detached() {}

    [[noreturn]] void refuse(const QString& description) const;
    // The index as a position in 0..count-1, or a refusal.
    int checkIndex(std::optional<int> index, int count) const;
    int intValue(const QVariant& value) const;
    double doubleValue(const QVariant& value) const;
    bool boolValue(const QVariant& value) const;
    // A value outside [min, max] is refused, as a real board refuses it.
    double inRange(double value, double min, double max) const;
    // A bench value that is a number within [min, max] (a whole one for wholeNumberIn), or
    // nothing; the board's setInput says what it takes instead.
    static std::optional<double> numberIn(const QJsonValue& value, double min, double max);
    static std::optional<int> wholeNumberIn(const QJsonValue& value, int min, int max);

    // Seconds since the board was made, on a monotonic clock or a test's.
    double now() const { return testClock_ ? testClock_() : clock_.nsecsElapsed() / 1e9; }
    std::mt19937& random() { return random_; }
    void raiseEvent(const QString& event, const QVariantList& args = {}) { raise(event, args); }

private:
    const ClassInfo& cls_;
    Identity identity_;
    bool open_ = false;
    bool plugged_ = true;
    bool attached_ = false;
    QTimer attachDelay_;
    QElapsedTimer clock_;
    Clock testClock_;
    std::mt19937 random_;
};

} // namespace kavlet::sim
