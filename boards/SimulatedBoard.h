#pragma once

#include "contract/DeviceLink.h"
#include "contract/Members.h"

#include <QAnyStringView>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>
#include <random>
#include <vector>

namespace kavlet::sim {

class SimulatedBoard;

// One thing a board did: an event it raised, or a member the program read, wrote or called.
// `values` are the event's arguments, the value read or written, or the method's arguments;
// `error` is the refusal's description when the board refused the member. The board stamps it
// once, as it tells its observers (the monotonic clock and the time since the epoch, in
// microseconds), so every observer has the same times for it.
struct BoardActivity {
    enum class Kind { Event, Get, Put, Call };
    Kind kind;
    QAnyStringView name;
    std::optional<int> index;
    const QVariantList& values;
    QString error;
    qint64 monotonicUs = 0;
    qint64 wallUs = 0;
};

// Sees everything a board does, as it happens, on the board's thread.
class BoardObserver {
public:
    virtual void observe(const SimulatedBoard& board, const BoardActivity& activity) = 0;

protected:
    ~BoardObserver() = default;
};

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

    // Observers see every event and member call from now on, until they are removed.
    void addObserver(BoardObserver* observer);
    void removeObserver(BoardObserver* observer);

    // While replaying, the board's own simulation raises nothing: its sensor events come only
    // from replayEvent, and a plugged-in board attaches at once, as a recording has it.
    void setReplaying(bool replaying) { replaying_ = replaying; }
    bool isReplaying() const { return replaying_; }
    // Raises one of the class's own events as if the board had sensed it; the arguments have
    // the event's types.
    void replayEvent(const QString& event, const QVariantList& args);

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
    // Changes one of them; nothing when done, else why not (nothing changes then).
    // A board never accepts what a real board could not do.
    virtual std::optional<QString> setInput(const QString& name, const QJsonValue& value);

    // The ranges its puts accept, by member name, as [min, max]: what it refuses with "Value
    // out of range", so that a caller elsewhere can refuse it before sending it.
    virtual QJsonObject limits() const { return {}; }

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
    // A replayed event is about to be raised: what the board reads back follows it.
    virtual void replayed(const QString& event, const QVariantList& args) {
        Q_UNUSED(event);
        Q_UNUSED(args);
    }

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
    // One entry of limits().
    static QJsonArray range(double min, double max) { return {min, max}; }

    // Seconds since the board was made, on a monotonic clock or a test's.
    double now() const { return testClock_ ? testClock_() : clock_.nsecsElapsed() / 1e9; }
    std::mt19937& random() { return random_; }
    // The simulation's events; none while replaying.
    void raiseEvent(const QString& event, const QVariantList& args = {}) {
        if (!replaying_)
            send(event, args);
    }

private:
    void send(const QString& event, const QVariantList& args = {});
    void notify(const BoardActivity& activity);
    void attachNow();
    void tell(BoardActivity::Kind kind, int dispid, std::optional<int> index,
              const QVariantList& values, const QString& error = {});
    QVariant read(int dispid, std::optional<int> index);
    void write(int dispid, std::optional<int> index, const QVariant& value);
    void invoke(int dispid, const QVariantList& args);

    const ClassInfo& cls_;
    Identity identity_;
    bool open_ = false;
    bool plugged_ = true;
    bool attached_ = false;
    bool replaying_ = false;
    std::vector<BoardObserver*> observers_;
    QTimer attachDelay_;
    QElapsedTimer clock_;
    Clock testClock_;
    std::mt19937 random_;
};

} // namespace kavlet::sim
