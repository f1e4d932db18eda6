// kavlet-bench: plugs the simulated boards of running programs in and out, changes what they
// sense, and makes them report errors, as a person at a bench of real boards would.
#include "benchserver/BenchProtocol.h"
#include "benchtool/Client.h"
#include "benchtool/Commands.h"
#include "defaults/CommandLine.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <variant>

#include <unistd.h>

namespace {

using kavlet::bench::RunningProgram;
using kavlet::bench::Session;

// Exit statuses of the commands. A command line that is refused ends with the status usage()
// returns instead.
constexpr int Ok = 0;
constexpr int Failed = 1;

// Time limits in milliseconds. AttachWaitMs is sent to the program as its own limit for an attach,
// so plugIn adds RequestMs to it for the reply; a screenshot gets the longer PictureMs.
constexpr int RequestMs = 5000;
constexpr int AttachWaitMs = 5000;
constexpr int PictureMs = 15000;
// Limits that runCycle checks before a cycle starts. MaxCount also keeps the count within an int,
// to which it is narrowed there.
constexpr double MinEvery = 0.01;
constexpr double MaxEvery = 60;
constexpr int MaxCount = 100000;

// main passes this through fromLatin1, so the text has to stay within Latin-1.
// KAVLET_BENCH_PROGRAMS must be a string literal, since it is joined to its neighbours at compile
// time.
const char* const Commands =
    "Plugs the simulated boards of running programs in and out, changes what they sense, and\n"
    "makes them report errors, as a person at a bench of real boards would.\n"
    "\n"
    "Commands:\n"
    "  list [--json]                          running programs and their simulated boards\n"
    "  detach [PROGRAM] [--board NAME]        unplug the board\n"
    "  attach [PROGRAM] [--board NAME] [--model NAME] [--serial N]\n"
    "                                         plug it (or another of its class) back in\n"
    "  set [PROGRAM] [--board NAME] INPUT VALUE\n"
    "                                         change what the board senses or reports\n"
    "  error [PROGRAM] [--board NAME] [--code N] TEXT\n"
    "                                         the board reports an error (OnError)\n"
    "  cycle [PROGRAM] [--board NAME] --every SECONDS --count N\n"
    "                                         unplug and plug back in, N times: one change\n"
    "                                         (an unplug or a plug) every SECONDS\n"
    "  dump [PROGRAM]                         the window's controls, as JSON\n"
    "  screenshot [PROGRAM] OUT.png           a picture of the window\n"
    "  answer [PROGRAM]                       press OK on the window's open message boxes\n"
    "  record [PROGRAM] [--board NAME] FILE.csv [--for SECONDS]\n"
    "                                         every event and call of the board, to a new file\n"
    "       [--rotate SIZE|DURATION] [--marker TEXT]\n"
    "                                         ... a new numbered file at 100M or 10m, say;\n"
    "                                         each line typed (Enter) is a marker row\n"
    "  plot [PROGRAM] [--board NAME] [--span SECONDS] [SIGNAL...]\n"
    "                                         live charts of what the board reports\n"
    "       [--snapshot PREFIX [--after SECONDS]]\n"
    "                                         ... saved as PREFIX.png and PREFIX.csv, then end\n"
    "  replay FILE.csv [PROGRAM] [--board NAME] [--speed X] [--loop]\n"
    "                                         play a recording's events into the board\n"
    "  export FILE.csv TABLE.csv [--signals NAME,...] [--reads]\n"
    "                                         a recording as a table: a row per sample time,\n"
    "                                         a column per signal with its unit\n"
    "\n"
    "PROGRAM is a name (" KAVLET_BENCH_PROGRAMS "),\n"
    "NAME.PID or a PID; it may be left out when only one program runs.\n"
    "\n"
    "A program started with --boards (boards of another machine) answers dump, screenshot and\n"
    "answer itself, and sends detach, attach, set and error to the board host of the board it\n"
    "follows, when the broker lets its login; record, plot and replay run on the host's machine.";

void say(const QString& text) {
    std::printf("%s\n", qUtf8Printable(text));
}
// Complaints go to stderr so that stdout holds only results, which matters to whoever pipes the
// JSON of list --json or dump.
void complain(const QString& text) {
    std::fprintf(stderr, "kavlet-bench: %s\n", qUtf8Printable(text));
}

// Gives back the exit status, so that a command can refuse its arguments and end in one return
// statement.
int usage(const QString& problem) {
    return kavlet::defaults::refuseCommandLine(problem);
}

// A command line taken apart: the verb, its plain words, and its --options.
struct CommandLine {
    QString verb;
    QStringList words;
    // The keys keep their dashes, as in "--board". A flag is stored with the value "yes", and an
    // option given twice keeps its last value.
    QHash<QString, QString> options;
    // Empty when the line could be parsed; otherwise the text main hands to usage().
    QString problem;
    bool help = false;
};

// The two limits count differently on purpose: set needs 2 words (input and value) and allows 3,
// the third being the program. Options take a value, flags take none.
struct Verb {
    const char* name;
    int minWords; // besides the program
    int maxWords; // with the program
    QStringList options;
    QStringList flags;
};

// parse checks the words and options of a command against its entry here, and run picks the
// function by the same name. A new command needs both.
const Verb verbs[] = {
    {"list", 0, 0, {}, {"--json"}},
    {"detach", 0, 1, {"--board"}, {}},
    {"attach", 0, 1, {"--board", "--model", "--serial"}, {}},
    {"set", 2, 3, {"--board"}, {}},
    {"error", 1, 2, {"--board", "--code"}, {}},
    {"cycle", 0, 1, {"--board", "--every", "--count"}, {}},
    {"dump", 0, 1, {}, {}},
    {"screenshot", 1, 2, {}, {}},
    {"answer", 0, 1, {}, {}},
    {"record", 1, 2, {"--board", "--for", "--rotate", "--marker"}, {}},
    {"plot", 0, 64, {"--board", "--span", "--snapshot", "--after"}, {}},
    {"replay", 1, 2, {"--board", "--speed"}, {"--loop"}},
    {"export", 2, 2, {"--signals"}, {"--reads"}},
};

const Verb* findVerb(const QString& name) {
    for (const Verb& verb : verbs)
        if (name == QLatin1String(verb.name))
            return &verb;
    return nullptr;
}

// Only words that begin with two dashes are taken as options, so "set INPUT -5" passes -5 as a
// plain word. After a lone "--" everything is a plain word.
CommandLine parse(const QStringList& args, const Verb& verb) {
    CommandLine line{verb.name, {}, {}, {}};
    bool plain = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (plain || !arg.startsWith(QLatin1String("--"))) {
            line.words.append(arg);
            continue;
        }
        if (arg == QLatin1String("--")) {
            plain = true;
            continue;
        }
        const qsizetype equals = arg.indexOf(QLatin1Char('='));
        const QString name = equals < 0 ? arg : arg.left(equals);
        if (name == QLatin1String("--help")) {
            line.help = true;
            return line;
        }
        // A flag written with a value, such as --json=1, does not match here or below, and so ends
        // as "list takes no --json".
        if (verb.flags.contains(name) && equals < 0) {
            line.options[name] = QStringLiteral("yes");
        } else if (verb.options.contains(name)) {
            // The word after an option is its value whatever it looks like: in "--marker --help"
            // the marker is "--help". Only an option at the very end lacks one.
            if (equals < 0 && i + 1 >= args.size()) {
                line.problem = QStringLiteral("%1 needs a value").arg(name);
                return line;
            }
            line.options[name] = equals < 0 ? args[++i] : arg.mid(equals + 1);
        } else {
            line.problem = QStringLiteral("%1 takes no %2").arg(line.verb, name);
            return line;
        }
    }
    // Reached only when no --help and no earlier problem ended the parsing, so "set --help" is not
    // refused for its missing words.
    if (line.words.size() < verb.minWords || line.words.size() > verb.maxWords)
        line.problem = QStringLiteral("wrong number of arguments for %1").arg(line.verb);
    return line;
}

