/*
 * Gives tests a real mosquitto broker with its logins, a board host in a process of its own and a
 * link that can be stalled. TestBroker runs the board-broker script, then reads the passwords from
 * the script's directory; its login and environment methods combine them with the two ports,
 * hostPort_ for hosts and port_ for programs. HostProcess takes its environment from the broker at
 * each start, so the broker must outlive it. StallingRelay forwards bytes on a thread of its own,
 * which the test steers through two atomic flags.
 */
#include "remote/tests/support/TestBroker.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <vector>

namespace kavlet::remote::testing {

namespace {

// Gone, or a zombie that the init process has yet to reap.
bool isGone(pid_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    // The process name stands in parentheses and may itself hold spaces or a ')', so the state is
    // looked for after the last one. In "412 (mosquitto) Z 1" that is at index 14, and the state
    // at 16. Text without a ')', such as an empty read, counts as gone.
    const qsizetype close = text.lastIndexOf(')');
    return close < 0 || text.mid(close + 2, 1) == "Z";
}

// A free port below the system's range for ports it hands out itself (32768 and up on Linux):
// while a test stops and restarts its broker, another test's server on a port of the system's
// choosing, or anyone's outgoing connection, could take the broker's port meanwhile.
quint16 freePort() {
    QTcpServer server;
    // The upper bound is exclusive, so the ports tried are 20000 to 32767. The probing server
    // closes when the function returns, which leaves the port free for the broker to take.
    for (int tries = 0; tries < 200; ++tries) {
        const auto port = static_cast<quint16>(QRandomGenerator::global()->bounded(20000, 32768));
        if (server.listen(QHostAddress::LocalHost, port))
            return port;
    }
    // After 200 taken ports, port 0 lets the system choose one; a result of 0 means that even this
    // failed.
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    return server.serverPort();
}

} // namespace

unsigned fileMode(const QString& path) {
    struct stat status {};
    // The mask drops the file type and the set-id bits: a regular file with mode 0100600 gives
    // 0600.
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 0777 : 0;
}

bool waitUntil(const std::function<bool()>& condition, int timeoutMs) {
    QElapsedTimer waited;
    waited.start();
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // timeout of 0. The time is only looked at between rounds, so a slow event handler can overrun
    // it.
    while (!condition()) {
        if (waited.elapsed() > timeoutMs)
            return false;
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // Without this short sleep the loop would keep a processor busy whenever no events are
        // pending.
        QThread::usleep(200);
    }
    return true;
}

TestBroker::TestBroker(bool tls)
    : tls_(tls) {
    start({hostId_, otherHostId()}, {QStringLiteral("start")});
}

TestBroker::TestBroker(const TestBroker& main, const QString& site)
    : hostId_(site + QStringLiteral("host"))
    , tls_(main.tls_) {
    // For site "lab" the only host is "labhost", and the script gets "bridge lab" and the
    // directory of main, which must therefore be set up already. No second host is passed on, and
    // TLS follows main.
    start({hostId_}, {QStringLiteral("bridge"), site, main.rundir_});
}

void TestBroker::start(const QStringList& hosts, const QStringList& command) {
    // A subdirectory of the temporary directory. The destructor stops the broker before the member
    // dir_ goes and takes these files with it.
    rundir_ = dir_.filePath(QStringLiteral("broker"));
    port_ = freePort();
    // Nothing listens on port_ yet, so freePort could hand out the same number again.
    do
        hostPort_ = freePort();
    while (hostPort_ == port_);
    QStringList arguments{QStringLiteral("--port"),      QString::number(port_),
                          QStringLiteral("--host-port"), QString::number(hostPort_),
                          QStringLiteral("--dir"),       rundir_};
    for (const QString& host : hosts)
        arguments << QStringLiteral("--host") << host;
    if (tls_)
        arguments.prepend(QStringLiteral("--tls"));
    // The options go before the command, as in "--tls --port 20001 --host-port 20002 --dir ...
    // --host testhost --host otherhost start". The password files are read only after the script
    // has finished.
    problem_ = run(arguments + command);
    hostPassword_ = readFile(QStringLiteral("host-%1.password").arg(hostId_));
    otherHostPassword_ = readFile(QStringLiteral("host-%1.password").arg(otherHostId()));
    viewerPassword_ = readFile(QStringLiteral("viewer.password"));
    benchPassword_ = readFile(QStringLiteral("bench.password"));
}

TestBroker::~TestBroker() {
    stop();
}

QString TestBroker::run(const QStringList& arguments) {
    QProcess script;
    // A process environment set on QProcess replaces the inherited one, so the variable is added
    // to a copy of the system's.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KAVLET_TCP_NODELAY_LIBRARY"),
                       QStringLiteral(KAVLET_TCP_NODELAY_LIBRARY));
    script.setProcessEnvironment(environment);
    script.start(QStringLiteral(KAVLET_BOARD_BROKER_SCRIPT), arguments);
    // A script that can't be started, takes longer than 15 seconds or exits with another code than
    // 0 ends up here. The text returned becomes problem(); an empty one means success.
    if (!script.waitForFinished(15000) || script.exitCode() != 0)
        return QStringLiteral("board-broker %1: %2")
            .arg(arguments.join(QLatin1Char(' ')),
                 QString::fromLocal8Bit(script.readAllStandardError()));
    return {};
}

