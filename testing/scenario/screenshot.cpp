// kavlet-screenshot PROGRAM OUT.png [MILLISECONDS]: runs a program's window offscreen against
// its simulated board for a while (1500 ms by default, long enough to attach) and saves
// what the window shows.
#include "testing/scenario/Programs.h"

#include "defaults/BoardDefaults.h"
#include "defaults/DictionaryDefaults.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    kavlet::defaults::installBoardDefaults();
    kavlet::defaults::installDictionaryDefaults();
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: kavlet-screenshot PROGRAM OUT.png [MILLISECONDS]\n");
        return 1;
    }
    const QString name = QString::fromLocal8Bit(argv[1]);
    const kavlet::scenario::Program* program = kavlet::scenario::findProgram(name);
    if (!program) {
        std::fprintf(stderr, "kavlet-screenshot: unknown program %s\n", argv[1]);
        return 1;
    }
    QCoreApplication::setApplicationName(name);
    const int wait = argc == 4 ? QString::fromLocal8Bit(argv[3]).toInt() : 1500;

    auto window = program->create();
    window->show();
    QEventLoop loop;
    QTimer::singleShot(wait, &loop, &QEventLoop::quit);
    loop.exec();
    if (!window->grab().save(QString::fromLocal8Bit(argv[2]))) {
        std::fprintf(stderr, "kavlet-screenshot: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