// The running program the user names, or the only one, or why there is none.
std::variant<RunningProgram, QString> choose(const std::optional<QString>& wanted) {
    const auto directory = kavlet::bench::socketDirectory();
    if (const QString* problem = std::get_if<QString>(&directory))
        return QStringLiteral("no runtime directory: %1").arg(*problem);
    QStringList notes;
    const auto running = kavlet::bench::findPrograms(
        std::get<kavlet::bench::SocketDirectory>(directory).path, &notes);
    // Labels are gathered for all running programs, chosen or not, so that the messages below can
    // tell the user what there is to name.
    std::vector<RunningProgram> chosen;
    QStringList labels;
    for (const RunningProgram& program : running) {
        labels.append(program.label());
        if (!wanted || kavlet::bench::matches(program, *wanted))
            chosen.push_back(program);
    }
    if (chosen.size() == 1)
        return chosen.front();
    if (running.empty())
        return QStringLiteral("no program with simulated boards is running");
    // Without a wanted name every running program is chosen, and running is not empty at this
    // point. An empty choice therefore means that a name was given, and *wanted holds it.
    if (chosen.empty())
        return QStringLiteral("no program %1 is running; running: %2")
            .arg(*wanted, labels.join(QStringLiteral(", ")));
    // Also the answer when a name is given but fits more than one process; a PID or NAME.PID then
    // tells them apart.
    return QStringLiteral("several programs are running (%1): name one")
        .arg(labels.join(QStringLiteral(", ")));
}

