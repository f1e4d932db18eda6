// bench_keywatch_window: the whole keywatch window, shown, against a redis-server that the
// bench starts on a free loopback port and fills with string keys of 16-byte names and 16-byte
// values.
//
// First, paired rounds: in each, the near-limit client (bench_scan_get: SCAN COUNT 1000 and
// pipelined GETs on one hiredis connection, keeping nothing) and the window, each a process of
// its own, the order alternating from round to round. For both it prints the wall and CPU time
// of the listing (the window's from its construction until every row is listed and painted),
// the process's whole CPU time and the server's meanwhile, and the ratios of each round.
//
// Then one window in this process, for what needs it: the memory per key (the resident set
// with the keys minus without, beside the server's own used_memory), the longest stall of the
// event loop, the commands a second the window sends its server once nothing changes, one
// keypress of type-ahead (also with the cells painted by an item delegate, as the list painted
// them before it painted them itself), and how soon after a pipelined SET burst over every key
// the list equals the server again, with the keys the watch read during the burst and after
// it, the event loop's wake-ups, and the CPU each side spent.
//
//   bench_keywatch_window                 1,000,000 keys
//   bench_keywatch_window --ten-million   10,000,000 keys
//   --keys=N                              N keys
//   --rounds=N                            paired rounds (3; 0: none)
//   --loaded                              busy loops on all cores but two while it measures
//   --cluster                             rounds of the window on one server and on a cluster
//                                         of three masters holding the same keys
//   --other-clients                       p99 of a GET stream (redis-benchmark) while the
//                                         window lists, paired with the stream alone
//   --idle-seconds=N                      commands counted over N seconds of idle (10)
//   --rounds-only                         the rounds alone, no window in this process
//   --timeline                            the burst and its catch-up every 100 ms

#include "bench/MachineLoad.h"
#include "bench/ProcessUsage.h"
#include "contract/DictionaryLink.h"
#include "contract/KavletKeyListener.h"
#include "dictionary/ConnectOptions.h"
#include "dictionary/LinkFactory.h"
#include "dictionary/RedisDictionaryLink.h"
#include "dictionary/tests/RedisServer.h"
#include "dictionary/tests/TestCluster.h"
#include "keywatch/Form1.h"
#include "toolkit/ListView.h"
#include "toolkit/Runtime.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStyledItemDelegate>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <hiredis/hiredis.h>

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

extern char** environ;

namespace {

using kavlet::benchdata::BusyLoops;
using kavlet::benchdata::cpuSecondsOf;
using kavlet::benchdata::loadAverage;
using kavlet::benchdata::ownCpuSeconds;
using kavlet::benchdata::residentBytes;
using kavlet::dictionary::testing::RedisServer;
using kavlet::dictionary::testing::TestCluster;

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
    // calls=N of every command in INFO commandstats, by command.
    std::map<std::string, long long> commandCalls() {
        auto* reply = static_cast<redisReply*>(redisCommand(context_, "INFO commandstats"));
        std::map<std::string, long long> calls;
        if (reply && reply->type == REDIS_REPLY_STRING) {
            const std::string text(reply->str, reply->len);
            const std::string head = "cmdstat_";
            for (auto at = text.find(head); at != std::string::npos; at = text.find(head, at)) {
                at += head.size();
                const auto colon = text.find(":calls=", at);
                if (colon == std::string::npos)
                    break;
                calls[text.substr(at, colon - at)] = std::atoll(text.c_str() + colon + 7);
            }
        }
        freeReplyObject(reply);
        return calls;
    }
    long long calls(const char* command) {
        const auto all = commandCalls();
        const auto found = all.find(command);
        return found == all.end() ? 0 : found->second;
    }
    long long dbsize() {
        auto* reply = static_cast<redisReply*>(redisCommand(context_, "DBSIZE"));
        const long long size = reply && reply->type == REDIS_REPLY_INTEGER ? reply->integer : -1;
        freeReplyObject(reply);
        return size;
    }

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

// Every key and string value the server holds, to check the window's list against.
bool serverContents(Client& client, Contents& contents) {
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

// A program the bench runs and reads line by line; its CPU time is what wait4 says it used.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            finish();
        }
    }

    bool start(const std::vector<std::string>& args) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        std::fflush(stdout);
        clock_.start();
        const int failed =
            posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (failed) {
            pid_ = 0;
            close(out[0]);
            return false;
        }
        out_ = fdopen(out[0], "r");
        return out_ != nullptr;
    }

    // The next line it wrote (without its end); false at its end. Lines are short: a longer
    // one comes in pieces.
    bool readLine(std::string& line) {
        char text[512];
        if (!out_ || !std::fgets(text, sizeof text, out_))
            return false;
        line.assign(text, strcspn(text, "\n"));
        return true;
    }

    struct Ended {
        bool ok = false; // exit status 0
        double wall = 0; // from its start to its end
        double cpu = 0;  // user and system, all its threads
        std::vector<std::string> lines;
    };
    // Reads what is left of its output (at most 100 lines kept) and waits for its end.
    Ended finish() {
        Ended ended;
        std::string line;
        while (readLine(line))
            if (ended.lines.size() < 100)
                ended.lines.push_back(line);
        if (out_)
            std::fclose(out_);
        out_ = nullptr;
        int status = 0;
        rusage usage{};
        if (pid_ > 0 && wait4(pid_, &status, 0, &usage) == pid_) {
            ended.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            ended.cpu = double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6 +
                        double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6;
        }
        pid_ = 0;
        ended.wall = clock_.nsecsElapsed() / 1e9;
        return ended;
    }

