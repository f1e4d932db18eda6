/*
 * Mirrors remote boards in this program. Messages from the broker update one copy per host and per
 * board, and device links answer reads from those copies and raise events as they change. Incoming
 * messages go through receive, which hands answers straight to the call waiting for them and
 * queues everything else while a call waits, so the copies otherwise change in order of arrival.
 * Writes, calls and reads outside the copy go out through exchange, which blocks until the host
 * answers, the broker refuses or time runs out. Session numbers separate runs of a host, and
 * revisions keep an older reading from replacing a newer one.
 */
#include "remote/RemoteBackend.h"

#include "contract/CommonIds.h"
#include "contract/Convert.h"
#include "contract/Error.h"
#include "remote/Protocol.h"

#include <QCborArray>
#include <QCborValue>
#include <QJsonArray>
#include <QMetaObject>
#include <QRandomGenerator>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace kavlet::remote {

namespace {

// Losses are told soon, in one report for a burst of them, and then at most once a second.
constexpr int FirstLossReportMs = 100;
constexpr int LossReportMs = 1000;
// Heartbeats are looked at this often; a host heard of for none of three beats is silent.
constexpr int HeartbeatCheckMs = 200;
constexpr int SilentBeats = 3;
// How long a link that carried nothing may take to answer a probe before it counts as lost.
constexpr int ProbeAnswerMs = 1000;

// An object is a refusal and anything else is a value. A refusal without text still counts as one,
// because error then holds an empty string and is not nullopt; a missing code becomes -1.
Reading readingFrom(const QJsonValue& value) {
    if (value.isObject()) {
        const QJsonObject refusal = value.toObject();
        return {{}, refusal.value("error").toString(), refusal.value("code").toInt(-1)};
    }
    return {decodeValue(value), std::nullopt, -1};
}

// The member of that name, without a copy of the name: every reading a board sends names one.
const MemberInfo* memberNamed(const ClassInfo& cls, QStringView name) {
    char latin[64];
    if (name.size() > qsizetype(sizeof latin))
        return nullptr; // no member's name is that long
    for (qsizetype i = 0; i < name.size(); ++i) {
        if (name[i].unicode() > 0x7f)
            return nullptr; // nor has any a letter beyond ASCII
        latin[i] = static_cast<char>(name[i].unicode());
    }
    // The view points into the local buffer, so it is good for this lookup only.
    return findMember(cls, std::string_view(latin, static_cast<size_t>(name.size())));
}

// The same from a batch's CBOR, without the detour through JSON for the plain values a board
// sends with every batch; anything else takes that detour, so it reads exactly the same.
Reading readingFrom(const QCborValue& value) {
    if (value.isInteger())
        return {decodeValue(QJsonValue(value.toInteger())), std::nullopt, -1};
    // NaN and the infinities have no JSON number, so they fall through to toJsonValue below, which
    // turns them into null.
    if (value.isDouble() && std::isfinite(value.toDouble()))
        return {decodeValue(QJsonValue(value.toDouble())), std::nullopt, -1};
    if (value.isBool())
        return {value.toBool(), std::nullopt, -1};
    if (value.isString())
        return {value.toString(), std::nullopt, -1};
    return readingFrom(value.toJsonValue());
}

// Accepts exactly two numbers, which is how applyInfo tells one range from a list of them: [-1, 1]
// is a range, while [[-1, 1], [0, 5]] also has two elements, but they are arrays, so it gives
// nullopt. What is not an array reads as an empty one and fails the size test.
std::optional<std::pair<double, double>> rangeFrom(const QJsonValue& value) {
    const QJsonArray pair = value.toArray();
    if (pair.size() != 2 || !pair[0].isDouble() || !pair[1].isDouble())
        return std::nullopt;
    return std::pair{pair[0].toDouble(), pair[1].toDouble()};
}

} // namespace

// A faster offset than the reference by this much is no better route but another clock.
constexpr qint64 MaxLeadUs = 100 * 1000;
// Outliers that stay within this of each other for this long are the host's clock, stepped.
constexpr qint64 StepSpreadUs = 200 * 1000;
constexpr qint64 StepSettledMs = 1000;

// Judges whether a batch came too late, with no need for the two clocks to agree. An offset is the
// local clock minus the batch's stamp, that is, travel time plus clock difference, and only its
// distance from the smallest offset of the session counts. With a reference of 5 ms and a limit of
// 500 ms, an offset of 600 ms is 595 ms behind and stale.
bool StampReference::isStale(qint64 batchSession, qint64 offsetUs, qint64 nowMs, qint64 staleUs) {
    if (!known || batchSession != session) {
        // Each run of the host has a reference of its own: a new run may keep another clock.
        *this = StampReference{};
        session = batchSession;
        known = true;
        fastestUs = offsetUs;
        return false;
    }
    const qint64 behind = offsetUs - fastestUs;
    // The side is 1 for too late, -1 for impossibly early and 0 for normal. With a reference of
    // 5,000 us, an offset of -95,000 is exactly 100,000 ahead and still normal, so it becomes the
    // new reference; -95,001 is an outlier.
    const int side = behind > staleUs ? 1 : behind < -MaxLeadUs ? -1 : 0;
    if (side == 0) {
        fastestUs = std::min(fastestUs, offsetUs);
        // One normal batch ends a run of outliers, so only an unbroken run on one side can be
        // taken for a stepped clock.
        outlierSide = 0;
        return false;
    }
    if (side != outlierSide) {
        outlierSide = side;
        outliersSinceMs = nowMs;
        outlierMinUs = outlierMaxUs = offsetUs;
    } else {
        outlierMinUs = std::min(outlierMinUs, offsetUs);
        outlierMaxUs = std::max(outlierMaxUs, offsetUs);
        // Late offsets of 600, 700 and 850 ms spread over 250 ms, more than the 200 allowed, so
        // the run starts again at 850 and the reference stays.
        if (outlierMaxUs - outlierMinUs > StepSpreadUs) {
            // Growing lateness is a queue, not a clock: start looking afresh from here.
            outliersSinceMs = nowMs;
            outlierMinUs = outlierMaxUs = offsetUs;
        } else if (nowMs - outliersSinceMs >= StepSettledMs) {
            // A steady run has lasted long enough: its smallest offset becomes the reference, and
            // the batch that settles it is already accepted. If a host's clock steps back by 2 s,
            // late batches are stale for about a second and then pass again.
            fastestUs = outlierMinUs;
            outlierSide = 0;
            return false;
        }
    }
    // Early outliers are delivered all the same. They are not late; they are only kept from
    // pulling the reference down, which would make normal batches look stale.
    return side > 0;
}

