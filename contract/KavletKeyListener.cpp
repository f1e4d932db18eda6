#include "contract/KavletKeyListener.h"

#include "contract/Error.h"
#include "contract/KavletDictionary.h"

#include <QMetaObject>

namespace kavlet {

KavletKeyListener::KavletKeyListener(QObject* parent)
    : QObject(parent) {}

KavletKeyListener::~KavletKeyListener() {
    watch_.reset();
    if (dict_)
        dict_->forgetListener(this);
}

void KavletKeyListener::Listen(KavletDictionary* dict, const QString& pattern) {
    const QString source = QString::fromLatin1(progId);
    if (!dict)
        throw DeviceError(source, QStringLiteral("Listen needs a dictionary"),
                          DictionaryScode::InvalidArgument);
    const KeyPattern keyPattern(pattern);
    if (!keyPattern.isValid())
        throw DeviceError(
            source,
            QStringLiteral("Invalid key pattern \"%1\": %2").arg(pattern, keyPattern.errorString()),
            DictionaryScode::InvalidArgument);
    if (watch_ && dict_ == dict && pattern_ == pattern)
        return;

    std::unique_ptr<DictionaryWatch> watch = dict->startWatch(this, keyPattern);
    if (dict_ && dict_ != dict)
        dict_->forgetListener(this);
    watch_.reset();
    dict_ = dict;
    pattern_ = pattern;
    const quint64 serial = ++watchSerial_;

    DictionaryWatch::Events events;
    events.keyChanged = [this, serial](const QString& key, const QString& value) {
        QMetaObject::invokeMethod(
            this,
            [this, serial, key, value] {
                if (serial == watchSerial_ && watch_)
                    Q_EMIT OnKeyChange(key, value);
            },
            Qt::QueuedConnection);
    };
    events.keyRemoved = [this, serial](const QString& key, const QString& value) {
        QMetaObject::invokeMethod(
            this,
            [this, serial, key, value] {
                if (serial == watchSerial_ && watch_)
                    Q_EMIT OnKeyRemoval(key, value);
            },
            Qt::QueuedConnection);
    };
    events.error = [this, serial](const QString& description, int scode) {
        if (serial == watchSerial_ && dict_)
            dict_->reportError(description, scode);
    };
    watch->setEvents(std::move(events));
    watch_ = std::move(watch);
}

void KavletKeyListener::dropWatch() {
    watch_.reset();
    ++watchSerial_;
}

} // namespace kavlet
