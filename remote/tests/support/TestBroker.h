#pragma once

#include "remote/MqttClient.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace kavlet::remote::testing {

// Runs the event loop until the condition holds or the time is up; whether it held.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs);
// The permission bits of a file (0 when it is not there).
unsigned fileMode(const QString& path);

// A private broker for one test, started by scripts/board-broker on a free loopback port in
// a directory of its own, with its logins; stopped when it goes.
class TestBroker {
public:
    // With tls, the broker speaks TLS only, with a certificate of a private authority.
    explicit TestBroker(bool tls = false);
    // The broker of site `site` (its one host is `site`host), bridged to `main` by the script.
    TestBroker(const TestBroker& main, const QString& site);
    ~TestBroker();
    TestBroker(const TestBroker&) = delete;
    TestBroker& operator=(const TestBroker&) = delete;

    // Empty when it runs, else why not.
    const QString& problem() const { return problem_; }
    // The programs' port; hosts have a listener of their own.
    quint16 port() const { return port_; }
    quint16 hostPort() const { return hostPort_; }
    const QString& hostId() const { return hostId_; }
    BrokerOptions hostLogin() const;
    // The login of a second host, whom the first must not fear.
    static QString otherHostId() { return QStringLiteral("otherhost"); }
    BrokerOptions otherHostLogin() const;
    BrokerOptions viewerLogin() const;
    // A program's login that may also drive the boards on the bench (detach, attach, set).
    BrokerOptions benchLogin() const;
    // KAVLET_BOARDS and its password for a board host or a program of this broker.
    QProcessEnvironment hostEnvironment() const;
    QProcessEnvironment otherHostEnvironment() const;
    QProcessEnvironment viewerEnvironment() const;
    QProcessEnvironment benchEnvironment() const;

    // The script's directory of this broker.
    const QString& dir() const { return rundir_; }

    void stop();
    // Starts again on the same ports, with the same configuration and passwords.
    void restart();

private:
    // Starts it with the script's command and the ports, directory and hosts (after them).
    void start(const QStringList& hosts, const QStringList& command);
    QString run(const QStringList& arguments);
    void awaitListening(quint16 port) const;
    QString readFile(const QString& name) const;
    QProcessEnvironment programEnvironment(const BrokerOptions& login) const;

    QTemporaryDir dir_;
    QString rundir_;
    quint16 port_ = 0;
    quint16 hostPort_ = 0;
    QString hostId_ = QStringLiteral("testhost");
    bool tls_ = false;
    QString hostPassword_, otherHostPassword_, viewerPassword_, benchPassword_;
    QString problem_;
};

// kavlet-boardhost as its own process, serving its simulated boards on a test broker.
class HostProcess {
public:
    // asOther: as the broker's other host (otherHostId), not its first.
    HostProcess(const TestBroker& broker, QStringList arguments = {}, bool asOther = false);
    ~HostProcess();

    void start();
    void kill();   // SIGKILL: no goodbye, the broker sends the will
    void freeze(); // SIGSTOP
    void thaw();   // SIGCONT
    void terminate();
    qint64 pid() const { return process_->processId(); }
    QByteArray output() const;

private:
    const TestBroker& broker_;
    QStringList arguments_;
    bool asOther_ = false;
    std::unique_ptr<QProcess> process_;
};

// A TCP relay on a free loopback port to the broker's programs' port, on a thread of its own
// (a call waits on its socket alone): the program's link to the broker, which can be made to
// carry nothing while both ends stay connected, as a stalled network does.
class StallingRelay {
public:
    explicit StallingRelay(quint16 target);
    ~StallingRelay();
    StallingRelay(const StallingRelay&) = delete;
    StallingRelay& operator=(const StallingRelay&) = delete;

    quint16 port() const { return port_; }
    void stall(bool stalled) { stalled_ = stalled; }

private:
    void run();

    quint16 target_;
    quint16 port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stalled_{false};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace kavlet::remote::testing
