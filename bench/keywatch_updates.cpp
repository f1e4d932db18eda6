// bench_keywatch_updates: the keywatch window's key update path (the listener's event, the
// window's handler, the sorted list and its view) into lists of a thousand, a hundred
// thousand and a million keys, for changes of listed keys, new keys and removals; and the
// memory the window holds per listed key.
//
// Updates are the listener's own signals, so each one runs the window's handler exactly as an
// event from the dictionary does. "Shown" runs have the window on the (offscreen) screen and
// let the event loop repaint after every 256 updates, as it would under a steady stream;
// "Hidden" runs measure the handler and the list alone.
#include "bench/ProcessUsage.h"
#include "contract/KavletKeyListener.h"
#include "keywatch/Form1.h"
#include "testing/ScriptedDictionary.h"
#include "testing/WindowTest.h"
#include "toolkit/Runtime.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <unordered_set>
#include <vector>

namespace {

constexpr int RepaintEvery = 256;

QString keyText(quint32 number) {
    return QStringLiteral("key:%1").arg(number, 8, 16, QChar('0'));
}

// Distinct random key numbers, so listed and fresh keys never meet.
std::vector<quint32> distinctNumbers(std::size_t count, std::mt19937& random) {
    std::unordered_set<quint32> seen;
    std::vector<quint32> numbers;
    numbers.reserve(count);
    while (numbers.size() < count) {
        const quint32 number = random();
        if (seen.insert(number).second)
            numbers.push_back(number);
    }
    return numbers;
}

// A keywatch window connected to the scripted dictionary, its list loaded with `size` keys.
class Mirror {
public:
    Mirror(int size, bool shown)
        : shown_(shown) {
        window_ = std::make_unique<keywatch::Form1>();
        dictionary_.raise("OnServerConnect");
        kavlet::testing::flushEvents();
        listener_ = window_->findChild<kavlet::KavletKeyListener*>();
        std::mt19937 random(static_cast<unsigned>(size));
        const std::vector<quint32> numbers =
            distinctNumbers(static_cast<std::size_t>(size) + FreshKeys, random);
        for (std::size_t i = 0; i < numbers.size(); ++i)
            (i < static_cast<std::size_t>(size) ? listed_ : fresh_).push_back(keyText(numbers[i]));
        for (int i = 0; i < 64; ++i)
            values_.push_back(QStringLiteral("value %1").arg(i));
        for (const QString& key : listed_)
            change(key, values_[0]);
        if (shown_) {
            window_->show();
            QCoreApplication::processEvents();
        }
    }

    void change(const QString& key, const QString& value) {
        Q_EMIT listener_->OnKeyChange(key, value);
    }
    void remove(const QString& key) { Q_EMIT listener_->OnKeyRemoval(key, values_[0]); }
    // What the event loop does between bursts of events: layout and repaint.
    void afterUpdate(int count) {
        if (shown_ && count % RepaintEvery == 0)
            QCoreApplication::processEvents();
    }