private:
    pid_t pid_ = 0;
    FILE* out_ = nullptr;
    QElapsedTimer clock_;
};

// The CPU time of servers by their process ids, all together.
double serverCpuOf(const std::vector<long long>& pids) {
    double seconds = 0;
    for (const long long pid : pids)
        seconds += cpuSecondsOf(pid);
    return seconds;
}

// One side of a round: the listing's wall and CPU time as the process measured them, its
// whole CPU time as the system counted it, and the servers' CPU time over the process's life.
struct Side {
    double wall = 0;
    double cpu = 0;
    double processCpu = 0;
    double serverCpu = 0;
    double load = 0; // the load average as it began
};

// The near-limit client once, in a process of its own.
std::optional<Side> nearLimitRound(const std::string& program, quint16 port, qint64 n,
                                   long long serverPid) {
    Side side;
    side.load = loadAverage();
    const double serverBefore = cpuSecondsOf(serverPid);
    Child client;
    if (!client.start({program, std::to_string(port)}))
        return std::nullopt;
    const Child::Ended ended = client.finish();
    side.serverCpu = cpuSecondsOf(serverPid) - serverBefore;
    long long keys = 0, values = 0;
    if (!ended.ok || ended.lines.empty() ||
        std::sscanf(ended.lines.back().c_str(), "keys %lld values %lld wall %lf cpu %lf", &keys,
                    &values, &side.wall, &side.cpu) != 4 ||
        keys != n || values != n)
        return std::nullopt;
    side.processCpu = ended.cpu;
    return side;
}

// The window once, in a process of its own (this program with --window-round); whenListing
// runs as the window is made, before it has listed anything.
std::optional<Side> windowRound(const std::vector<std::string>& args,
                                const std::vector<long long>& serverPids,
                                const std::function<void()>& whenListing = {}) {
    Side side;
    side.load = loadAverage();
    const double serverBefore = serverCpuOf(serverPids);
    Child window;
    if (!window.start(args))
        return std::nullopt;
    std::string line;
    while (window.readLine(line) && line != "listing") {
    }
    if (whenListing)
        whenListing();
    const Child::Ended ended = window.finish();
    side.serverCpu = serverCpuOf(serverPids) - serverBefore;
    if (!ended.ok || ended.lines.empty() ||
        std::sscanf(ended.lines.back().c_str(), "listed %lf %lf", &side.wall, &side.cpu) != 2)
        return std::nullopt;
    side.processCpu = ended.cpu;
    return side;
}

// The arguments of a window round against one server, or (with a URL) against a cluster.
std::vector<std::string> windowArgs(qint64 n, quint16 port, const std::string& clusterUrl = {}) {
    std::vector<std::string> args = {QCoreApplication::applicationFilePath().toStdString(),
                                     "--window-round", std::to_string(n)};
    if (clusterUrl.empty())
        args.push_back(std::to_string(port));
    else
        args.insert(args.end(), {"--cluster", clusterUrl});
    return args;
}

