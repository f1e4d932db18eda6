/*
 * Handles the command line before any window exists: a status from takeCommandLine ends the
 * program there; otherwise the dictionary defaults are installed before Form1 is built.
 */
#include "keywatch/Form1.h"

#include "defaults/CommandLine.h"
#include "defaults/DictionaryDefaults.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QCommandLineParser options;
    if (const auto status = kavlet::defaults::takeCommandLine(
            options, QStringLiteral("KeyWatch — dictionary viewer example")))
        return *status;
    kavlet::defaults::installDictionaryDefaults();
    keywatch::Form1 window;
    window.show();
    return app.exec();
}