    static constexpr std::size_t FreshKeys = 8192;
    std::vector<QString> listed_; // in random order
    std::vector<QString> fresh_;
    std::vector<QString> values_;

private:
    bool shown_;
    kavlet::testing::ScriptedBackend backend_;
    kavlet::testing::ScriptedDictionary dictionary_{backend_};
    std::unique_ptr<keywatch::Form1> window_;
    kavlet::KavletKeyListener* listener_ = nullptr;
};

// One mirror per size, loaded once for all the benchmarks of one mode.
std::map<std::pair<int, bool>, std::unique_ptr<Mirror>>& mirrors() {
    static std::map<std::pair<int, bool>, std::unique_ptr<Mirror>> all;
    return all;
}

Mirror& mirrorOf(int size, bool shown) {
    std::erase_if(mirrors(), [shown](const auto& entry) { return entry.first.second != shown; });
    auto& slot = mirrors()[{size, shown}];
    if (!slot)
        slot = std::make_unique<Mirror>(size, shown);
    return *slot;
}

// Changes of listed keys, in random order.
void changes(benchmark::State& state, bool shown) {
    Mirror& mirror = mirrorOf(static_cast<int>(state.range(0)), shown);
    std::size_t next = 0;
    int count = 0;
    for (auto _ : state) {
        mirror.change(mirror.listed_[next], mirror.values_[(count + 1) % mirror.values_.size()]);
        next = next + 1 == mirror.listed_.size() ? 0 : next + 1;
        mirror.afterUpdate(++count);
    }
    state.SetItemsProcessed(state.iterations());
}

// A batch of updates small beside the list, so its size stays near the nominal one.
std::size_t batchFor(const Mirror& mirror) {
    return std::clamp<std::size_t>(mirror.listed_.size() / 10, 1, 512);
}

// New keys, each placed in order; after every batch the keys are taken out again, untimed.
void inserts(benchmark::State& state, bool shown) {
    Mirror& mirror = mirrorOf(static_cast<int>(state.range(0)), shown);
    const std::size_t batch = batchFor(mirror);
    std::size_t first = 0;
    std::size_t done = 0;
    int count = 0;
    const auto takeOut = [&] {
        for (std::size_t i = 0; i < done; ++i)
            mirror.remove(mirror.fresh_[first + i]);
        first = (first + batch) % (Mirror::FreshKeys - batch);
        done = 0;
    };
    for (auto _ : state) {
        mirror.change(mirror.fresh_[first + done], mirror.values_[1]);
        mirror.afterUpdate(++count);
        if (++done == batch) {
            state.PauseTiming();
            takeOut();
            state.ResumeTiming();
        }
    }
    takeOut();
    state.SetItemsProcessed(state.iterations());
}

// Removals of listed keys; after every batch they are listed again, untimed.
void removals(benchmark::State& state, bool shown) {
    Mirror& mirror = mirrorOf(static_cast<int>(state.range(0)), shown);
    const std::size_t batch = batchFor(mirror);
    std::size_t first = 0;
    std::size_t done = 0;
    int count = 0;
    const auto putBack = [&] {
        for (std::size_t i = 0; i < done; ++i)
            mirror.change(mirror.listed_[first + i], mirror.values_[0]);
        first = first + 2 * batch <= mirror.listed_.size() ? first + batch : 0;
        done = 0;
    };
    for (auto _ : state) {
        mirror.remove(mirror.listed_[first + done]);
        mirror.afterUpdate(++count);
        if (++done == batch) {
            state.PauseTiming();
            putBack();
            state.ResumeTiming();
        }
    }
    putBack();
    state.SetItemsProcessed(state.iterations());
}

void BM_ChangeShown(benchmark::State& state) {
    changes(state, true);
}
void BM_InsertShown(benchmark::State& state) {
    inserts(state, true);
}
void BM_RemoveShown(benchmark::State& state) {
    removals(state, true);
}
void BM_ChangeHidden(benchmark::State& state) {
    changes(state, false);
}
void BM_InsertHidden(benchmark::State& state) {
    inserts(state, false);
}
void BM_RemoveHidden(benchmark::State& state) {
    removals(state, false);
}

// What the window holds per listed key ("key:" and 8 hex digits, a value of up to 6
// characters): memory in use before and after it lists them. The keys are made as they are
// listed, so only the window keeps them. Resident memory, not the heap's count: the list's rows
// lie in huge pages of its own.
void BM_MemoryPerKey(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    for (auto _ : state) {
        kavlet::testing::ScriptedBackend backend;
        kavlet::testing::ScriptedDictionary dictionary{backend};
        keywatch::Form1 window;
        dictionary.raise("OnServerConnect");
        kavlet::testing::flushEvents();
        auto* listener = window.findChild<kavlet::KavletKeyListener*>();
        std::mt19937 random(42);
        malloc_trim(0);
        const double before = kavlet::benchdata::residentBytes();
        for (int i = 0; i < size; ++i)
            Q_EMIT listener->OnKeyChange(keyText(random()), QString::number(i));
        const double after = kavlet::benchdata::residentBytes();
        state.counters["keys"] = window.findChild<ui::ListView*>("lvStatus")->ListItems().Count();
        state.counters["rss_bytes_per_key"] = (after - before) / size;
    }
}

// The window's list filled with `size` keys in random order, as a listing fills it, shown
// and repainted as the event loop would every 256 keys: the time a key, whose growth with the
// list is what a listing of millions of keys feels.
void BM_Fill(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    for (auto _ : state) {
        kavlet::testing::ScriptedBackend backend;
        kavlet::testing::ScriptedDictionary dictionary{backend};
        auto window = std::make_unique<keywatch::Form1>();
        dictionary.raise("OnServerConnect");
        kavlet::testing::flushEvents();
        window->show();
        auto* listener = window->findChild<kavlet::KavletKeyListener*>();
        std::mt19937 random(7);
        for (int i = 0; i < size; ++i) {
            Q_EMIT listener->OnKeyChange(keyText(random()), QString::number(i));
            if (i % RepaintEvery == 0)
                QCoreApplication::processEvents();
        }
        QCoreApplication::processEvents();
        state.counters["keys"] = window->findChild<ui::ListView*>("lvStatus")->ListItems().Count();
        state.PauseTiming(); // the window's end is no part of a listing
        window.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * size);
}

bool takeFlag(int& argc, char** argv, const char* flag) {
    const auto end = std::remove_if(
        argv + 1, argv + argc, [flag](const char* arg) { return std::strcmp(arg, flag) == 0; });
    const bool found = end != argv + argc;
    argc = static_cast<int>(end - argv);
    return found;
}

} // namespace

BENCHMARK(BM_MemoryPerKey)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChangeShown)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_InsertShown)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_RemoveShown)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_ChangeHidden)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_InsertHidden)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_RemoveHidden)->Arg(1000)->Arg(100000)->Arg(1000000);

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // A failing update would open a message box and stop the run: stop it loudly instead.
    ui::setMessageHook([](const QString&, const QString& text) {
        std::fprintf(stderr, "bench_keywatch_updates: unexpected message: %s\n", qPrintable(text));
        std::abort();
    });
    // Ten million keys take a few GB and a minute: only when asked for.
    const bool tenMillion = takeFlag(argc, argv, "--ten-million");
    auto* fill = benchmark::RegisterBenchmark("BM_Fill", BM_Fill)->Arg(1000000);
    if (tenMillion)
        fill->Arg(10000000);
    fill->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    // The windows go while the application still exists.
    mirrors().clear();
    benchmark::Shutdown();
    return 0;
}