struct Spread {
    double min = 0, median = 0, max = 0;
};
Spread spreadOf(std::vector<double> values) {
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2], values.back()};
}
void printSpread(const char* what, const std::vector<double>& values, const char* unit) {
    const Spread s = spreadOf(values);
    std::printf("  %-56s min %7.2f%s  median %7.2f%s  max %7.2f%s\n", what, s.min, unit, s.median,
                unit, s.max, unit);
}
void printSide(const char* who, int round, const Side& side) {
    std::printf("round %d %-13s listing %6.2f s wall %6.2f s CPU; process CPU %6.2f s; server "
                "CPU %6.2f s; load %.1f\n",
                round, who, side.wall, side.cpu, side.processCpu, side.serverCpu, side.load);
    std::fflush(stdout);
}

// Rounds of a reference and the window, the order alternating; the ratios of each round.
struct Rounds {
    std::vector<Side> reference, window;
    bool ok = true;
};
Rounds pairedRounds(int count, const char* referenceName, const char* windowName,
                    const std::function<std::optional<Side>()>& reference,
                    const std::function<std::optional<Side>()>& window) {
    Rounds rounds;
    for (int round = 1; round <= count && rounds.ok; ++round) {
        for (int turn = 0; turn < 2 && rounds.ok; ++turn) {
            const bool windowTurn = (turn == 0) == (round % 2 == 0);
            const std::optional<Side> side = windowTurn ? window() : reference();
            rounds.ok = side.has_value();
            if (side)
                (windowTurn ? rounds.window : rounds.reference).push_back(*side);
            if (side)
                printSide(windowTurn ? windowName : referenceName, round, *side);
        }
    }
    return rounds;
}

std::vector<double> ratios(const Rounds& rounds, double Side::*figure) {
    std::vector<double> values;
    for (size_t i = 0; i < rounds.window.size() && i < rounds.reference.size(); ++i)
        values.push_back(rounds.window[i].*figure / rounds.reference[i].*figure);
    return values;
}
std::vector<double> figures(const std::vector<Side>& sides, double Side::*figure) {
    std::vector<double> values;
    for (const Side& side : sides)
        values.push_back(side.*figure);
    return values;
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

// A parallel GET stream of other clients: four connections of redis-benchmark reading random
// listed keys, one request at a time each.
constexpr int kStreamClients = 4;

std::vector<std::string> streamArgs(quint16 port, qint64 keys, qint64 requests) {
    return {KAVLET_REDIS_BENCHMARK,
            "-p",
            std::to_string(port),
            "-t",
            "get",
            "-r",
            std::to_string(keys),
            "-n",
            std::to_string(requests),
            "-c",
            std::to_string(kStreamClients),
            "--csv",
            "--precision",
            "3"};
}

struct StreamFigures {
    double rps = 0, p50 = 0, p99 = 0, max = 0, wall = 0;
};
std::optional<StreamFigures> streamFigures(const Child::Ended& ended) {
    StreamFigures f;
    f.wall = ended.wall;
    double avg = 0, min = 0, p95 = 0;
    for (const std::string& line : ended.lines)
        if (ended.ok &&
            std::sscanf(line.c_str(),
                        "\"GET\",\"%lf\",\"%lf\",\"%lf\",\"%lf\",\"%lf\",\"%lf\",\"%lf\"", &f.rps,
                        &avg, &min, &f.p50, &p95, &f.p99, &f.max) == 7)
            return f;
    return std::nullopt;
}
std::optional<StreamFigures> runStream(quint16 port, qint64 keys, qint64 requests) {
    Child stream;
    if (!stream.start(streamArgs(port, keys, requests)))
        return std::nullopt;
    return streamFigures(stream.finish());
}
void printStream(const char* what, int round, const StreamFigures& f) {
    std::printf("round %d %-24s %9.0f GET/s over %5.2f s: p50 %.3f ms, p99 %.3f ms, max %.3f "
                "ms; load %.1f\n",
                round, what, f.rps, f.wall, f.p50, f.p99, f.max, loadAverage());
    std::fflush(stdout);
}

// The stream alone and the stream while the window lists, paired, the order alternating. The
// stream is sized to end within the listing (a quarter of the window's median listing at the
// stream's idle rate: the listing halves its rate), so that every request of it meets the
// listing.
bool otherClients(int count, quint16 port, qint64 n, double listingWall, long long serverPid) {
    std::printf("\nother clients: a GET stream of %d connections, alone and while the window "
                "lists\n",
                kStreamClients);
    const std::optional<StreamFigures> calibration = runStream(port, n, 50000);
    if (!calibration)
        return false;
    const auto requests = std::max<qint64>(5000, qint64(calibration->rps * listingWall / 4));
    std::vector<double> alone, withWindow, excess;
    for (int round = 1; round <= count; ++round) {
        std::optional<StreamFigures> quiet, busy;
        std::optional<Side> window;
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == (round % 2 == 1)) {
                quiet = runStream(port, n, requests);
                if (!quiet)
                    return false;
                printStream("stream alone", round, *quiet);
                continue;
            }
            Child stream;
            window = windowRound(windowArgs(n, port), {serverPid},
                                 [&] { stream.start(streamArgs(port, n, requests)); });
            busy = streamFigures(stream.finish());
            if (!window || !busy)
                return false;
            printStream("stream, keywatch listing", round, *busy);
            printSide("keywatch", round, *window);
        }
        alone.push_back(quiet->p99);
        withWindow.push_back(busy->p99);
        excess.push_back(busy->p99 - quiet->p99);
    }
    std::printf("summary of %d rounds (the stream: %lld GETs, the window's listing %.2f s):\n",
                count, static_cast<long long>(requests), listingWall);
    printSpread("p99 of the stream alone", alone, " ms");
    printSpread("p99 of the stream while keywatch lists", withWindow, " ms");
    printSpread("p99 with keywatch minus p99 alone (goal <= 1 ms)", excess, " ms");
    return true;
}

