#pragma once

#include "contract/Backend.h"
#include "contract/DeviceLink.h"
#include "contract/Members.h"
#include "remote/MqttClient.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QVariant>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace kavlet::remote {

class RemoteLink;

// One member's reading in the copy: its value or the board's refusal.
struct Reading {
    QVariant value;
    std::optional<QString> error;
    int code = -1;
};

// What this program knows of one board that a host serves: its retained info, state and
// values, and the newest values from its event stream. Each reading keeps the revision it came
// with, so one that arrives late on another topic never replaces a newer one.
struct BoardCopy {
    QString key; // the base of its topics
    QString host, name;
    const ClassInfo* cls = nullptr;

    bool hasInfo = false;
    qint64 infoSession = 0, infoAttach = -1;
    bool hasState = false, stateAttached = false;
    qint64 stateSession = 0, stateAttach = -1;
    // How the host's Open of the board failed (source, description, code), empty if it did not.
    QJsonObject openRefusal;
    struct Member {
        std::vector<Reading> readings; // one per index; one for a member without an index
        quint64 rev = 0;
    };
    QHash<int, Member> members;                                // by dispid
    QHash<int, std::vector<std::pair<double, double>>> limits; // one range, or one per index
    quint64 appliedRev = 0;
    qint64 session = 0; // the host's run that the copy is of
    // Its values and events are subscribed to (only the boards a device object follows are,
    // unless the whole class is watched), and all its values have come.
    bool streamed = false;
    std::vector<int> expectedValues; // the dispids the info says have retained values
    bool valuesComplete = false;

    struct Stream {
        qint64 nextSeq = -1;
    };
    QHash<QString, Stream> streams; // by event
};

// How late a host's batches come, to tell a batch that waited in a queue from one that did
// not; the clocks of two machines need not agree, so only the offset between them is known.
// The reference is the fastest offset of the host's run so far. A stamp that leads it by far
// (a clock stepped forward, or a forged stamp) does not become the reference at once, nor
// does one far behind it (a clock stepped back); only offsets that stay where they are for a
// second do, so one bad stamp holds nothing up and a step of the clock is over in a second.
struct StampReference {
    qint64 session = 0;
    bool known = false;
    qint64 fastestUs = 0;
    int outlierSide = 0; // -1 early, +1 late, 0 none since the last ordinary batch
    qint64 outliersSinceMs = 0, outlierMinUs = 0, outlierMaxUs = 0;

    // Whether a batch with this offset (the local wall clock less its stamp) of this run is
    // stale: later than the reference by more than staleUs.
    bool isStale(qint64 batchSession, qint64 offsetUs, qint64 nowMs, qint64 staleUs);
};

// The host's retained status, whether it answered the last request, and when it was last
// heard from.
struct HostCopy {
    bool online = false;
    qint64 session = 0;
    bool answering = true;
    StampReference stamps;
    int beatMs = 0;         // how often it says it is alive; 0: a host that does not
    bool beatHeard = false; // its heartbeats are subscribed to
    qint64 heardMs = 0;     // on the backend's clock
    bool silent = false;    // nothing heard for three beats: its boards are gone until it is
};

// The device objects' backend for boards on another machine: a board host serves them on an
// MQTT broker. Every read is answered from the local copy; writes and method calls go to the
// host as MQTT 5 requests and wait for the answer on the socket alone, a bounded time.
class RemoteBackend : public QObject, public Backend {
    Q_OBJECT
public:
    struct Options {
        // How long a write or call waits for the host; the window is held that long at most,
        // and later calls to a host that did not answer fail at once until it is heard again.
        int callTimeoutMs = 1000;
        // A batch that took this much longer than the fastest one is stale: dropped, counted.
        int staleMs = 500;
    };

    explicit RemoteBackend(BrokerOptions broker);
    RemoteBackend(BrokerOptions broker, Options options);
    ~RemoteBackend() override;

    std::unique_ptr<DeviceLink> createLink(const ClassInfo& cls,
                                           const QString& controlName) override;

    // Follows every board of a class from now on, its values and events included (a device
    // object lists the boards of its class, and takes the streams of the one it follows only).
    void watchClass(const ClassInfo& cls);

