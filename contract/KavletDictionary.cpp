/*
 * Connects a program to a dictionary server through a replaceable link and turns what the link
 * raises into Qt signals. The constructor takes a link from the factories and hooks its events;
 * each handler posts to the event loop, and the posted call emits the signal. ConnectServer has to
 * succeed in its checks before a listener can obtain a watch. Listeners with watches are
 * remembered, so that their health can be added to the link's and their watches dropped before the
 * link goes.
 */
#include "contract/KavletDictionary.h"

#include "contract/Error.h"
#include "contract/KavletKeyListener.h"

#include <QMetaObject>

namespace kavlet {

namespace {

// A function-local static is built on first use, so start-up code in another source file can set a
// factory without depending on the order in which globals are constructed.
DictionaryLinkFactory& installedFactory() {
    static DictionaryLinkFactory factory;
    return factory;
}

DictionaryLinkFactory& defaultFactory() {
    static DictionaryLinkFactory factory;
    return factory;
}

// The link of a program that set up no dictionary link: it can reach no server, and says so
// when asked to.
class NoDictionaryLink : public DictionaryLink {
public:
    void connectServer(const QString& host, int port, int) override {
        host_ = host;
        port_ = port;
        // Raised before this call returns; the dictionary's handler queues it, so the program sees
        // OnError only after ConnectServer has come back.
        raiseError(QStringLiteral("No dictionary link is set up"), DictionaryScode::ConnectFailed);
    }
    QString serverAddress() const override { return host_; }
    int serverPort() const override { return port_; }
    bool isConnected() const override { return false; }
    std::unique_ptr<DictionaryWatch> listen(const KeyPattern&) override {
        return std::make_unique<DictionaryWatch>();
    }

private:
    QString host_;
    int port_ = 0;
};

[[noreturn]] void fail(const QString& description, int scode) {
    throw DeviceError(QString::fromLatin1(KavletDictionary::progId), description, scode);
}

} // namespace

std::unique_ptr<DictionaryLink> createDictionaryLink() {
    const DictionaryLinkFactory& factory = installedFactory();
    return factory ? factory() : createDefaultDictionaryLink();
}

std::unique_ptr<DictionaryLink> createDefaultDictionaryLink() {
    const DictionaryLinkFactory& factory = defaultFactory();
    if (!factory)
        return std::make_unique<NoDictionaryLink>();
    return factory();
}

void installDictionaryLinkFactory(DictionaryLinkFactory factory) {
    installedFactory() = std::move(factory);
}

void setDefaultDictionaryLinkFactory(DictionaryLinkFactory factory) {
    defaultFactory() = std::move(factory);
}

KavletDictionary::KavletDictionary(QObject* parent)
    : QObject(parent)
    , link_(createDictionaryLink()) {
    // Queued, so no handler runs inside a call the program is making, and nothing reaches
    // this object once it is gone.
    DictionaryLink::Events events;
    events.serverConnected = [this] {
        noteHealthChanged();
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Cleared in the queued call, not when the link raises the event, so errors queued
                // before the connect are still judged against the old record.
                reported_.clear();
                Q_EMIT OnServerConnect();
            },
            Qt::QueuedConnection);
    };
    events.error = [this](const QString& description, int scode) {
        reportError(description, scode, link_.get());
    };
    events.connectionLost = [this] {
        noteHealthChanged();
        QMetaObject::invokeMethod(
            this, [this] { Q_EMIT connectionLost(); }, Qt::QueuedConnection);
    };
    events.healthChanged = [this] { noteHealthChanged(); };
    link_->setEvents(std::move(events));
}

KavletDictionary::~KavletDictionary() {
    // Watches never outlive the link that made them.
    for (const QPointer<KavletKeyListener>& listener : std::as_const(listeners_)) {
        if (listener)
            listener->dropWatch();
    }
    // The link is destroyed after the other members, so an event it raised while going would reach
    // members that no longer exist.
    link_->setEvents({});
}