// Gives "key=value" pairs with a space between them. A string is shown bare, without JSON quotes.
QString inputsText(const QJsonObject& inputs) {
    QStringList parts;
    for (auto i = inputs.begin(); i != inputs.end(); ++i) {
        const QJsonValue value = i.value();
        // A QJsonDocument holds only an array or an object at its top, so a single value is
        // wrapped in an array and the brackets are cut off again: 7 becomes [7] and then 7.
        const QString text =
            value.isString()
                ? value.toString()
                : QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact))
                      .mid(1)
                      .chopped(1);
        parts.append(i.key() + QLatin1Char('=') + text);
    }
    return parts.join(QLatin1Char(' '));
}

// Attached is tested first, so "plugged in, not opened" appears only for a board that is plugged
// but not attached.
QString boardText(const QJsonObject& board) {
    const QString state =
        board.value(QStringLiteral("attached")).toBool()  ? QStringLiteral("attached")
        : board.value(QStringLiteral("plugged")).toBool() ? QStringLiteral("plugged in, not opened")
                                                          : QStringLiteral("unplugged");
    return QStringLiteral("%1: %2, serial %3, %4, \"%5\"")
        .arg(board.value(QStringLiteral("board")).toString(),
             board.value(QStringLiteral("class")).toString(),
             QString::number(board.value(QStringLiteral("serial")).toInteger()), state,
             board.value(QStringLiteral("model")).toString());
}

// Asks each running program in turn over a session of its own. One that does not answer becomes a
// note and makes the status Failed, but the others are still listed.
int list(const CommandLine& line) {
    const auto directory = kavlet::bench::socketDirectory();
    if (const QString* problem = std::get_if<QString>(&directory)) {
        complain(QStringLiteral("no runtime directory: %1").arg(*problem));
        return Failed;
    }
    QStringList notes;
    const auto running = kavlet::bench::findPrograms(
        std::get<kavlet::bench::SocketDirectory>(directory).path, &notes);
    QJsonArray programs;
    int status = Ok;
    for (const RunningProgram& program : running) {
        Session session(program);
        const std::optional<QString> unreached = session.open();
        // A failed open and a failed request end in the same variant, so one check below handles
        // both, and no request is sent over a session that did not open.
        const auto reply = unreached ? std::variant<QJsonObject, QString>(*unreached)
                                     : session.request({{"op", "list"}}, RequestMs);
        if (const QString* why = std::get_if<QString>(&reply)) {
            // It runs, and it said why it would not serve us (busy, going away).
            notes.append(QStringLiteral("%1 is running but refused the bench: %2")
                             .arg(program.label(), *why));
            status = Failed;
            continue;
        }
        programs.append(std::get<QJsonObject>(reply));
    }
    for (const QString& note : notes)
        complain(note);
    // The notes have gone to stderr by now, so the JSON on stdout stays parseable even when a
    // program refused. The status still tells of the refusal.
    if (line.options.contains(QStringLiteral("--json"))) {
        say(QString::fromUtf8(QJsonDocument(QJsonObject{{"programs", programs}}).toJson()));
        return status;
    }
    // Tests the programs found, not those that answered: when all of them refused, the notes have
    // said so and this line would be untrue.
    if (running.empty())
        say(QStringLiteral("no program with simulated boards is running"));
    for (const QJsonValue& entry : programs) {
        const QJsonObject program = entry.toObject();
        say(QStringLiteral("%1 (pid %2)")
                .arg(program.value(QStringLiteral("program")).toString(),
                     QString::number(program.value(QStringLiteral("pid")).toInteger())));
        for (const QJsonValue& board : program.value(QStringLiteral("boards")).toArray()) {
            say(QStringLiteral("  ") + boardText(board.toObject()));
            const QJsonObject inputs = board.toObject().value(QStringLiteral("inputs")).toObject();
            if (!inputs.isEmpty())
                say(QStringLiteral("    inputs: ") + inputsText(inputs));
            if (const QString host = board.toObject().value(QStringLiteral("host")).toString();
                !host.isEmpty())
                say(QStringLiteral("    the board %1 of the board host %2")
                        .arg(board.toObject().value(QStringLiteral("hostBoard")).toString(), host));
        }
    }
    return status;
}

