/*
 * Holds what the simulated boards share: the open, plugged and attached state, the dispatch of
 * member calls and the reporting to observers. get, put and call go through read, write and
 * invoke, which look the member up by dispid and hand what is not common to the subclass; a
 * refusal travels as a thrown DeviceError. Open and plugIn start a one-shot timer that ends in
 * attachNow, and Close and unplug stop it. Events go out through send, to the observers first and
 * then to the program.
 */
#include "boards/SimulatedBoard.h"

#include "contract/CommonIds.h"
#include "contract/Convert.h"
#include "contract/Error.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace kavlet::sim {

namespace {
constexpr int AttachDelayMs = 500;

// Fractions of a microsecond are cut off: 1 s and 1500 ns gives 1000001.
qint64 microseconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<qint64>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}
} // namespace

// Seeding with the serial number makes the random sequence repeatable for a given board. The seed
// reads identity_, which is declared before random_, because the parameter has already been moved
// from.
SimulatedBoard::SimulatedBoard(const ClassInfo& cls, Identity identity)
    : cls_(cls)
    , identity_(std::move(identity))
    , random_(static_cast<std::mt19937::result_type>(identity_.serialNumber)) {
    clock_.start();
    attachDelay_.setSingleShot(true);
    attachDelay_.setInterval(AttachDelayMs);
    connect(&attachDelay_, &QTimer::timeout, this, &SimulatedBoard::attachNow);
}

void SimulatedBoard::attachNow() {
    // The state is checked again here because both the timer and plugIn lead to this point.
    // attached_ is set before the hook and OnAttach, so members can already be read when the event
    // arrives.
    if (open_ && plugged_ && !attached_) {
        attached_ = true;
        attached();
        send(QStringLiteral("OnAttach"));
        Q_EMIT attachedChanged(true);
    }
}

void SimulatedBoard::plugIn() {
    plugged_ = true;
    if (open_ && !attached_ && replaying_)
        attachNow();
    else if (open_ && !attached_)
        attachDelay_.start();
}

void SimulatedBoard::unplug() {
    plugged_ = false;
    attachDelay_.stop();
    if (!attached_)
        return;
    // Cleared before the hook and OnDetach, so a member used in answer to the event is refused as
    // detached.
    attached_ = false;
    detached();
    if (open_)
        send(QStringLiteral("OnDetach"));
    Q_EMIT attachedChanged(false);
}

void SimulatedBoard::reportError(const QString& description, int code) {
    send(QStringLiteral("OnError"), {description, code});
}

void SimulatedBoard::replayEvent(const QString& event, const QVariantList& args) {
    replayed(event, args);
    // Uses send because raiseEvent stays silent while replaying.
    send(event, args);
}

// Adding an observer twice has no effect, and neither does removing one that is not there. The
// pointers are not owned, so an observer has to be removed before it is destroyed.
void SimulatedBoard::addObserver(BoardObserver* observer) {
    if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end())
        observers_.push_back(observer);
}

void SimulatedBoard::removeObserver(BoardObserver* observer) {
    std::erase(observers_, observer);
}

void SimulatedBoard::send(const QString& event, const QVariantList& args) {
    // Observers hear of the event before it is raised, so whatever is done in answer to it is
    // recorded after it.
    if (!observers_.empty())
        notify({BoardActivity::Kind::Event, event, std::nullopt, args, {}});
    raise(event, args);
}

void SimulatedBoard::notify(const BoardActivity& activity) {
    // The copy carries the two times but still refers to the caller's values, so an observer that
    // keeps them beyond observe() must copy them.
    BoardActivity stamped = activity;
    stamped.monotonicUs = microseconds(CLOCK_MONOTONIC);
    stamped.wallUs = microseconds(CLOCK_REALTIME);
    // An observer may go while it is told; with several, they are told from a copy.
    if (observers_.size() == 1) {
        observers_.front()->observe(*this, stamped);
        return;
    }
    for (BoardObserver* observer : std::vector(observers_))
        observer->observe(*this, stamped);
}

void SimulatedBoard::tell(BoardActivity::Kind kind, int dispid, std::optional<int> index,
                          const QVariantList& values, const QString& error) {
    const MemberInfo* member = findMember(cls_, dispid);
    // Kept in a local because the activity's name is only a view of it. An unknown dispid 7 is
    // shown as #7.
    const QString unknown = member ? QString() : QStringLiteral("#%1").arg(dispid);
    notify({kind, member ? QAnyStringView(member->name) : unknown, index, values, error});
}

std::optional<double> SimulatedBoard::numberIn(const QJsonValue& value, double min, double max) {
    const double number = value.toDouble(std::nan(""));
    // The text "3" is not a JSON number and gives nothing. The negated test also turns away NaN,
    // for which both comparisons are false.
    if (!value.isDouble() || !(number >= min && number <= max))
        return std::nullopt;
    return number;
}

std::optional<int> SimulatedBoard::wholeNumberIn(const QJsonValue& value, int min, int max) {
    const std::optional<double> number = numberIn(value, min, max);
    // 4.0 passes as 4 and 4.5 gives nothing. The int bounds were checked first, so the cast cannot
    // overflow.
    if (!number || *number != std::floor(*number))
        return std::nullopt;
    return static_cast<int>(*number);
}

