#pragma once

// What every fault of the harness shares: its rounds, the check after each, and the line that
// scripts/keywatch-faults reads. KAVLET_FAULT_ROUNDS sets the rounds per fault (1 by default;
// the script runs more).

#include "RedisServer.h"
#include "Watching.h"

#include <QElapsedTimer>
#include <QMap>
#include <QStringList>
#include <QTimer>

#include <hiredis/hiredis.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavlet::dictionary::testing {

// The bound of the faults that the link must get over at once: the listener equals the server
// this long after the fault ends.
constexpr int kCatchUpMs = 2000;

inline int faultRounds() {
    const int wanted = qEnvironmentVariableIntValue("KAVLET_FAULT_ROUNDS");
    return wanted > 0 ? wanted : 1;
}

// The longest gap between the ticks of a 10 ms timer while it runs: how long the event loop,
// and with it the window, was held at a time.
class TurnMeter {
public:
    TurnMeter() {
        QObject::connect(&tick_, &QTimer::timeout,
                         [this] { longest_ = qMax(longest_, clock_.restart()); });
        clock_.start();
        tick_.start(10);
    }
    qint64 longestMs() const { return longest_; }

private:
    QTimer tick_;
    QElapsedTimer clock_;
    qint64 longest_ = 0;
};

// Every key and string value of a database as the watch shows them; none when the server
// cannot be read. Each page's values are asked for at once, so that reading many keys costs
// little of a round's bound.
inline std::optional<QMap<QString, QString>> stringsOf(RedisClient& client, int database = 0) {
    QMap<QString, QString> state;
    client.command({"SELECT", QByteArray::number(database)});
    QByteArray cursor = "0";
    do {
        const Reply page = client.command({"SCAN", cursor, "COUNT", "1000"});
        if (!page || page->type != REDIS_REPLY_ARRAY || page->elements != 2)
            return std::nullopt;
        cursor = QByteArray(page->element[0]->str, static_cast<qsizetype>(page->element[0]->len));
        const redisReply* keys = page->element[1];
        QList<QByteArray> names;
        QList<QList<QByteArray>> reads;
        for (size_t i = 0; i < keys->elements; ++i) {
            names.append(
                QByteArray(keys->element[i]->str, static_cast<qsizetype>(keys->element[i]->len)));
            reads.append({"GET", names.back()});
        }
        const std::vector<Reply> values = client.pipeline(reads);
        for (qsizetype i = 0; i < names.size(); ++i) {
            const Reply& value = values[static_cast<size_t>(i)];
            if (value && value->type == REDIS_REPLY_STRING)
                state.insert(keyText(names[i]), stringText(QByteArrayView(value->str, value->len)));
        }
    } while (cursor != "0");
    state.remove(DirectWatch::kSentinel);
    return state;
}

// How the listener's keys differ from the server's, at most a few of each kind.
inline QString differences(const QMap<QString, QString>& shown,
                           const QMap<QString, QString>& held) {
    constexpr int kNamed = 3;
    QStringList missing;
    QStringList extra;
    QStringList changed;
    for (auto it = held.cbegin(); it != held.cend(); ++it) {
        if (!shown.contains(it.key()))
            missing.append(it.key().left(40));
        else if (shown.value(it.key()) != it.value())
            changed.append(it.key().left(40));
    }
    for (auto it = shown.cbegin(); it != shown.cend(); ++it) {
        if (!held.contains(it.key()))
            extra.append(it.key().left(40) + '=' + it.value().left(80));
    }
    const auto some = [](const QStringList& keys) {
        return QStringLiteral("%1 (%2)").arg(keys.size()).arg(keys.mid(0, kNamed).join(", "));
    };
    return QStringLiteral("missing %1, not on the server %2, other values %3")
        .arg(some(missing), some(extra), some(changed));
}