// A device object's end of a remote board.
class RemoteLink : public QObject, public DeviceLink {
public:
    // The link enters itself in the backend's list as a bare pointer and its destructor takes it
    // out again, so the backend has to outlive its links.
    RemoteLink(RemoteBackend& backend, const ClassInfo& cls, QString controlName)
        : backend_(backend)
        , cls_(cls)
        , controlName_(std::move(controlName)) {
        lossReport_.setSingleShot(true);
        connect(&lossReport_, &QTimer::timeout, this, &RemoteLink::reportLoss);
        backend_.links_.push_back(this);
    }
    ~RemoteLink() override { std::erase(backend_.links_, this); }

    QString progId() const { return toQString(cls_.progId); }

    // Answers from the board's copy without asking the host, except for an index the copy does not
    // hold. That one blocks for the host's answer.
    QVariant get(int dispid, std::optional<int> index) override {
        const MemberInfo& member = admit(dispid, &MemberInfo::readable);
        // Answered before the attachment check, so it works with no board there, and from shown_,
        // so it agrees with the last OnAttach or OnDetach raised.
        if (dispid == CommonIds::IsAttached)
            return shown_;
        const BoardCopy& board = attachedBoard();
        const auto found = board.members.constFind(dispid);
        // An indexed member whose array came empty ends here too, whatever the index.
        if (found == board.members.cend() || found->readings.empty())
            refuse(QStringLiteral("Value unknown"));
        const std::vector<Reading>& readings = found->readings;
        std::size_t at = 0;
        if (member.indexed) {
            // The copy holds the indexes up to the count member; the board answers the others.
            if (!index || *index < 0 || static_cast<std::size_t>(*index) >= readings.size())
                return backend_.request(*this, attachedBoard(),
                                        {{"op", "get"},
                                         {"dispid", dispid},
                                         {"index", index ? QJsonValue(*index) : QJsonValue()}});
            at = static_cast<std::size_t>(*index);
        }
        const Reading& reading = readings[at];
        // A refusal is kept like a value and thrown again at each read, until a newer reading
        // replaces it.
        if (reading.error)
            throw DeviceError(progId(), *reading.error, reading.code);
        return reading.value;
    }

    // Checks run from the cheapest knowledge to the dearest: member, attachment, type, range, and
    // only then the round trip. The new value enters the copy through the readings in the host's
    // answer, not here.
    void put(int dispid, std::optional<int> index, const QVariant& value) override {
        const MemberInfo& member = admit(dispid, &MemberInfo::writable);
        BoardCopy& board = attachedBoard();
        const QVariant converted = convertTo(member.type, value);
        if (!converted.isValid())
            refuse(QStringLiteral("Type mismatch"));
        checkRange(board, member, index, converted);
        // The converted value serves the checks only; what travels is the value as the program
        // gave it.
        backend_.request(*this, board,
                         {{"op", "put"},
                          {"dispid", dispid},
                          {"index", index ? QJsonValue(*index) : QJsonValue()},
                          {"value", encodeValue(value)}});
    }

    // Open and Close are settled in this program, since the host holds the board open for
    // everyone. Other methods go to the host, and all but SetOpenFlag need an attached board.
    QVariant call(int dispid, const QVariantList& args) override {
        admit(dispid, &MemberInfo::isMethod);
        switch (dispid) {
        case CommonIds::Open:
            open();
            return {};
        case CommonIds::Close:
            // Nothing is sent and no OnDetach is raised. With shown_ cleared, a later Open raises
            // OnAttach again if the board is still there.
            open_ = false;
            shown_ = false;
            return {};
        case CommonIds::SetOpenFlag:
            return setOpenFlag(args);
        default:
            break;
        }
        BoardCopy& board = attachedBoard();
        QJsonArray encoded;
        for (const QVariant& arg : args)
            encoded.append(encodeValue(arg));
        return backend_.request(*this, board,
                                {{"op", "call"}, {"dispid", dispid}, {"args", encoded}});
    }

    BoardCopy* followed() const { return backend_.followedBoardOf(cls_, shownKey_); }
    RemoteBackend::Followed asFollowed() const {
        return {controlName_, &cls_, followed(), open_, open_ && shown_};
    }