// A value as the user typed it: JSON (a number, true, [1, 2, 3], "text"), else the text.
QJsonValue valueOf(const QString& text) {
    // The brackets let fromJson read a bare value, as it needs an array or object at the top. "5"
    // gives the number 5; "hello" does not parse and "1, 2" gives two elements, so both stay text.
    const QJsonArray array = QJsonDocument::fromJson(("[" + text + "]").toUtf8()).array();
    return array.size() == 1 ? array.first() : QJsonValue(text);
}

// The whole text has to be a decimal integer that fits a long long: "3.5", "12x" and an empty text
// give nullopt.
std::optional<long long> wholeNumber(const QString& text) {
    bool ok = false;
    const long long value = text.toLongLong(&ok);
    return ok ? std::optional<long long>(value) : std::nullopt;
}

// One running program and the request a command sends it, with the command's own checks.
class Bench {
public:
    // Keeps a copy of the command line, because connect takes the program's name out of the words.
    explicit Bench(const CommandLine& line)
        : line_(line) {}

    // The command's program: the first word when it has more words than it needs.
    bool connect(int wordsBesidesProgram) {
        // Has to run before words(), name(), session() or send() are used. For "set PROGRAM INPUT
        // VALUE" there are 3 words against 2, so the first is taken off and words() starts at
        // INPUT; without a program nothing is removed.
        std::optional<QString> wanted;
        if (line_.words.size() > wordsBesidesProgram)
            wanted = line_.words.takeFirst();
        const auto program = choose(wanted);
        if (const QString* why = std::get_if<QString>(&program))
            return fail(*why);
        session_.emplace(std::get<RunningProgram>(program));
        const std::optional<QString> why = session_->open();
        // fail prints the reason and returns false, so the result is true only when the session
        // opened.
        return !why || fail(*why);
    }

    // Adds the user's --board to each request, so the commands need not handle it themselves. A
    // failure has already been reported when nullopt comes back, and the caller only has to return
    // Failed.
    std::optional<QJsonObject> send(QJsonObject request, int timeoutMs = RequestMs) {
        if (line_.options.contains(QStringLiteral("--board")))
            request[QStringLiteral("board")] = line_.options.value(QStringLiteral("--board"));
        auto reply = session_->request(request, timeoutMs);
        if (const QString* why = std::get_if<QString>(&reply)) {
            fail(*why);
            return std::nullopt;
        }
        return std::get<QJsonObject>(std::move(reply));
    }

    bool fail(const QString& why) {
        complain(why);
        return false;
    }

    QString name() const { return session_->program().name; }
    const QStringList& words() const { return line_.words; }
    QString option(const char* name) const { return line_.options.value(QLatin1String(name)); }
    bool has(const char* name) const { return line_.options.contains(QLatin1String(name)); }
    Session& session() { return *session_; }

private:
    CommandLine line_;
    // Empty until connect has chosen a program; the methods that use it dereference it unchecked.
    std::optional<Session> session_;
};

QJsonObject boardOf(const QJsonObject& reply) {
    return reply.value(QStringLiteral("board")).toObject();
}

// Plugs the board in and waits for the program to see it attach.
std::optional<QJsonObject> plugIn(Bench& bench, QJsonObject request) {
    // The program is told to wait 5 s for the attach, while this side waits 10 s for the reply.
    // With equal limits, a board that attaches late could end as a request that timed out instead
    // of a reply saying so.
    request[QStringLiteral("op")] = QStringLiteral("attach");
    request[QStringLiteral("wait")] = AttachWaitMs;
    const auto reply = bench.send(request, AttachWaitMs + RequestMs);
    if (!reply)
        return std::nullopt;
    const QJsonObject board = boardOf(*reply);
    // A board that the program has not opened cannot be expected to attach, so plugging it in
    // counts as done. Only an open board that is still not attached is a failure.
    if (board.value(QStringLiteral("open")).toBool() &&
        !board.value(QStringLiteral("attached")).toBool()) {
        bench.fail(QStringLiteral("%1 did not attach within %2 s")
                       .arg(board.value(QStringLiteral("board")).toString(),
                            QString::number(AttachWaitMs / 1000)));
        return std::nullopt;
    }
    return board;
}