// The rounds of one fault: after each, the listener must come to show exactly the server's
// keys within the fault's bound of its end, with no error. The first round that fails ends
// them (the rest would only repeat it).
class FaultRounds {
public:
    // A name that gtest holds back until asked (DISABLED_...) is the fault's without it.
    FaultRounds(std::string_view name, int withinMs)
        : name_(name.starts_with(kHeldBack) ? name.substr(kHeldBack.size()) : name)
        , withinMs_(withinMs)
        , tried_(faultRounds()) {}

    int tried() const { return tried_; }

    // Whether the first listing, before any fault, came to equal the server in time;
    // false fails every round.
    bool listed(Watching& w, const std::optional<QMap<QString, QString>>& held) {
        if (held && waitUntil([&] { return w.mirror == *held; }, kLateMs) && w.errors.isEmpty())
            return true;
        failures_ << (held ? QStringLiteral("before the rounds: %1 rows, %2 keys; %3; errors: %4")
                                 .arg(QString::number(w.mirror.size()),
                                      QString::number(held->size()), differences(w.mirror, *held),
                                      w.errors.isEmpty() ? QStringLiteral("none")
                                                         : w.errors.first().description)
                           : QStringLiteral("before the rounds: the server could not be read"));
        return false;
    }

    // The round's fault could not be made (the test's own failure is beside it).
    void notMade(int round) {
        failures_ << QStringLiteral("round %1: the fault did not happen").arg(round);
    }

    // Whether round's fault, ended when ended started, was got over; false ends the rounds.
    bool check(int round, Watching& w, const std::optional<QMap<QString, QString>>& held,
               const QElapsedTimer& ended) {
        if (!held) {
            failures_ << QStringLiteral("round %1: the server could not be read").arg(round);
            return false;
        }
        const TurnMeter meter;
        const bool equal =
            waitUntil([&] { return w.mirror == *held; },
                      static_cast<int>(qMax<qint64>(0, withinMs_ - ended.elapsed())));
        longestTurn_ = qMax(longestTurn_, meter.longestMs());
        longestCatchUp_ = qMax(longestCatchUp_, ended.elapsed());
        if (equal && w.errors.isEmpty()) {
            ++survived_;
            return true;
        }
        QString failure =
            QStringLiteral("round %1: %2 rows, %3 keys after %4 ms; %5; errors: %6")
                .arg(QString::number(round), QString::number(w.mirror.size()),
                     QString::number(held->size()), QString::number(ended.elapsed()),
                     differences(w.mirror, *held),
                     w.errors.isEmpty() ? QStringLiteral("none") : w.errors.first().description);
        // Late or lost: the difference between a watch too slow and one that is wrong.
        if (w.errors.isEmpty()) {
            const bool later = waitUntil([&] { return w.mirror == *held; }, kLateMs);
            failure += later ? QStringLiteral("; equal after %1 ms").arg(ended.elapsed())
                             : QStringLiteral("; still unequal after %1 ms").arg(ended.elapsed());
        }
        failures_ << failure;
        return false;
    }

    // The fault's line, and a failure of the test unless every round was got over.
    void report(qint64 subscriberDrops) const {
        std::printf("fault %-22s tried %3d  survived %3d  failures %3d  longest turn %5lld ms  "
                    "longest catch-up %6lld ms  subscriber drops %3lld\n",
                    name_.c_str(), tried_, survived_, tried_ - survived_,
                    static_cast<long long>(longestTurn_), static_cast<long long>(longestCatchUp_),
                    static_cast<long long>(subscriberDrops));
        std::fflush(stdout);
        EXPECT_EQ(survived_, tried_) << failures_.join('\n').toStdString();
    }

private:
    static constexpr std::string_view kHeldBack = "DISABLED_";
    static constexpr int kLateMs = 30000;

    std::string name_;
    int withinMs_;
    int tried_;
    int survived_ = 0;
    qint64 longestTurn_ = 0;
    qint64 longestCatchUp_ = 0;
    QStringList failures_;
};

} // namespace kavlet::dictionary::testing
