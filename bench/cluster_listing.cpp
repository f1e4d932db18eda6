// keywatch's first listing of a million keys spread over the three masters of a Redis
// Cluster, beside the same keys on one redis-server, in the same run: the masters list and
// answer the reads in parallel, so the cluster should take at most 0.6 of the one server's
// time.

#include "contract/KavletDictionary.h"
#include "dictionary/ConnectOptions.h"
#include "dictionary/LinkFactory.h"
#include "dictionary/tests/RedisServer.h"
#include "dictionary/tests/TestCluster.h"
#include "dictionary/tests/Watching.h"

#include <QCoreApplication>
#include <QProcessEnvironment>

#include <benchmark/benchmark.h>

namespace {

using namespace kavlet;
using namespace kavlet::dictionary;
using namespace kavlet::dictionary::testing;

constexpr int kKeys = 1000000;
constexpr int kWaitMs = 300000;

RedisServer* single = nullptr;
TestCluster* cluster = nullptr;

QList<QPair<QByteArray, QByteArray>> keys() {
    QList<QPair<QByteArray, QByteArray>> pairs;
    pairs.reserve(kKeys);
    for (int i = 0; i < kKeys; ++i)
        pairs.append({"key:" + QByteArray::number(i), "value:" + QByteArray::number(i)});
    return pairs;
}

// As keywatch: a dictionary made with these options, a listener on ".*" once it connects;
// the time until every key is reported.
void listAll(benchmark::State& state, const QStringList& arguments) {
    const std::variant<ConnectOptions, QString> options =
        connectOptionsFrom(arguments, QProcessEnvironment());
    if (!std::holds_alternative<ConnectOptions>(options)) {
        state.SkipWithError("bad options");
        return;
    }
    installDictionaryLinkFactory(
        [options = std::get<ConnectOptions>(options)] { return createConfiguredLink(options); });
    for (auto _ : state) {
        // The configured link connects where its options say, whatever address is given.
        const std::optional<double> seconds = secondsToListAll(5001, kKeys, kWaitMs);
        if (!seconds) {
            state.SkipWithError("the listing did not finish");
            break;
        }
        state.SetIterationTime(*seconds);
    }
    installDictionaryLinkFactory({});
    state.counters["keys_per_s"] =
        benchmark::Counter(kKeys, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ListMillionKeys_OneServer(benchmark::State& state) {
    listAll(state, {"-u", QStringLiteral("redis://127.0.0.1:%1").arg(single->port())});
}

void BM_ListMillionKeys_ThreeMasterCluster(benchmark::State& state) {
    listAll(state, {"--cluster", "-u", cluster->url(cluster->masterPorts().value(0))});
}

BENCHMARK(BM_ListMillionKeys_OneServer)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_ListMillionKeys_ThreeMasterCluster)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RedisServer server;
    TestCluster masters(3, 0);
    if (!server.start() || !masters.start()) {
        fprintf(stderr, "bench_cluster_listing: could not start the servers\n");
        return 1;
    }
    const QList<QPair<QByteArray, QByteArray>> pairs = keys();
    auto client = server.client();
    for (int i = 0; i < pairs.size(); ++i) {
        client->append({"SET", pairs[i].first, pairs[i].second});
        if (i % 10000 == 9999)
            client->flush();
    }
    client->flush();
    masters.setMany(pairs);
    qint64 clustered = 0;
    for (const quint16 port : masters.masterPorts())
        clustered += masters.node(port).client()->command({"DBSIZE"})->integer;
    if (client->command({"DBSIZE"})->integer != kKeys || clustered != kKeys) {
        fprintf(stderr, "bench_cluster_listing: the keys did not all arrive\n");
        return 1;
    }
    single = &server;
    cluster = &masters;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