// ---- a window round: this program as the window's own process ----

// bench_keywatch_window --window-round KEYS (PORT | --cluster URL): the window, shown, until it
// lists KEYS rows, painted. It writes "listing" as it makes the window, then "listed WALL CPU"
// (seconds from the window's making), and ends at once: the 1M rows' teardown is no part of
// what the user waits for.
int windowRoundMain(int argc, char** argv) {
    if (argc != 4 && argc != 5)
        return 2;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const qint64 n = std::atoll(argv[2]);
    QStringList clusterArgs;
    if (argc == 5)
        clusterArgs = {"--cluster", "-u", QString::fromLocal8Bit(argv[4])};
    const auto port = static_cast<quint16>(argc == 4 ? std::atoi(argv[3]) : 0);
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    ui::setMessageHook([](const QString&, const QString& text) {
        std::fprintf(stderr, "bench_keywatch_window: unexpected message: %s\n", qPrintable(text));
        std::abort();
    });
    if (clusterArgs.isEmpty()) {
        kavlet::installDictionaryLinkFactory(
            [port] { return std::make_unique<RedirectedLink>(port, 0); });
    } else {
        const auto options = kavlet::dictionary::connectOptionsFrom(clusterArgs, {});
        if (!std::holds_alternative<kavlet::dictionary::ConnectOptions>(options))
            return 2;
        kavlet::installDictionaryLinkFactory(
            [options = std::get<kavlet::dictionary::ConnectOptions>(options)] {
                return kavlet::dictionary::createConfiguredLink(options);
            });
    }
    std::printf("listing\n");
    std::fflush(stdout);
    const double cpuBefore = ownCpuSeconds();
    QElapsedTimer clock;
    clock.start();
    keywatch::Form1 window;
    window.show();
    ui::ListView* list = keyList(window);
    if (!runUntil([&] { return list->ListItems().Count() >= n; }))
        return 1;
    list->viewport()->repaint();
    std::printf("listed %.3f %.3f\n", clock.nsecsElapsed() / 1e9, ownCpuSeconds() - cpuBefore);
    std::fflush(stdout);
    std::_Exit(0);
}

struct Options {
    qint64 keys = 1000000;
    int rounds = 3;
    bool loaded = false;
    bool cluster = false;
    bool otherClients = false;
    int idleSeconds = 10;
    bool roundsOnly = false;
    bool timeline = false;
};

Options parse(int argc, char** argv) {
    Options options;
    options.loaded = kavlet::benchdata::takeLoadedOption(argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--ten-million")
            options.keys = 10000000;
        else if (arg.rfind("--keys=", 0) == 0)
            options.keys = std::atoll(arg.c_str() + 7);
        else if (arg.rfind("--rounds=", 0) == 0)
            options.rounds = std::max(0, std::atoi(arg.c_str() + 9));
        else if (arg == "--cluster")
            options.cluster = true;
        else if (arg == "--other-clients")
            options.otherClients = true;
        else if (arg.rfind("--idle-seconds=", 0) == 0)
            options.idleSeconds = std::max(1, std::atoi(arg.c_str() + 15));
        else if (arg == "--rounds-only")
            options.roundsOnly = true;
        else if (arg == "--timeline")
            options.timeline = true;
        else
            options.keys = 0;
    }
    if (options.keys < 1) {
        std::fprintf(stderr,
                     "usage: %s [--ten-million | --keys=N] [--rounds=N] [--loaded] [--cluster] "
                     "[--other-clients] [--idle-seconds=N] [--rounds-only] [--timeline]\n",
                     argv[0]);
        std::exit(2);
    }
    return options;
}