    // The board it follows changed, or another of its class came or went.
    void update() {
        // Prefers the board shown last, so another board of the class does not displace it while
        // it stays attached.
        BoardCopy* board = backend_.attachedBoardOf(cls_, shownKey_);
        const bool attached = open_ && board;
        if (shown_ &&
            (!attached || board->key != shownKey_ || board->stateAttach != shownAttach_)) {
            // Another attach of the same board is an attach again, as a board that is plugged
            // in twice says; a board that went, or was swapped for another, leaves first.
            const bool same = attached && board->key == shownKey_;
            if (!same) {
                // Cleared before the event is raised: a handler then reads IsAttached as false,
                // and an update nested inside it does not raise OnDetach a second time.
                shown_ = false;
                raise(QStringLiteral("OnDetach"));
            }
        }
        if (attached && (!shown_ || board->stateAttach != shownAttach_)) {
            // The whole attachment is recorded before OnAttach, so its handler can already read
            // members and make calls, and a nested update finds nothing new to raise.
            shown_ = true;
            shownKey_ = board->key;
            shownAttach_ = board->stateAttach;
            // Told once for a board, not at each attach: the same board coming back stays quiet
            // until the link has taken another in between.
            if (toldKey_ != board->key) {
                toldKey_ = board->key;
                const auto serial = board->members.constFind(CommonIds::SerialNumber);
                const QString number = serial != board->members.cend() &&
                                               !serial->readings.empty() &&
                                               !serial->readings.front().error
                                           ? serial->readings.front().value.toString()
                                           : QStringLiteral("unknown");
                Q_EMIT backend_.boardTaken(
                    QStringLiteral("%1: the board %2 of the board host %3, serial number %4")
                        .arg(toQString(cls_.className), board->name, board->host, number));
            }
            raise(QStringLiteral("OnAttach"));
        }
    }

    // A board raises its events whether or not it is attached, as a local one does.
    void deliver(const BoardCopy& board, const QString& event, const QVariantList& args) {
        if (board.cls == &cls_ && backend_.followedBoardOf(cls_, shownKey_) == &board)
            raise(event, args);
    }

    // Losses count only while the program sees this very board attached. Those that come while the
    // timer runs add to the same total, so losses of 5 and 3 within 100 ms make one report of 8.
    void noteLoss(const BoardCopy& board, qint64 count) {
        if (!open_ || !shown_ || board.key != shownKey_ || count <= 0)
            return;
        lost_ += count;
        if (!lossReport_.isActive())
            lossReport_.start(FirstLossReportMs);
    }

private:
    const MemberInfo& admit(int dispid, bool (MemberInfo::*allowed)() const) const {
        const MemberInfo* member = findMember(cls_, dispid);
        // An unknown dispid and a member of the wrong kind, such as a put to one that is only
        // readable, get the same refusal.
        if (!member || !(member->*allowed)())
            refuse(QStringLiteral("Member not found"));
        return *member;
    }

    BoardCopy& attachedBoard() const {
        BoardCopy* board = shown_ ? backend_.attachedBoardOf(cls_, shownKey_) : nullptr;
        // The lookup falls back to another attached board of the class, so the key is compared:
        // between a swap and the events that tell of it, a call must not reach a board the program
        // has not been shown.
        if (!board || board->key != shownKey_)
            refuse(QStringLiteral("Device is not attached"));
        return *board;
    }

    // What the board would refuse anyway is refused here, with nothing sent.
    void checkRange(const BoardCopy& board, const MemberInfo& member, std::optional<int> index,
                    const QVariant& value) const {
        // With no limits known the value goes out unchecked and the board decides.
        const auto limits = board.limits.constFind(member.dispid);
        if (limits == board.limits.cend() || limits->empty())
            return;
        std::size_t at = 0;
        // A single range holds for every index, so the index is looked at only when there are
        // several.
        if (limits->size() > 1) {
            if (!index || *index < 0 || static_cast<std::size_t>(*index) >= limits->size())
                refuse(QStringLiteral("Index out of range"));
            at = static_cast<std::size_t>(*index);
        }
        const double number = value.toDouble();
        const auto [min, max] = (*limits)[at];
        // Written as a negation so that NaN, for which both comparisons are false, is refused too.
        if (!(number >= min && number <= max))
            refuse(QStringLiteral("Value out of range"));
    }

    // Open returns at once; a board already attached says so, as a real one does. The host
    // opened the board for every program: how that went is this Open's answer. After a
    // refusal the link still hears what the host's board does, as a local one would.
    void open() {
        // Set before the refusal below can throw, so the link counts as open even when Open fails.
        open_ = true;
        const BoardCopy* board = backend_.followedBoardOf(cls_, shownKey_);
        // Looks at the followed board, not only an attached one, because a board that failed to
        // open may never attach.
        if (board && !board->openRefusal.isEmpty())
            throw DeviceError(board->openRefusal.value("source").toString(progId()),
                              board->openRefusal.value("description").toString(),
                              board->openRefusal.value("code").toInt(-1));
        // Raises OnAttach from inside Open when a complete board is already known.
        update();
    }

    // The flag is the board's to accept or refuse, attached or not; with no board known there
    // is nobody to refuse it.
    QVariant setOpenFlag(const QVariantList& args) {
        BoardCopy* board = backend_.followedBoardOf(cls_, shownKey_);
        if (!board || !backend_.isOnline(*board))
            return {};
        QJsonArray encoded;
        for (const QVariant& arg : args)
            encoded.append(encodeValue(arg));
        return backend_.request(
            *this, *board, {{"op", "call"}, {"dispid", CommonIds::SetOpenFlag}, {"args", encoded}});
    }

    void reportLoss() {
        // A quiet interval ends here without starting the timer again, so the next loss is
        // reported after the short delay once more.
        if (lost_ <= 0)
            return;
        const bool samples = cls_.className == "KavletSpatial";
        raise(QStringLiteral("OnError"),
              {QStringLiteral("%1 %2 lost on the way from the board host")
                   .arg(lost_)
                   .arg(samples ? QStringLiteral("samples") : QStringLiteral("events")),
               -1});
        lost_ = 0;
        lossReport_.start(LossReportMs);
    }

