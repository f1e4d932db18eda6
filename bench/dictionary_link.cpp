// The dictionary link end to end against a redis-server on loopback: how long listing a
// million keys takes (beside redis-cli --scan listing the same keys, in the same run), and how
// soon after a redis-benchmark SET burst the mirror equals the server again; and what the
// watch's checks for unannounced changes cost the server while nothing changes.

#include "bench/ProcessUsage.h"
#include "contract/KavletDictionary.h"
#include "contract/KavletKeyListener.h"
#include "dictionary/RedisKeyWatch.h"
#include "dictionary/tests/RedisServer.h"
#include "dictionary/tests/Watching.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>

#include <benchmark/benchmark.h>

#include <malloc.h>

namespace {

using namespace kavlet;
using namespace kavlet::dictionary;
using namespace kavlet::dictionary::testing;
using kavlet::benchdata::residentBytes;

constexpr int kListedKeys = 1000000;
constexpr int kWaitMs = 300000;

RedisServer* listedServer = nullptr; // holds key:0 .. key:999999
RedisServer* burstServer = nullptr;  // starts every round empty

double seconds(const QElapsedTimer& clock) {
    return clock.nsecsElapsed() / 1e9;
}

bool loadKeys(RedisServer& server, int count) {
    auto client = server.client();
    for (int i = 0; i < count; ++i) {
        client->append({"SET", "key:" + QByteArray::number(i), "value:" + QByteArray::number(i)});
        if (i % 10000 == 9999)
            client->flush();
    }
    client->flush();
    const Reply size = client->command({"DBSIZE"});
    return size && size->integer == count;
}

// What keywatch does: a dictionary, a listener on ".*" once it connects, every key reported.
void BM_ListMillionKeys_KeyListener(benchmark::State& state) {
    for (auto _ : state) {
        const std::optional<double> listed =
            secondsToListAll(listedServer->port(), kListedKeys, kWaitMs);
        if (!listed) {
            state.SkipWithError("the listing did not finish");
            return;
        }
        state.SetIterationTime(*listed);
    }
    state.counters["keys"] = kListedKeys;
    state.counters["keys_per_s"] =
        benchmark::Counter(kListedKeys, benchmark::Counter::kIsIterationInvariantRate);
}

// The watch alone, without the queued delivery of the classes; and the memory its mirror
// takes per key.
void BM_ListMillionKeys_Watch(benchmark::State& state) {
    double bytesPerKey = 0;
    for (auto _ : state) {
        malloc_trim(0);
        const double before = residentBytes();
        qint64 reported = 0;
        QElapsedTimer clock;
        clock.start();
        RedisKeyWatch watch(QStringLiteral("127.0.0.1"), listedServer->port(), 0,
                            KeyPattern(QStringLiteral(".*")));
        DictionaryWatch::Events events;
        events.keyChanged = [&](const QString&, const QString&) { ++reported; };
        watch.setEvents(std::move(events));
        if (!waitUntil([&] { return reported == kListedKeys && watch.isSettled(); }, kWaitMs)) {
            state.SkipWithError("the listing did not finish");
            return;
        }
        state.SetIterationTime(seconds(clock));
        bytesPerKey = (residentBytes() - before) / kListedKeys;
    }
    state.counters["keys_per_s"] =
        benchmark::Counter(kListedKeys, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["mirror_bytes_per_key"] = bytesPerKey;
}

// redis-cli listing the same keys' names (values not read), output thrown away.
void BM_ListMillionKeys_RedisCliScan(benchmark::State& state) {
    for (auto _ : state) {
        QProcess cli;
        cli.setStandardOutputFile(QProcess::nullDevice());
        QElapsedTimer clock;
        clock.start();
        cli.start(QStringLiteral(KAVLET_REDIS_CLI),
                  {QStringLiteral("-p"), QString::number(listedServer->port()),
                   QStringLiteral("--scan")});
        if (!cli.waitForFinished(kWaitMs) || cli.exitCode() != 0) {
            state.SkipWithError("redis-cli --scan failed");
            return;
        }
        state.SetIterationTime(seconds(clock));
    }
    state.counters["keys_per_s"] =
        benchmark::Counter(kListedKeys, benchmark::Counter::kIsIterationInvariantRate);
}

// From the end of a pipelined burst of SETs to random keys until the mirror equals the
// server: the time of the last report that changed the mirror, measured from the burst's end.
void BM_CatchUpAfterSetBurst(benchmark::State& state) {
    double burstSeconds = 0;
    double settleSeconds = 0;
    qsizetype keys = 0;
    for (auto _ : state) {
        auto client = burstServer->client();
        client->command({"FLUSHALL"});
        DirectWatch watch(burstServer->port());
        if (!watch.settle()) {
            state.SkipWithError("the empty listing did not finish");
            return;
        }
        QElapsedTimer clock;
        clock.start();
        double lastChange = 0;
        DictionaryWatch::Events events;
        events.keyChanged = [&](const QString& key, const QString& value) {
            if (key == DirectWatch::kSentinel) {
                watch.sentinel = value;
                return;
            }
            watch.mirror.insert(key, value);
            lastChange = seconds(clock);
        };
        events.keyRemoved = [&](const QString& key, const QString&) {
            watch.mirror.remove(key);
            lastChange = seconds(clock);
        };
        watch.watch->setEvents(std::move(events));

        QProcess burst;
        burst.setStandardOutputFile(QProcess::nullDevice());
        burst.start(QStringLiteral(KAVLET_REDIS_BENCHMARK),
                    {QStringLiteral("-p"), QString::number(burstServer->port()),
                     QStringLiteral("-t"), QStringLiteral("set"), QStringLiteral("-r"),
                     QStringLiteral("1000000"), QStringLiteral("-n"), QStringLiteral("200000"),
                     QStringLiteral("-P"), QStringLiteral("16"), QStringLiteral("-q")});
        // The event loop keeps running, so the watch reads while the burst goes on.
        if (!waitUntil([&] { return burst.state() == QProcess::NotRunning; }, kWaitMs) ||
            burst.exitCode() != 0) {
            state.SkipWithError("redis-benchmark failed");
            return;
        }
        const double burstEnd = seconds(clock);
        if (!watch.settleAfter(*client, 0, kWaitMs)) {
            state.SkipWithError("the mirror did not settle");
            return;
        }
        settleSeconds = seconds(clock) - burstEnd;
        burstSeconds = burstEnd;
        if (watch.mirror != serverStrings(*client)) {
            state.SkipWithError("the mirror differs from the server");
            return;
        }
        keys = watch.mirror.size();
        state.SetIterationTime(std::max(0.0, lastChange - burstEnd));
    }
    state.counters["keys"] = double(keys);
    state.counters["burst_s"] = burstSeconds;
    state.counters["settled_s"] = settleSeconds;
}

// What the watch's checks for unannounced changes (a sampled key each second, the slow
// re-listing) cost the server while nothing changes: the server's time in every command it
// ran, from INFO commandstats, beside the wall-clock time that passed, with a million keys.
void BM_IdleChecksServerShare(benchmark::State& state) {
    constexpr int kWatchedMs = 30000;
    double serverMs = 0;
    double wallMs = 0;
    for (auto _ : state) {
        RedisKeyWatch watch(QStringLiteral("127.0.0.1"), listedServer->port(), 0,
                            KeyPattern(QStringLiteral(".*")));
        qint64 reported = 0;
        DictionaryWatch::Events events;
        events.keyChanged = [&](const QString&, const QString&) { ++reported; };
        watch.setEvents(std::move(events));
        if (!waitUntil([&] { return reported == kListedKeys && watch.isSettled(); }, kWaitMs)) {
            state.SkipWithError("the listing did not finish");
            return;
        }
        auto client = listedServer->client();
        client->command({"CONFIG", "RESETSTAT"});
        QElapsedTimer clock;
        clock.start();
        runFor(kWatchedMs);
        wallMs = clock.elapsed();
        const Reply stats = client->command({"INFO", "commandstats"});
        serverMs = 0;
        for (const QByteArray& line : QByteArray(stats->str, qsizetype(stats->len)).split('\n')) {
            // cmdstat_NAME:calls=N,usec=N,...; the bench's own INFO and CONFIG not counted.
            if (!line.startsWith("cmdstat_") || line.startsWith("cmdstat_info") ||
                line.startsWith("cmdstat_config"))
                continue;
            const qsizetype at = line.indexOf("usec=");
            serverMs += line.mid(at + 5, line.indexOf(',', at) - at - 5).toDouble() / 1000;
        }
        state.SetIterationTime(wallMs / 1000);
    }
    state.counters["server_ms"] = serverMs;
    state.counters["wall_ms"] = wallMs;
    state.counters["server_share_percent"] = 100 * serverMs / wallMs;
}

BENCHMARK(BM_ListMillionKeys_KeyListener)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_ListMillionKeys_Watch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ListMillionKeys_RedisCliScan)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_CatchUpAfterSetBurst)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_IdleChecksServerShare)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RedisServer listed;
    RedisServer burst;
    if (!listed.start() || !burst.start() || !loadKeys(listed, kListedKeys)) {
        fprintf(stderr, "bench_dictionary_link: could not start or fill redis-server\n");
        return 1;
    }
    listedServer = &listed;
    burstServer = &burst;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
