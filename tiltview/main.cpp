/*
 * Starts the program: a status from the command line ends it before any window exists; otherwise
 * the board defaults are installed, then the window is built and the event loop runs.
 */
#include "tiltview/Form1.h"

#include "defaults/BoardDefaults.h"
#include "defaults/CommandLine.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QCommandLineParser options;
    kavlet::defaults::addBoardOptions(options); // --boards: boards on another machine
    if (const auto status = kavlet::defaults::takeCommandLine(
            options, QStringLiteral("TiltView — spatial sensor example")))
        return *status;
    kavlet::defaults::installBoardDefaults(options);
    tiltview::Form1 window;
    window.show();
    return app.exec();
}
