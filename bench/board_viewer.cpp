// bench_board_viewer SECONDS HOST SERIAL: one measuring window among many, for scripts/board-scale
// (run by hand). A shown tiltview window (offscreen, painting included) on the spatial board of
// serial SERIAL that board host HOST serves, on the broker of KAVLET_BOARDS (its password from
// KAVLET_BOARDS_PASSWORD), and beside it the simplest client there is: a bare libmosquitto
// subscriber of that board's events on its own thread (BareMqtt). Once the board is attached,
// for SECONDS: the samples and batches a second the window's handler got and their age (the
// host's stamp to the handler's clock), and the same batches' age at the bare subscriber. One
// line of figures on stdout; status 1 when the board never attached.
#include "bench/BareMqtt.h"
#include "bench/Rounds.h"
#include "contract/Backend.h"
#include "contract/KavletSpatial.h"
#include "remote/BoardsOption.h"
#include "remote/Protocol.h"
#include "remote/RemoteBackend.h"
#include "tiltview/Form1.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <vector>

namespace {

using kavlet::benchdata::percentile;
using kavlet::benchdata::runFor;

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    bool secondsRead = false, serialRead = false;
    const int seconds = arguments.value(1).toInt(&secondsRead);
    const QString host = arguments.value(2);
    const qint64 serial = arguments.value(3).toLongLong(&serialRead);
    if (arguments.size() != 4 || !secondsRead || seconds < 1 || seconds > 600 || !serialRead ||
        !QRegularExpression(QStringLiteral("^[A-Za-z0-9_.-]{1,64}$")).match(host).hasMatch()) {
        std::fprintf(stderr, "usage: bench_board_viewer SECONDS HOST SERIAL (1 to 600 s)\n");
        return 2;
    }
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    auto parsed = kavlet::remote::parseBoardsUrl(environment.value("KAVLET_BOARDS"), environment);
    if (const auto* problem = std::get_if<QString>(&parsed)) {
        std::fprintf(stderr, "bench_board_viewer: KAVLET_BOARDS: %s\n", qUtf8Printable(*problem));
        return 2;
    }
    kavlet::remote::BrokerOptions broker = std::get<kavlet::remote::BrokerOptions>(parsed);
    broker.boardSerial = serial;

    kavlet::remote::RemoteBackend remote(broker);
    kavlet::Backend::install(&remote);
    std::deque<qint64> stamps;
    std::vector<double> ages;
    qint64 samples = 0;
    remote.setBatchObserver([&](const QString&, qint64 stamp) { stamps.push_back(stamp); });
    tiltview::Form1 window;
    window.show();
    auto* spatial = window.findChild<kavlet::KavletSpatial*>("spatial");
    QObject::connect(spatial, &kavlet::KavletSpatial::OnSamplesReady, &window,
                     [&](const kavlet::SpatialSamples&, int count) {
                         samples += count;
                         if (stamps.empty())
                             return;
                         ages.push_back((kavlet::remote::wallMicros() - stamps.front()) / 1000.0);
                         stamps.pop_front();
                     });
    kavlet::benchdata::BareMqtt bare(broker.host, broker.port, broker.user, broker.password);
    const std::string events =
        "kavlet/v1/KavletSpatial/" + host.toStdString() + "/KavletSpatial/event/+";
    QElapsedTimer waited;
    waited.start();
    while (!spatial->IsAttached() && waited.elapsed() < 30000)
        runFor(50);
    if (!spatial->IsAttached() || !bare.connect(events, 10000)) {
        std::fprintf(stderr, "bench_board_viewer: the board of %s, serial %lld, never attached\n",
                     qUtf8Printable(host), static_cast<long long>(serial));
        kavlet::Backend::install(nullptr);
        return 1;
    }
    runFor(500);
    ages.clear();
    samples = 0;
    bare.takeAges();
    runFor(seconds * 1000);
    const std::vector<double> bareAges = bare.takeAges();
    kavlet::Backend::install(nullptr);
    std::printf("window: %.1f samples/s, %.1f batches/s, age p50 %.3f ms, p99 %.3f ms; bare "
                "subscriber: %.1f batches/s, age p50 %.3f ms, p99 %.3f ms\n",
                double(samples) / seconds, double(ages.size()) / seconds, percentile(ages, 0.5),
                percentile(ages, 0.99), double(bareAges.size()) / seconds,
                percentile(bareAges, 0.5), percentile(bareAges, 0.99));
    return 0;
}
