/*
 * Puts a test in the place of the dictionary and its key listener by installing a link factory for
 * as long as the script lives. Each link from that factory, and each watch that a link's listen
 * returns, registers itself with the script as a raw pointer and takes itself off when destroyed.
 * Calls and reads go down from a link into the script, which records them in the backend's log and
 * throws for a call set to fail. Events go up from raise through the registered links and watches
 * to their handlers. With a real counterpart inside, a link or watch also passes work and events
 * through.
 */
#include "testing/ScriptedDictionary.h"

#include "contract/Error.h"
#include "contract/KavletDictionary.h"
#include "contract/KavletKeyListener.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace kavlet::testing {

namespace {

const QString dictName = QString::fromLatin1(ScriptedDictionary::dictBoard);
const QString listenerName = QString::fromLatin1(ScriptedDictionary::listenerBoard);

// What each property reads while a test has not set it, and the type a test must give.
QVariant zeroOf(const QString& member) {
    // The type of each value matters as much as the value, because set compares type ids against
    // it.
    if (member == QLatin1String("IsConnected"))
        return false;
    if (member == QLatin1String("ServerAddress"))
        return QString();
    if (member == QLatin1String("ServerPort"))
        return 0;
    // An invalid variant marks a name that is no property. Both set and boardOfMember test for it,
    // so a property added above becomes known to both.
    return {};
}

// These two go through logCall, which looks in fails_. A property read goes through logGet, which
// does not, so it cannot be made to fail.
bool isMethod(const QString& member) {
    return member == QLatin1String("ConnectServer") || member == QLatin1String("Listen");
}

[[noreturn]] void invalid(const QString& message) {
    throw std::invalid_argument(message.toStdString());
}

// True for an empty list too, so raise checks the count as well.
bool allTexts(const QVariantList& args) {
    return std::all_of(args.begin(), args.end(),
                       [](const QVariant& arg) { return arg.typeId() == QMetaType::QString; });
}

// Drops the pointer only, since the lists do not own their objects. An item that is not in the
// list leaves it unchanged.
template <typename T> void forget(std::vector<T*>& list, T* item) {
    list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

} // namespace

// A listener's watch: what the test raises, or, live, what the real watch reports.
class ScriptedKeyWatch : public DictionaryWatch {
public:
    ScriptedKeyWatch(ScriptedDictionary* owner, std::unique_ptr<DictionaryWatch> real)
        : owner_(owner)
        , real_(std::move(real)) {
        if (owner_)
            owner_->watches_.push_back(this);
        if (!real_)
            return;
        // The real watch's events are raised again as this object's own, so handlers set here get
        // them the same way as those a test raises.
        Events forward;
        forward.keyChanged = [this](const QString& key, const QString& value) {
            raiseKeyChanged(key, value);
        };
        forward.keyRemoved = [this](const QString& key, const QString& value) {
            raiseKeyRemoved(key, value);
        };
        forward.error = [this](const QString& description, int scode) {
            raiseError(description, scode);
        };
        forward.healthChanged = [this] { raiseHealthChanged(); };
        real_->setEvents(std::move(forward));
    }

    ~ScriptedKeyWatch() override {
        // The real watch goes first, while this object is still whole, because its handlers hold
        // this.
        real_.reset();
        if (owner_)
            forget(owner_->watches_, this);
    }

    LinkHealth health() const override { return real_ ? real_->health() : LinkHealth{}; }

    void changed(const QString& key, const QString& value) const { raiseKeyChanged(key, value); }
    void removed(const QString& key, const QString& value) const { raiseKeyRemoved(key, value); }

    // Not owned. The script's destructor sets it to null when this watch outlives the script, so
    // it is tested before use.
    ScriptedDictionary* owner_;

private:
    std::unique_ptr<DictionaryWatch> real_;
};

// A dictionary's link: properties as the test set them, or, live, from the real link.
class ScriptedDictionaryLink : public DictionaryLink {
public:
    ScriptedDictionaryLink(ScriptedDictionary* owner, std::unique_ptr<DictionaryLink> real)
        : owner_(owner)
        , real_(std::move(real)) {
        if (owner_)
            owner_->links_.push_back(this);
        if (!real_)
            return;
        Events forward;
        forward.serverConnected = [this] { raiseServerConnected(); };
        forward.error = [this](const QString& description, int scode) {
            raiseError(description, scode);
        };
        forward.connectionLost = [this] { raiseConnectionLost(); };
        forward.healthChanged = [this] { raiseHealthChanged(); };
        real_->setEvents(std::move(forward));
    }

