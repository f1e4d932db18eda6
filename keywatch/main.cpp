/*
 * Runs the dictionary viewer: the command line is dealt with first, then the window is shown and
 * the event loop runs until the program ends.
 */
#include "keywatch/Form1.h"

#include "defaults/CommandLine.h"
#include "defaults/DictionaryDefaults.h"

#include <QApplication>

int main(int argc, char** argv) {
    QCommandLineParser options;
    kavlet::defaults::addDictionaryOptions(options);
    if (const auto status = kavlet::defaults::takeCommandLine(
            argc, argv, options, QStringLiteral("KeyWatch — dictionary viewer example")))
        return *status;
    QApplication app(argc, argv);
    // Without options the window's own server, as always.
    if (const QString problem = kavlet::defaults::installDictionaryDefaults(options);
        !problem.isEmpty())
        return kavlet::defaults::refuseCommandLine(problem);
    // The constructor already connects to the server, so the defaults must be installed by now.
    keywatch::Form1 window;
    window.show();
    return app.exec();
}
