/*
 * Plays scripted boards through a broker inside one process: a board host serves them at one end,
 * and the window's device links reach them through a remote backend at the other. The constructor
 * wires both ends and installs a wrapper that logs the window's calls into the same scripted
 * backend that the host serves. Construction comes first, then connect, then the window, then
 * settle after each step. Both waits pump the event loop in this thread until the host's revisions
 * and the window's copies agree.
 */
#include "testing/scenario/RemotePlay.h"

#include "contract/Error.h"
#include "testing/WindowTest.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QThread>

namespace kavlet::scenario {

namespace {

// The host never drops a batch as stale in a scenario: steps may run slower than a board.
constexpr int NeverStaleMs = 3600 * 1000;
constexpr int CallTimeoutMs = 5000;

// The condition is tested before the clock, so a state already reached returns true without
// running any events. The timeout is looked at only between passes, so a slow handler can overrun
// it. The short sleep keeps the loop from spinning, since processEvents does not wait for new
// events.
bool runEventsUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() > timeoutMs)
            return false;
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(100);
    }
    return true;
}

// One link's calls, logged as a scripted board logs them.
class LoggingLink : public DeviceLink {
public:
    // cls and log are kept by reference and must outlive the link. Events from the inner link are
    // raised again as this link's own, without a log entry.
    LoggingLink(std::unique_ptr<DeviceLink> inner, const ClassInfo& cls, QString board,
                testing::ScriptedBackend& log)
        : inner_(std::move(inner))
        , cls_(cls)
        , board_(std::move(board))
        , log_(log) {
        inner_->setEventSink(
            [this](const QString& event, const QVariantList& args) { raise(event, args); });
    }

    QVariant get(int dispid, std::optional<int> index) override {
        testing::Call call = start(QStringLiteral("get"), dispid, index);
        return logged(call, [&] {
            call.value = inner_->get(dispid, index);
            return call.value;
        });
    }
    void put(int dispid, std::optional<int> index, const QVariant& value) override {
        testing::Call call = start(QStringLiteral("put"), dispid, index);
        call.value = value;
        logged(call, [&] {
            inner_->put(dispid, index, value);
            return QVariant();
        });
    }
    QVariant call(int dispid, const QVariantList& args) override {
        testing::Call call = start(QStringLiteral("call"), dispid, std::nullopt);
        call.args = args;
        // The result goes back to the caller but not into the entry, which holds the arguments
        // only.
        return logged(call, [&] { return inner_->call(dispid, args); });
    }

private:
    testing::Call start(const QString& op, int dispid, std::optional<int> index) const {
        const MemberInfo* member = findMember(cls_, dispid);
        testing::Call call;
        call.board = board_;
        call.op = op;
        // A dispatch id that the class does not list is still logged, with an empty member name.
        call.member = member ? toQString(member->name) : QString();
        call.dispid = dispid;
        call.index = index;
        return call;
    }
    // Takes the entry by reference because the work may fill it in, as get does with its value.
    // Recording follows the work, so whatever is logged meanwhile comes earlier in the log. Only a
    // DeviceError is logged as a failure; another exception passes through without an entry.
    template <typename Work> QVariant logged(testing::Call& call, Work work) {
        try {
            const QVariant result = work();
            log_.record(call);
            return result;
        } catch (const DeviceError& e) {
            call.error = e.description();
            if (call.op == QLatin1String("get"))
                call.value = QVariant();
            log_.record(call);
            throw;
        }
    }

    std::unique_ptr<DeviceLink> inner_;
    const ClassInfo& cls_;
    QString board_;
    testing::ScriptedBackend& log_;
};

} // namespace

class RemotePlay::LoggingBackend : public Backend {
public:
    LoggingBackend(remote::RemoteBackend& remote, testing::ScriptedBackend& log)
        : remote_(remote)
        , log_(log) {}
    std::unique_ptr<DeviceLink> createLink(const ClassInfo& cls,
                                           const QString& controlName) override {
        return std::make_unique<LoggingLink>(remote_.createLink(cls, controlName), cls, controlName,
                                             log_);
    }

private:
    remote::RemoteBackend& remote_;
    testing::ScriptedBackend& log_;
};