QString TestBroker::readFile(const QString& name) const {
    QFile file(rundir_ + QLatin1Char('/') + name);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Trimming takes off a line end, which would otherwise count as part of the password. A file
    // that can't be opened reads as an empty password.
    return QString::fromUtf8(file.readAll()).trimmed();
}

BrokerOptions TestBroker::hostLogin() const {
    BrokerOptions options;
    options.port = hostPort_;
    options.user = hostId_;
    options.password = hostPassword_;
    options.tls = tls_;
    options.caFile = tls_ ? rundir_ + QStringLiteral("/ca.crt") : QString();
    return options;
}

BrokerOptions TestBroker::otherHostLogin() const {
    // Port and TLS settings are those of the first host; only the user and password differ.
    BrokerOptions options = hostLogin();
    options.user = otherHostId();
    options.password = otherHostPassword_;
    return options;
}

BrokerOptions TestBroker::viewerLogin() const {
    BrokerOptions options;
    options.port = port_;
    options.user = QStringLiteral("viewer");
    options.password = viewerPassword_;
    options.tls = tls_;
    options.caFile = tls_ ? rundir_ + QStringLiteral("/ca.crt") : QString();
    return options;
}

QProcessEnvironment TestBroker::hostEnvironment() const {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The user and port go into the URL, while the password travels in a variable of its own.
    environment.insert(QStringLiteral("KAVLET_BOARDS"),
                       QStringLiteral("mqtt://%1@127.0.0.1:%2").arg(hostId_).arg(hostPort_));
    environment.insert(QStringLiteral("KAVLET_BOARDS_PASSWORD"), hostPassword_);
    return environment;
}

BrokerOptions TestBroker::benchLogin() const {
    BrokerOptions options = viewerLogin();
    options.user = QStringLiteral("bench");
    options.password = benchPassword_;
    return options;
}

QProcessEnvironment TestBroker::otherHostEnvironment() const {
    QProcessEnvironment environment = hostEnvironment();
    // Inserting under a name that is already there replaces the first host's value.
    environment.insert(QStringLiteral("KAVLET_BOARDS"),
                       QStringLiteral("mqtt://%1@127.0.0.1:%2").arg(otherHostId()).arg(hostPort_));
    environment.insert(QStringLiteral("KAVLET_BOARDS_PASSWORD"), otherHostPassword_);
    return environment;
}

QProcessEnvironment TestBroker::viewerEnvironment() const {
    return programEnvironment(viewerLogin());
}

QProcessEnvironment TestBroker::benchEnvironment() const {
    return programEnvironment(benchLogin());
}