int detach(Bench& bench) {
    if (!bench.connect(0))
        return Failed;
    const auto reply = bench.send({{"op", "detach"}});
    if (!reply)
        return Failed;
    say(QStringLiteral("%1: %2").arg(bench.name(), boardText(boardOf(*reply))));
    return Ok;
}

// The options are checked before connecting, so a bad --serial is refused without reaching a
// program. Model and serial are put in the request only when given.
int attach(Bench& bench) {
    QJsonObject request;
    if (bench.has("--model"))
        request[QStringLiteral("model")] = bench.option("--model");
    if (bench.has("--serial")) {
        const auto serial = wholeNumber(bench.option("--serial"));
        if (!serial)
            return usage(QStringLiteral("--serial takes a whole number"));
        // JSON numbers are doubles here, which hold whole numbers exactly up to 2^53.
        request[QStringLiteral("serial")] = static_cast<double>(*serial);
    }
    if (!bench.connect(0))
        return Failed;
    const auto board = plugIn(bench, request);
    if (!board)
        return Failed;
    say(QStringLiteral("%1: %2").arg(bench.name(), boardText(*board)));
    return Ok;
}

int set(Bench& bench) {
    if (!bench.connect(2))
        return Failed;
    const QString input = bench.words().at(0);
    // The typed value goes through valueOf, so it can arrive as a number, a boolean, an array or a
    // text. What is printed afterwards is the input as the reply gives it, not as it was typed.
    const auto reply =
        bench.send({{"op", "set"}, {"input", input}, {"value", valueOf(bench.words().at(1))}});
    if (!reply)
        return Failed;
    const QJsonObject board = boardOf(*reply);
    const QJsonObject inputs = board.value(QStringLiteral("inputs")).toObject();
    say(QStringLiteral("%1: %2 %3")
            .arg(bench.name(), board.value(QStringLiteral("board")).toString(),
                 inputsText({{input, inputs.value(input)}})));
    return Ok;
}

int error(Bench& bench) {
    QJsonObject request{{"op", "error"}};
    if (bench.has("--code")) {
        const auto code = wholeNumber(bench.option("--code"));
        if (!code)
            return usage(QStringLiteral("--code takes a whole number"));
        request[QStringLiteral("code")] = static_cast<double>(*code);
    }
    if (!bench.connect(1))
        return Failed;
    // Read only after connect: before that, the first word may still be the program's name.
    request[QStringLiteral("description")] = bench.words().at(0);
    if (!bench.send(request))
        return Failed;
    say(QStringLiteral("%1: error reported: %2").arg(bench.name(), bench.words().at(0)));
    return Ok;
}

// One change, an unplug or a plug, every `every` seconds from the start of one to the start of
// the next; a change that takes longer (a board the window is slow to see attach) delays the
// next one, which then starts at once.
int cycle(Bench& bench, double every, int count) {
    QElapsedTimer clock;
    clock.start();
    // The period is kept in whole nanoseconds to match nsecsElapsed; 0.5 s is 500000000.
    const qint64 periodNs = std::llround(every * 1e9);
    qint64 changeStarted = 0;
    const auto nextChange = [&] {
        // With a period of 2 s, a change that took 0.5 s leaves 1.5 s to sleep, and one that took
        // 3 s leaves -1 s, so no sleep. The next start is then read from the clock, so lost time
        // is not made up by hurrying later changes.
        const qint64 left = changeStarted + periodNs - clock.nsecsElapsed();
        if (left > 0)
            QThread::usleep(static_cast<unsigned long>(left / 1000));
        changeStarted = clock.nsecsElapsed();
    };
    QString board;
    for (int i = 1; i <= count; ++i) {
        // The first unplug starts at once, as changeStarted is 0 at the start of the clock.
        if (i > 1)
            nextChange();
        // After a failed unplug no plug is tried, and attached stays empty, so one branch below
        // ends both cases. The cause has been printed by then; that branch adds which cycle it
        // was.
        const bool detached = bench.send({{"op", "detach"}}).has_value();
        if (detached)
            nextChange();
        const auto attached = detached ? plugIn(bench, {}) : std::nullopt;
        if (!attached) {
            bench.fail(QStringLiteral("cycle %1 of %2 stopped").arg(i).arg(count));
            return Failed;
        }
        board = attached->value(QStringLiteral("board")).toString();
    }
    // The last plug gets its period too, so cycles run one after another keep the pace.
    nextChange();
    // The time printed covers whole periods: 3 cycles at 0.5 s are 6 changes, so about 3.0 s when
    // none is late.
    say(QStringLiteral("%1: %2 unplugged and plugged back in %3 times in %4 s")
            .arg(bench.name(), board, QString::number(count),
                 QString::number(clock.elapsed() / 1000.0, 'f', 1)));
    return Ok;
}

