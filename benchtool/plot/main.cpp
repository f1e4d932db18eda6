// kavlet-plot: the chart window of kavlet-bench plot, which starts it with the program's
// socket. Live strip charts of what one board reports.
#include "benchtool/plot/PlotWindow.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QTimer>

#include <cstdio>

namespace {

constexpr int ConnectMs = 2000;
// Covers the whole reply, however many pieces it arrives in.
constexpr int ReplyMs = 5000;

// Returns the status so that callers can report and return in one statement: 2 for unusable
// arguments, 1 for failures while running.
int fail(const QString& why, int status = 1) {
    std::fprintf(stderr, "kavlet-plot: %s\n", qUtf8Printable(why));
    return status;
}

// The reply to the subscription: the first line.
QJsonObject subscribe(QLocalSocket& socket, const QString& board, QString* why) {
    QJsonObject request{{"op", "subscribe"}};
    if (!board.isEmpty())
        request[QStringLiteral("board")] = board;
    socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    QDeadlineTimer deadline(ReplyMs);
    // Waits for a full line, since a reply may arrive in parts; each wait gets only the time left.
    while (!socket.canReadLine()) {
        if (deadline.hasExpired() || !socket.waitForReadyRead(int(deadline.remainingTime()))) {
            *why = QStringLiteral("the program did not answer");
            return {};
        }
    }
    // Takes just the first line. Stream lines that came right behind it stay in the socket for
    // PlotWindow::follow.
    const QJsonObject reply = QJsonDocument::fromJson(socket.readLine()).object();
    if (!reply.value(QStringLiteral("ok")).toBool()) {
        *why = reply.value(QStringLiteral("error")).toString(QStringLiteral("no bench reply"));
        return {};
    }
    return reply;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments().mid(1);
    QHash<QString, QString> options;
    QStringList chosen;
    bool plain = false;
    // Options come as pairs and the rest are signal names: "--span 5 accel gyro0" sets the span
    // and chooses two signals. After a bare "--" everything is a signal name.
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (plain || !args[i].startsWith(QLatin1String("--"))) {
            chosen.append(args[i]);
        } else if (args[i] == QLatin1String("--")) {
            plain = true;
        } else if (i + 1 < args.size()) {
            options[args[i]] = args[i + 1];
            ++i;
        } else {
            return fail(QStringLiteral("%1 needs a value").arg(args[i]), 2);
        }
    }
    const QString socketPath = options.value(QStringLiteral("--socket"));
    // The label stands in for the socket path in messages and the window title.
    const QString label = options.value(QStringLiteral("--label"), socketPath);
    if (socketPath.isEmpty())
        return fail(QStringLiteral("start it with kavlet-bench plot"), 2);
    bool ok = true;
    const double span = options.value(QStringLiteral("--span"), QStringLiteral("10")).toDouble(&ok);
    // The range test is negated because "nan" parses as a number yet fails every comparison.
    if (!ok || !(span >= 1 && span <= kavlet::bench::PlotData::MaxSpanSeconds))
        return fail(QStringLiteral("--span is a number of seconds from 1 to %1")
                        .arg(kavlet::bench::PlotData::MaxSpanSeconds),
                    2);

    // Declared before the window, so it is destroyed after it; the window holds a plain pointer to
    // it.
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(ConnectMs))
        return fail(QStringLiteral("cannot reach %1: %2").arg(label, socket.errorString()));
    QString why;
    const QJsonObject reply = subscribe(socket, options.value(QStringLiteral("--board")), &why);
    // An accepted reply holds at least "ok", so an empty object can only mean failure, with the
    // reason in why.
    if (reply.isEmpty())
        return fail(QStringLiteral("%1: %2").arg(label, why));
    const QJsonObject board = reply.value(QStringLiteral("board")).toObject();
    const QString boardClass = board.value(QStringLiteral("class")).toString();
    // The class comes from the reply, so signal names can be checked only once the subscription is
    // accepted.
    auto data = kavlet::bench::PlotData::make(boardClass, chosen, &why);
    if (!data)
        return fail(why, 2);

    kavlet::bench::PlotWindow window(
        std::move(*data),
        QStringLiteral("%1: %2 (%3)")
            .arg(label, board.value(QStringLiteral("board")).toString(), boardClass),
        span);
    window.show();
    window.follow(&socket);
    // For pictures and checks without a person: save both after a while, and end.
    if (options.contains(QStringLiteral("--snapshot"))) {
        const QString prefix = options.value(QStringLiteral("--snapshot"));
        const double after =
            options.value(QStringLiteral("--after"), QStringLiteral("2")).toDouble();
        // The window is the timer's context object, so the callback cannot run once the window is
        // gone.
        QTimer::singleShot(static_cast<int>(after * 1000), &window, [&window, prefix] {
            // Draws what has arrived since the last timed redraw, so that the picture is current.
            window.refresh();
            const bool saved =
                window.savePicture(prefix + ".png") && window.saveRows(prefix + ".csv");
            if (!saved)
                fail(QStringLiteral("cannot write %1.png and %1.csv").arg(prefix));
            // Ends the event loop below, whose return value becomes the exit status.
            QCoreApplication::exit(saved ? 0 : 1);
        });
    }
    return QApplication::exec();
}