QProcessEnvironment TestBroker::programEnvironment(const BrokerOptions& login) const {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Programs connect to port_, unlike the hosts' environments, which name hostPort_.
    environment.insert(QStringLiteral("KAVLET_BOARDS"),
                       QStringLiteral("mqtt://%1@127.0.0.1:%2").arg(login.user).arg(port_));
    environment.insert(QStringLiteral("KAVLET_BOARDS_PASSWORD"), login.password);
    return environment;
}

void TestBroker::stop() {
    QFile pidFile(rundir_ + QStringLiteral("/mosquitto.pid"));
    // No pid file means there is nothing to stop, so a second call, as from the destructor after a
    // test's own stop(), does nothing.
    if (!pidFile.open(QIODevice::ReadOnly))
        return;
    const pid_t pid = pidFile.readAll().trimmed().toInt();
    pidFile.close();
    // Text that is no number gives 0, and kill() takes 0 or a negative pid as a group of
    // processes, the test's own among them.
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    // Waits up to 5 seconds (250 times 20 ms), so that the ports are free again before restart()
    // uses them.
    for (int i = 0; i < 250 && !isGone(pid); ++i)
        QThread::msleep(20);
    // With the file gone, a later stop() can't signal another process that has since been given
    // the same pid.
    QFile::remove(rundir_ + QStringLiteral("/mosquitto.pid"));
}

void TestBroker::restart() {
    stop();
    // The script made the configuration; mosquitto reads it again as it was.
    QProcess broker;
    // The sbin directory is often not on a normal user's PATH, so it is tried first.
    const QString mosquitto = QFile::exists(QStringLiteral("/usr/sbin/mosquitto"))
                                  ? QStringLiteral("/usr/sbin/mosquitto")
                                  : QStringLiteral("mosquitto");
    broker.start(mosquitto, {QStringLiteral("-d"), QStringLiteral("-c"),
                             rundir_ + QStringLiteral("/mosquitto.conf")});
    // With -d mosquitto goes to the background and the started process exits, so this waits for
    // that exit and not for the broker's end.
    broker.waitForFinished(5000);
    awaitListening(port_);
    awaitListening(hostPort_);
}

void TestBroker::awaitListening(quint16 port) const {
    QTcpServer probe;
    // As long as the probe can listen on the port, the broker doesn't yet. The probe closes at
    // once to give the port back, and the wait ends after about 2 seconds even if the broker never
    // came.
    for (int i = 0; i < 100 && probe.listen(QHostAddress::LocalHost, port); ++i) {
        probe.close();
        QThread::msleep(20);
    }
}

HostProcess::HostProcess(const TestBroker& broker, QStringList arguments, bool asOther)
    : broker_(broker)
    , arguments_(std::move(arguments))
    , asOther_(asOther) {}

HostProcess::~HostProcess() {
    if (process_ && process_->state() != QProcess::NotRunning) {
        thaw();
        process_->kill();
        process_->waitForFinished(5000);
    }
}

void HostProcess::start() {
    if (process_ && process_->state() != QProcess::NotRunning)
        kill();
    // A new QProcess for each start; output of the previous run that was not read yet is lost with
    // the old one.
    process_ = std::make_unique<QProcess>();
    process_->setProcessEnvironment(asOther_ ? broker_.otherHostEnvironment()
                                             : broker_.hostEnvironment());
    // Standard error joins standard output, so output() returns both in one stream.
    process_->setProcessChannelMode(QProcess::MergedChannels);
    process_->start(QStringLiteral(KAVLET_BOARDHOST_PROGRAM), arguments_);
    process_->waitForStarted(5000);
}

void HostProcess::kill() {
    if (!process_)
        return;
    thaw();
    process_->kill();
    process_->waitForFinished(5000);
}

void HostProcess::freeze() {
    ::kill(static_cast<pid_t>(pid()), SIGSTOP);
}