    [[noreturn]] void refuse(const QString& description) const {
        throw DeviceError(progId(), description);
    }

    RemoteBackend& backend_;
    // Boards are matched to links by the address of this object, so a class must be passed as the
    // same ClassInfo everywhere, and it has to outlive the backend, which keeps pointers to it.
    const ClassInfo& cls_;
    QString controlName_;
    // Set by Open and cleared by Close; without it update raises no OnAttach.
    bool open_ = false;
    bool shown_ = false; // OnAttach was raised and no OnDetach since
    // Kept after a detach, so the link goes on following the same board and prefers it when it
    // comes back.
    QString shownKey_;
    QString toldKey_; // the board boardTaken last told of
    // The attach number OnAttach was last raised for; a different one under the same key means the
    // board attached anew.
    qint64 shownAttach_ = -1;
    qint64 lost_ = 0;
    QTimer lossReport_;
};

RemoteBackend::RemoteBackend(BrokerOptions broker)
    : RemoteBackend(std::move(broker), Options{}) {}

// Members initialise in the order of their declaration, whatever the order here, and client_ takes
// the broker options by move, so whatever reads them belongs ahead of it.
RemoteBackend::RemoteBackend(BrokerOptions broker, Options options)
    : options_(options)
    , serial_(broker.boardSerial)
    , client_(std::move(broker)) {
    replyTopics_ = topics::replies(client_.clientId());
    client_.subscribe({topics::statuses(), replyTopics_});
    client_.setMessageHandler([this](const Message& message) { receive(message); });
    connect(&client_, &MqttClient::disconnected, this, &RemoteBackend::lostConnection);
    clock_.start();
    heartbeatCheck_.setInterval(HeartbeatCheckMs);
    connect(&heartbeatCheck_, &QTimer::timeout, this, &RemoteBackend::checkHeartbeats);
    heartbeatCheck_.start();
    // Started last, with the handler, the disconnect slot and the clock in place: the first status
    // message already reads the clock.
    client_.start();
}

RemoteBackend::~RemoteBackend() = default;

// Subscribes to what tells which boards of the class exist, once per class. Values and events cost
// more and are asked for by stream or watchClass. applyBoard drops messages of classes not entered
// here.
void RemoteBackend::listClass(const ClassInfo& cls) {
    const QString className = toQString(cls.className);
    if (classes_.contains(className))
        return;
    classes_.insert(className, &cls);
    client_.subscribe(topics::boardListOf(className));
}

void RemoteBackend::watchClass(const ClassInfo& cls) {
    listClass(cls);
    const QString className = toQString(cls.className);
    if (watched_.contains(className))
        return;
    watched_.insert(className);
    client_.subscribe(topics::boardsOf(className));
    // The class-wide subscription covers these boards, so marking them keeps stream from
    // subscribing to each one again. Boards found later are marked in applyBoard.
    for (auto& [key, board] : boards_)
        if (board.cls == &cls)
            board.streamed = true;
    if (!allBeats_) {
        allBeats_ = true;
        client_.subscribe({topics::alive(QStringLiteral("+"))});
    }
}

std::unique_ptr<DeviceLink> RemoteBackend::createLink(const ClassInfo& cls,
                                                      const QString& controlName) {
    listClass(cls);
    auto link = std::make_unique<RemoteLink>(*this, cls, controlName);
    // The new link is already in the list, so this subscribes to the streams of the board it will
    // follow before the program opens it. No OnAttach comes yet, since the link is not open.
    updateLinks();
    Q_EMIT linkMade(controlName);
    return link;
}

std::vector<RemoteBackend::Followed> RemoteBackend::followedBoards() const {
    std::vector<Followed> followed;
    for (const RemoteLink* link : links_)
        followed.push_back(link->asFollowed());
    return followed;
}

// Gives either the host's answer or, as text, the reason there is none; unlike request it does not
// throw and does not look for an error inside the answer.
std::variant<QJsonObject, QString> RemoteBackend::benchRequest(const QString& key,
                                                               const QJsonObject& request) {
    const auto found = boards_.find(key);
    if (found == boards_.end())
        return QStringLiteral("The board %1 is not known").arg(key);
    BoardCopy& board = found->second;
    if (!isOnline(board))
        return QStringLiteral("The board host %1 is offline").arg(board.host);
    if (hosts_[board.host].silent)
        return QStringLiteral("The board host %1 is silent: its heartbeats stopped")
            .arg(board.host);
    return exchange(board, QStringLiteral("bench"), request);
}

void RemoteBackend::stream(BoardCopy& board) {
    if (board.streamed)
        return;
    board.streamed = true;
    client_.subscribe(topics::streamsOf(board.key));
    HostCopy& host = hosts_[board.host];
    // Heartbeats are per host, so a second board of the same host needs no further subscription.
    // From here on the host can be found overdue; before, its beats did not reach this program.
    if (!host.beatHeard && !allBeats_) {
        host.beatHeard = true;
        client_.subscribe({topics::alive(board.host)});
        heard(host); // its heartbeats are awaited from now on
    }
}

const BoardCopy* RemoteBackend::board(const QString& key) const {
    const auto found = boards_.find(key);
    return found == boards_.end() ? nullptr : &found->second;
}