    ~ScriptedDictionaryLink() override {
        // The handlers come off before the real link is destroyed, so what it reports while
        // closing does not reach this object.
        if (real_)
            real_->setEvents({});
        real_.reset();
        if (owner_)
            forget(owner_->links_, this);
    }

    void connectServer(const QString& host, int port, int database) override {
        // Logging comes first: when ConnectServer is set to fail, logCall throws and the real link
        // is not asked to connect.
        if (owner_)
            owner_->logCall(dictName, QStringLiteral("ConnectServer"), {host, port, database});
        if (real_)
            real_->connectServer(host, port, database);
    }

    QString serverAddress() const override {
        return read(QStringLiteral("ServerAddress"), [this] { return real_->serverAddress(); })
            .toString();
    }
    int serverPort() const override {
        return read(QStringLiteral("ServerPort"), [this] { return real_->serverPort(); }).toInt();
    }
    bool isConnected() const override {
        return read(QStringLiteral("IsConnected"), [this] { return real_->isConnected(); })
            .toBool();
    }

    // Not a member of the library's: read without a log, and scripted it is always live.
    LinkHealth health() const override { return real_ ? real_->health() : LinkHealth{}; }

    std::unique_ptr<DictionaryWatch> listen(const KeyPattern& pattern) override {
        if (owner_)
            owner_->logCall(listenerName, QStringLiteral("Listen"), {dictName, pattern.text()});
        // Reached only when logCall did not throw, so a Listen set to fail registers no watch and
        // leaves listening() as it was. Without a real link the pattern goes no further than the
        // log.
        return std::make_unique<ScriptedKeyWatch>(owner_, real_ ? real_->listen(pattern) : nullptr);
    }
    // Logged as a plain Listen, so a failure set for Listen applies here too. No second watch is
    // registered.
    void listenAgain(const KeyPattern& pattern) override {
        if (owner_)
            owner_->logCall(listenerName, QStringLiteral("Listen"), {dictName, pattern.text()});
        if (real_)
            real_->listenAgain(pattern);
    }

    void connected() const { raiseServerConnected(); }
    void failed(const QString& description, int scode) const { raiseError(description, scode); }

    ScriptedDictionary* owner_;

private:
    // A real link takes precedence over the values the test set, and the value is logged whichever
    // source gave it. fromReal dereferences real_, so it may run only on the branch where real_ is
    // set.
    QVariant read(const QString& member, const std::function<QVariant()>& fromReal) const {
        QVariant value = real_ ? fromReal() : owner_ ? owner_->property(member) : zeroOf(member);
        if (owner_)
            owner_->logGet(member, value);
        return value;
    }