RemotePlay::RemotePlay(const RemoteBoards& broker, testing::ScriptedBackend& boards,
                       const std::vector<Board>& served)
    : boards_(boards)
    , served_(served)
    // A host publishes under its login's name, the one name its rights allow.
    , host_(broker.host, broker.host.user.isEmpty() ? QStringLiteral("scenario") : broker.host.user,
            boardhost::BoardHost::Options{0})
    , remote_(broker.viewer, remote::RemoteBackend::Options{CallTimeoutMs, NeverStaleMs}) {
    // The host reads the same scripted boards that hold the log. With recording off its reads stay
    // out, and LoggingLink enters the window's calls through record.
    boards_.setRecording(false);
    for (const Board& board : served_) {
        remote_.watchClass(*board.cls);
        hostLinks_.push_back(boards_.createLink(*board.cls, board.controlName));
        testing::ScriptedBoard& scripted = boards_.board(board.controlName);
        // The limits are read when the host asks, not now. A pair of 0 and 100 becomes the array
        // [0, 100] under its key.
        host_.addBoard(board.controlName, *board.cls, *hostLinks_.back(), [&scripted] {
            QJsonObject limits;
            for (auto it = scripted.limits().begin(); it != scripted.limits().end(); ++it)
                limits.insert(it.key(), QJsonArray{it.value().first, it.value().second});
            return limits;
        });
    }
    host_.start();
    // The host answers the window's calls while the window waits for them, in this thread.
    remote_.client().serveWhileWaiting(&host_.client());
    logging_ = std::make_unique<LoggingBackend>(remote_, boards_);
    Backend::install(logging_.get());
}

RemotePlay::~RemotePlay() {
    // Runs before the members are destroyed, so the installed backend is not left pointing at
    // logging_.
    Backend::install(&boards_);
}

// Follows the order of served_, so two results can be compared entry by entry.
std::vector<quint64> RemotePlay::revisions() const {
    std::vector<quint64> revisions;
    for (const Board& board : served_)
        revisions.push_back(host_.revision(board.controlName));
    return revisions;
}

bool RemotePlay::synced() const {
    if (!host_.idle() || remote_.hasHeldMessages())
        return false;
    for (const Board& board : served_) {
        // A copy counts only when it comes from this host session and is not behind. With the host
        // at revision 7, a copy at 6 is not enough, and neither is one at 40 from another session.
        const remote::BoardCopy* copy = remote_.board(host_.boardTopic(board.controlName));
        // What an earlier run left retained on the broker is no sign of being up to date.
        if (!copy || copy->session != host_.session() ||
            copy->appliedRev < host_.revision(board.controlName))
            return false;
    }
    return true;
}

QString RemotePlay::connect(int timeoutMs) {
    // A refused login or a failed handshake does not mend itself during a run.
    QString failure;
    for (remote::MqttClient* client : {&host_.client(), &remote_.client()})
        QObject::connect(client, &remote::MqttClient::connectFailed, client,
                         [&failure](const QString& why) {
                             if (failure.isEmpty())
                                 failure = why;
                         });
    // The copies are complete before the window loads, as a scripted board is at once.
    const bool carried = runEventsUntil(
        [&] { return !failure.isEmpty() || (remote_.isConnected() && synced()); }, timeoutMs);
    // The handlers hold a reference to the local failure, so they must be gone before this method
    // returns.
    for (remote::MqttClient* client : {&host_.client(), &remote_.client()})
        QObject::disconnect(client, &remote::MqttClient::connectFailed, client, nullptr);
    // A failure also ends the wait with true, so it is checked before carried.
    if (!failure.isEmpty())
        return failure;
    if (!carried)
        return QStringLiteral("the board broker did not carry the boards (host: %1; program: %2)")
            .arg(host_.client().lastError(), remote_.client().lastError());
    return {};
}

QString RemotePlay::settle(int timeoutMs) {
    // Handlers may answer a change with another, so one pass is not enough. If a step brings a
    // board to revision 5 and a handler then makes it 6, this round ends unequal; the next waits
    // for 6 and returns if nothing more moves. The bound of 20 stops boards that keep changing,
    // and timeoutMs applies to each round, not to the whole.
    for (int round = 0; round < 20; ++round) {
        // A step may have changed a board behind the host's back (set, attach, event).
        host_.refresh();
        if (!runEventsUntil([this] { return synced(); }, timeoutMs))
            return QStringLiteral("the window's copy of the boards did not catch up");
        const std::vector<quint64> before = revisions();
        testing::flushEvents();
        host_.refresh();
        if (revisions() == before && synced())
            return {};
    }
    return QStringLiteral("the boards did not come to rest");
}

} // namespace kavlet::scenario
