// bench_keywatch_window: the whole keywatch window, shown, against a redis-server that the
// bench starts on a free loopback port and fills with string keys of 16-byte names and 16-byte
// values; beside it, in the same run, the simplest client that does the same job (SCAN COUNT
// 1000 and pipelined GETs on one hiredis connection).
//
// It prints, for both sides: the time from start until every key is listed (and, for the
// window, shown); the memory per key (the window's resident set with the keys minus without,
// and the server's own used_memory); the longest stall of the window's event loop; one
// keypress of type-ahead in the list, and the same with the list's cells painted by an item
// delegate (as the list painted them before it painted them itself); and how soon after a
// pipelined SET burst over every key the list equals the server again, with how many keys
// the watch read during the burst and after it, the event loop's wake-ups, and the CPU each
// side spent.
//
//   bench_keywatch_window                 1,000,000 keys
//   bench_keywatch_window --ten-million   10,000,000 keys
//   bench_keywatch_window --keys=N        N keys
//   --reference-runs=N                    the reference timed N times (3), the median compared
//   --timeline                            the burst and its catch-up every 100 ms
//
// The reference runs in a child process, so its CPU time is its own; the server's CPU time
// over each run is printed beside it.

#include "bench/ProcessUsage.h"
#include "contract/DictionaryLink.h"
#include "contract/KavletKeyListener.h"
#include "dictionary/RedisDictionaryLink.h"
#include "dictionary/tests/RedisServer.h"
#include "keywatch/Form1.h"
#include "toolkit/ListView.h"
#include "toolkit/Runtime.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStyledItemDelegate>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <hiredis/hiredis.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using kavlet::benchdata::cpuSecondsOf;
using kavlet::benchdata::ownCpuSeconds;
using kavlet::benchdata::residentBytes;
using kavlet::dictionary::testing::RedisServer;

constexpr qint64 kWaitMs = 30 * 60 * 1000;

// Key i as the SET burst of redis-benchmark names it ("key:" and twelve digits), so the burst
// writes the listed keys.
std::string keyName(qint64 i) {
    char text[32];
    std::snprintf(text, sizeof text, "key:%012lld", static_cast<long long>(i));
    return text;
}
std::string valueOf(qint64 i) {
    char text[32];
    std::snprintf(text, sizeof text, "val:%012lld", static_cast<long long>(i));
    return text;
}