void KavletDictionary::ConnectServer(const QString& host, int port, int third) {
    if (connectCalled_)
        fail(QStringLiteral("The dictionary is already connected to %1:%2")
                 .arg(link_->serverAddress(), QString::number(link_->serverPort())),
             DictionaryScode::InvalidArgument);
    if (host.trimmed().isEmpty())
        fail(QStringLiteral("No server host was given"), DictionaryScode::InvalidArgument);
    if (port < 1 || port > 65535)
        fail(QStringLiteral("Invalid server port %1: a port lies between 1 and 65535").arg(port),
             DictionaryScode::InvalidArgument);
    if (third < 0)
        fail(QStringLiteral("Invalid database index %1: indexes start at 0").arg(third),
             DictionaryScode::InvalidArgument);
    // Set only after the checks, so a rejected argument leaves the object free for another try. A
    // connection that fails later still uses up the one call.
    connectCalled_ = true;
    link_->connectServer(host, port, third);
}

int KavletDictionary::ServerPort() {
    return link_->serverPort();
}

QString KavletDictionary::ServerAddress() {
    return link_->serverAddress();
}

bool KavletDictionary::IsConnected() {
    return link_->isConnected();
}

void KavletDictionary::describeKey(const QString& key,
                                   std::function<void(const KeyDetails&)> answer) {
    link_->describeKey(key, [this, answer = std::move(answer)](const KeyDetails& details) {
        QMetaObject::invokeMethod(
            this, [answer, details] { answer(details); }, Qt::QueuedConnection);
    });
}

LinkHealth KavletDictionary::linkHealth() const {
    LinkHealth health = link_->health();
    for (const QPointer<KavletKeyListener>& listener : listeners_) {
        if (listener && listener->watch_)
            health.add(listener->watch_->health());
    }
    return health;
}

void KavletDictionary::noteHealthChanged() {
    if (healthPosted_)
        return;
    healthPosted_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Reset before the signal, so a change that arrives while a handler runs posts a new
            // notice instead of being lost.
            healthPosted_ = false;
            Q_EMIT linkHealthChanged();
        },
        Qt::QueuedConnection);
}

// Listen calls this before it drops its old watch, so a throw here leaves that watch running.
std::unique_ptr<DictionaryWatch> KavletDictionary::startWatch(KavletKeyListener* listener,
                                                              const KeyPattern& pattern) {
    if (!connectCalled_)
        throw DeviceError(QString::fromLatin1(KavletKeyListener::progId),
                          QStringLiteral("The dictionary has no server: call ConnectServer first"),
                          DictionaryScode::NotConnected);
    // Destroyed listeners leave null pointers behind, pruned here. A listener that changes its
    // pattern must stay listed once, or linkHealth would add its keys twice.
    listeners_.removeAll(nullptr);
    if (!listeners_.contains(listener))
        listeners_.append(listener);
    return link_->listen(pattern);
}

void KavletDictionary::keepWatch(const KeyPattern& pattern) {
    link_->listenAgain(pattern);
}

void KavletDictionary::forgetListener(KavletKeyListener* listener) {
    listeners_.removeAll(listener);
}

// If the link reports AccessDenied, it is recorded and emitted; a listener then reporting
// AccessDenied is dropped, as the code matches and the reporter differs. The link reporting it
// again is emitted again. The reporter is only compared, never dereferenced, so it may be gone by
// then.
void KavletDictionary::reportError(const QString& description, int scode, const void* reporter) {
    QMetaObject::invokeMethod(
        this,
        [this, description, scode, reporter] {
            for (const Reported& earlier : std::as_const(reported_)) {
                if (earlier.scode == scode && earlier.reporter != reporter)
                    return;
            }
            // Recorded before the signal, so a handler that runs its own event loop already has
            // this failure counted.
            reported_.append({reporter, scode});
            Q_EMIT OnError(description, scode);
        },
        Qt::QueuedConnection);
}

} // namespace kavlet
