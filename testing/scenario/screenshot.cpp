// kavlet-screenshot PROGRAM OUT.png [MILLISECONDS]: runs a program's window offscreen against
// its simulated board for a while (1500 ms by default, long enough to attach) and saves
// what the window shows.
#include "testing/scenario/Programs.h"

#include "defaults/BoardDefaults.h"
#include "defaults/CommandLine.h"
#include "defaults/DictionaryDefaults.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>

namespace {

constexpr int DefaultWaitMs = 1500;
constexpr int MaxWaitMs = 600000;

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCommandLineParser options;
    options.addPositionalArgument(QStringLiteral("PROGRAM"),
                                  QStringLiteral("one of: ") + kavlet::scenario::programNames());
    options.addPositionalArgument(QStringLiteral("OUT.png"), QStringLiteral("the picture"));
    options.addPositionalArgument(
        QStringLiteral("MILLISECONDS"),
        QStringLiteral("how long the window runs first (%1 by default, up to %2)")
            .arg(DefaultWaitMs)
            .arg(MaxWaitMs),
        QStringLiteral("[MILLISECONDS]"));
    if (const auto status = kavlet::defaults::takeCommandLine(
            options,
            QStringLiteral("Runs a program's window against its simulated board and saves what "
                           "it shows as a PNG."),
            3))
        return *status;
    const QStringList arguments = options.positionalArguments();
    if (arguments.size() < 2)
        return kavlet::defaults::refuseCommandLine(QStringLiteral("needs PROGRAM and OUT.png"));
    const QString name = arguments.at(0);
    const kavlet::scenario::Program* program = kavlet::scenario::findProgram(name);
    if (!program)
        return kavlet::defaults::refuseCommandLine(
            QStringLiteral("unknown program '%1'; one of: %2")
                .arg(name, kavlet::scenario::programNames()));
    int wait = DefaultWaitMs;
    if (arguments.size() == 3) {
        bool ok = false;
        wait = arguments.at(2).toInt(&ok);
        if (!ok || wait < 0 || wait > MaxWaitMs)
            return kavlet::defaults::refuseCommandLine(
                QStringLiteral("MILLISECONDS is a whole number from 0 to %1, not '%2'")
                    .arg(MaxWaitMs)
                    .arg(arguments.at(2)));
    }
    kavlet::defaults::installBoardDefaults();
    kavlet::defaults::installDictionaryDefaults();
    QCoreApplication::setApplicationName(name);

    auto window = program->create();
    window->show();
    QEventLoop loop;
    QTimer::singleShot(wait, &loop, &QEventLoop::quit);
    loop.exec();
    if (!window->grab().save(arguments.at(1))) {
        std::fprintf(stderr, "kavlet-screenshot: cannot write %s\n",
                     qUtf8Printable(arguments.at(1)));
        return 1;
    }
    return 0;
}