// The window on one server against the near-limit client on it.
bool nearLimitRounds(const Options& options, quint16 port, long long serverPid,
                     double& listingWall) {
    const std::string client =
        (QCoreApplication::applicationDirPath() + QStringLiteral("/bench_scan_get")).toStdString();
    const qint64 n = options.keys;
    std::printf("\npaired rounds: the near-limit client (bench_scan_get) and keywatch\n");
    const Rounds rounds = pairedRounds(
        options.rounds, "near-limit", "keywatch",
        [&] { return nearLimitRound(client, port, n, serverPid); },
        [&] { return windowRound(windowArgs(n, port), {serverPid}); });
    if (!rounds.ok)
        return false;
    std::printf("summary of %d rounds:\n", options.rounds);
    printSpread("near-limit client, listing wall", figures(rounds.reference, &Side::wall), " s");
    printSpread("near-limit client, listing CPU", figures(rounds.reference, &Side::cpu), " s");
    printSpread("near-limit client, process CPU", figures(rounds.reference, &Side::processCpu),
                " s");
    printSpread("keywatch, start to all rows painted, wall", figures(rounds.window, &Side::wall),
                " s");
    printSpread("keywatch, the same, CPU", figures(rounds.window, &Side::cpu), " s");
    printSpread("keywatch, process CPU", figures(rounds.window, &Side::processCpu), " s");
    printSpread("server CPU during keywatch's listing", figures(rounds.window, &Side::serverCpu),
                " s");
    printSpread("keywatch / near-limit, wall (goal <= 1.1, loaded 1.3)",
                ratios(rounds, &Side::wall), "x");
    printSpread("keywatch / near-limit, listing CPU", ratios(rounds, &Side::cpu), "x");
    printSpread("keywatch / near-limit, process CPU (goal <= 2)", ratios(rounds, &Side::processCpu),
                "x");
    std::vector<double> cpuToServer;
    for (const Side& side : rounds.window)
        cpuToServer.push_back(side.processCpu / side.serverCpu);
    printSpread("keywatch's process CPU / the server's (goal < 1)", cpuToServer, "x");
    listingWall = spreadOf(figures(rounds.window, &Side::wall)).median;
    return true;
}

// The window on a cluster of three masters against the window on one server, the same keys.
bool clusterRounds(const Options& options, quint16 port, long long serverPid) {
    const qint64 n = options.keys;
    TestCluster masters(3, 0);
    if (!masters.start())
        return false;
    QList<QPair<QByteArray, QByteArray>> pairs;
    pairs.reserve(n);
    for (qint64 i = 0; i < n; ++i)
        pairs.append(
            {QByteArray::fromStdString(keyName(i)), QByteArray::fromStdString(valueOf(i))});
    masters.setMany(pairs);
    pairs.clear();
    std::vector<long long> masterPids;
    qint64 clustered = 0;
    for (const quint16 master : masters.masterPorts()) {
        Client node(master);
        clustered += node.dbsize();
        masterPids.push_back(node.infoNumber("server", "process_id"));
    }
    if (clustered != n)
        return false;
    const std::string url = masters.url(masters.masterPorts().value(0)).toStdString();
    std::printf("\npaired rounds: keywatch on one server and on a cluster of three masters\n");
    const Rounds rounds = pairedRounds(
        options.rounds, "one server", "three masters",
        [&] { return windowRound(windowArgs(n, port), {serverPid}); },
        [&] { return windowRound(windowArgs(n, port, url), masterPids); });
    if (!rounds.ok)
        return false;
    std::printf("summary of %d rounds:\n", options.rounds);
    printSpread("one server, start to all rows painted", figures(rounds.reference, &Side::wall),
                " s");
    printSpread("three masters, the same", figures(rounds.window, &Side::wall), " s");
    printSpread("three masters / one server, wall (goal <= 0.5)", ratios(rounds, &Side::wall), "x");
    printSpread("three masters / one server, process CPU", ratios(rounds, &Side::processCpu), "x");
    return true;
}

