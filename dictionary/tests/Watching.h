#pragma once

#include "contract/KavletDictionary.h"
#include "contract/KavletKeyListener.h"
#include "defaults/DictionaryDefaults.h"
#include "dictionary/MirrorAuditor.h"
#include "dictionary/Timeouts.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

namespace kavlet::dictionary::testing {

// Runs the event loop until done() holds or timeoutMs pass; returns done(). Sleeps while
// nothing happens: a tick wakes it to look at the clock.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
    const QDeadlineTimer deadline(timeoutMs);
    QTimer tick;
    tick.start(10);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Runs the event loop for ms, whatever happens.
inline void runFor(int ms) {
    waitUntil([] { return false; }, ms);
}

// A dictionary and a listener as a program holds them, with everything they report.
// The link's timeouts shortened while it lives, so a test of a silent peer waits as briefly as
// it can instead of the seconds a real server is given.
class ShortTimeouts {
public:
    explicit ShortTimeouts(int milliseconds)
        : saved_(timeouts()) {
        timeouts() = {milliseconds, milliseconds, milliseconds};
    }
    ~ShortTimeouts() { timeouts() = saved_; }

private:
    Timeouts saved_;
};

// The checks at another pace while it lives; by default the slow listing at once and as fast
// as its pages' cost lets it, for a test of what it repairs.
class AuditPaceFor {
public:
    explicit AuditPaceFor(AuditPace pace = {1000000, 0})
        : saved_(auditPace()) {
        auditPace() = pace;
    }
    ~AuditPaceFor() { auditPace() = saved_; }
    AuditPaceFor(const AuditPaceFor&) = delete;
    AuditPaceFor& operator=(const AuditPaceFor&) = delete;

private:
    AuditPace saved_;
};

struct Watching {
    // Made first: the dictionary below reaches its server through the real link, as keywatch's.
    struct RealLink {
        RealLink() { defaults::installDictionaryDefaults(); }
    } realLink;

    struct Error {
        QString description;
        int scode = 0;
    };

    std::unique_ptr<QObject> owner = std::make_unique<QObject>();
    KavletDictionary* dict = new KavletDictionary(owner.get());
    KavletKeyListener* listener = new KavletKeyListener(owner.get());
    int connects = 0;
    QList<Error> errors;
    QMap<QString, QString> mirror; // what a window following the events would show
    QStringList log;               // "change key=value" and "remove key", in order

    Watching() {
        QObject::connect(dict, &KavletDictionary::OnServerConnect, owner.get(),
                         [this] { ++connects; });
        QObject::connect(dict, &KavletDictionary::OnError, owner.get(),
                         [this](const QString& description, int scode) {
                             errors.append({description, scode});
                         });
        QObject::connect(listener, &KavletKeyListener::OnKeyChange, owner.get(),
                         [this](const QString& key, const QString& value) {
                             mirror.insert(key, value);
                             log.append(QStringLiteral("change %1=%2").arg(key, value));
                         });
        QObject::connect(listener, &KavletKeyListener::OnKeyRemoval, owner.get(),
                         [this](const QString& key, const QString&) {
                             mirror.remove(key);
                             log.append(QStringLiteral("remove %1").arg(key));
                         });
    }

    // Connects to the server and listens with pattern once it is up, as keywatch does.
    bool connectAndListen(quint16 port, const QString& pattern = QStringLiteral(".*"),
                          int database = 0) {
        QObject::connect(dict, &KavletDictionary::OnServerConnect, owner.get(),
                         [this, pattern] { listener->Listen(dict, pattern); });
        dict->ConnectServer(QStringLiteral("127.0.0.1"), port, database);
        return waitUntil([this] { return connects > 0 || !errors.isEmpty(); }) && connects > 0;
    }

    bool hasLogged(const QString& line) const { return log.contains(line); }
};

// Whether the dictionary's link is live, looked at every 10 ms (and at every change it tells)
// while the event loop runs: each change, with its time on the sampler's clock.
class LiveSampler {
public:
    struct Change {
        qint64 atMs;
        bool live;
    };

    explicit LiveSampler(KavletDictionary& dict)
        : dict_(dict) {
        clock_.start();
        QObject::connect(&timer_, &QTimer::timeout, [this] { sample(); });
        QObject::connect(&dict, &KavletDictionary::linkHealthChanged, &timer_,
                         [this] { sample(); });
        timer_.start(10);
        sample();
    }
    qint64 now() const { return clock_.elapsed(); }
    // The first change to live (or to not live) at or after fromMs.
    std::optional<qint64> firstChange(bool live, qint64 fromMs) const {
        for (const Change& change : changes) {
            if (change.live == live && change.atMs >= fromMs)
                return change.atMs;
        }
        return std::nullopt;
    }

    QList<Change> changes;

private:
    void sample() {
        const bool live = dict_.linkHealth().live;
        if (changes.isEmpty() || changes.last().live != live)
            changes.append({clock_.elapsed(), live});
    }