// Subclasses pass on names they do not know, so this always answers with a reason.
std::optional<QString> SimulatedBoard::setInput(const QString& name, const QJsonValue&) {
    return QStringLiteral("%1 has no input %2").arg(toQString(cls_.className), name);
}

void SimulatedBoard::refuse(const QString& description) const {
    throw DeviceError(toQString(cls_.progId), description);
}

int SimulatedBoard::checkIndex(std::optional<int> index, int count) const {
    // A missing index is refused like a bad one. A count of 4 allows 0 to 3, and a count of 0
    // allows none.
    if (!index || *index < 0 || *index >= count)
        refuse(QStringLiteral("Index out of range"));
    return *index;
}

int SimulatedBoard::intValue(const QVariant& value) const {
    const auto v = asInt32(value);
    // refuse does not return, so the value below is read only when the conversion succeeded.
    if (!v)
        refuse(QStringLiteral("Type mismatch"));
    return *v;
}

double SimulatedBoard::doubleValue(const QVariant& value) const {
    const auto v = asDouble(value);
    if (!v)
        refuse(QStringLiteral("Type mismatch"));
    return *v;
}

bool SimulatedBoard::boolValue(const QVariant& value) const {
    const auto v = asBool(value);
    if (!v)
        refuse(QStringLiteral("Type mismatch"));
    return *v;
}

double SimulatedBoard::inRange(double value, double min, double max) const {
    // Both ends are allowed, and NaN is refused because the test is negated.
    if (!(value >= min && value <= max))
        refuse(QStringLiteral("Value out of range"));
    return value;
}

// Observed or not, a member does the same; an observer sees what it gave or why it refused.
QVariant SimulatedBoard::get(int dispid, std::optional<int> index) {
    if (observers_.empty())
        return read(dispid, index);
    try {
        const QVariant value = read(dispid, index);
        tell(BoardActivity::Kind::Get, dispid, index, {value});
        return value;
    } catch (const DeviceError& e) {
        tell(BoardActivity::Kind::Get, dispid, index, {}, e.description());
        throw;
    }
}

void SimulatedBoard::put(int dispid, std::optional<int> index, const QVariant& value) {
    if (observers_.empty())
        return write(dispid, index, value);
    try {
        write(dispid, index, value);
        // Told after the write, so an event raised inside putMember is recorded before the put
        // that caused it.
        tell(BoardActivity::Kind::Put, dispid, index, {value});
    } catch (const DeviceError& e) {
        tell(BoardActivity::Kind::Put, dispid, index, {value}, e.description());
        // The program gets the same refusal whether or not anyone observes.
        throw;
    }
}

QVariant SimulatedBoard::call(int dispid, const QVariantList& args) {
    if (observers_.empty()) {
        invoke(dispid, args);
        return {};
    }
    try {
        invoke(dispid, args);
        tell(BoardActivity::Kind::Call, dispid, std::nullopt, args);
    } catch (const DeviceError& e) {
        tell(BoardActivity::Kind::Call, dispid, std::nullopt, args, e.description());
        throw;
    }
    return {};
}

QVariant SimulatedBoard::read(int dispid, std::optional<int> index) {
    const MemberInfo* member = findMember(cls_, dispid);
    if (!member || !member->readable())
        refuse(QStringLiteral("Member not found"));
    // Answered ahead of the attachment check, so a program can ask while the board is detached.
    if (dispid == CommonIds::IsAttached)
        return attached_;
    if (!attached_)
        refuse(QStringLiteral("Device is not attached"));
    switch (dispid) {
    case CommonIds::SerialNumber:
        return identity_.serialNumber;
    case CommonIds::DeviceName:
        return identity_.deviceName;
    case CommonIds::DeviceVersion:
        return identity_.deviceVersion;
    default:
        return getMember(*member, index);
    }
}

void SimulatedBoard::write(int dispid, std::optional<int> index, const QVariant& value) {
    const MemberInfo* member = findMember(cls_, dispid);
    // The lookup comes first, so an unknown or read-only member is reported as not found even
    // while detached.
    if (!member || !member->writable())
        refuse(QStringLiteral("Member not found"));
    if (!attached_)
        refuse(QStringLiteral("Device is not attached"));
    putMember(*member, index, value);
}

void SimulatedBoard::invoke(int dispid, const QVariantList& args) {
    const MemberInfo* member = findMember(cls_, dispid);
    if (!member || !member->isMethod())
        refuse(QStringLiteral("Member not found"));
    switch (dispid) {
    case CommonIds::Open:
        open_ = true;
        // Opening an attached board changes nothing; opening again during the wait restarts the
        // delay.
        if (plugged_ && !attached_)
            attachDelay_.start();
        return;
    case CommonIds::Close:
        // Unlike unplug, closing sends no OnDetach. plugged_ keeps its value, so a later Open can
        // attach the board again.
        open_ = false;
        attachDelay_.stop();
        if (attached_) {
            attached_ = false;
            detached();
            Q_EMIT attachedChanged(false);
        }
        return;
    case CommonIds::SetOpenFlag:
        return;
    default:
        if (!attached_)
            refuse(QStringLiteral("Device is not attached"));
        callMember(*member, args);
        return;
    }
}

// A board with methods of its own overrides this; for the others each such call is refused.
void SimulatedBoard::callMember(const MemberInfo&, const QVariantList&) {
    refuse(QStringLiteral("Member not found"));
}

} // namespace kavlet::sim