void HostProcess::thaw() {
    // Once the process has ended its pid reads as 0, which kill() would take as the test's own
    // process group.
    if (process_ && process_->state() != QProcess::NotRunning)
        ::kill(static_cast<pid_t>(pid()), SIGCONT);
}

void HostProcess::terminate() {
    if (!process_)
        return;
    process_->terminate();
    process_->waitForFinished(5000);
}

QByteArray HostProcess::output() const {
    // Reading empties the buffer, so each call returns only what has come in since the last one.
    return process_ ? process_->readAll() : QByteArray();
}

StallingRelay::StallingRelay(quint16 target)
    : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The address has port 0, so the system picks one and getsockname reports it. On failure port_
    // stays 0 and no thread starts, which is why the destructor checks joinable().
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
}

StallingRelay::~StallingRelay() {
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    ::close(listener_);
}

void StallingRelay::run() {
    struct Pair {
        int client, server;
    };
    std::vector<Pair> pairs;
    const auto closePair = [](const Pair& pair) {
        ::close(pair.client);
        ::close(pair.server);
    };
    while (!stopping_) {
        // The listener is always at index 0 and pair i at 1 + 2i (client) and 2 + 2i (server), so
        // pair 1 has sockets 3 and 4. The listener is polled even when stalled: new connections
        // are made but carry nothing.
        std::vector<pollfd> sockets{{listener_, POLLIN, 0}};
        // Stalled, nothing is read, so nothing goes either way.
        for (const Pair& pair : pairs) {
            const short events = stalled_ ? 0 : POLLIN;
            sockets.push_back({pair.client, events, 0});
            sockets.push_back({pair.server, events, 0});
        }
        // The 50 ms limit lets the loop notice stopping_, and a change of stalled_, when no socket
        // has anything to report.
        if (::poll(sockets.data(), sockets.size(), 50) <= 0)
            continue;
        if (sockets[0].revents & POLLIN) {
            const int client = ::accept(listener_, nullptr, nullptr);
            const int server = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(target_);
            if (client >= 0 &&
                ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                pairs.push_back({client, server});
            else
                closePair({client, server});
        }
        // Only the pairs that were polled; one accepted just now waits for the next round.
        const std::size_t polled = (sockets.size() - 1) / 2;
        // With 2 pairs polled and a third accepted in this round, sockets has 5 entries, polled is
        // 2, and the third pair is carried over untouched.
        std::vector<Pair> open(pairs.begin() + static_cast<std::ptrdiff_t>(polled), pairs.end());
        for (std::size_t i = 0; i < polled; ++i) {
            bool alive = true;
            for (int side = 0; side < 2 && alive; ++side) {
                const pollfd& from = sockets[1 + 2 * i + side];
                // poll() reports POLLHUP and POLLERR even when no events were asked for, so a
                // broken connection can be noticed during a stall too.
                if (!(from.revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                char buffer[16384];
                const ssize_t got = ::read(from.fd, buffer, sizeof buffer);
                const int to = side == 0 ? pairs[i].server : pairs[i].client;
                // End of stream, a read error or an incomplete send on either side closes both.
                // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a
                // SIGPIPE, which would end the test program.
                alive =
                    got > 0 && ::send(to, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) == got;
            }
            if (alive)
                open.push_back(pairs[i]);
            else
                closePair(pairs[i]);
        }
        pairs = open;
    }
    for (const Pair& pair : pairs)
        closePair(pair);
}

} // namespace kavlet::remote::testing

// Under the sanitizer preset: libmosquitto 2.0.11 makes an OpenSSL UI method (for key
// passphrases) at its first TLS connection and never frees it, not even in
// mosquitto_lib_cleanup. That one leak of the library's own is no fault of the tests'; it is
// told by the function that made it, which only the slow unwinder sees inside OpenSSL.
extern "C" const char* __lsan_default_suppressions() {
    // The pattern is matched against the functions on the allocation's stack, so leaks made
    // elsewhere are still reported.
    return "leak:UI_create_method\n";
}
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}
