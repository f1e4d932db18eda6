/*
 * Turns typed member calls into dispatch-id calls on a link, and turns the link's named events
 * back into Qt signals. Reads pass through getConverted, which checks every value against the
 * expected type, while puts and method calls hand their arguments on unchanged. Events take the
 * other way: the sink queues them, deliver sorts them, and dispatchEvent hands a class's own
 * events to the subclass. A read that does not convert throws DeviceError to the caller, but one
 * thrown while an event is delivered becomes OnError.
 */
#include "contract/Device.h"

#include "contract/CommonIds.h"
#include "contract/Convert.h"
#include "contract/Error.h"

#include <QMetaObject>

namespace kavlet {

Device::Device(const ClassInfo& cls, std::unique_ptr<DeviceLink> link, QObject* parent)
    : QObject(parent)
    , cls_(cls)
    , link_(std::move(link)) {
    // Events always go through the event loop, so a handler never runs inside a call that the
    // program is making, and none reaches this object once it is gone.
    link_->setEventSink([this](const QString& event, const QVariantList& args) {
        // The event name and arguments are copied into the queued call, because the link's
        // references may be gone by the time it runs.
        QMetaObject::invokeMethod(
            this, [this, event, args] { deliver(event, args); }, Qt::QueuedConnection);
    });
}

Device::~Device() {
    // The sink holds this object's address and the link is destroyed only after this body, so it
    // is emptied first; an event raised during the link's teardown then finds no sink.
    link_->setEventSink({});
}

void Device::Open() {
    callMethod(CommonIds::Open);
}
void Device::Close() {
    callMethod(CommonIds::Close);
}
void Device::SetOpenFlag(bool flag) {
    callMethod(CommonIds::SetOpenFlag, {flag});
}
int Device::SerialNumber() {
    return getInt32(CommonIds::SerialNumber);
}
QString Device::DeviceName() {
    return getText(CommonIds::DeviceName);
}
bool Device::IsAttached() {
    return getBool(CommonIds::IsAttached);
}
int Device::DeviceVersion() {
    return getInt32(CommonIds::DeviceVersion);
}

QVariant Device::getConverted(int dispid, std::optional<int> index, ValueType type) {
    const QVariant raw = link_->get(dispid, index);
    const QVariant value = convertTo(type, raw);
    // An invalid QVariant is convertTo's sign of failure. The message names the member from the
    // class table, or gives the bare id when the table has no such entry.
    if (!value.isValid()) {
        const MemberInfo* member = findMember(cls_, dispid);
        mismatch(member ? toQString(member->name) : QString::number(dispid), type);
    }
    return value;
}

int Device::getInt32(int dispid, std::optional<int> index) {
    return getConverted(dispid, index, ValueType::Int32).toInt();
}

double Device::getDouble(int dispid, std::optional<int> index) {
    return getConverted(dispid, index, ValueType::Double).toDouble();
}

bool Device::getBool(int dispid, std::optional<int> index) {
    return getConverted(dispid, index, ValueType::Bool).toBool();
}

QString Device::getText(int dispid, std::optional<int> index) {
    return getConverted(dispid, index, ValueType::Text).toString();
}

int Device::getCount(int dispid) {
    const int count = getInt32(dispid);
    // The limit itself is allowed: 64 is returned, 65 throws.
    if (count > MaxCount) {
        const MemberInfo* member = findMember(cls_, dispid);
        throw DeviceError(progId(),
                          QStringLiteral("The board reports a %1 of %2, more than any board has "
                                         "(%3 at most)")
                              .arg(member ? toQString(member->name) : QString::number(dispid),
                                   QString::number(count), QString::number(MaxCount)));
    }
    return count;
}

void Device::putValue(int dispid, std::optional<int> index, const QVariant& value) {
    link_->put(dispid, index, value);
}

void Device::callMethod(int dispid, const QVariantList& args) {
    link_->call(dispid, args);
}

// Never returns, which lets the argument helpers below read their optional straight after the
// check.
void Device::mismatch(const QString& what, ValueType type) const {
    throw DeviceError(progId(), QStringLiteral("Type mismatch: %1 did not give %2")
                                    .arg(what, QString::fromLatin1(typeName(type))));
}

// A list that is too short counts the same as a value that does not convert. The index is 0-based
// but the message counts from 1, so a missing args[1] of OnError is reported as "argument 2 of
// OnError".
int Device::intArg(const QVariantList& args, int i, const QString& event) const {
    const auto v = i < args.size() ? asInt32(args[i]) : std::nullopt;
    if (!v)
        mismatch(QStringLiteral("argument %1 of %2").arg(i + 1).arg(event), ValueType::Int32);
    return *v;
}

double Device::doubleArg(const QVariantList& args, int i, const QString& event) const {
    const auto v = i < args.size() ? asDouble(args[i]) : std::nullopt;
    if (!v)
        mismatch(QStringLiteral("argument %1 of %2").arg(i + 1).arg(event), ValueType::Double);
    return *v;
}

bool Device::boolArg(const QVariantList& args, int i, const QString& event) const {
    const auto v = i < args.size() ? asBool(args[i]) : std::nullopt;
    if (!v)
        mismatch(QStringLiteral("argument %1 of %2").arg(i + 1).arg(event), ValueType::Bool);
    return *v;
}

QString Device::textArg(const QVariantList& args, int i, const QString& event) const {
    const auto v = i < args.size() ? asText(args[i]) : std::nullopt;
    if (!v)
        mismatch(QStringLiteral("argument %1 of %2").arg(i + 1).arg(event), ValueType::Text);
    return *v;
}

// Does nothing by default, so an event listed in the class table but not handled by a subclass is
// silently dropped.
void Device::dispatchEvent(const QString&, const QVariantList&) {}

void Device::deliver(const QString& event, const QVariantList& args) {
    // A board that sends an event this class does not have, or arguments that do not fit,
    // is reported as the library's own error event rather than crashing the program.
    try {
        // The three shared events are matched by name before the class table is consulted, so they
        // work without an entry in it.
        if (event == QLatin1String("OnAttach"))
            Q_EMIT OnAttach();
        else if (event == QLatin1String("OnDetach"))
            Q_EMIT OnDetach();
        else if (event == QLatin1String("OnError"))
            Q_EMIT OnError(textArg(args, 0, event), intArg(args, 1, event));
        else if (findEvent(cls_, event.toStdString()))
            dispatchEvent(event, args);
        else
            throw DeviceError(progId(), QStringLiteral("Unknown event %1").arg(event));
    } catch (const DeviceError& e) {
        // The arguments of a signal are converted before it is emitted, so a bad one leads here
        // without the original signal having gone out.
        Q_EMIT OnError(e.description(), e.scode());
    }
}

} // namespace kavlet
