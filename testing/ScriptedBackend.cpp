/*
 * Stands in for real devices: calls of a device object are answered from tables that a test fills,
 * and are logged. ScriptedBackend installs itself, and createLink gives each device object a
 * ScriptedLink to the board of its control name. The link passes get, put and call to the board,
 * where admit() decides first whether the call fails; events go the other way, through raise() and
 * the link. The boards share the backend's log, step and recording flag by reference, so changes
 * there take effect at once. Links must be gone before the backend, which owns the boards.
 */
#include "testing/ScriptedBackend.h"

#include "contract/CommonIds.h"
#include "contract/Convert.h"
#include "contract/Error.h"

#include <charconv>
#include <iterator>

namespace kavlet::testing {

// The device object's end of a scripted board; the board outlives it in the backend.
class ScriptedLink : public DeviceLink {
public:
    explicit ScriptedLink(ScriptedBoard& board)
        : board_(board) {
        // The newest link takes over the board's events from an earlier one for the same control
        // name.
        board_.link_ = this;
    }
    ~ScriptedLink() override {
        // A newer link may have replaced this one already, and must then stay registered.
        if (board_.link_ == this)
            board_.link_ = nullptr;
    }

    QVariant get(int dispid, std::optional<int> index) override {
        return board_.get(dispid, index);
    }
    void put(int dispid, std::optional<int> index, const QVariant& value) override {
        board_.put(dispid, index, value);
    }
    QVariant call(int dispid, const QVariantList& args) override {
        return board_.call(dispid, args);
    }
    void deliver(const QString& event, const QVariantList& args) const { raise(event, args); }

private:
    ScriptedBoard& board_;
};

ScriptedBoard::ScriptedBoard(QString controlName, std::vector<Call>& log, const int& step,
                             const bool& recording)
    : name_(std::move(controlName))
    , log_(log)
    , step_(step)
    , recording_(recording) {}

QString ScriptedBoard::progId() const {
    return cls_ ? toQString(cls_->progId) : QString();
}

void ScriptedBoard::attach() {
    // Set before the event goes out, so that a handler can already use the board without "Device
    // is not attached".
    attached_ = true;
    raise(QStringLiteral("OnAttach"));
}

void ScriptedBoard::detach() {
    attached_ = false;
    raise(QStringLiteral("OnDetach"));
}

void ScriptedBoard::raise(const QString& event, const QVariantList& args) {
    // Without a device object the event is dropped, not kept for later.
    if (link_)
        link_->deliver(event, args);
}

QString ScriptedBoard::key(const MemberInfo& member, std::optional<int> index) {
    const QString name = toQString(member.name);
    return index ? name + QLatin1Char('[') + QString::number(*index) + QLatin1Char(']') : name;
}

const QString& ScriptedBoard::nameOf(const MemberInfo& member) {
    // Names are kept by the address of the member's entry, so the class tables must stay where
    // they are as long as the board lives.
    auto found = names_.constFind(&member);
    if (found == names_.cend())
        found = names_.insert(&member, toQString(member.name));
    return *found;
}

const QString& ScriptedBoard::lookupKey(const MemberInfo& member, int index) {
    // The result is a reference to the one shared buffer, so the next lookup overwrites it.
    lookupKey_.resize(0); // keeps the buffer
    lookupKey_ += nameOf(member);
    lookupKey_ += QLatin1Char('[');
    char digits[16];
    const char* end = std::to_chars(digits, std::end(digits), index).ptr;
    lookupKey_ += QLatin1StringView(digits, end - digits);
    lookupKey_ += QLatin1Char(']');
    return lookupKey_;
}

// What a table holds for a member at an index: its "Name[i]" entry, else its "Name" entry.
template <typename T>
typename QHash<QString, T>::const_iterator ScriptedBoard::entry(const QHash<QString, T>& table,
                                                                const MemberInfo& member,
                                                                std::optional<int> index) {
    // With "Position" set to 5 and "Position[1]" to 9, index 1 finds 9 and index 0 falls back to
    // 5.
    if (index) {
        const auto indexed = table.constFind(lookupKey(member, *index));
        if (indexed != table.cend())
            return indexed;
    }
    return table.constFind(nameOf(member));
}

const Failure* ScriptedBoard::failureFor(const MemberInfo& member, std::optional<int> index) {
    // Most boards script no failure; their every call would build the names to look for.
    if (fails_.isEmpty())
        return nullptr;
    const auto found = entry(fails_, member, index);
    // With fromStep 3, calls at steps 0 to 2 pass. An indexed entry that is not due yet or already
    // spent still hides the plain one.
    if (found == fails_.cend() || step_ < found->fromStep || spentFailures_.contains(found.key()))
        return nullptr;
    // Spent under the key that matched, so a "once" failure on the plain name is used up by
    // whichever index meets it first.
    if (found->once)
        spentFailures_.insert(found.key());
    return &*found;
}

void ScriptedBoard::failCall(Call& call, const QString& description) {
    call.error = description;
    // A failed call is logged here with its error, because the throw skips the logging in get, put
    // and call.
    if (recording_)
        log_.push_back(call);
    throw DeviceError(progId(), description);
}

const MemberInfo& ScriptedBoard::admit(Call& call, int dispid, std::optional<int> index) {
    // The checks run in a fixed order: unknown member, detached board, scripted failure. A call
    // refused because the board is detached therefore doesn't use up a "once" failure.
    const MemberInfo* member = cls_ ? findMember(*cls_, dispid) : nullptr;
    if (!member)
        failCall(call, QStringLiteral("Member not found"));
    call.member = nameOf(*member);
    const bool alwaysAvailable = dispid == CommonIds::Open || dispid == CommonIds::Close ||
                                 dispid == CommonIds::SetOpenFlag ||
                                 dispid == CommonIds::IsAttached;
    if (!attached_ && !alwaysAvailable)
        failCall(call, QStringLiteral("Device is not attached"));
    if (const Failure* failure = failureFor(*member, index))
        failCall(call, failure->description);
    return *member;
}

QVariant ScriptedBoard::get(int dispid, std::optional<int> index) {
    Call call{step_, name_, QStringLiteral("get"), {}, dispid, index, {}, {}, {}};
    const MemberInfo& member = admit(call, dispid, index);
    QVariant result;
    // The attached state comes from the board itself, so a value set for this property by name is
    // not read.
    if (dispid == CommonIds::IsAttached)
        result = attached_;
    else if (const auto set = entry(properties_, member, index); set != properties_.cend())
        result = *set;
    else
        result = zeroOf(member.type);
    call.value = result;
    if (recording_)
        log_.push_back(std::move(call));
    return result;
}

void ScriptedBoard::put(int dispid, std::optional<int> index, const QVariant& value) {
    Call call{step_, name_, QStringLiteral("put"), {}, dispid, index, value, {}, {}};
    const MemberInfo& member = admit(call, dispid, index);
    // Limits go by the plain member name, so one range holds for every index. Both ends are
    // allowed: with 0 to 180, 180 passes and 180.5 fails, as does a value that is no number.
    const auto limit = limits_.constFind(toQString(member.name));
    if (limit != limits_.cend()) {
        const auto number = asDouble(value);
        if (!number || *number < limit->first || *number > limit->second)
            failCall(call, QStringLiteral("Value out of range"));
    }
    // Stored under the exact key, so a put to index 2 changes "Name[2]" and leaves the plain
    // "Name" entry for the other indexes.
    properties_[key(member, index)] = value;
    if (recording_)
        log_.push_back(call);
}

// Open returns at once, and a board that is already attached then says so, as a real one
// does; Close ends the opening, so a later Open says it again.
QVariant ScriptedBoard::call(int dispid, const QVariantList& args) {
    Call call{step_, name_, QStringLiteral("call"), {}, dispid, std::nullopt, {}, args, {}};
    admit(call, dispid, std::nullopt);
    // Logged before OnAttach is raised, so calls made by its handler follow the Open in the log.
    if (recording_)
        log_.push_back(call);
    if (dispid == CommonIds::Open && !open_) {
        // Set before raising, so a handler that calls Open again doesn't get a second OnAttach.
        open_ = true;
        if (attached_)
            raise(QStringLiteral("OnAttach"));
    } else if (dispid == CommonIds::Close) {
        open_ = false;
    }
    return {};
}

ScriptedBackend::ScriptedBackend() {
    Backend::install(this);
}

ScriptedBackend::~ScriptedBackend() {
    // Takes the backend out before its boards are destroyed.
    Backend::install(nullptr);
}

ScriptedBoard& ScriptedBackend::board(const QString& controlName) {
    // The map holds pointers, so a reference returned here stays valid when more boards are added.
    auto& slot = boards_[controlName];
    if (!slot)
        slot = std::make_unique<ScriptedBoard>(controlName, log_, step_, recording_);
    return *slot;
}

bool ScriptedBackend::hasBoard(const QString& controlName) const {
    return boards_.count(controlName) != 0;
}

std::unique_ptr<DeviceLink> ScriptedBackend::createLink(const ClassInfo& cls,
                                                        const QString& controlName) {
    // Finds the board a test may have scripted beforehand, with its values, failures and attached
    // state kept. Only the class and the opening are set anew.
    ScriptedBoard& scripted = board(controlName);
    scripted.cls_ = &cls;
    scripted.open_ = false; // a new device object has not opened it yet
    return std::make_unique<ScriptedLink>(scripted);
}

} // namespace kavlet::testing