void RemoteBackend::receive(const Message& message) {
    // The subscription without its last character is the prefix that answers share. They skip the
    // queue, because the call that holds the queue up is waiting for one of them.
    if (message.topic.startsWith(QStringView(replyTopics_).chopped(1))) {
        applyReply(message);
        return;
    }
    // While a call waits, nothing else changes under the handler that made it.
    if (waiting_ || !held_.empty()) {
        // Messages also queue when no call waits but older ones are still held; applied at once,
        // they would overtake those.
        held_.push_back(message);
        if (!waiting_ && !drainPosted_) {
            drainPosted_ = true;
            QMetaObject::invokeMethod(this, &RemoteBackend::drainHeld, Qt::QueuedConnection);
        }
        return;
    }
    apply(message);
}

void RemoteBackend::drainHeld() {
    // Cleared first, so a call made by a handler during this drain can post the next one.
    drainPosted_ = false;
    while (!held_.empty() && !waiting_) {
        // Taken out of the queue before it is applied, because applying it can run handlers whose
        // calls add to the queue or lose the connection, which clears it.
        const Message message = std::move(held_.front());
        held_.pop_front();
        apply(message);
    }
}

void RemoteBackend::apply(const Message& message) {
    if (const QString host = topics::hostOfStatus(message.topic); !host.isEmpty())
        applyStatus(host, message.payload);
    else if (const QString beating = topics::hostOfAlive(message.topic); !beating.isEmpty())
        applyAlive(beating, message.payload);
    else
        applyBoard(message);
}

// Any sign of life ends a silence and also lets calls through again after one that timed out.
void RemoteBackend::heard(HostCopy& host) {
    host.heardMs = clock_.elapsed();
    host.silent = false;
    host.answering = true;
}

void RemoteBackend::applyAlive(const QString& host, const QByteArray& payload) {
    const auto found = hosts_.find(host);
    const std::optional<QJsonObject> beat = fromPayload(payload);
    // A beat counts only for a known host and its current run; one left over from an earlier run
    // says nothing about this one.
    if (found == hosts_.end() || !beat || beat->value("session").toInteger() != found->session)
        return;
    const bool wasSilent = found->silent;
    heard(*found);
    // Links are updated only when a silence ends; an ordinary beat changes nothing they can see.
    if (wasSilent)
        updateLinks();
}

void RemoteBackend::checkHeartbeats() {
    const qint64 now = clock_.elapsed();
    // A program held up in a handler was not listening: nobody was silent meanwhile.
    const bool wasBusy = now - lastCheckMs_ > 3 * HeartbeatCheckMs;
    lastCheckMs_ = now;
    // Any packet since the last check proves the link to the broker, so the quiet time starts over
    // and an open probe counts as answered.
    if (client_.packetsReceived() != packetsAtCheck_ || wasBusy) {
        packetsAtCheck_ = client_.packetsReceived();
        brokerQuietSinceMs_ = now;
        probedMs_ = -1;
    }
    if (wasBusy) {
        for (HostCopy& host : hosts_)
            host.heardMs = now;
        return;
    }
    if (!client_.isConnected())
        return;
    const auto overdue = [now, this](const HostCopy& host) {
        // With a beat of 1000 ms a host is overdue once more than 3000 ms have passed. A beat of 0
        // turns the watch off for that host.
        return host.online && host.beatMs > 0 && !host.silent && (allBeats_ || host.beatHeard) &&
               now - host.heardMs > qint64(SilentBeats) * host.beatMs;
    };
    if (std::none_of(hosts_.begin(), hosts_.end(), overdue))
        return;
    // Before a host is taken for gone, the broker must show that this program's own link
    // carries anything at all.
    if (now - brokerQuietSinceMs_ > HeartbeatCheckMs) {
        // A value of -1 means no probe is out. The first check that finds the broker quiet sends
        // one, and a later check drops the connection if nothing at all came within the answer
        // time.
        if (probedMs_ < 0) {
            probedMs_ = now;
            client_.probe();
        } else if (now - probedMs_ > ProbeAnswerMs) {
            probedMs_ = -1;
            client_.dropConnection(QStringLiteral("the link to the board broker %1 carried "
                                                  "nothing for %2 ms")
                                       .arg(client_.brokerName())
                                       .arg(now - brokerQuietSinceMs_));
        }
        // No host is judged while the link is in doubt. If the probe is answered, the next check
        // sees fresh packets and can mark the host then.
        return;
    }
    for (HostCopy& host : hosts_)
        if (overdue(host))
            host.silent = true;
    updateLinks();
}

void RemoteBackend::applyStatus(const QString& host, const QByteArray& payload) {
    const std::optional<QJsonObject> status = fromPayload(payload);
    HostCopy& copy = hosts_[host];
    // A payload that cannot be read counts as session 0, so it cannot take a host offline whose
    // session is above that. With session 7 known, a will of session 6 is ignored and one of
    // session 7 is applied.
    const qint64 session = status ? status->value("session").toInteger() : 0;
    // A will can come after its host is back, with a newer run: it is of the past.
    if (session < copy.session)
        return;
    copy.online = status && status->value("online").toBool();
    copy.session = session;
    copy.beatMs = std::clamp(status ? status->value("beat").toInt() : 0, 0, 60000);
    heard(copy);
    updateLinks();
}

// Decides whether a message belongs to the board's current run, and must come before anything from
// the message is applied. A newer session replaces the whole copy, since readings, revisions and
// stream positions of the old run cannot be compared with the new ones. The streamed mark
// survives, as the subscription does.
bool RemoteBackend::admit(BoardCopy& board, qint64 session) {
    if (session < board.session)
        return false;
    if (session > board.session) {
        BoardCopy fresh;
        fresh.key = board.key;
        fresh.host = board.host;
        fresh.name = board.name;
        fresh.cls = board.cls;
        fresh.streamed = board.streamed;
        fresh.session = session;
        board = std::move(fresh);
    }
    heard(hosts_[board.host]);
    return true;
}

