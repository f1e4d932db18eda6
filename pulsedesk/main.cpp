/*
 * Settles the command line before any QApplication exists and returns early if that yields an exit
 * status; otherwise the board defaults go in first, then the window is built and shown.
 */
#include "pulsedesk/Form1.h"

#include "defaults/BoardDefaults.h"
#include "defaults/CommandLine.h"

#include <QApplication>

int main(int argc, char** argv) {
    QCommandLineParser options;
    kavlet::defaults::addBoardOptions(options); // --boards: boards on another machine
    if (const auto status = kavlet::defaults::takeCommandLine(
            argc, argv, options, QStringLiteral("PulseDesk — frequency counter example")))
        return *status;
    QApplication app(argc, argv);
    kavlet::defaults::installBoardDefaults(options);
    pulsedesk::Form1 window;
    window.show();
    return app.exec();
}