// The commands a second the window sends an idle server, over `seconds` of its event loop.
void idleCommands(Client& client, int seconds) {
    const auto before = client.commandCalls();
    runFor(seconds * 1000LL);
    const auto after = client.commandCalls();
    long long total = 0;
    std::vector<std::pair<long long, std::string>> byCommand;
    for (const auto& [command, calls] : after) {
        const auto was = before.find(command);
        const long long delta = calls - (was == before.end() ? 0 : was->second);
        // The bench's own INFO before and after.
        if (delta > 0 && command != "info") {
            total += delta;
            byCommand.push_back({delta, command});
        }
    }
    std::sort(byCommand.rbegin(), byCommand.rend());
    std::printf("%-44s %10.1f a second over %d s (goal <= 10):", "commands to the idle server",
                double(total) / seconds, seconds);
    for (const auto& [calls, command] : byCommand)
        std::printf(" %s %.1f", command.c_str(), double(calls) / seconds);
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--window-round") == 0)
        return windowRoundMain(argc, argv);
    const Options options = parse(argc, argv);
    // Before Qt's threads: the loops are forked children.
    BusyLoops busy;
    if (options.loaded)
        busy.start();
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
    std::printf("keys: %lld (16-byte names and values), filled in %.1f s, %ld cores, load "
                "average %.1f, %s\n",
                static_cast<long long>(n), clock.nsecsElapsed() / 1e9,
                sysconf(_SC_NPROCESSORS_ONLN), loadAverage(),
                options.loaded
                    ? qPrintable(QStringLiteral("loaded: %1 busy loops").arg(busy.count()))
                    : "quiet: no busy loops of the bench's");
    const long long serverPid = client.infoNumber("server", "process_id");
    double listingWall = 1;
    if (options.rounds > 0 && !nearLimitRounds(options, server.port(), serverPid, listingWall)) {
        std::fprintf(stderr, "bench_keywatch_window: a paired round failed\n");
        return 1;
    }
    if (options.rounds > 0 && options.cluster &&
        !clusterRounds(options, server.port(), serverPid)) {
        std::fprintf(stderr, "bench_keywatch_window: a cluster round failed\n");
        return 1;
    }
    if (options.rounds > 0 && options.otherClients &&
        !otherClients(options.rounds, server.port(), n, listingWall, serverPid)) {
        std::fprintf(stderr, "bench_keywatch_window: a round of other clients failed\n");
        return 1;
    }
    if (options.roundsOnly)
        return 0;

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
    const long long readsBefore = client.calls("getrange");
    const long long scansBefore = client.calls("scan");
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
    const long long listingReads = client.calls("getrange") - readsBefore;
    const long long listingScans = client.calls("scan") - scansBefore;
    runFor(1000);
    malloc_trim(0);
    const double residentFull = residentBytes();
    std::printf("\nthe window in this process, load %.1f as it began:\n", listingLoad);
    idleCommands(client, options.idleSeconds);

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
    const bool equal = serverContents(client, after) && listEqualsServer(*list, after);
    const double convergedS = std::max<qint64>(0, lastChangeNs - burstEndNs) / 1e9;

    const double windowPerKey = (residentFull - residentEmpty) / double(n);
    const double serverPerKey = double(usedFull - usedEmpty) / double(n);
    std::printf("%-44s %10.2f s\n", "start to all rows shown (wall)", windowWall);
    std::printf("%-44s %10.2f s\n", "  CPU of this process", windowCpu);
    std::printf("%-44s %10.2f s\n", "  CPU of the server meanwhile", windowServerCpu);
    std::printf("%-44s %10.1f B %10.1f B %7.2fx\n",
                "memory per key (RSS delta / server used_memory)", windowPerKey, serverPerKey,
                windowPerKey / serverPerKey);
    std::printf("%-44s %9.1f ms %9.1f ms (ended %.2f s after the start)\n",
                "longest event-loop stall while listing", listingStall, 1000.0 / 60,
                listingStallAtS);
    std::printf("%-44s %12d\n", "list paints while listing", listingPaints);
    std::printf("%-44s %12lld\n", "event-loop wake-ups while listing",
                static_cast<long long>(listingTurns));
    std::printf("%-44s %12lld reads (GETRANGE), %lld SCAN pages\n", "the server's commands by then",
                listingReads, listingScans);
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