    MqttClient& client() { return client_; }
    bool isConnected() const { return client_.isConnected(); }
    // The copy of a board (by its topic base), nullptr when none is known.
    const BoardCopy* board(const QString& key) const;
    // Told of every batch of events handed to the device objects, with the host's stamp
    // (microseconds on its wall clock): what a benchmark needs to see a sample's age.
    void setBatchObserver(std::function<void(const QString& event, qint64 stampUs)> observer) {
        batchObserver_ = std::move(observer);
    }
    // A device object as the bench lists it: the board it follows (nullptr while none of its
    // class is known), whether it is open and whether it has shown the board attached.
    struct Followed {
        QString controlName;
        const ClassInfo* cls = nullptr;
        const BoardCopy* board = nullptr;
        bool open = false;
        bool attached = false;
    };
    std::vector<Followed> followedBoards() const;
    // A bench request (detach, attach, set, error) carried to the host that serves the board
    // (by its topic base), on the board's bench topic, where a broker lets only logins with
    // that right publish; it waits as a call does. The host's reply, or why none came: the
    // broker refused this login, the host is offline or did not answer in time.
    std::variant<QJsonObject, QString> benchRequest(const QString& key, const QJsonObject& request);
    // Messages held back while a call waited, not yet applied.
    bool hasHeldMessages() const { return !held_.empty(); }

Q_SIGNALS:
    // A device object took a board it had not shown before: which, in a sentence.
    void boardTaken(const QString& which);
    // A device object was made, under its control name.
    void linkMade(const QString& controlName);

private:
    friend class RemoteLink;

    void receive(const Message& message);
    void apply(const Message& message);
    void drainHeld();
    void applyStatus(const QString& host, const QByteArray& payload);
    void applyAlive(const QString& host, const QByteArray& payload);
    // Something of the host's run came: it is not silent.
    void heard(HostCopy& host);
    // Every few hundred milliseconds: hosts that went silent, and whether it is this
    // program's own link that carries nothing.
    void checkHeartbeats();
    void applyBoard(const Message& message);
    void applyInfo(BoardCopy& board, const QJsonObject& info);
    void applyState(BoardCopy& board, const QJsonObject& state);
    void applyReadings(BoardCopy& board, const QJsonObject& readings, quint64 rev);
    // One member's reading; the caller notes whether the values are complete.
    // (of JSON, or of a batch's CBOR).
    template <typename Value>
    void applyReading(BoardCopy& board, QStringView name, const Value& reading, quint64 rev);
    // Whether every value the info promised has come.
    void noteValues(BoardCopy& board);
    void applyEvents(BoardCopy& board, const QString& event, const QByteArray& payload);
    void applyReply(const Message& message);
    // A message of a run of the host older than the copy's is ignored; a newer run starts
    // the copy afresh.
    bool admit(BoardCopy& board, qint64 session);
    void lostConnection();
    void updateLinks();
    // The board's values and events (and its host's heartbeats) from now on.
    void stream(BoardCopy& board);
    void listClass(const ClassInfo& cls);

    bool isAttached(const BoardCopy& board) const;
    // The board's host is online, in the run the copy is of.
    bool isOnline(const BoardCopy& board) const;
    // A board the program may follow: any, or the one of the serial number asked for.
    bool isChosen(const BoardCopy& board) const;
    // The attached board of a class that a link should follow: the one it has, else the first.
    BoardCopy* attachedBoardOf(const ClassInfo& cls, const QString& current);
    // The board whose events a link hears and whose answer to Open it gives: the one it has
    // shown (attached or not), else the attached one it would show, else the first known.
    BoardCopy* followedBoardOf(const ClassInfo& cls, const QString& current);
    // Sends a request on one of the board's topics ("call", "bench") and waits for the host's
    // answer, a bounded time: the answer, or why none came.
    std::variant<QJsonObject, QString> exchange(BoardCopy& board, const QString& rest,
                                                const QJsonObject& body);
    // Sends a write or a method call and waits for its answer; throws the board's refusal.
    QVariant request(const RemoteLink& link, BoardCopy& board, const QJsonObject& body);

    Options options_;
    std::optional<qint64> serial_;
    MqttClient client_;
    QString replyTopics_; // the subscription; each host answers on its own one
    std::map<QString, BoardCopy> boards_;
    QHash<QString, HostCopy> hosts_;
    QHash<QString, const ClassInfo*> classes_;
    QSet<QString> watched_; // classes whose every board is streamed
    bool allBeats_ = false;
    std::vector<RemoteLink*> links_;

    std::deque<Message> held_;
    bool waiting_ = false;
    bool drainPosted_ = false;
    // The call that waits: its answer must come from the host called, with correlation data
    // that nobody else has seen.
    struct Pending {
        QString replyTopic;
        QByteArray correlation;
        std::optional<QJsonObject> reply;
    };
    Pending* pending_ = nullptr;
    std::function<void(const QString&, qint64)> batchObserver_;

    QElapsedTimer clock_;
    QTimer heartbeatCheck_;
    qint64 lastCheckMs_ = 0;
    quint64 packetsAtCheck_ = 0;
    qint64 brokerQuietSinceMs_ = 0; // when the broker last sent anything, as the checks saw
    qint64 probedMs_ = -1;          // when the quiet link was asked for an answer
    quint64 packetsAtCall_ = 0;
    bool linkDown_ = false; // a call met a link to the broker that carried nothing
};

} // namespace kavlet::remote