int runCycle(Bench& bench) {
    if (!bench.has("--every") || !bench.has("--count"))
        return usage(QStringLiteral("cycle needs --every SECONDS and --count N"));
    bool ok = false;
    const double every = bench.option("--every").toDouble(&ok);
    // The condition is written as a negated range because "nan" parses as a number: it fails both
    // comparisons and is refused, where "every < MinEvery || every > MaxEvery" would let it
    // through.
    if (!ok || !(every >= MinEvery && every <= MaxEvery))
        return usage(QStringLiteral("--every is a number of seconds from %1 to %2")
                         .arg(MinEvery)
                         .arg(MaxEvery));
    const auto count = wholeNumber(bench.option("--count"));
    if (!count || *count < 1 || *count > MaxCount)
        return usage(QStringLiteral("--count is a whole number from 1 to %1").arg(MaxCount));
    if (!bench.connect(0))
        return Failed;
    return cycle(bench, every, static_cast<int>(*count));
}

int dump(Bench& bench) {
    if (!bench.connect(0))
        return Failed;
    auto reply = bench.send({{"op", "dump"}});
    if (!reply)
        return Failed;
    // The "ok" member belongs to the exchange with the program, not to the window's controls, so
    // it is taken out of what is printed.
    reply->remove(QStringLiteral("ok"));
    // Indented JSON already ends in a newline, and say would add a second one.
    std::fputs(QJsonDocument(*reply).toJson().constData(), stdout);
    return Ok;
}

int screenshot(Bench& bench) {
    if (!bench.connect(1))
        return Failed;
    const QString out = bench.words().at(0);
    const auto reply = bench.send({{"op", "screenshot"}}, PictureMs);
    if (!reply)
        return Failed;
    const QByteArray png =
        QByteArray::fromBase64(reply->value(QStringLiteral("png")).toString().toLatin1());
    QFile file(out);
    // The order of the tests matters: a reply without a picture is caught before the file is
    // opened, since opening it for writing would empty a file that is already there.
    if (png.isEmpty() || !file.open(QIODevice::WriteOnly) || file.write(png) != png.size()) {
        bench.fail(QStringLiteral("cannot write %1").arg(out));
        return Failed;
    }
    say(QStringLiteral("%1: window saved as %2").arg(bench.name(), out));
    return Ok;
}

int answer(Bench& bench) {
    if (!bench.connect(0))
        return Failed;
    const auto reply = bench.send({{"op", "answer"}});
    if (!reply)
        return Failed;
    say(QStringLiteral("%1: message boxes answered: %2")
            .arg(bench.name(), QString::number(reply->value(QStringLiteral("answered")).toInt())));
    return Ok;
}

// A number of seconds or a factor within [min, max], or nullopt.
std::optional<double> numberIn(const QString& text, double min, double max) {
    bool ok = false;
    const double value = text.toDouble(&ok);
    // Both ends are inside the range, and "nan" is refused because it fails the comparisons.
    return ok && value >= min && value <= max ? std::optional<double>(value) : std::nullopt;
}

// A size (100M: K, M and G in 1024s) or a time (30s, 10m, 1h), as --rotate takes it.
bool rotation(const QString& text, kavlet::bench::RecordOptions* options) {
    // One of the two factors is 0 in each entry, which tells a size from a time. Case matters: 10M
    // is a size and 10m is ten minutes.
    static const struct {
        QChar suffix;
        double bytes;
        double seconds;
    } units[] = {
        {'K', 1024, 0}, {'M', 1024.0 * 1024, 0}, {'G', 1024.0 * 1024 * 1024, 0}, {'s', 0, 1},
        {'m', 0, 60},   {'h', 0, 3600}};
    for (const auto& unit : units) {
        if (!text.endsWith(unit.suffix))
            continue;
        // What stands before the suffix may have a fraction: 1.5K is 1536 bytes, and 10m is 10 *
        // 60 * 1e6 = 600000000 microseconds.
        const auto number = numberIn(text.chopped(1), 1e-3, 1e9);
        const double bytes = number ? *number * unit.bytes : 0;
        const double us = number ? *number * unit.seconds * 1e6 : 0;
        // Only the limits of the unit's own kind are applied: 3K is 3072 bytes and refused, as is
        // 0.5s. The upper limits keep both products well within a qint64 for the casts below.
        if (!number || (unit.bytes > 0 && (bytes < 4096 || bytes > 1e15)) ||
            (unit.seconds > 0 && (us < 1e6 || us > 1e14)))
            return false;
        // Both fields are set, the one that does not apply to 0. Nothing is written to options
        // when the text is refused.
        options->rotateBytes = static_cast<qint64>(bytes);
        options->rotateUs = static_cast<qint64>(us);
        return true;
    }
    return false;
}