void RemoteBackend::applyBoard(const Message& message) {
    const std::optional<topics::BoardTopic> topic = topics::parseBoardTopic(message.topic);
    if (!topic || !classes_.contains(topic->className))
        return;
    const QString key = topic->base();
    auto [it, made] = boards_.try_emplace(key);
    BoardCopy& board = it->second;
    if (made) {
        board.key = key;
        board.host = topic->host;
        board.name = topic->board;
        board.cls = classes_.value(topic->className);
        board.streamed = watched_.contains(topic->className);
    }
    // Events are split off first because their payload is CBOR, not JSON; applyEvents does its own
    // session check. Both prefixes cut off here, "event/" and "value/", are six characters long.
    if (topic->rest.startsWith(QLatin1String("event/"))) {
        applyEvents(board, topic->rest.mid(6), message.payload);
        return;
    }
    const std::optional<QJsonObject> body = fromPayload(message.payload);
    if (!body || !admit(board, body->value("session").toInteger()))
        return;
    const quint64 rev = static_cast<quint64>(body->value("rev").toInteger());
    if (topic->rest == QLatin1String("info"))
        applyInfo(board, *body);
    else if (topic->rest == QLatin1String("state"))
        applyState(board, *body);
    else if (topic->rest.startsWith(QLatin1String("value/")))
        applyReadings(board, {{topic->rest.mid(6), body->value("reading")}}, rev);
    board.appliedRev = std::max(board.appliedRev, rev);
    updateLinks();
}

void RemoteBackend::applyInfo(BoardCopy& board, const QJsonObject& info) {
    board.hasInfo = true;
    board.infoSession = info.value("session").toInteger();
    board.infoAttach = info.value("attach").toInteger(-1);
    applyReadings(board, info.value("members").toObject(),
                  static_cast<quint64>(info.value("rev").toInteger()));
    // The values the board must have sent before it counts as attached. A name this class does not
    // know is skipped and so cannot hold the attach up.
    board.expectedValues.clear();
    for (const QJsonValue& name : info.value("values").toArray())
        if (const MemberInfo* member = findMember(*board.cls, name.toString().toStdString()))
            board.expectedValues.push_back(member->dispid);
    noteValues(board);
    board.limits.clear();
    const QJsonObject limits = info.value("limits").toObject();
    for (auto it = limits.begin(); it != limits.end(); ++it) {
        const MemberInfo* member = findMember(*board.cls, it.key().toStdString());
        if (!member)
            continue;
        std::vector<std::pair<double, double>> ranges;
        if (const auto one = rangeFrom(it.value())) {
            ranges.push_back(*one);
        } else {
            for (const QJsonValue& each : it.value().toArray())
                if (const auto range = rangeFrom(each))
                    ranges.push_back(*range);
        }
        board.limits.insert(member->dispid, ranges);
    }
}

void RemoteBackend::applyState(BoardCopy& board, const QJsonObject& state) {
    board.hasState = true;
    board.stateAttached = state.value("attached").toBool();
    board.stateSession = state.value("session").toInteger();
    board.stateAttach = state.value("attach").toInteger(-1);
    // Empty when the state names no refusal, which Open takes as success.
    board.openRefusal = state.value("open").toObject();
}

void RemoteBackend::applyReadings(BoardCopy& board, const QJsonObject& readings, quint64 rev) {
    for (auto it = readings.begin(); it != readings.end(); ++it)
        applyReading(board, it.key(), it.value(), rev);
    noteValues(board);
}

template <typename Value>
void RemoteBackend::applyReading(BoardCopy& board, QStringView name, const Value& reading,
                                 quint64 rev) {
    const MemberInfo* member = memberNamed(*board.cls, name);
    if (!member || !member->readable())
        return;
    BoardCopy::Member& copy = board.members[member->dispid];
    // Revisions are compared per member. If a call's answer brought revision 12 while a value
    // message of revision 11 sat in the queue, the queued one is dropped here. An equal revision
    // is applied again.
    if (rev < copy.rev)
        return;
    copy.rev = rev;
    copy.readings.clear();
    if (member->indexed) {
        const auto each = reading.toArray();
        for (qsizetype i = 0; i < each.size() && i < MaxIndexes; ++i)
            copy.readings.push_back(readingFrom(each[i]));
    } else {
        copy.readings.push_back(readingFrom(reading));
    }
}

// A refusal counts as having come, since only the presence of a reading matters. With no values
// expected the board is complete at once.
void RemoteBackend::noteValues(BoardCopy& board) {
    board.valuesComplete =
        std::all_of(board.expectedValues.begin(), board.expectedValues.end(),
                    [&board](int dispid) { return board.members.contains(dispid); });
}

