#pragma once

#include "contract/KavletDictionary.h"
#include "contract/KavletKeyListener.h"
#include "defaults/DictionaryDefaults.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>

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