int record(Bench& bench) {
    kavlet::bench::RecordOptions options;
    // The assignment inside the condition stores the parsed time and tests it at once; an empty
    // result means that the text was no number or out of range.
    if (bench.has("--for") && !(options.seconds = numberIn(bench.option("--for"), 0.01, 1e7)))
        return usage(QStringLiteral("--for is a number of seconds from 0.01 to 10000000"));
    if (bench.has("--rotate") && !rotation(bench.option("--rotate"), &options))
        return usage(QStringLiteral("--rotate is a size of 4K or more (100M, 2G) or a time of a "
                                    "second or more (30s, 10m, 1h)"));
    options.marker = bench.option("--marker");
    // The size of a QString counts UTF-16 units, so a character outside the basic plane, such as
    // an emoji, counts as two.
    if (options.marker.size() > 255)
        return usage(QStringLiteral("--marker is a text of up to 255 characters"));
    if (!bench.connect(1))
        return Failed;
    return kavlet::bench::record(bench.session(), bench.option("--board"), bench.words().at(0),
                                 options);
}

int replay(const CommandLine& line) {
    double speed = 1;
    if (line.options.contains(QStringLiteral("--speed"))) {
        const auto given = numberIn(line.options.value(QStringLiteral("--speed")), 0.01, 1000);
        if (!given)
            return usage(QStringLiteral("--speed is a factor from 0.01 to 1000"));
        speed = *given;
    }
    // The recording comes first here, the program after it.
    CommandLine programFirst = line;
    // connect takes the program from the front, so "FILE PROGRAM" is turned into "PROGRAM FILE"
    // first, which leaves the file as word 0. A lone file is not changed by this.
    std::reverse(programFirst.words.begin(), programFirst.words.end());
    Bench bench(programFirst);
    if (!bench.connect(1))
        return Failed;
    return kavlet::bench::replay(bench.session(), bench.option("--board"), bench.words().at(0),
                                 speed, bench.has("--loop"));
}

// Whether a word names a running program rather than a signal.
bool namesProgram(const QString& word) {
    const auto directory = kavlet::bench::socketDirectory();
    const auto* found = std::get_if<kavlet::bench::SocketDirectory>(&directory);
    // Without a socket directory no program is found and the word counts as a signal; choose,
    // which plot calls next, then reports the missing directory.
    const auto running =
        found ? kavlet::bench::findPrograms(found->path, nullptr) : std::vector<RunningProgram>();
    return std::any_of(running.begin(), running.end(), [&](const RunningProgram& program) {
        return kavlet::bench::matches(program, word);
    });
}

// The charts are a window of their own, kavlet-plot beside this tool, so that kavlet-bench
// needs no display and no chart library.
int plot(const CommandLine& line) {
    QStringList chosen = line.words;
    // The first word is the program only if it names a running one; otherwise it stays among the
    // signals, and choose looks for the only program running.
    std::optional<QString> wanted;
    if (!chosen.isEmpty() && namesProgram(chosen.first()))
        wanted = chosen.takeFirst();
    const auto chosenProgram = choose(wanted);
    if (const QString* why = std::get_if<QString>(&chosenProgram)) {
        complain(*why);
        return Failed;
    }
    const RunningProgram& program = std::get<RunningProgram>(chosenProgram);
    // The first entry serves twice, as the path to execute and as the new program's argv[0].
    QStringList args{QCoreApplication::applicationDirPath() + QStringLiteral("/kavlet-plot"),
                     QStringLiteral("--socket"), program.socketPath, QStringLiteral("--label"),
                     program.label()};
    for (const char* option : {"--board", "--span", "--snapshot", "--after"})
        if (line.options.contains(QLatin1String(option)))
            args << QLatin1String(option) << line.options.value(QLatin1String(option));
    // The "--" marks the end of the options, so that a signal's name is not read as one.
    args << QStringLiteral("--") << chosen;
    // The pointers in argv refer to the bytes held here, so encoded is filled completely before
    // the first pointer is taken and must stay unchanged until execv. The null at the end is how
    // execv finds the end of the list.
    std::vector<QByteArray> encoded;
    for (const QString& arg : args)
        encoded.push_back(arg.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& arg : encoded)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // On success this process becomes the chart program and nothing below runs. execv returns only
    // when it failed, with the cause in errno.
    execv(argv.front(), argv.data());
    complain(QStringLiteral("cannot start %1: %2")
                 .arg(args.front(), QString::fromLocal8Bit(std::strerror(errno))));
    return Failed;
}