    KavletDictionary& dict_;
    QElapsedTimer clock_;
    QTimer timer_;
};

// Lists every key of the server at port as keywatch does, through whatever link is installed
// (a dictionary, and a listener on ".*" once it connects): the seconds until `keys` keys were
// reported, or none within timeoutMs.
inline std::optional<double> secondsToListAll(quint16 port, qint64 keys, int timeoutMs) {
    QObject owner;
    auto* dict = new KavletDictionary(&owner);
    auto* listener = new KavletKeyListener(&owner);
    qint64 reported = 0;
    QObject::connect(dict, &KavletDictionary::OnServerConnect, &owner,
                     [&] { listener->Listen(dict, QStringLiteral(".*")); });
    QObject::connect(listener, &KavletKeyListener::OnKeyChange, &owner,
                     [&](const QString&, const QString&) { ++reported; });
    QElapsedTimer clock;
    clock.start();
    dict->ConnectServer(QStringLiteral("127.0.0.1"), port, 0);
    if (!waitUntil([&] { return reported == keys; }, timeoutMs))
        return std::nullopt;
    return clock.nsecsElapsed() / 1e9;
}

} // namespace kavlet::dictionary::testing

#include "RedisServer.h"
#include "dictionary/RedisKeyWatch.h"
#include "dictionary/ValueText.h"

#include <QUuid>

#include <hiredis/hiredis.h>

namespace kavlet::dictionary::testing {

// A watch made directly, to see when it has caught up with the server.
struct DirectWatch {
    static inline const QString kSentinel = QStringLiteral("~sentinel");

    std::unique_ptr<RedisKeyWatch> watch;
    QMap<QString, QString> mirror; // what a window following the events would show
    QStringList log;               // "change key=value" and "remove key", in order
    QStringList errors;
    QString sentinel; // the sentinel's last value, kept out of mirror and log

    explicit DirectWatch(quint16 port, const QString& pattern = QStringLiteral(".*"),
                         int database = 0)
        : watch(std::make_unique<RedisKeyWatch>(QStringLiteral("127.0.0.1"), port, database,
                                                KeyPattern(pattern))) {
        DictionaryWatch::Events events;
        events.keyChanged = [this](const QString& key, const QString& value) {
            if (key == kSentinel) {
                sentinel = value;
                return;
            }
            mirror.insert(key, value);
            log.append(QStringLiteral("change %1=%2").arg(key, value));
        };
        events.keyRemoved = [this](const QString& key, const QString&) {
            if (key == kSentinel)
                return;
            mirror.remove(key);
            log.append(QStringLiteral("remove %1").arg(key));
        };
        events.error = [this](const QString& description, int) { errors.append(description); };
        watch->setEvents(std::move(events));
    }

    // Waits until the watch has read everything the server has told it so far.
    bool settle(int timeoutMs = 20000) {
        return waitUntil([this] { return watch->isSettled(); }, timeoutMs);
    }

    // Waits until the watch has also taken in everything written before now: a sentinel
    // write follows those writes in the change feed, and the watch then settles.
    bool settleAfter(RedisClient& client, int database = 0, int timeoutMs = 20000) {
        const QString stamp = QUuid::createUuid().toString();
        client.command({"SELECT", QByteArray::number(database)});
        client.command({"SET", kSentinel.toUtf8(), stamp.toUtf8()});
        return waitUntil([&] { return sentinel == stamp && watch->isSettled(); }, timeoutMs);
    }

    void clearLog() { log.clear(); }
    bool hasLogged(const QString& line) const { return log.contains(line); }
};

// A connection of the test's own to the server at port, up; none when it does not come up.
inline std::unique_ptr<RedisConnection> openConnection(quint16 port,
                                                       const ServerLogin& login = {}) {
    auto connection = std::make_unique<RedisConnection>();
    bool up = false;
    QObject::connect(connection.get(), &RedisConnection::connected, [&up] { up = true; });
    connection->open(QStringLiteral("127.0.0.1"), port, login);
    return waitUntil([&] { return up; }, 5000) ? std::move(connection) : nullptr;
}

// A Lua script that keeps the server busy for seconds: past busy-reply-threshold, every other
// client's command is answered BUSY meanwhile. Send it on a connection that does not wait.
inline QByteArray busyScript(double seconds) {
    return "local t = redis.call('TIME') local s = t[1] + t[2] / 1e6 + " +
           QByteArray::number(seconds) +
           " while true do local n = redis.call('TIME') if n[1] + n[2] / 1e6 > s then break end "
           "end return 1";
}

// A string value as the watch shows it.
inline QString stringText(QByteArrayView value) {
    return value.size() > kStringPreviewBytes
               ? longStringText(value.first(kStringPreviewBytes), value.size())
               : displayText(value);
}

// Every key and string value of a database as the watch shows them.
inline QMap<QString, QString> serverStrings(RedisClient& client, int database = 0) {
    QMap<QString, QString> state;
    client.command({"SELECT", QByteArray::number(database)});
    QByteArray cursor = "0";
    do {
        const Reply page = client.command({"SCAN", cursor, "COUNT", "1000"});
        if (!page || page->type != REDIS_REPLY_ARRAY || page->elements != 2)
            return {};
        cursor = QByteArray(page->element[0]->str, page->element[0]->len);
        const redisReply* keys = page->element[1];
        for (size_t i = 0; i < keys->elements; ++i) {
            const QByteArray key(keys->element[i]->str, keys->element[i]->len);
            const Reply value = client.command({"GET", key});
            if (value && value->type == REDIS_REPLY_STRING)
                state.insert(keyText(key), stringText(QByteArrayView(value->str, value->len)));
        }
    } while (cursor != "0");
    state.remove(DirectWatch::kSentinel);
    return state;
}

} // namespace kavlet::dictionary::testing