double loadAverage() {
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

// A blocking hiredis connection of the bench's own.
class Client {
public:
    explicit Client(quint16 port)
        : context_(redisConnect("127.0.0.1", port)) {}
    ~Client() { redisFree(context_); }
    bool ok() const { return context_ && !context_->err; }
    redisContext* get() const { return context_; }

    long long infoNumber(const char* section, const char* field) {
        auto* reply = static_cast<redisReply*>(redisCommand(context_, "INFO %s", section));
        long long value = -1;
        if (reply && reply->type == REDIS_REPLY_STRING) {
            const std::string text(reply->str, reply->len);
            const std::string name = std::string(field) + ":";
            if (const auto at = text.find(name); at != std::string::npos)
                value = std::atoll(text.c_str() + at + name.size());
        }
        freeReplyObject(reply);
        return value;
    }
    // calls=N of a command's line in INFO commandstats.
    long long calls(const char* command) {
        const std::string field = std::string("cmdstat_") + command + ":calls";
        auto* reply = static_cast<redisReply*>(redisCommand(context_, "INFO commandstats"));
        long long value = 0;
        if (reply && reply->type == REDIS_REPLY_STRING) {
            const std::string text(reply->str, reply->len);
            if (const auto at = text.find(field + "="); at != std::string::npos)
                value = std::atoll(text.c_str() + at + field.size() + 1);
        }
        freeReplyObject(reply);
        return value;
    }
    long long dbsize() {
        auto* reply = static_cast<redisReply*>(redisCommand(context_, "DBSIZE"));
        const long long size = reply && reply->type == REDIS_REPLY_INTEGER ? reply->integer : -1;
        freeReplyObject(reply);
        return size;
    }
    void command(const char* text) { freeReplyObject(redisCommand(context_, text)); }

private:
    redisContext* context_;
};

bool fill(Client& client, qint64 count) {
    constexpr qint64 batch = 10000;
    for (qint64 first = 0; first < count; first += batch) {
        const qint64 last = std::min(count, first + batch);
        for (qint64 i = first; i < last; ++i) {
            const std::string key = keyName(i);
            const std::string value = valueOf(i);
            redisAppendCommand(client.get(), "SET %b %b", key.data(), key.size(), value.data(),
                               value.size());
        }
        for (qint64 i = first; i < last; ++i) {
            void* reply = nullptr;
            if (redisGetReply(client.get(), &reply) != REDIS_OK)
                return false;
            freeReplyObject(reply);
        }
    }
    return client.dbsize() == count;
}

using Contents = std::unordered_map<std::string, std::string>;

// The reference: every key by SCAN COUNT 1000, each page's values by pipelined GETs, on one
// connection; what it lists it keeps.
bool referenceListing(Client& client, Contents& contents) {
    std::string cursor = "0";
    std::vector<std::string> keys;
    do {
        auto* page = static_cast<redisReply*>(
            redisCommand(client.get(), "SCAN %s COUNT 1000", cursor.c_str()));
        if (!page || page->type != REDIS_REPLY_ARRAY || page->elements != 2)
            return false;
        cursor.assign(page->element[0]->str, page->element[0]->len);
        keys.clear();
        const redisReply* names = page->element[1];
        for (size_t i = 0; i < names->elements; ++i) {
            keys.emplace_back(names->element[i]->str, names->element[i]->len);
            redisAppendCommand(client.get(), "GET %b", keys.back().data(), keys.back().size());
        }
        freeReplyObject(page);
        for (const std::string& key : keys) {
            void* raw = nullptr;
            if (redisGetReply(client.get(), &raw) != REDIS_OK)
                return false;
            auto* value = static_cast<redisReply*>(raw);
            if (value->type == REDIS_REPLY_STRING)
                contents[key].assign(value->str, value->len);
            freeReplyObject(value);
        }
    } while (cursor != "0");
    return true;
}

struct ReferenceRun {
    double wall = 0;
    double cpu = 0;
    double serverCpu = 0; // the server's CPU time during the run
    double load = 0;      // the load average as it began
};

// One listing of the reference in a child process of its own.
std::optional<ReferenceRun> timeReference(quint16 port, qint64 n, long long serverPid) {
    int results[2];
    if (pipe(results) != 0)
        return std::nullopt;
    std::fflush(stdout);
    ReferenceRun run;
    run.load = loadAverage();
    const double serverBefore = cpuSecondsOf(serverPid);
    const pid_t child = fork();
    if (child == 0) {
        Client own(port);
        Contents contents;
        contents.reserve(static_cast<size_t>(n));
        const double cpuBefore = ownCpuSeconds();
        QElapsedTimer wall;
        wall.start();
        const bool ok = own.ok() && referenceListing(own, contents) && qint64(contents.size()) == n;
        const double figures[2] = {wall.nsecsElapsed() / 1e9, ownCpuSeconds() - cpuBefore};
        if (ok && write(results[1], figures, sizeof figures) != sizeof figures)
            _exit(1);
        _exit(ok ? 0 : 1);
    }
    close(results[1]);
    double figures[2] = {0, 0};
    const bool got = read(results[0], figures, sizeof figures) == sizeof figures;
    close(results[0]);
    run.serverCpu = cpuSecondsOf(serverPid) - serverBefore;
    int status = 0;
    waitpid(child, &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    run.wall = figures[0];
    run.cpu = figures[1];
    return run;
}

// The real link with its port and database moved to the bench's server: the window asks for
// the program's fixed port.
class RedirectedLink : public kavlet::DictionaryLink {
public:
    RedirectedLink(quint16 port, int database)
        : inner_(std::make_unique<kavlet::dictionary::RedisDictionaryLink>())
        , port_(port)
        , database_(database) {}
    void connectServer(const QString& host, int, int) override {
        Events events;
        events.serverConnected = [this] { raiseServerConnected(); };
        events.error = [this](const QString& description, int scode) {
            raiseError(description, scode);
        };
        inner_->setEvents(std::move(events));
        inner_->connectServer(host, port_, database_);
    }
    QString serverAddress() const override { return inner_->serverAddress(); }
    int serverPort() const override { return inner_->serverPort(); }
    bool isConnected() const override { return inner_->isConnected(); }
    std::unique_ptr<kavlet::DictionaryWatch> listen(const kavlet::KeyPattern& pattern) override {
        return inner_->listen(pattern);
    }

private:
    std::unique_ptr<kavlet::DictionaryLink> inner_;
    quint16 port_;
    int database_;
};

// The longest time the event loop went without turning, seen by a timer due every
// millisecond.
class StallMeter : public QObject {
public:
    StallMeter() {
        timer_.setTimerType(Qt::PreciseTimer);
        connect(&timer_, &QTimer::timeout, this, [this] {
            const qint64 now = clock_.nsecsElapsed();
            if (now - last_ > longest_) {
                longest_ = now - last_;
                longestEndedAt_ = now;
            }
            last_ = now;
        });
    }
    void start() {
        clock_.start();
        last_ = 0;
        longest_ = 0;
        timer_.start(1);
    }
    double longestMs() const { return double(longest_) / 1e6; }
    // When the longest stall ended, in seconds from start().
    double longestEndedAtS() const { return double(longestEndedAt_) / 1e9; }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 longest_ = 0;
    qint64 longestEndedAt_ = 0;
};

// Counts the paints of a widget.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override {
        paints += event->type() == QEvent::Paint;
        return false;
    }
    int paints = 0;
};

