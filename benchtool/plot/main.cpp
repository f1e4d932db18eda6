// kavlet-plot: the chart window of kavlet-bench plot, which starts it with the program's
// socket. Live strip charts of what one board reports.
#include "benchtool/plot/PlotWindow.h"
#include "defaults/CommandLine.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QTimer>

#include <cstdio>
#include <variant>

namespace {

constexpr int ConnectMs = 2000;
constexpr int ReplyMs = 5000;
constexpr int MaxSignals = 64;
constexpr double DefaultSpanSeconds = 10;
constexpr double DefaultAfterSeconds = 2;
// Also keeps the delay in milliseconds, at most 3600000, well within an int.
constexpr double MaxAfterSeconds = 3600;

// Hands the status back so that main() can report and return in one statement.
int fail(const QString& why, int status = 1) {
    std::fprintf(stderr, "kavlet-plot: %s\n", qUtf8Printable(why));
    return status;
}

// The reply to the subscription, the first line, or why there is none.
std::variant<QJsonObject, QString> subscribe(QLocalSocket& socket, const QString& board) {
    QJsonObject request{{"op", "subscribe"}};
    // Without a name the request has no "board" at all, and the choice is left to the program.
    if (!board.isEmpty())
        request[QStringLiteral("board")] = board;
    // A request is one line of JSON. The compact form has no line breaks of its own, so the
    // newline added here marks its end.
    socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    // One deadline covers the whole reply, however many pieces it comes in: if a part arrives
    // after 3 s, the next wait is at most 2 s.
    QDeadlineTimer deadline(ReplyMs);
    while (!socket.canReadLine()) {
        if (deadline.hasExpired() || !socket.waitForReadyRead(int(deadline.remainingTime())))
            return QStringLiteral("the program did not answer");
    }
    // Takes the first line only. Reports that came right behind it stay in the socket, where
    // PlotWindow::follow() reads them.
    const QJsonObject reply = QJsonDocument::fromJson(socket.readLine()).object();
    // A line that isn't a JSON object has no "ok" either, so it ends here too, with the default
    // text as the reason.
    if (!reply.value(QStringLiteral("ok")).toBool())
        return reply.value(QStringLiteral("error")).toString(QStringLiteral("no bench reply"));
    return reply;
}

} // namespace

int main(int argc, char** argv) {
    QCommandLineParser parser;
    const QCommandLineOption socketOption(QStringLiteral("socket"),
                                          QStringLiteral("The program's bench socket."),
                                          QStringLiteral("PATH"));
    const QCommandLineOption labelOption(
        QStringLiteral("label"), QStringLiteral("The program's name in the window's title."),
        QStringLiteral("TEXT"));
    const QCommandLineOption boardOption(QStringLiteral("board"),
                                         QStringLiteral("The board to chart, when it has more."),
                                         QStringLiteral("NAME"));
    const QCommandLineOption spanOption(
        QStringLiteral("span"),
        QStringLiteral("The seconds the charts show (10 by default, up to %1).")
            .arg(kavlet::bench::PlotData::MaxSpanSeconds),
        QStringLiteral("SECONDS"));
    const QCommandLineOption snapshotOption(
        QStringLiteral("snapshot"),
        QStringLiteral("Save the charts as PREFIX.png and their rows as PREFIX.csv, and end."),
        QStringLiteral("PREFIX"));
    const QCommandLineOption afterOption(QStringLiteral("after"),
                                         QStringLiteral("When --snapshot saves (2 s by default)."),
                                         QStringLiteral("SECONDS"));
    parser.addOptions(
        {socketOption, labelOption, boardOption, spanOption, snapshotOption, afterOption});
    parser.addPositionalArgument(QStringLiteral("SIGNAL"),
                                 QStringLiteral("the signals to chart (all by default)"),
                                 QStringLiteral("[SIGNAL...]"));
    // The command line is dealt with before QApplication is made, so wrong arguments are refused
    // without needing a display. A status means the program ends here with it.
    if (const auto status = kavlet::defaults::takeCommandLine(
            argc, argv, parser,
            QStringLiteral("Live strip charts of what a running program's simulated board "
                           "reports; kavlet-bench plot starts it."),
            MaxSignals))
        return *status;
    const QString socketPath = parser.value(socketOption);
    if (socketPath.isEmpty())
        return kavlet::defaults::refuseCommandLine(
            QStringLiteral("needs --socket: start it with kavlet-bench plot"));
    const QString label = parser.isSet(labelOption) ? parser.value(labelOption) : socketPath;
    // Stays true when an option is absent and its default is used. The check of --span returns on
    // false, so --after starts from true again.
    bool ok = true;
    const double span =
        parser.isSet(spanOption) ? parser.value(spanOption).toDouble(&ok) : DefaultSpanSeconds;
    if (!ok || !(span >= 1 && span <= kavlet::bench::PlotData::MaxSpanSeconds))
        return kavlet::defaults::refuseCommandLine(
            QStringLiteral("--span is a number of seconds from 1 to %1")
                .arg(kavlet::bench::PlotData::MaxSpanSeconds));
    const double after =
        parser.isSet(afterOption) ? parser.value(afterOption).toDouble(&ok) : DefaultAfterSeconds;
    if (!ok || !(after >= 0 && after <= MaxAfterSeconds))
        return kavlet::defaults::refuseCommandLine(
            QStringLiteral("--after is a number of seconds from 0 to %1").arg(MaxAfterSeconds));

    QApplication app(argc, argv);
    // Declared before the window, so it is destroyed after it and the window's pointer to it holds
    // for the window's whole life.
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    // The event loop isn't running yet, so connecting and subscribing block, each within its own
    // time limit.
    if (!socket.waitForConnected(ConnectMs))
        return fail(QStringLiteral("cannot reach %1: %2").arg(label, socket.errorString()));
    const auto reply = subscribe(socket, parser.value(boardOption));
    if (const QString* why = std::get_if<QString>(&reply))
        return fail(QStringLiteral("%1: %2").arg(label, *why));
    const QJsonObject board =
        std::get<QJsonObject>(reply).value(QStringLiteral("board")).toObject();
    const QString boardClass = board.value(QStringLiteral("class")).toString();
    // The class from the reply decides which signals exist, so names on the command line can be
    // checked only now. An unknown one ends with status 2, where a failed connection gives 1.
    auto data = kavlet::bench::PlotData::make(boardClass, parser.positionalArguments());
    if (const QString* why = std::get_if<QString>(&data))
        return fail(*why, 2);

    kavlet::bench::PlotWindow window(
        std::get<kavlet::bench::PlotData>(std::move(data)),
        QStringLiteral("%1: %2 (%3)")
            .arg(label, board.value(QStringLiteral("board")).toString(), boardClass),
        span);
    window.show();
    window.follow(&socket);
    // For pictures and checks without a person: save both after a while, and end.
    if (parser.isSet(snapshotOption)) {
        const QString prefix = parser.value(snapshotOption);
        // The window is the timer's context, so the callback can't run once it is gone. The prefix
        // is captured by value.
        QTimer::singleShot(static_cast<int>(after * 1000), &window, [&window, prefix] {
            // Brings in what was read since the last timed redraw, so the picture is up to date
            // when it is taken.
            window.refresh();
            // The rows are not written if the picture fails; either failure makes the exit status
            // 1.
            const bool saved =
                window.savePicture(prefix + ".png") && window.saveRows(prefix + ".csv");
            if (!saved)
                fail(QStringLiteral("cannot write %1.png and %1.csv").arg(prefix));
            QCoreApplication::exit(saved ? 0 : 1);
        });
    }
    return QApplication::exec();
}
