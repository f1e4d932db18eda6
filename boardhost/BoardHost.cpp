/*
 * Mirrors boards onto MQTT topics and carries requests back to them. Device events only mark or
 * queue work; a zero-interval timer then runs a flush, which rereads each board, compares the
 * readings with the copy kept in its Served and publishes info, event batches, values and state.
 * Calls from programs come in through the client's message handler, act on the link and, when they
 * succeed, flush that board before the answer goes out. One revision counter per board orders its
 * messages and answers. Boards are added first, then start() opens and reads them before the
 * client starts, and every connect publishes the whole copy under a new session number.
 */
#include "boardhost/BoardHost.h"

#include "contract/CommonIds.h"
#include "contract/Error.h"
#include "remote/Protocol.h"

#include <QCborMap>
#include <QCborValue>
#include <QDateTime>
#include <QJsonArray>

#include <algorithm>

namespace kavlet::boardhost {

namespace {

using namespace kavlet::remote;

// One shape serves the online status, the goodbye and the will, so receive() can judge whichever
// arrives by its "online" and "session" alone.
QByteArray statusPayload(bool online, qint64 session, int beatMs) {
    return toPayload({{"online", online}, {"session", session}, {"beat", beatMs}});
}

// A refusal as a program rethrows it.
QJsonObject refusalReply(const Error& error) {
    // Everything sits under "error" so that serveCall() can put session and revision beside it;
    // start() takes out the inner object and keeps only that.
    return {{"error", QJsonObject{{"source", error.source()},
                                  {"description", error.description()},
                                  {"code", error.scode()}}}};
}

// One client id per host name: a host that comes back takes over its old connection at once,
// and the broker sends that one's will before the new status. (scripts/board-broker's broker
// makes it the login's name, so no other login can take it.)
BrokerOptions withClientId(BrokerOptions broker, const QString& hostId) {
    broker.clientId = QStringLiteral("kavlet-host-") + hostId;
    return broker;
}

} // namespace

BoardHost::BoardHost(BrokerOptions broker, QString hostId)
    : BoardHost(std::move(broker), std::move(hostId), Options{}) {}

// client_ is built from the member hostId_, as the parameter has been moved from by then. Members
// are initialised in the order the class declares them, so hostId_ must stay declared before
// client_.
BoardHost::BoardHost(BrokerOptions broker, QString hostId, Options options)
    : options_(options)
    , hostId_(std::move(hostId))
    , client_(withClientId(std::move(broker), hostId_)) {
    // With interval 0 the timer fires once control is back in the event loop, so a burst of events
    // raised in one go costs one flush and goes out as one batch per event name.
    flushSoon_.setSingleShot(true);
    flushSoon_.setInterval(0);
    connect(&flushSoon_, &QTimer::timeout, this, &BoardHost::flush);
    throttle_.setSingleShot(true);
    // One timer serves all boards. A single-shot timer has already stopped when it fires, so
    // publishValues() can start it again from here for values whose time has not come yet.
    connect(&throttle_, &QTimer::timeout, this, [this] {
        for (auto& board : boards_)
            publishValues(*board, false);
    });
    heartbeat_.setInterval(options_.heartbeatMs);
    connect(&heartbeat_, &QTimer::timeout, this, [this] {
        // A beat counts only at the moment it arrives: it is not retained, so a program that
        // subscribes later cannot take an old one for a living host, and a lost one is followed by
        // the next.
        client_.publish(topics::alive(hostId_), toPayload({{"session", session_}}), 0, false);
    });
    // A new run number at every connect: a program counts a board attached only while the
    // host's status and the board's state come from the same run, whatever order they came in.
    client_.setBeforeConnect([this] {
        // The clock normally gives the number, also for the first run, when session_ is 0. If the
        // clock was set back, the count goes on by one: after run 5000 with the clock at 4000, the
        // next run is 5001. Within one process the number therefore grows at every connect.
        session_ = std::max(session_ + 1, QDateTime::currentMSecsSinceEpoch());
        // In MQTT the will travels with the connect request, so it has to be renewed before each
        // connect to carry the session of the run it will speak for.
        client_.setWill(topics::status(hostId_),
                        statusPayload(false, session_, options_.heartbeatMs));
    });
    client_.setMessageHandler([this](const Message& message) { receive(message); });
    // The host listens to its own status topic so that receive() can notice a message there that
    // does not fit the present run.
    client_.subscribe({topics::status(hostId_)});
    connect(&client_, &MqttClient::connected, this, &BoardHost::connected);
}

BoardHost::~BoardHost() {
    // By MQTT a clean disconnect discards the will, so the offline status is published here, and
    // before the client is stopped.
    if (client_.isConnected())
        client_.publish(topics::status(hostId_),
                        statusPayload(false, session_, options_.heartbeatMs), 1, true);
    client_.stop();
    // The links belong to the caller and may live longer than the host. Their sinks capture this
    // and a Served that goes with boards_, so they are emptied before either is gone.
    for (auto& board : boards_)
        board->link->setEventSink({});
}

// The host keeps plain pointers to the class and the link, so both must outlive it. The Served is
// held by unique_ptr: its address stays the same while boards_ grows, which the sink's captured
// pointer relies on.
void BoardHost::addBoard(const QString& name, const ClassInfo& cls, DeviceLink& link,
                         Limits limits) {
    auto served = std::make_unique<Served>();
    served->name = name;
    served->cls = &cls;
    served->link = &link;
    served->limits = std::move(limits);
    served->base = topics::board(toQString(cls.className), hostId_, name);
    Served* board = served.get();
    link.setEventSink([this, board](const QString& event, const QVariantList& args) {
        onEvent(*board, event, args);
    });
    client_.subscribe({served->base + QStringLiteral("/call")});
    boards_.push_back(std::move(served));
}

// Every board is opened and read before the client starts, so the copy is filled when connected()
// first publishes it.
void BoardHost::start() {
    for (auto& board : boards_) {
        // bench_ is looked at here for the subscription, which is why setBench() has to come
        // before start().
        if (bench_)
            client_.subscribe({board->base + QStringLiteral("/bench")});
        try {
            // A refused Open does not end the start: the refusal is kept and goes out with each
            // state message, and the remaining boards are opened as usual.
            board->link->call(CommonIds::Open, {});
        } catch (const Error& refusal) {
            board->openRefusal = refusalReply(refusal).value("error").toObject();
        }
        bool infoChanged = false;
        // This must come before read(), which returns at once for a detached board. It also keeps
        // the first flush from taking a board that was there from the start for a newly attached
        // one. What read() says of the info is not needed, as connecting publishes all of it.
        board->attached = board->link->get(CommonIds::IsAttached, std::nullopt).toBool();
        read(*board, &infoChanged);
    }
    client_.start();
    heartbeat_.start();
}

// An unknown name gives a null string; of two boards with one name, the one added first is found.
QString BoardHost::boardTopic(const QString& name) const {
    for (const auto& board : boards_)
        if (board->name == name)
            return board->base;
    return {};
}

// 0 stands both for an unknown name and for a board about which nothing has gone out yet.
quint64 BoardHost::revision(const QString& name) const {
    for (const auto& board : boards_)
        if (board->name == name)
            return board->rev;
    return 0;
}

// Looks at the flush timer, the queued events and the attach marks. Values held back by the
// throttle do not count: a host can be idle while some retained values still wait.
bool BoardHost::idle() const {
    return !flushSoon_.isActive() &&
           std::all_of(boards_.begin(), boards_.end(), [](const auto& board) {
               return board->pending.isEmpty() && !board->attachRaised && !board->stateRaised;
           });
}

// Runs at once, not through the timer, so the boards have been reread when this returns.
void BoardHost::refresh() {
    flush();
}

// All is published again, changed or not, because each message bears the session and the last
// run's messages no longer fit. The boards are not reread here; the copy goes out as last read.
void BoardHost::connected() {
    client_.publish(topics::status(hostId_), statusPayload(true, session_, options_.heartbeatMs), 1,
                    true);
    for (auto& board : boards_)
        publishAll(*board);
}

// State goes last, as in flushBoard(): the info and values of the same run have then been sent
// before the message that says whether the board is attached.
void BoardHost::publishAll(Served& board) {
    publishInfo(board);
    publishValues(board, true);
    publishState(board);
}

bool BoardHost::publish(Served& board, const QString& rest, const QByteArray& payload, int qos,
                        bool retain) {
    return client_.publish(board.base + QLatin1Char('/') + rest, payload, qos, retain);
}

// The limits are asked for anew each time, so they are those of this moment. "members" holds
// readings, while "values" holds only the names whose readings have topics of their own.
void BoardHost::publishInfo(Served& board) {
    QJsonObject limits = board.limits ? board.limits() : QJsonObject{};
    publish(board, QStringLiteral("info"),
            toPayload({{"class", toQString(board.cls->className)},
                       {"session", session_},
                       {"attach", board.attach},
                       {"rev", static_cast<qint64>(++board.rev)},
                       {"members", board.info},
                       {"values", QJsonArray::fromStringList(board.values.keys())},
                       {"limits", limits}}),
            1, true);
}

void BoardHost::publishState(Served& board) {
    QJsonObject state{{"attached", board.attached},
                      {"session", session_},
                      {"attach", board.attach},
                      {"rev", static_cast<qint64>(++board.rev)}};
    if (!board.openRefusal.isEmpty())
        state.insert("open", board.openRefusal);
    publish(board, QStringLiteral("state"), toPayload(state), 1, true);
}

// With all set, every value goes out whatever its age and nothing is left waiting. Otherwise only
// waiting values are looked at, and those sent too recently stay. With a throttle of 250 ms, a
// value sent at 1000 and changed at 1100 waits for the timer; at 1350 it goes out with the reading
// held then, so readings in between are skipped here. A value never sent counts as sent at 0 and
// goes at once.
void BoardHost::publishValues(Served& board, bool all) {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QStringList names = all ? board.values.keys() : board.unpublished;
    QStringList later;
    for (const QString& name : names) {
        if (!all && now - board.publishedAt.value(name, 0) < options_.valueThrottleMs) {
            later.append(name);
            continue;
        }
        // The time is noted whatever publish() returns. A value that did not get out is made good
        // by connected(), which sends them all.
        board.publishedAt[name] = now;
        publish(board, QStringLiteral("value/") + name,
                toPayload({{"session", session_},
                           {"rev", static_cast<qint64>(++board.rev)},
                           {"reading", board.values.value(name)}}),
                1, true);
    }
    board.unpublished = later;
    if (!later.isEmpty() && !throttle_.isActive())
        throttle_.start(options_.valueThrottleMs);
}

// A plain member gives one reading, an indexed one an array with a reading per index. A count of 3
// gives indexes 0, 1 and 2; a count of 0, a refused count or no count member gives index 0 alone.
QJsonValue BoardHost::readMember(Served& board, const MemberInfo& member) {
    const auto readOne = [&](std::optional<int> index) -> QJsonValue {
        try {
            return encodeValue(board.link->get(member.dispid, index));
        } catch (const Error& refusal) {
            // The refusal becomes the reading, so one member that refuses does not stop the others
            // from being read, and a change from value to refusal is noticed like any other
            // change.
            return encodeRefusal(refusal.description(), refusal.scode());
        }
    };
    if (!member.indexed)
        return readOne(std::nullopt);
    int count = 1;
    if (const MemberInfo* counter = countMemberOf(*board.cls, member)) {
        try {
            count = board.link->get(counter->dispid, std::nullopt).toInt();
        } catch (const Error&) {
            count = 1;
        }
    }
    // Index 0 is always read: a window may ask for it before it looks at the count.
    count = std::clamp(count, 1, MaxIndexes);
    QJsonArray readings;
    for (int index = 0; index < count; ++index)
        readings.append(readOne(index));
    return readings;
}

// For a detached board *infoChanged is left untouched, so callers set it to false beforehand.
QStringList BoardHost::read(Served& board, bool* infoChanged) {
    QStringList changed;
    if (!board.attached)
        return changed; // a detached board refuses every read; the copy keeps what it had
    // The info is gathered afresh and compared as a whole, since it goes out in one message; the
    // other readings are compared one by one, as each has its own topic.
    QJsonObject info;
    const auto visit = [&](const MemberInfo& member) {
        // IsAttached is left out because the state message carries it.
        if (!member.readable() || member.dispid == CommonIds::IsAttached)
            return;
        const QString name = toQString(member.name);
        const QJsonValue reading = readMember(board, member);
        if (isInfoMember(member)) {
            info.insert(name, reading);
        } else if (board.values.value(name) != reading || !board.values.contains(name)) {
            // A name not held yet gives a null QJsonValue, which would equal a first reading of
            // null; the contains() test above records such a reading all the same.
            board.values.insert(name, reading);
            changed.append(name);
        }
    };
    for (const MemberInfo& member : commonMembers())
        visit(member);
    for (const MemberInfo& member : board.cls->members)
        visit(member);
    *infoChanged = info != board.info;
    board.info = info;
    return changed;
}

// Only takes notes; the board is read and messages are sent later, in the flush. Attaching and
// detaching are not queued as occurrences: they reach programs through the state message.
void BoardHost::onEvent(Served& board, const QString& event, const QVariantList& args) {
    if (event == QLatin1String("OnAttach")) {
        board.attachRaised = true;
    } else if (event == QLatin1String("OnDetach")) {
        board.stateRaised = true;
    } else {
        const EventInfo* info = findEvent(*board.cls, event.toStdString());
        if (!info)
            return;
        QCborArray occurrence;
        // Arguments beyond those the class declares are dropped, and missing ones leave the array
        // shorter.
        for (int i = 0; i < args.size() && i < info->argCount; ++i) {
            if (info->args[i] == ValueType::Samples)
                occurrence.append(encodeSamples(args[i]));
            else
                occurrence.append(QCborValue::fromJsonValue(encodeValue(args[i])));
        }
        // eventOrder holds each name once, at its first occurrence, so batches go out in that
        // order and occurrences keep theirs within a batch.
        if (!board.pending.contains(event))
            board.eventOrder.append(event);
        board.pending[event].append(occurrence);
    }
    scheduleFlush();
}

void BoardHost::scheduleFlush() {
    if (!flushSoon_.isActive())
        flushSoon_.start();
}

void BoardHost::flush() {
    // refresh() can come here while the timer is waiting; without the stop the boards would be
    // read a second time for nothing.
    flushSoon_.stop();
    for (auto& board : boards_)
        flushBoard(*board);
}

void BoardHost::flushBoard(Served& board) {
    const bool wasAttached = board.attached;
    board.attached = board.link->get(CommonIds::IsAttached, std::nullopt).toBool();
    // A board pulled and plugged in again between two flushes looks attached both times, and only
    // the raised mark tells. The comparison covers the other case, an attachment no event
    // announced. Several OnAttach events before one flush count as one.
    const bool attachedAgain = board.attachRaised || (board.attached && !wasAttached);
    const bool stateChanged = attachedAgain || board.stateRaised || board.attached != wasAttached;
    // Cleared before the board is read, so an event raised during the reading sets its mark for
    // the next flush and is not wiped out.
    board.attachRaised = false;
    board.stateRaised = false;
    // Counted before anything is published, so the info and state messages below agree on the
    // attach number.
    if (attachedAgain)
        ++board.attach;

    bool infoChanged = false;
    const quint64 before = board.rev;
    const QStringList changed = read(board, &infoChanged);
    for (const QString& name : changed) {
        // before + 1 is the lowest revision a message of this flush can have. If a call comes in
        // at revision 10, what it changes is marked 11, and changedSince(board, 10) finds it.
        board.changedAt[name] = before + 1;
        if (!board.unpublished.contains(name))
            board.unpublished.append(name);
    }
    // After a new attachment the info goes out even if its members read the same, because it also
    // carries the attach number.
    if (infoChanged || attachedAgain)
        publishInfo(board);
    publishEvents(board, changed);
    publishValues(board, false);
    if (stateChanged)
        publishState(board);
}

// Each batch carries every value this flush found changed, unthrottled, so a handler for any of
// the events can find the readings that belong to it.
void BoardHost::publishEvents(Served& board, const QStringList& changed) {
    QCborMap values;
    for (const QString& name : changed)
        values.insert(name, QCborValue::fromJsonValue(board.values.value(name)));
    for (const QString& event : board.eventOrder) {
        const QCborArray occurrences = board.pending.take(event);
        // Not null here: onEvent() queues only events that findEvent() knows for this class.
        const EventInfo* info = findEvent(*board.cls, event.toStdString());
        const bool samples = info->argCount > 0 && info->args[0] == ValueType::Samples;
        // Sample events are counted by content, one for every 80 bytes of the first argument;
        // others count one per occurrence. An occurrence of 800 bytes counts 10.
        qint64 count = 0;
        for (const QCborValue& each : occurrences)
            count += samples ? each.toArray().at(0).toByteArray().size() / 80 : 1;
        // The batch carries the number of its first item, and the count is added afterwards: a
        // batch with seq 40 and 10 samples is followed by 50, so another number there shows a
        // loss. A new event starts at 0, and a reconnect does not reset it.
        qint64& seq = board.seq[event];
        const QCborMap batch{{QStringLiteral("session"), session_},
                             {QStringLiteral("rev"), static_cast<qint64>(++board.rev)},
                             {QStringLiteral("seq"), seq},
                             {QStringLiteral("stamp"), wallMicros()},
                             {QStringLiteral("values"), values},
                             {QStringLiteral("events"), occurrences}};
        seq += count;
        // Samples may be lost and are counted; an error the board reports must arrive.
        const int qos = event == QLatin1String("OnError") ? 1 : 0;
        publish(board, QStringLiteral("event/") + event, QCborValue(batch).toCbor(), qos, false);
    }
    board.eventOrder.clear();
}

// Strictly greater: a value marked with the given revision itself belongs to an earlier change.
QJsonObject BoardHost::changedSince(const Served& board, quint64 rev) const {
    QJsonObject values;
    for (auto it = board.changedAt.begin(); it != board.changedAt.end(); ++it)
        if (it.value() > rev)
            values.insert(it.key(), board.values.value(it.key()));
    return values;
}

void BoardHost::receive(const Message& message) {
    if (message.topic == topics::status(hostId_)) {
        // A will of an earlier run, published late, is put right.
        const std::optional<QJsonObject> status = fromPayload(message.payload);
        // The corrected status comes back here too, but it is online and of this session, so the
        // exchange ends. While disconnected nothing is done, as connected() publishes the status
        // anyway.
        if (client_.isConnected() && (!status || !status->value("online").toBool() ||
                                      status->value("session").toInteger() != session_))
            client_.publish(topics::status(hostId_),
                            statusPayload(true, session_, options_.heartbeatMs), 1, true);
        return;
    }
    for (auto& board : boards_) {
        if (message.topic == board->base + QStringLiteral("/call")) {
            serveCall(*board, message);
            return;
        }
        if (bench_ && message.topic == board->base + QStringLiteral("/bench")) {
            serveBench(*board, message);
            return;
        }
    }
}

// What a person at the board would do, asked for from afar. The broker decides who may ask;
// recording and replay stay with kavlet-bench on this machine, as they hold a connection.
void BoardHost::serveBench(Served& board, const Message& message) {
    // With nowhere to answer, or nothing to match the answer by, the request is dropped before it
    // can act.
    if (!topics::isReplyTopic(message.responseTopic, hostId_) || message.correlation.isEmpty())
        return;
    static const QStringList carried{QStringLiteral("detach"), QStringLiteral("attach"),
                                     QStringLiteral("set"), QStringLiteral("error")};
    const std::optional<QJsonObject> request = fromPayload(message.payload);
    const QString op = request ? request->value("op").toString() : QString();
    QJsonObject reply;
    // An unreadable payload leaves op empty, which is not in the list, so the tests after it do
    // not touch the missing request. "board" is refused because the topic already says which board
    // is meant.
    if (!carried.contains(op) || request->contains("wait") || request->contains("board")) {
        reply = {{"ok", false},
                 {"error", QStringLiteral("the board host %1 takes detach, attach, set and error "
                                          "for its boards, without \"board\" or \"wait\"")
                               .arg(hostId_)}};
    } else {
        reply = bench_(board.name, *request);
        // What the request changed goes out before its answer.
        flushBoard(board);
    }
    client_.publish(message.responseTopic, toPayload(reply), 1, false, {}, message.correlation);
}

void BoardHost::serveCall(Served& board, const Message& message) {
    // Answers go only to a program's own reply topic for this host.
    if (!topics::isReplyTopic(message.responseTopic, hostId_) || message.correlation.isEmpty())
        return;
    const std::optional<QJsonObject> request = fromPayload(message.payload);
    const QString progId = toQString(board.cls->progId);
    // If the payload cannot be read, op stays empty and fits none of the cases below, so the call
    // is refused before the request is used.
    const int dispid = request ? request->value("dispid").toInt(-1) : -1;
    const MemberInfo* member = findMember(*board.cls, dispid);
    const QString op = request ? request->value("op").toString() : QString();
    // Opening and closing the board is the host's: a program's Open and Close are its own.
    // A get is for what the copy does not hold: an index past the count member.
    const bool allowed = member && ((op == QLatin1String("put") && member->writable()) ||
                                    (op == QLatin1String("get") && member->readable()) ||
                                    (op == QLatin1String("call") && member->isMethod() &&
                                     dispid != CommonIds::Open && dispid != CommonIds::Close));
    QJsonObject reply;
    // Taken before the link is touched, so that changedSince() finds just what the flush after the
    // call marks.
    const quint64 before = board.rev;
    try {
        if (!allowed)
            throw DeviceError(progId, QStringLiteral("Member not found"));
        QVariant result;
        const QJsonValue index = request->value("index");
        // Without a numeric index the link gets nullopt, as in the host's own reads of plain
        // members.
        const std::optional<int> at =
            index.isDouble() ? std::optional<int>(index.toInt()) : std::nullopt;
        if (op == QLatin1String("put")) {
            board.link->put(dispid, at, decodeValue(request->value("value")));
        } else if (op == QLatin1String("get")) {
            result = board.link->get(dispid, at);
        } else {
            QVariantList args;
            for (const QJsonValue& arg : request->value("args").toArray())
                args.append(decodeValue(arg));
            result = board.link->call(dispid, args);
        }
        // Events the call raised on the spot go out now, and the copy is up to date for the
        // "values" of the answer.
        flushBoard(board);
        reply = {{"ok", true},
                 {"session", session_},
                 {"values", changedSince(board, before)},
                 {"result", encodeValue(result)}};
    } catch (const Error& refusal) {
        reply = refusalReply(refusal);
        reply.insert("session", session_);
    }
    // The answer takes its own revision after the flush, refusals included, so a program can tell
    // that it is newer than the messages its call brought about.
    reply.insert("rev", static_cast<qint64>(++board.rev));
    client_.publish(message.responseTopic, toPayload(reply), 1, false, {}, message.correlation);
}

} // namespace kavlet::boardhost