// Runs the event loop until done() holds, sleeping while nothing happens as a program's own
// loop does (processEvents with a time limit never waits: it would spin, and the window's
// process would show a core's worth of CPU whatever it did); a tick wakes it to look.
bool runUntil(const std::function<bool()>& done, qint64 timeoutMs = kWaitMs) {
    QElapsedTimer clock;
    clock.start();
    QTimer tick;
    tick.start(5);
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void runFor(qint64 ms) {
    QElapsedTimer clock;
    clock.start();
    runUntil([&] { return clock.elapsed() >= ms; });
}

ui::ListView* keyList(keywatch::Form1& window) {
    return window.findChild<ui::ListView*>(QStringLiteral("lvStatus"));
}

// The list as the window shows it, against what the server holds.
bool listEqualsServer(ui::ListView& list, const Contents& server) {
    const ui::ListItems& items = list.ListItems();
    if (items.Count() != static_cast<int>(server.size()))
        return false;
    for (int i = 1; i <= items.Count(); ++i) {
        const ui::ListItem item = items.Item(i);
        const auto found = server.find(item.Text().toStdString());
        if (found == server.end() || item.SubItem(1) != QString::fromStdString(found->second))
            return false;
    }
    return true;
}

struct Options {
    qint64 keys = 1000000;
    // The reference's listing is timed this many times, one after the other, each in a fresh
    // process; the ratios are against their median.
    int referenceRuns = 3;
    bool timeline = false; // every 100 ms of the burst and its catch-up
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--ten-million")
            options.keys = 10000000;
        else if (arg.rfind("--keys=", 0) == 0)
            options.keys = std::atoll(arg.c_str() + 7);
        else if (arg == "--timeline")
            options.timeline = true;
        else if (arg.rfind("--reference-runs=", 0) == 0)
            options.referenceRuns = std::max(1, std::atoi(arg.c_str() + 17));
        else {
            std::fprintf(stderr,
                         "usage: %s [--ten-million | --keys=N] [--reference-runs=N] [--timeline]\n",
                         argv[0]);
            std::exit(2);
        }
    }
    return options;
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ui::setMessageHook([](const QString&, const QString& text) {
        std::fprintf(stderr, "bench_keywatch_window: unexpected message: %s\n", qPrintable(text));
        std::abort();
    });
    const qint64 n = options.keys;

    RedisServer server;
    if (!server.start()) {
        std::fprintf(stderr, "bench_keywatch_window: redis-server did not start\n");
        return 1;
    }
    Client client(server.port());
    if (!client.ok())
        return 1;
    const long long usedEmpty = client.infoNumber("memory", "used_memory");
    QElapsedTimer clock;
    clock.start();
    if (!fill(client, n)) {
        std::fprintf(stderr, "bench_keywatch_window: could not fill the server\n");
        return 1;
    }
    const long long usedFull = client.infoNumber("memory", "used_memory");
    std::printf("keys: %lld (16-byte names and values), filled in %.1f s, %ld cores\n",
                static_cast<long long>(n), clock.nsecsElapsed() / 1e9,
                sysconf(_SC_NPROCESSORS_ONLN));

    // ---- the reference, in a process of its own: the ten million entries it frees would
    // leave this process's heap to the window in a state no real start has. Timed several
    // times: the first run meets the server just filled, the window meets it listed ----
    const long long serverPid = client.infoNumber("server", "process_id");
    std::vector<ReferenceRun> referenceRuns;
    for (int run = 0; run < options.referenceRuns; ++run) {
        const std::optional<ReferenceRun> timed = timeReference(server.port(), n, serverPid);
        if (!timed) {
            std::fprintf(stderr, "bench_keywatch_window: the reference listing failed\n");
            return 1;
        }
        referenceRuns.push_back(*timed);
        std::printf("reference run %d: %.2f s wall, %.2f s CPU, server %.2f s CPU, load %.1f\n",
                    run + 1, timed->wall, timed->cpu, timed->serverCpu, timed->load);
        std::fflush(stdout);
    }
    const auto medianOf = [&](double ReferenceRun::*figure) {
        std::vector<double> values;
        for (const ReferenceRun& run : referenceRuns)
            values.push_back(run.*figure);
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    const double referenceWall = medianOf(&ReferenceRun::wall);
    const double referenceCpu = medianOf(&ReferenceRun::cpu);

    // ---- the window with no keys (database 1 is empty), for the memory baseline ----
    StallMeter stalls;
    double residentEmpty = 0;
    {
        kavlet::installDictionaryLinkFactory(
            [&] { return std::make_unique<RedirectedLink>(server.port(), 1); });
        keywatch::Form1 empty;
        empty.show();
        const auto* status = empty.findChild<ui::Label*>(QStringLiteral("statusLabel"));
        runUntil([&] { return status->Caption() == QLatin1String("True"); });
        runFor(500);
        malloc_trim(0);
        residentEmpty = residentBytes();
    }
    malloc_trim(0);

    // ---- the window with every key ----
    kavlet::installDictionaryLinkFactory(
        [&] { return std::make_unique<RedirectedLink>(server.port(), 0); });
    const double cpuBefore = ownCpuSeconds();
    const double serverCpuBefore = cpuSecondsOf(serverPid);
    const double listingLoad = loadAverage();
    stalls.start();
    clock.restart();
    keywatch::Form1 window;
    window.show();
    ui::ListView* list = keyList(window);
    PaintCounter listPaints(list->viewport());
    qint64 turns = 0;
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake,
                     [&] { ++turns; });
    if (!runUntil([&] { return list->ListItems().Count() >= n; })) {
        std::fprintf(stderr, "bench_keywatch_window: the window did not list every key\n");
        return 1;
    }
    // The last rows painted.
    list->viewport()->repaint();
    const double windowWall = clock.nsecsElapsed() / 1e9;
    const double windowCpu = ownCpuSeconds() - cpuBefore;
    const double windowServerCpu = cpuSecondsOf(serverPid) - serverCpuBefore;
    const double listingStall = stalls.longestMs();
    const double listingStallAtS = stalls.longestEndedAtS();
    const int listingPaints = listPaints.paints;
    const qint64 listingTurns = turns;
    const long long listingReads = client.calls("getrange");
    const long long listingScans = client.calls("scan");
    runFor(1000);
    malloc_trim(0);
    const double residentFull = residentBytes();

    // ---- type-ahead: one keypress, the list's own key handling and repaint ----
    list->setFocus();
    list->setCurrentIndex(list->model()->index(0, 0));
    QCoreApplication::processEvents();
    // The slowest keypress of a typed text: the key's handling (search, current row, scroll)
    // alone, and with the repaint of the list that follows it; and the median of the latter.
    struct Keypress {
        double handledMs = 0;
        double shownMs = 0;
        double medianShownMs = 0;
        int row = -1;
    };
    const auto typeAhead = [&](const QString& text) {
        // Past the keyboard input interval: a new search begins.
        QThread::msleep(static_cast<unsigned long>(QApplication::keyboardInputInterval() + 50));
        Keypress slowest;
        std::vector<double> shown;
        for (const QChar c : text) {
            QElapsedTimer press;
            press.start();
            QTest::keyClick(list, c.toLatin1());
            const double handled = press.nsecsElapsed() / 1e6;
            list->viewport()->repaint();
            shown.push_back(press.nsecsElapsed() / 1e6);
            slowest.handledMs = std::max(slowest.handledMs, handled);
        }
        std::sort(shown.begin(), shown.end());
        slowest.shownMs = shown.back();
        slowest.medianShownMs = shown[shown.size() / 2];
        slowest.row = list->currentIndex().row();
        return slowest;
    };
    const qint64 target = n * 9 / 10;
    const Keypress jump = typeAhead(QString::fromStdString(keyName(target)));
    const Keypress noMatch = typeAhead(QStringLiteral("z"));
    // The same with every cell painted by an item delegate of the list's own (a subclass of
    // the plain one, which the list leaves to paint its cells), as the list painted before it
    // painted its cells itself.
    class OwnDelegate : public QStyledItemDelegate {
        using QStyledItemDelegate::QStyledItemDelegate;
    };
    QAbstractItemDelegate* plainDelegate = list->itemDelegate();
    OwnDelegate delegate;
    list->setItemDelegate(&delegate);
    list->setCurrentIndex(list->model()->index(0, 0));
    QCoreApplication::processEvents();
    const Keypress delegateJump = typeAhead(QString::fromStdString(keyName(target)));
    const Keypress delegateNoMatch = typeAhead(QStringLiteral("z"));
    list->setItemDelegate(plainDelegate);

    // ---- a pipelined SET burst of 2 keys per listed key over the listed keys ----
    qint64 lastChangeNs = 0;
    QElapsedTimer burstClock;
    qint64 keyEvents = 0;
    // Every change the window's handler makes to the list, on screen or not.
    const auto changed = [&] {
        lastChangeNs = burstClock.nsecsElapsed();
        ++keyEvents;
    };
    // What the watch reads and what the window and the server spend, every 100 ms: how many
    // keys are left to read when the burst ends, at what rate, and which side is the bound.
    struct Sample {
        qint64 ns;
        long long reads; // GETRANGEs the server has answered
        qint64 events;
        qint64 turns; // the event loop's wake-ups
        double cpu;
        double serverCpu;
    };
    std::vector<Sample> samples;
    const auto sample = [&] {
        samples.push_back({burstClock.nsecsElapsed(), client.calls("getrange"), keyEvents, turns,
                           ownCpuSeconds(), cpuSecondsOf(serverPid)});
    };
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, sample);
    auto* listener = window.findChild<kavlet::KavletKeyListener*>();
    QObject::connect(listener, &kavlet::KavletKeyListener::OnKeyChange, changed);
    QObject::connect(listener, &kavlet::KavletKeyListener::OnKeyRemoval, changed);
    QProcess burst;
    burst.setStandardOutputFile(QProcess::nullDevice());
    stalls.start();
    burstClock.start();
    sample();
    sampler.start(100);
    burst.start(QStringLiteral(KAVLET_REDIS_BENCHMARK),
                {QStringLiteral("-p"), QString::number(server.port()), QStringLiteral("-t"),
                 QStringLiteral("set"), QStringLiteral("-r"), QString::number(n),
                 QStringLiteral("-n"), QString::number(2 * n), QStringLiteral("-P"),
                 QStringLiteral("16"), QStringLiteral("-d"), QStringLiteral("16"),
                 QStringLiteral("-q")});
    if (!runUntil([&] { return burst.state() == QProcess::NotRunning; }) || burst.exitCode() != 0) {
        std::fprintf(stderr, "bench_keywatch_window: redis-benchmark failed\n");
        return 1;
    }
    const qint64 burstEndNs = burstClock.nsecsElapsed();
    sample();
    const Sample atEnd = samples.back();
    // Settled: no change to the list for three seconds.
    runUntil([&] { return burstClock.nsecsElapsed() - std::max(lastChangeNs, burstEndNs) > 3e9; });
    const double burstStall = stalls.longestMs();
    sampler.stop();
    Contents after;
    after.reserve(static_cast<size_t>(n));
    const bool equal = referenceListing(client, after) && listEqualsServer(*list, after);
    const double convergedS = std::max<qint64>(0, lastChangeNs - burstEndNs) / 1e9;

    const double windowPerKey = (residentFull - residentEmpty) / double(n);
    const double serverPerKey = double(usedFull - usedEmpty) / double(n);
    std::printf("\n%-44s %12s %12s %8s\n", "", "keywatch", "reference", "ratio");
    std::printf("%-44s %10.2f s %10.2f s %7.2fx\n", "start to all rows shown (wall)", windowWall,
                referenceWall, windowWall / referenceWall);
    std::printf("%-44s %10.2f s %10.2f s %7.2fx\n", "  CPU of this process", windowCpu,
                referenceCpu, windowCpu / referenceCpu);
    std::printf("%-44s %10.2f s %10s (load %.1f as it began)\n", "  CPU of the server meanwhile",
                windowServerCpu, "", listingLoad);
    std::printf("%-44s %10s   %.2f s (fastest of %zu runs)\n", "  the reference's fastest run", "",
                std::min_element(
                    referenceRuns.begin(), referenceRuns.end(),
                    [](const ReferenceRun& a, const ReferenceRun& b) { return a.wall < b.wall; })
                    ->wall,
                referenceRuns.size());
    std::printf("%-44s %10.1f B %10.1f B %7.2fx\n",
                "memory per key (RSS delta / server used_memory)", windowPerKey, serverPerKey,
                windowPerKey / serverPerKey);
    std::printf("%-44s %9.1f ms %9.1f ms (ended %.2f s after the start)\n",
                "longest event-loop stall while listing", listingStall, 1000.0 / 60,
                listingStallAtS);
    std::printf("%-44s %12d\n", "list paints while listing", listingPaints);
    std::printf("%-44s %12lld\n", "event-loop wake-ups while listing",
                static_cast<long long>(listingTurns));
    std::printf("%-44s %12lld reads (GETRANGE), %lld SCAN pages (the reference's too)\n",
                "the server's commands by then", listingReads, listingScans);
    const auto printKeypress = [&](const char* what, const Keypress& key, const char* where) {
        std::printf("%-44s %9.3f ms, %.3f ms with its repaint (median %.3f; row %d, %s)\n", what,
                    key.handledMs, key.shownMs, key.medianShownMs, key.row + 1, where);
    };
    const char* typed = jump.row == target ? "the key typed" : "WRONG ROW";
    const char* stays = noMatch.row == target ? "stays" : "MOVED";
    printKeypress("type-ahead, slowest key of a jump to 90 %", jump, typed);
    printKeypress("type-ahead, one key, no match", noMatch, stays);
    printKeypress("  the same painted by the item delegate: jump", delegateJump,
                  delegateJump.row == target ? "the key typed" : "WRONG ROW");
    printKeypress("  no match", delegateNoMatch, delegateNoMatch.row == target ? "stays" : "MOVED");
    std::printf("%-44s %10.2f s (burst took %.2f s; list %s the server)\n",
                "SET burst: list equal to server after its end", convergedS, burstEndNs / 1e9,
                equal ? "equals" : "DIFFERS FROM");
    std::printf("%-44s %9.1f ms\n", "longest event-loop stall, burst and after", burstStall);
    // The catch-up: from the burst's end to the last change, and what each side spent on it.
    const Sample& first = samples.front();
    Sample caughtUp = atEnd;
    for (const Sample& at : samples) {
        if (at.ns <= lastChangeNs + 100000000)
            caughtUp = at;
    }
    const double duringS = (atEnd.ns - first.ns) / 1e9;
    const double afterS = std::max(1e-3, (caughtUp.ns - atEnd.ns) / 1e9);
    std::printf("%-44s %lld reads, %lld key events, %lld wake-ups; window CPU %.0f %%, server "
                "%.0f %%\n",
                "  during the burst", atEnd.reads - first.reads,
                static_cast<long long>(atEnd.events - first.events),
                static_cast<long long>(atEnd.turns - first.turns),
                100 * (atEnd.cpu - first.cpu) / duringS,
                100 * (atEnd.serverCpu - first.serverCpu) / duringS);
    std::printf("%-44s %lld reads (%.0f a second), %lld key events, %lld wake-ups; window CPU "
                "%.0f %%, server %.0f %%\n",
                "  after its end, until the last change", caughtUp.reads - atEnd.reads,
                double(caughtUp.reads - atEnd.reads) / afterS,
                static_cast<long long>(caughtUp.events - atEnd.events),
                static_cast<long long>(caughtUp.turns - atEnd.turns),
                100 * (caughtUp.cpu - atEnd.cpu) / afterS,
                100 * (caughtUp.serverCpu - atEnd.serverCpu) / afterS);
    if (options.timeline) {
        for (const Sample& at : samples) {
            std::printf("  t %7.2f s  reads %10lld  events %10lld  cpu %7.2f s  server %7.2f s\n",
                        (at.ns - burstEndNs) / 1e9, at.reads - first.reads,
                        static_cast<long long>(at.events - first.events), at.cpu - first.cpu,
                        at.serverCpu - first.serverCpu);
        }
    }
    kavlet::installDictionaryLinkFactory({});
    return equal ? 0 : 1;
}
