// bench_lineedits [MILLISECONDS [SAMPLES]]: the bare Qt reference window of nine QLineEdits,
// shown and fed a batch of SAMPLES moving samples (1 by default) every MILLISECONDS (8 by
// default), as a simulated spatial board feeds the spatial window; it runs until it is ended.
// bench/tiltview_cpu measures its CPU beside the real program's.
#include "bench/BareLineEdits.h"
#include "bench/SampleStream.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int everyMs = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 8;
    const int samples = argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 1;
    if (argc > 3 || everyMs < 1 || samples < 1) {
        std::fprintf(stderr, "usage: bench_lineedits [MILLISECONDS [SAMPLES]]\n");
        return 2;
    }
    kavlet::benchdata::BareLineEdits window;
    window.show();
    kavlet::benchdata::SampleStream stream;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, &window,
                     [&] { window.showSamples(stream.next(samples)); });
    ticker.start(everyMs);
    return app.exec();
}
