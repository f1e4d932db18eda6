#include "keywatch/Form1.h"

#include "defaults/DictionaryDefaults.h"

#include <QApplication>
#include <QCommandLineParser>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(KAVLET_VERSION));
    // Started with no options, the window's own server, as always.
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Shows the keys and values of a Redis dictionary as they change."));
    parser.addHelpOption();
    parser.addVersionOption();
    kavlet::defaults::addDictionaryOptions(parser);
    QString problem;
    if (!parser.parse(QCoreApplication::arguments()))
        problem = parser.errorText();
    else if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    else if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();
    else
        problem = kavlet::defaults::installDictionaryDefaults(parser);
    if (!problem.isEmpty()) {
        std::fprintf(stderr, "keywatch: %s\n", qPrintable(problem));
        return 2;
    }
    keywatch::Form1 window;
    window.show();
    return app.exec();
}
