#pragma once

#include "contract/Backend.h"
#include "contract/DeviceLink.h"
#include "contract/Members.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QVariant>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace kavlet::testing {

// One get, put or call that reached a scripted board.
struct Call {
    int step = 0;
    QString board;
    QString op; // "get", "put" or "call"
    QString member;
    std::optional<int> dispid;
    std::optional<int> index;
    QVariant value;    // get: what it returned; put: what it tried to write
    QVariantList args; // call
    std::optional<QString> error;
};

class ScriptedLink;

// How a member fails: with this description, from that step on, or only the first time a
// call reaches it there.
struct Failure {
    QString description;
    int fromStep = 0;
    bool once = false;
};

// A board whose answers a test sets: property values by member name ("Name" or "Name[i]",
// the indexed one first), members that fail, limits on puts, and its attached state.
// Unset members read as their type's zero. A board attached when the device object calls
// Open raises OnAttach then, as the simulated boards do once they attach.
class ScriptedBoard {
public:
    ScriptedBoard(QString controlName, std::vector<Call>& log, const int& step,
                  const bool& recording);

    const QString& controlName() const { return name_; }
    const ClassInfo* classInfo() const { return cls_; }
    QString progId() const;

    void set(const QString& key, const QVariant& value) { properties_[key] = value; }
    QVariant value(const QString& key) const { return properties_.value(key); }
    bool has(const QString& key) const { return properties_.contains(key); }
    void fail(const QString& key, const QString& description) { fails_[key] = {description}; }
    void fail(const QString& key, Failure failure) { fails_[key] = std::move(failure); }
    void limit(const QString& member, double min, double max) { limits_[member] = {min, max}; }
    const QHash<QString, std::pair<double, double>>& limits() const { return limits_; }
    void setAttached(bool attached) { attached_ = attached; }
    bool attached() const { return attached_; }

    // The board attaches or leaves and says so; raises any event of its class.
    void attach();
    void detach();
    void raise(const QString& event, const QVariantList& args = {});

    // What the device object's calls do.
    QVariant get(int dispid, std::optional<int> index);
    void put(int dispid, std::optional<int> index, const QVariant& value);
    QVariant call(int dispid, const QVariantList& args);

private:
    friend class ScriptedLink;
    friend class ScriptedBackend;
    const MemberInfo& admit(Call& call, int dispid, std::optional<int> index);
    [[noreturn]] void failCall(Call& call, const QString& description);
    static QString key(const MemberInfo& member, std::optional<int> index);
    // The same names for a lookup: made once for each member, and an index's in a buffer kept
    // for it, as every call of a device object looks one up.
    const QString& nameOf(const MemberInfo& member);
    const QString& lookupKey(const MemberInfo& member, int index);
    template <typename T>
    typename QHash<QString, T>::const_iterator
    entry(const QHash<QString, T>& table, const MemberInfo& member, std::optional<int> index);
    // The failure that a call of the member at that index meets now, if any.
    const Failure* failureFor(const MemberInfo& member, std::optional<int> index);

    QString name_;
    std::vector<Call>& log_;
    const int& step_;
    const bool& recording_;
    const ClassInfo* cls_ = nullptr;
    ScriptedLink* link_ = nullptr;
    QHash<QString, QVariant> properties_;
    QHash<QString, Failure> fails_;
    QSet<QString> spentFailures_; // the "once" failures that have happened
    QHash<QString, std::pair<double, double>> limits_;
    QHash<const MemberInfo*, QString> names_;
    QString lookupKey_;
    bool attached_ = false;
    bool open_ = false;
};

// The backend of the tests and the scenario runner: a scripted board behind each device
// object, one ordered log of every call. Installs itself for its lifetime.
class ScriptedBackend : public Backend {
public:
    ScriptedBackend();
    ~ScriptedBackend() override;

    // The board for a control name, made on first use, so a test can script it before the
    // window creates its device object.
    ScriptedBoard& board(const QString& controlName);
    bool hasBoard(const QString& controlName) const;

    const std::vector<Call>& calls() const { return log_; }
    void clearCalls() { log_.clear(); }
    // Whether the boards log the calls that reach them (on unless turned off): a board host
    // that serves them reads them all the time, which is no call of the window's.
    void setRecording(bool recording) { recording_ = recording; }
    void setStep(int step) { step_ = step; }
    // A call that reached another scripted object (the scripted dictionary), in the same
    // order as the boards' and stamped with the current step.
    void record(Call call) {
        call.step = step_;
        log_.push_back(std::move(call));
    }

    std::unique_ptr<DeviceLink> createLink(const ClassInfo& cls,
                                           const QString& controlName) override;

private:
    std::vector<Call> log_;
    int step_ = 0;
    bool recording_ = true;
    std::map<QString, std::unique_ptr<ScriptedBoard>> boards_;
};

} // namespace kavlet::testing
