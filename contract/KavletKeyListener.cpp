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
    if (watch_ && dict_ == dict && pattern_ == pattern) {
        dict->keepWatch(keyPattern);
        return;
    }

    std::unique_ptr<DictionaryWatch> watch = dict->startWatch(this, keyPattern);
    if (dict_ && dict_ != dict)
        dict_->forgetListener(this);
    dropWatch();
    dict_ = dict;
    pattern_ = pattern;

    DictionaryWatch::Events events;
    events.keyChanged = [this](const QString& key, const QString& value) {
        queueKeyEvent(false, key, value);
    };
    events.keyRemoved = [this](const QString& key, const QString& value) {
        queueKeyEvent(true, key, value);
    };
    events.error = [this](const QString& description, int scode) {
        if (dict_)
            dict_->reportError(description, scode, this);
    };
    events.healthChanged = [this] {
        if (dict_)
            dict_->noteHealthChanged();
    };
    watch->setEvents(std::move(events));
    watch_ = std::move(watch);
    dict->noteHealthChanged();
}

void KavletKeyListener::dropWatch() {
    // Its events go with it: after this the old watch can raise nothing.
    watch_.reset();
    queued_.clear(); // what the old watch said no longer holds
}

void KavletKeyListener::queueKeyEvent(bool removal, const QString& key, const QString& value) {
    // One posted delivery per batch rather than one per key: a listing of a million keys
    // spends its time on the keys, not on the event queue.
    queued_.push_back({removal, key, value});
    if (!deliveryPosted_) {
        deliveryPosted_ = true;
        QMetaObject::invokeMethod(this, &KavletKeyListener::deliverKeyEvents, Qt::QueuedConnection);
    }
}

void KavletKeyListener::deliverKeyEvents() {
    deliveryPosted_ = false;
    QPointer<KavletKeyListener> self(this);
    // Taken one at a time from the front, so that a handler that runs an event loop of its
    // own (a message box) lets the rest through in their order, and a handler that replaces
    // the watch or deletes the listener stops the batch.
    while (self && !queued_.empty()) {
        const KeyEvent event = std::move(queued_.front());
        queued_.pop_front();
        if (event.removal)
            Q_EMIT OnKeyRemoval(event.key, event.value);
        else
            Q_EMIT OnKeyChange(event.key, event.value);
    }
}

} // namespace kavlet