int exportTable(const CommandLine& line) {
    kavlet::bench::TableOptions options;
    const QString names = line.options.value(QStringLiteral("--signals"));
    if (line.options.contains(QStringLiteral("--signals")))
        options.signalNames = names.split(QLatin1Char(','), Qt::SkipEmptyParts);
    // "--signals=," splits into no names at all, and an empty list means all signals to the table
    // writer. It is refused so that a slip does not export everything.
    if (line.options.contains(QStringLiteral("--signals")) && options.signalNames.isEmpty())
        return usage(QStringLiteral("--signals takes names, as accel_x,accel_y"));
    options.reads = line.options.contains(QStringLiteral("--reads"));
    // Both words are there: the entry for export in verbs asks for exactly two.
    return kavlet::bench::exportTable(line.words.at(0), line.words.at(1), options);
}

// The first four commands do not fit Bench's handling of words: export needs no program, list asks
// all of them, and replay and plot find the program in their own way. The others share one Bench,
// and each connects after checking its options.
int run(const CommandLine& line) {
    if (line.verb == QLatin1String("export"))
        return exportTable(line);
    if (line.verb == QLatin1String("list"))
        return list(line);
    if (line.verb == QLatin1String("replay"))
        return replay(line);
    if (line.verb == QLatin1String("plot"))
        return plot(line);
    Bench bench(line);
    if (line.verb == QLatin1String("record"))
        return record(bench);
    if (line.verb == QLatin1String("cycle"))
        return runCycle(bench);
    if (line.verb == QLatin1String("detach"))
        return detach(bench);
    if (line.verb == QLatin1String("attach"))
        return attach(bench);
    if (line.verb == QLatin1String("set"))
        return set(bench);
    if (line.verb == QLatin1String("error"))
        return error(bench);
    if (line.verb == QLatin1String("dump"))
        return dump(bench);
    if (line.verb == QLatin1String("answer"))
        return answer(bench);
    // Whatever was not matched above ends here. With the present table that is only screenshot; a
    // new entry in verbs without its own branch would take a picture too.
    return screenshot(bench);
}

} // namespace

int main(int argc, char** argv) {
    // Has to exist before the command runs, as plot asks it for the directory of this executable.
    QCoreApplication app(argc, argv);
    QCommandLineParser options;
    // Everything after the command is the command's own: its words may look like options
    // (a negative value, say).
    options.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    options.addPositionalArgument(QStringLiteral("COMMAND"), QStringLiteral("what to do (above)"),
                                  QStringLiteral("COMMAND [PROGRAM] ..."));
    if (const auto status = kavlet::defaults::takeCommandLine(
            options, QString::fromLatin1(Commands), std::numeric_limits<int>::max()))
        return *status;
    QStringList args = options.positionalArguments();
    if (args.isEmpty())
        return usage(QStringLiteral("no command"));
    const QString verbName = args.takeFirst();
    // "help" has no entry in verbs, so it is kept apart here: past the next check, a null verb
    // means that help was asked for.
    const Verb* verb = verbName == QLatin1String("help") ? nullptr : findVerb(verbName);
    if (!verb && verbName != QLatin1String("help"))
        return usage(QStringLiteral("unknown command '%1'").arg(verbName));
    const CommandLine line = verb ? parse(args, *verb) : CommandLine{};
    // parse stops at whichever it meets first: "set --help --bad" prints the help, while "set
    // --bad --help" is refused for --bad.
    if (!verb || line.help) {
        std::fputs(qUtf8Printable(options.helpText()), stdout);
        return Ok;
    }
    if (!line.problem.isEmpty())
        return usage(line.problem);
    return run(line);
}