void RemoteBackend::applyEvents(BoardCopy& board, const QString& event, const QByteArray& payload) {
    const EventInfo* info = findEvent(*board.cls, event.toStdString());
    // Read as it comes: a batch comes with every event, and a tree of it would be built only
    // to be taken apart again.
    const std::optional<EventBatch> batch = decodeBatch(payload, info);
    // The session is admitted even for an event this class lacks, so a new run is noticed; nothing
    // else of such a batch is used.
    if (!batch || !admit(board, batch->session) || !info)
        return;
    const quint64 rev = static_cast<quint64>(batch->rev);
    // The values go in before the events are raised, so a handler reads what changed together with
    // its event.
    for (const auto& [name, reading] : batch->values)
        applyReading(board, name, reading, rev);
    noteValues(board);
    board.appliedRev = std::max(board.appliedRev, rev);

    const bool samples = info->argCount > 0 && info->args[0] == ValueType::Samples;
    qint64 count = 0;
    for (const EventBatch::Occurrence& each : batch->events)
        count += samples ? each.samples : 1;
    BoardCopy::Stream& stream = board.streams[event];
    // Sequence numbers count occurrences, or samples for an event that carries them. With 10
    // expected, a batch starting at 13 with 2 occurrences means 3 lost and 15 expected next. The
    // first batch of a run has nothing to compare with and shows no loss.
    qint64 lost =
        stream.nextSeq >= 0 && batch->seq > stream.nextSeq ? batch->seq - stream.nextSeq : 0;
    // The larger of the two, so a repeated or late batch does not move the position back and make
    // the next one look like a loss.
    stream.nextSeq = std::max(stream.nextSeq, batch->seq + count);

    // The fastest batch so far shows the clocks' offset; one much slower waited in a queue.
    HostCopy& host = hosts_[board.host];
    const qint64 offset = wallMicros() - batch->stamp;
    const bool stale = host.stamps.isStale(board.session, offset, clock_.elapsed(),
                                           qint64(options_.staleMs) * 1000);
    // A stale batch is not delivered, so all it carries counts as lost, on top of any gap before
    // it. Its values have been applied all the same.
    if (stale)
        lost += count;

    // Run before delivery, so that an attach completed by this batch is raised ahead of its
    // events.
    updateLinks();
    for (RemoteLink* link : links_)
        link->noteLoss(board, lost);
    if (stale)
        return;
    if (batchObserver_)
        batchObserver_(event, batch->stamp);
    for (const EventBatch::Occurrence& each : batch->events) {
        if (!each.args)
            return;
        for (RemoteLink* link : std::vector<RemoteLink*>(links_))
            link->deliver(board, event, *each.args);
    }
}

void RemoteBackend::applyReply(const Message& message) {
    // An answer that came too late, or one that is not from the host called.
    if (!pending_ || message.topic != pending_->replyTopic ||
        message.correlation != pending_->correlation)
        return;
    // In kavlet/v1/_reply/<client>/<host>, counted from 0, the host is section 4.
    if (const auto host = hosts_.find(message.topic.section(QLatin1Char('/'), 4, 4));
        host != hosts_.end())
        heard(*host);
    pending_->reply = fromPayload(message.payload).value_or(QJsonObject{{"malformed", true}});
}

void RemoteBackend::lostConnection() {
    // Without the broker nothing is known: every board is gone until its host is heard again.
    boards_.clear();
    // Hosts keep their session numbers, so a status of an older run is still refused after
    // reconnecting.
    for (HostCopy& host : hosts_) {
        host.online = false;
        host.silent = false;
    }
    held_.clear();
    updateLinks();
}

void RemoteBackend::updateLinks() {
    // Loops over a copy, because update raises events and a handler may create a device object,
    // which adds to links_.
    for (RemoteLink* link : std::vector<RemoteLink*>(links_)) {
        // Only what a device object follows is streamed to this program.
        if (BoardCopy* board = link->followed())
            stream(*board);
        link->update();
    }
}

// Info, state and values come as separate messages in whatever order, and a board is attached only
// when they fit together: same session as the host, all expected values there, and info at least
// as new as the attach. With the state at attach 4 and info still at 3, it waits for the next
// info.
bool RemoteBackend::isAttached(const BoardCopy& board) const {
    const auto host = hosts_.constFind(board.host);
    return board.hasInfo && board.hasState && board.stateAttached && board.valuesComplete &&
           host != hosts_.cend() && host->online && !host->silent &&
           host->session == board.stateSession && board.infoSession == board.stateSession &&
           board.infoAttach >= board.stateAttach;
}

// A silent host still counts as online here. A board copy from another run of the host does not,
// though its retained messages may still be around.
bool RemoteBackend::isOnline(const BoardCopy& board) const {
    const auto host = hosts_.constFind(board.host);
    return host != hosts_.cend() && host->online && host->session == board.session;
}

bool RemoteBackend::isChosen(const BoardCopy& board) const {
    if (!serial_)
        return true;
    // With a serial number asked for, a board is passed over until its own number is known.
    const auto serial = board.members.constFind(CommonIds::SerialNumber);
    return serial != board.members.cend() && !serial->readings.empty() &&
           !serial->readings.front().error &&
           serial->readings.front().value.toLongLong() == *serial_;
}

// Picks the board a link listens to, attached or not: the current one while it is known at all,
// then an attached one, then one on its way to attaching, then the first of the class. Streaming
// depends on this choice, and without streaming the values that complete an attach would not be
// asked for.
BoardCopy* RemoteBackend::followedBoardOf(const ClassInfo& cls, const QString& current) {
    if (const auto found = boards_.find(current); found != boards_.end())
        return &found->second;
    if (BoardCopy* attached = attachedBoardOf(cls, current))
        return attached;
    // A board that can attach once its values have come, before one whose host went (its
    // retained copy stays): only the followed board's values are asked for.
    BoardCopy* first = nullptr;
    for (auto& [key, board] : boards_) {
        if (board.cls != &cls || !isChosen(board))
            continue;
        if (isOnline(board) && board.stateAttached)
            return &board;
        if (!first)
            first = &board;
    }
    return first;
}