    std::unique_ptr<DictionaryLink> real_;
};

ScriptedDictionary::ScriptedDictionary(ScriptedBackend& backend)
    : backend_(backend) {
    // The lambda reads live_ at each creation, so scripted and live links can exist side by side.
    installDictionaryLinkFactory([this]() -> std::unique_ptr<DictionaryLink> {
        if (!live_)
            return std::make_unique<ScriptedDictionaryLink>(this, nullptr);
        return std::make_unique<ScriptedDictionaryLink>(
            this, real_ ? real_() : createDefaultDictionaryLink());
    });
}

ScriptedDictionary::~ScriptedDictionary() {
    // The factory holds this, so it is withdrawn before the script goes.
    installDictionaryLinkFactory({});
    // Objects that outlive the script read zeros and log nothing.
    for (ScriptedDictionaryLink* link : links_)
        link->owner_ = nullptr;
    for (ScriptedKeyWatch* watch : watches_)
        watch->owner_ = nullptr;
}

void ScriptedDictionary::set(const QString& member, const QVariant& value) {
    const QVariant zero = zeroOf(member);
    if (!zero.isValid())
        invalid(QStringLiteral("%1 has no property %2").arg(boardOfMember(member), member));
    // The types must match exactly, with no conversion: ServerPort takes the int 7000 but refuses
    // the text "7000" and a 64-bit 7000.
    if (value.typeId() != zero.typeId())
        invalid(QStringLiteral("%1 takes a value of type %2").arg(member, zero.typeName()));
    properties_[member] = value;
}

void ScriptedDictionary::fail(const QString& member, const QString& description) {
    if (!isMethod(member))
        invalid(QStringLiteral("only ConnectServer and Listen can be made to fail, not %1")
                    .arg(member));
    // A second call for the same member replaces the description. Entries are not removed, so
    // every later call of that member fails while the script lives.
    fails_[member] = description;
}

void ScriptedDictionary::raise(const QString& event, const QVariantList& args) {
    // A handler may create links or watches, which changes the member lists. Looping over copies
    // keeps the iterators valid, and the newcomers do not get this event.
    const std::vector<ScriptedDictionaryLink*> links = links_;
    const std::vector<ScriptedKeyWatch*> watches = watches_;
    if (event == QLatin1String("OnServerConnect")) {
        if (!args.isEmpty())
            invalid(QStringLiteral("OnServerConnect takes no arguments"));
        // Raising the event sets no property: on a scripted link IsConnected still reads false
        // until the test sets it.
        for (const ScriptedDictionaryLink* link : links)
            link->connected();
    } else if (event == QLatin1String("OnError")) {
        // The size is tested first, which keeps args[0] and args[1] in range. An SCODE held as a
        // double, such as 5.0, is refused, not converted.
        if (args.size() != 2 || args[0].typeId() != QMetaType::QString ||
            args[1].typeId() != QMetaType::Int)
            invalid(QStringLiteral("OnError takes [Description, SCODE]: a text and an integer"));
        for (const ScriptedDictionaryLink* link : links)
            link->failed(args[0].toString(), args[1].toInt());
    } else if (event == QLatin1String("OnKeyChange") || event == QLatin1String("OnKeyRemoval")) {
        if (args.size() != 2 || !allTexts(args))
            invalid(QStringLiteral("%1 takes [Key, Value]: two texts").arg(event));
        const bool change = event == QLatin1String("OnKeyChange");
        // The key is not compared with the patterns listened to, so each watch gets it, also one
        // whose pattern does not match.
        for (const ScriptedKeyWatch* watch : watches) {
            if (change)
                watch->changed(args[0].toString(), args[1].toString());
            else
                watch->removed(args[0].toString(), args[1].toString());
        }
    } else {
        invalid(QStringLiteral("the dictionary and the listener have no event %1").arg(event));
    }
}

QString ScriptedDictionary::boardOfMember(const QString& member) {
    if (member == QLatin1String("Listen"))
        return listenerName;
    if (member == QLatin1String("ConnectServer") || zeroOf(member).isValid())
        return dictName;
    return {};
}

QString ScriptedDictionary::boardOfEvent(const QString& event) {
    if (event == QLatin1String("OnServerConnect") || event == QLatin1String("OnError"))
        return dictName;
    if (event == QLatin1String("OnKeyChange") || event == QLatin1String("OnKeyRemoval"))
        return listenerName;
    return {};
}

QVariant ScriptedDictionary::property(const QString& member) const {
    return properties_.value(member, zeroOf(member));
}

void ScriptedDictionary::logGet(const QString& member, const QVariant& value) {
    backend_.record(
        {0, dictName, QStringLiteral("get"), member, std::nullopt, std::nullopt, value, {}, {}});
}

void ScriptedDictionary::logCall(const QString& board, const QString& member,
                                 const QVariantList& args) {
    Call call{0, board, QStringLiteral("call"), member, std::nullopt, std::nullopt, {}, args, {}};
    const auto failure = fails_.constFind(member);
    if (failure == fails_.cend()) {
        backend_.record(call);
        return;
    }
    // The error goes into the entry before it is recorded, and recording comes before the throw,
    // so the log shows the failed call.
    call.error = *failure;
    backend_.record(call);
    const char* progId = board == dictName ? KavletDictionary::progId : KavletKeyListener::progId;
    throw DeviceError(QString::fromLatin1(progId), *failure);
}

} // namespace kavlet::testing