// The current board wins while it stays attached; otherwise the first attached one in the map's
// order is taken.
BoardCopy* RemoteBackend::attachedBoardOf(const ClassInfo& cls, const QString& current) {
    if (const auto found = boards_.find(current);
        found != boards_.end() && isAttached(found->second) && isChosen(found->second))
        return &found->second;
    for (auto& [key, board] : boards_)
        if (board.cls == &cls && isAttached(board) && isChosen(board))
            return &board;
    return nullptr;
}

// Publishes one request and blocks until the answer, the broker's refusal or the timeout. Failures
// come back as text, so request can throw them and benchRequest can return them.
std::variant<QJsonObject, QString> RemoteBackend::exchange(BoardCopy& board, const QString& rest,
                                                           const QJsonObject& body) {
    HostCopy& host = hosts_[board.host];
    // After a timeout with nothing received, further calls fail at once, without another full wait
    // each, until some packet arrives.
    if (linkDown_ && client_.packetsReceived() == packetsAtCall_)
        return QStringLiteral("The link to the board broker %1 is down").arg(client_.brokerName());
    linkDown_ = false;
    // A host that let one call time out gets no further calls until heard sets this again.
    if (!host.answering)
        return QStringLiteral("The board host %1 is not answering").arg(board.host);
    QByteArray correlation(16, Qt::Uninitialized);
    // Four 32-bit words fill the 16 bytes. applyReply compares them, so a late answer to an
    // earlier call is not taken for this one's.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(correlation.data()), 4);
    // Copied because a connection lost during the wait clears boards_, and board then refers to
    // nothing; the same goes for the topic below.
    const QString hostName = board.host;
    Pending pending{topics::reply(client_.clientId(), hostName), correlation, std::nullopt};
    const QString topic = board.key + QLatin1Char('/') + rest;
    packetsAtCall_ = client_.packetsReceived();
    if (!client_.publish(topic, toPayload(body), 1, false, pending.replyTopic, correlation))
        return QStringLiteral("The board broker %1 is not connected").arg(client_.brokerName());
    const int sent = client_.lastMessageId();
    // Points at a local, so it must be reset before this function returns. While it is set,
    // applyReply writes the answer there.
    pending_ = &pending;
    waiting_ = true;
    const bool answered =
        client_.waitFor([&] { return pending.reply.has_value() || client_.wasRefused(sent); },
                        options_.callTimeoutMs);
    waiting_ = false;
    pending_ = nullptr;
    if (!held_.empty() && !drainPosted_) {
        drainPosted_ = true;
        // Posted, not run here, so the caller has its result before the queued messages raise
        // events.
        QMetaObject::invokeMethod(this, &RemoteBackend::drainHeld, Qt::QueuedConnection);
    }
    // The wait ended without an answer, so it was the broker's refusal of this message that ended
    // it.
    if (answered && !pending.reply)
        return QStringLiteral("The board broker %1 does not let this login publish on %2")
            .arg(client_.brokerName(), topic);
    if (answered)
        return *pending.reply;
    if (!client_.isConnected())
        return QStringLiteral("The board broker %1 is not connected").arg(client_.brokerName());
    // Not even the broker's receipt of the call came: it is this program's own link.
    if (client_.packetsReceived() == packetsAtCall_) {
        linkDown_ = true;
        return QStringLiteral("The link to the board broker %1 is down: nothing came from it "
                              "within %2 ms")
            .arg(client_.brokerName())
            .arg(options_.callTimeoutMs);
    }
    // Packets did come from the broker, so the silence is the host's and only its calls are held
    // back.
    hosts_[hostName].answering = false;
    return QStringLiteral("The board host %1 did not answer within %2 ms")
        .arg(hostName)
        .arg(options_.callTimeoutMs);
}

QVariant RemoteBackend::request(const RemoteLink& link, BoardCopy& board, const QJsonObject& body) {
    const QString hostName = board.host;
    // An own copy of the topic, made before the wait. Cutting the five characters of "/call" off
    // again gives the key to look the board up by, since the reference may be gone by then.
    const QString callTopic = board.key + QStringLiteral("/call");
    std::variant<QJsonObject, QString> answer = exchange(board, QStringLiteral("call"), body);
    if (const QString* why = std::get_if<QString>(&answer))
        throw DeviceError(link.progId(), *why);
    const QJsonObject& reply = std::get<QJsonObject>(answer);
    // What the call changed is in the copy before it returns; a refusal changed nothing, but
    // its answer is the newest word of the host all the same. The board may have gone
    // meanwhile (the connection lost while waiting); then there is nothing to update.
    if (const auto found = boards_.find(callTopic.chopped(5)); found != boards_.end()) {
        BoardCopy& copy = found->second;
        // An answer from another run than the copy's is not applied, as its revisions belong to a
        // different count.
        if (reply.value("session").toInteger() == copy.session) {
            const quint64 rev = static_cast<quint64>(reply.value("rev").toInteger());
            applyReadings(copy, reply.value("values").toObject(), rev);
            copy.appliedRev = std::max(copy.appliedRev, rev);
        }
    }
    if (reply.contains("error")) {
        const QJsonObject error = reply.value("error").toObject();
        // The error is thrown only after the readings are applied, so a program that catches it
        // reads the newest values. A missing source falls back to the link's own ProgID and a
        // missing code to -1.
        throw DeviceError(error.value("source").toString(link.progId()),
                          error.value("description").toString(), error.value("code").toInt(-1));
    }
    if (!reply.value("ok").toBool())
        throw DeviceError(
            link.progId(),
            QStringLiteral("The board host %1 sent an answer that is no answer").arg(hostName));
    return decodeValue(reply.value("result"));
}

} // namespace kavlet::remote
