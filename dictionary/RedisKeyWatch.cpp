#include "dictionary/RedisKeyWatch.h"

#include "dictionary/RedisDictionaryLink.h"
#include "dictionary/Timeouts.h"
#include "dictionary/ValueText.h"

#include <hiredis/hiredis.h>

#include <memory>

namespace kavlet::dictionary {

namespace {

// Keys asked for by one SCAN page, reads kept in flight at once, and the queue length under
// which the next page is fetched: together they bound what the listing holds. The next page
// is asked for before the reads of the last one, so the server always has work queued.
constexpr int kScanCount = 1000;
constexpr int kReadsInFlight = 2000;
constexpr size_t kScanLowWater = 4000;
// Connections the reads are spread over, each key always on the same one so that its reads
// are answered in order. A busy server reads at most 16 KB of a connection's commands per
// turn of its loop: with one, a burst of writes from many clients takes the larger share and
// the reads fall behind.
constexpr size_t kReadConnections = 2;
// Keys named and waiting to be read that the mirror does not hold, and their bytes, beyond
// which the watch lists afresh: far more than one page of the listing holds, which must never
// reach them.
constexpr size_t kBacklogKeys = 200000;
constexpr qint64 kBacklogBytes = 2 * RedisConnection::kMaxReplyBytes;
// A command unanswered this long is a lost connection; so many of them, with no listing that
// came to its end between them, a server that does not work.
constexpr int kStallsToGiveUp = 3;
// A page without keys visits at least ten times its COUNT of empty slots: so many of them in
// one listing are no real keyspace.
constexpr int kMaxEmptyPages = 10000;
// The checks: a key sampled every second; the slow listing's pages, each followed by a pause
// kAuditShare times as long as it took (so at most 1 % of the time goes to it), within bounds.
constexpr int kProbeIntervalMs = 1000;
constexpr int kAuditCount = 100;
constexpr qint64 kAuditShare = 99;
constexpr qint64 kAuditMinPauseMs = 100;
constexpr qint64 kAuditMaxPauseMs = 60000;
constexpr int kAuditFirstPauseMs = 1000;

const QByteArray kInvalidateChannel = QByteArrayLiteral("__redis__:invalidate");

bool isArray(const redisReply& reply) {
    return reply.type == REDIS_REPLY_ARRAY;
}
bool isString(const redisReply& reply) {
    return reply.type == REDIS_REPLY_STRING;
}

QByteArrayView bytesOf(const redisReply& reply) {
    return QByteArrayView(reply.str, static_cast<qsizetype>(reply.len));
}

// The elements of a collection preview from the second reply of its pair.
std::optional<QStringList> previewElements(const QByteArray& type, const redisReply& reply) {
    QStringList shown;
    if (!isArray(reply))
        return std::nullopt;
    if (type == "list" || type == "zset") {
        // LRANGE: members; ZRANGE WITHSCORES: member, score, ...
        const size_t step = type == "zset" ? 2 : 1;
        for (size_t i = 0; i + step <= reply.elements && shown.size() < kPreviewElements;
             i += step) {
            QString text = elementText(bytesOf(*reply.element[i]));
            if (step == 2)
                text += QLatin1Char('=') + elementText(bytesOf(*reply.element[i + 1]));
            shown.append(text);
        }
        return shown;
    }
    if (type == "hash" || type == "set") {
        // HSCAN / SSCAN: cursor, then field, value, ... or members.
        if (reply.elements != 2 || !isArray(*reply.element[1]))
            return std::nullopt;
        const redisReply& items = *reply.element[1];
        const size_t step = type == "hash" ? 2 : 1;
        for (size_t i = 0; i + step <= items.elements && shown.size() < kPreviewElements;
             i += step) {
            QString text = elementText(bytesOf(*items.element[i]));
            if (step == 2)
                text += QLatin1Char('=') + elementText(bytesOf(*items.element[i + 1]));
            shown.append(text);
        }
        return shown;
    }
    if (type == "stream") {
        // XRANGE: entries of id and fields; the ids are shown.
        for (size_t i = 0; i < reply.elements && shown.size() < kPreviewElements; ++i) {
            const redisReply& entry = *reply.element[i];
            if (!isArray(entry) || entry.elements < 1)
                return std::nullopt;
            shown.append(elementText(bytesOf(*entry.element[0])));
        }
        return shown;
    }
    return std::nullopt;
}

} // namespace

RedisKeyWatch::RedisKeyWatch(const QString& host, quint16 port, int database,
                             const KeyPattern& pattern, ServerLogin login)
    : host_(host)
    , port_(port)
    , database_(database)
    , login_(std::move(login))
    , pattern_(pattern)
    , matchesAll_(pattern.text() == QLatin1String(".*")) {
    retryTimer_.setSingleShot(true);
    connect(&retryTimer_, &QTimer::timeout, this, &RedisKeyWatch::start);
    handshakeTimer_.setSingleShot(true);
    connect(&handshakeTimer_, &QTimer::timeout, this, [this] {
        teardown();
        retryLater();
    });
    busyTimer_.setSingleShot(true);
    connect(&busyTimer_, &QTimer::timeout, this, &RedisKeyWatch::readDeferred);
    probeTimer_.setInterval(kProbeIntervalMs);
    connect(&probeTimer_, &QTimer::timeout, this, &RedisKeyWatch::probe);
    auditTimer_.setSingleShot(true);
    connect(&auditTimer_, &QTimer::timeout, this, &RedisKeyWatch::auditStep);
    // From the event loop: nothing is raised before the listener has its handlers.
    retryTimer_.start(0);
}

RedisKeyWatch::~RedisKeyWatch() {
    teardown();
}

void RedisKeyWatch::followMaster(Locator locate) {
    locate_ = std::move(locate);
}

void RedisKeyWatch::relocate() {
    if (failed_)
        return;
    retryTimer_.stop();
    backoff_.reset();
    start();
}

void RedisKeyWatch::adopt(const QByteArray& key, const std::optional<QString>& shown, bool asking) {
    if (failed_)
        return;
    // A key never shown needs no entry: it is reported if the read finds it.
    if (shown && !mirror_.contains(key))
        mirror_.update(key, shown->toUtf8(), 0); // read by no listing yet
    if (asking)
        asking_.insert(key);
    // Not live: the next listing reads it with every key it has not seen.
    if (live_) {
        enqueue(key);
        pump();
    }
}

std::vector<std::pair<QByteArray, QString>> RedisKeyWatch::takeMirror() {
    std::vector<std::pair<QByteArray, QString>> held;
    held.reserve(static_cast<size_t>(mirror_.size()));
    mirror_.forEach([&held](QByteArrayView key, QByteArrayView value) {
        held.emplace_back(key.toByteArray(), QString::fromUtf8(value));
    });
    mirror_.clear();
    longKeyTexts_.clear();
    return held;
}

bool RedisKeyWatch::isSettled() const {
    return live_ && (!scanning_ || paced_) && !scanInFlight_ && queue_.empty() &&
           readsInFlight_ == 0;
}

void RedisKeyWatch::setMirrorEntryForTesting(const QByteArray& key,
                                             const std::optional<QString>& value) {
    if (!value) {
        mirror_.remove(key);
        longKeyTexts_.remove(key);
        return;
    }
    mirror_.update(key, value->toUtf8(), generation_);
    if (key.size() > kKeyPreviewBytes)
        longKeyTexts_.insert(key, keyText(key));
}

// ---- connecting ----

void RedisKeyWatch::start() {
    if (failed_)
        return;
    teardown();
    if (locate_) {
        const std::optional<ServerAddress> where = locate_();
        if (!where) {
            retryLater();
            return;
        }
        host_ = where->host;
        port_ = where->port;
    }
    subscriber_ = new RedisConnection(this);
    connect(subscriber_, &RedisConnection::connected, this, &RedisKeyWatch::onSubscriberOpen);
    connect(subscriber_, &RedisConnection::closed, this, &RedisKeyWatch::onClosed);
    subscriber_->setMessageHandler([this](const redisReply& reply) { onMessage(reply); });
    handshakeTimer_.start(timeouts().handshakeMs);
    subscriber_->open(host_, port_, login_);
}

void RedisKeyWatch::onSubscriberOpen() {
    subscriber_->send({"CLIENT", "ID"}, [this](const redisReply& reply) {
        if (!handshakeOk(reply, "CLIENT ID"))
            return;
        if (reply.type != REDIS_REPLY_INTEGER) {
            protocolFault(QStringLiteral("CLIENT ID gave no number"));
            return;
        }
        subscriberId_ = reply.integer;
    });
    subscriber_->send({"SUBSCRIBE", kInvalidateChannel}, [this](const redisReply& reply) {
        if (!handshakeOk(reply, "SUBSCRIBE"))
            return;
        data_ = new RedisConnection(this);
        connect(data_, &RedisConnection::connected, this, &RedisKeyWatch::onDataOpen);
        connect(data_, &RedisConnection::closed, this, &RedisKeyWatch::onClosed);
        data_->open(host_, port_, login_);
    });
}

void RedisKeyWatch::onDataOpen() {
    data_->send({"SELECT", QByteArray::number(database_)},
                [this](const redisReply& reply) { handshakeOk(reply, "SELECT"); });
    if (!locate_) {
        track();
        return;
    }
    // A replica's keys may be behind its master's, and it sends no invalidations of writes
    // made on the master; a user who may not ask is taken at the locator's word.
    data_->send({"ROLE"}, [this](const redisReply& reply) {
        const bool refused = isErrorCode(reply, "NOPERM");
        if (!refused && !handshakeOk(reply, "ROLE"))
            return;
        if (!refused &&
            (!isArray(reply) || reply.elements < 1 || replyBytes(*reply.element[0]) != "master")) {
            teardown();
            retryLater();
            return;
        }
        track();
    });
}

void RedisKeyWatch::track() {
    data_->send(
        {"CLIENT", "TRACKING", "on", "BCAST", "REDIRECT", QByteArray::number(subscriberId_)},
        [this](const redisReply& reply) {
            if (!handshakeOk(reply, "CLIENT TRACKING"))
                return;
            openReaders();
        });
}

void RedisKeyWatch::openReaders() {
    readers_.resize(kReadConnections);
    readers_[0].connection = data_;
    readersOpen_ = 1;
    for (size_t i = 1; i < readers_.size(); ++i) {
        auto* connection = new RedisConnection(this);
        readers_[i].connection = connection;
        connect(connection, &RedisConnection::closed, this, &RedisKeyWatch::onClosed);
        connect(connection, &RedisConnection::connected, this, [this, connection] {
            connection->send(
                {"SELECT", QByteArray::number(database_)}, [this](const redisReply& reply) {
                    if (handshakeOk(reply, "SELECT") && ++readersOpen_ == readers_.size())
                        goLive();
                });
        });
        connection->open(host_, port_, login_);
    }
    if (readersOpen_ == readers_.size())
        goLive();
}

void RedisKeyWatch::goLive() {
    handshakeTimer_.stop();
    live_ = true;
    backoff_.reset();
    for (const Reader& reader : readers_)
        reader.connection->setReplyTimeout(timeouts().replyMs);
    probeTimer_.start();
    beginListing();
}

bool RedisKeyWatch::handshakeOk(const redisReply& reply, const char* step) {
    if (!isError(reply))
        return true;
    // The subscriber may have gone between its CLIENT ID and the TRACKING redirect to it.
    // A full server is a refusal for now: the dictionary's own connection, the first one, got
    // in.
    if (isTransientError(reply) || replyBytes(reply).contains("does not exist") ||
        isServerFull(reply)) {
        teardown();
        retryLater();
        return false;
    }
    if (isErrorCode(reply, "NOAUTH") || isErrorCode(reply, "WRONGPASS")) {
        fail(refusalText(host_, port_, reply), DictionaryScode::AccessDenied);
        return false;
    }
    fail(QStringLiteral("The dictionary server at %1:%2 cannot report key changes (%3: %4)")
             .arg(host_, QString::number(port_), QString::fromLatin1(step),
                  QString::fromUtf8(replyBytes(reply))),
         DictionaryScode::ServerRefused);
    return false;
}

void RedisKeyWatch::onClosed(RedisConnection::Closing how, const QString& cause) {
    if (how == RedisConnection::Closing::Refused) {
        fail(loginRefusalText(host_, port_, cause), DictionaryScode::AccessDenied);
        return;
    }
    if (how == RedisConnection::Closing::ProtocolError) {
        protocolFault(cause);
        return;
    }
    if (how == RedisConnection::Closing::TimedOut && ++stalls_ >= kStallsToGiveUp) {
        fail(QStringLiteral("The dictionary server at %1:%2 stopped answering (%3, %4 times "
                            "in a row)")
                 .arg(host_, QString::number(port_), cause, QString::number(stalls_)),
             DictionaryScode::ProtocolError);
        return;
    }
    // Lost or not reached: the dictionary reports a server that is not there; the watch
    // keeps trying until it is back.
    teardown();
    retryLater();
}

void RedisKeyWatch::teardown() {
    handshakeTimer_.stop();
    live_ = false;
    // The first reader is the data connection.
    for (size_t i = 1; i < readers_.size(); ++i) {
        if (readers_[i].connection) {
            readers_[i].connection->close();
            readers_[i].connection->deleteLater();
        }
    }
    readers_.clear();
    readersOpen_ = 0;
    for (RedisConnection** connection : {&subscriber_, &data_}) {
        if (*connection) {
            (*connection)->close();
            (*connection)->deleteLater();
            *connection = nullptr;
        }
    }
    // What was in flight is gone with the connections; the next listing reads everything.
    queue_.clear();
    pending_.clear();
    mirror_.unqueueAll();
    queuedBytes_ = 0;
    probeTimer_.stop();
    probeInFlight_ = false;
    probed_.reset();
    sample_.reset();
    auditTimer_.stop();
    pageOpen_ = false;
    paced_ = false;
    scanning_ = false;
    scanInFlight_ = false;
    readsInFlight_ = 0;
    deferred_.clear();
    busyTimer_.stop();
}

void RedisKeyWatch::retryLater() {
    if (!failed_)
        retryTimer_.start(backoff_.next());
}

void RedisKeyWatch::fail(const QString& description, int scode) {
    teardown();
    failed_ = true;
    retryTimer_.stop();
    raiseError(description, scode);
}

void RedisKeyWatch::protocolFault(const QString& what) {
    fail(QStringLiteral("The dictionary server at %1:%2 sent a reply that is not valid (%3); "
                        "is it a Redis server?")
             .arg(host_, QString::number(port_), what),
         DictionaryScode::ProtocolError);
}

// ---- listing ----

void RedisKeyWatch::beginListing() {
    startGeneration(false);
    pageOpen_ = false;
    auditTimer_.stop();
    probed_.reset();
    sample_.reset();
    if (matchesAll_) {
        // Room for every key at once spares the mirror its rehashing while it fills.
        data_->send({"DBSIZE"}, [this](const redisReply& reply) {
            if (reply.type == REDIS_REPLY_INTEGER)
                mirror_.reserve(static_cast<qsizetype>(reply.integer));
        });
    }
    pump();
}

void RedisKeyWatch::pump() {
    if (!live_)
        return;
    // Keys the mirror holds wait at most once each, however long the burst that names them;
    // only keys it does not hold can pile up without end.
    if (static_cast<size_t>(pending_.size()) > kBacklogKeys || queuedBytes_ > kBacklogBytes) {
        // A flood of changes: what waits is dropped, and the listing reads it all anyway.
        queue_.clear();
        pending_.clear();
        mirror_.unqueueAll();
        queuedBytes_ = 0;
        beginListing();
        return;
    }
    if (scanning_ && !scanInFlight_) {
        if (!paced_ && queue_.size() < kScanLowWater) {
            scanNext();
        } else if (paced_ && pageOpen_ && queue_.empty() && readsInFlight_ == 0) {
            pageOpen_ = false;
            auditTimer_.start(static_cast<int>(
                qBound(kAuditMinPauseMs, pageClock_.elapsed() * kAuditShare, kAuditMaxPauseMs)));
        }
    }
    // A server that said it is busy gets no reads until its back-off is over.
    const auto queuedAt = [this](size_t i) { return QByteArrayView(queue_[i]); };
    while (readsInFlight_ < kReadsInFlight && !queue_.empty() && !busyTimer_.isActive()) {
        // Keys the mirror does not hold (pending) are not looked up there.
        if (pending_.isEmpty())
            prefetchAhead(0, queue_.size(), queuedAt);
        QByteArray key = std::move(queue_.front());
        queue_.pop_front();
        // Few keys are pending at a time: that set is asked first, the large mirror after.
        if (!pending_.isEmpty() && pending_.remove(key))
            queuedBytes_ -= key.size();
        else
            mirror_.unqueue(key);
        read(std::move(key));
    }
}

void RedisKeyWatch::scanNext() {
    scanInFlight_ = true;
    const quint32 generation = generation_;
    data_->send({"SCAN", cursor_, "COUNT", QByteArray::number(paced_ ? kAuditCount : kScanCount)},
                [this, generation](const redisReply& reply) { onScan(generation, reply); });
}

void RedisKeyWatch::onScan(quint32 generation, const redisReply& reply) {
    scanInFlight_ = false;
    if (generation != generation_) {
        pump(); // a flush started a new listing meanwhile
        return;
    }
    if (isError(reply)) {
        fail(QStringLiteral("The dictionary server at %1:%2 refused to list its keys: %3")
                 .arg(host_, QString::number(port_), QString::fromUtf8(replyBytes(reply))),
             DictionaryScode::ServerRefused);
        return;
    }
    if (!isArray(reply) || reply.elements != 2 || !isString(*reply.element[0]) ||
        !isArray(*reply.element[1])) {
        protocolFault(QStringLiteral("SCAN gave no cursor and keys"));
        return;
    }
    const redisReply& keys = *reply.element[1];
    const QByteArray cursor = replyBytes(*reply.element[0]);
    if (!acceptCursor(cursor, keys.elements))
        return;
    enqueueNamed(keys);
    cursor_ = cursor;
    if (cursor_ == "0")
        listingDone();
    pump();
}

bool RedisKeyWatch::acceptCursor(const QByteArray& cursor, size_t keys) {
    bool number = false;
    cursor.toULongLong(&number);
    if (!number) {
        protocolFault(QStringLiteral("SCAN gave a cursor that is no number"));
        return false;
    }
    // A cursor given twice would lead round the same pages for ever.
    if (cursor != "0") {
        const qsizetype before = cursorsSeen_.size();
        cursorsSeen_.insert(cursor);
        if (cursorsSeen_.size() == before) {
            protocolFault(QStringLiteral("SCAN gave the cursor %1 twice in one listing")
                              .arg(QString::fromLatin1(cursor)));
            return false;
        }
    }
    if (keys == 0 && ++emptyPages_ > kMaxEmptyPages) {
        protocolFault(
            QStringLiteral("SCAN gave %1 pages without a key and no end").arg(kMaxEmptyPages));
        return false;
    }
    return true;
}

void RedisKeyWatch::listingDone() {
    scanning_ = false;
    stalls_ = 0;
    cursorsSeen_.clear();
    // Keys the mirror holds that this listing has not read yet may have gone: read them.
    mirror_.forEachStale([this](QByteArrayView key) { enqueue(key); });
    const qint64 pause =
        paced_ ? qBound(kAuditMinPauseMs, pageClock_.elapsed() * kAuditShare, kAuditMaxPauseMs)
               : kAuditFirstPauseMs;
    paced_ = false;
    pageOpen_ = false;
    auditTimer_.start(static_cast<int>(pause));
}

void RedisKeyWatch::onMessage(const redisReply& reply) {
    if (replyBytes(*reply.element[1]) != kInvalidateChannel)
        return;
    const redisReply& payload = *reply.element[2];
    if (payload.type == REDIS_REPLY_NIL) {
        // A flush (of any database): every key may be gone.
        if (live_)
            beginListing();
        return;
    }
    if (!isArray(payload)) {
        protocolFault(QStringLiteral("an invalidation without keys"));
        return;
    }
    if (sample_) {
        for (size_t i = 0; i < payload.elements; ++i)
            sample_->named |= !sample_->key || replyView(*payload.element[i]) == *sample_->key;
    }
    enqueueNamed(payload);
    pump();
}

template <typename KeyAt> void RedisKeyWatch::prefetchAhead(size_t i, size_t n, KeyAt keyAt) const {
    // At a million keys nearly every lookup misses the caches; these distances let the memory
    // arrive in time without crowding the caches.
    constexpr size_t kBytesAhead = 24;
    constexpr size_t kCellAhead = 16;
    constexpr size_t kRecordAhead = 8;
    if (i + kBytesAhead < n)
        __builtin_prefetch(keyAt(i + kBytesAhead).data());
    if (i + kCellAhead < n)
        mirror_.prefetch(keyAt(i + kCellAhead), KeyMirror::Ahead::Cell);
    if (i + kRecordAhead < n)
        mirror_.prefetch(keyAt(i + kRecordAhead), KeyMirror::Ahead::Record);
}

void RedisKeyWatch::enqueueNamed(const redisReply& keys) {
    const auto keyAt = [&keys](size_t i) { return replyView(*keys.element[i]); };
    for (size_t i = 0; i < keys.elements; ++i) {
        prefetchAhead(i, keys.elements, keyAt);
        const redisReply& name = *keys.element[i];
        if (name.type == REDIS_REPLY_INTEGER)
            enqueue(replyBytes(name));
        else
            enqueue(replyView(name));
    }
}

void RedisKeyWatch::enqueue(QByteArrayView key) {
    if (!matchesAll_ && !mirror_.contains(key) && !pattern_.matches(textOf(key)))
        return;
    switch (mirror_.queue(key)) {
    case KeyMirror::Queued::Now:
        queue_.push_back(key.toByteArray());
        return;
    case KeyMirror::Queued::Already:
        return;
    case KeyMirror::Queued::NotHeld:
        break;
    }
    const QByteArray owned = key.toByteArray();
    const qsizetype before = pending_.size();
    pending_.insert(owned);
    if (pending_.size() != before) {
        queue_.push_back(owned);
        queuedBytes_ += key.size();
    }
}

// ---- reading one key ----

void RedisKeyWatch::read(QByteArray key) {
    ++readsInFlight_;
    // One byte more than is shown tells a string that is longer.
    static const QByteArray last = QByteArray::number(kStringPreviewBytes);
    Reader& reader = readerOf(key);
    if (!asking_.isEmpty() && asking_.contains(key))
        reader.connection->send({"ASKING"}, {});
    Reader* const at = &reader;
    reader.connection->send({"GETRANGE", key, "0", last},
                            [this, at](const redisReply& reply) { onHead(*at, reply); });
    reader.reads.push_back({std::move(key), generation_});
}

RedisKeyWatch::Reader& RedisKeyWatch::readerOf(QByteArrayView key) {
    return readers_[qHash(key) % readers_.size()];
}

void RedisKeyWatch::onHead(Reader& reader, const redisReply& reply) {
    std::deque<Read>& reads = reader.reads;
    prefetchAhead(0, reads.size(), [&reads](size_t i) { return QByteArrayView(reads[i].key); });
    Read read = std::move(reads.front());
    reads.pop_front();
    onHead(read.key, read.generation, reply);
}

void RedisKeyWatch::onHead(const QByteArray& key, quint32 generation, const redisReply& reply) {
    if (isErrorCode(reply, "WRONGTYPE")) {
        // Not a string: ask what it is.
        sendRead(key, {"TYPE", key}, [this, key, generation](const redisReply& type) {
            onType(key, generation, type);
        });
        return;
    }
    if (endedByError(key, generation, reply))
        return;
    if (!isString(reply)) {
        protocolFault(QStringLiteral("GETRANGE gave no string"));
        return;
    }
    const qsizetype length = static_cast<qsizetype>(reply.len);
    if (length == 0) {
        // An empty string, or no key at all.
        sendRead(key, {"EXISTS", key}, [this, key, generation](const redisReply& exists) {
            if (endedByError(key, generation, exists))
                return;
            if (exists.type != REDIS_REPLY_INTEGER)
                protocolFault(QStringLiteral("EXISTS gave no number"));
            else if (exists.integer == 0)
                complete(key, generation, std::nullopt);
            else
                complete(key, generation, std::optional<QByteArrayView>(QByteArrayView()));
        });
    } else if (length > kStringPreviewBytes) {
        const QByteArray head(reply.str, kStringPreviewBytes);
        sendRead(key, {"STRLEN", key}, [this, key, generation, head](const redisReply& strlen) {
            if (endedByError(key, generation, strlen))
                return;
            if (strlen.type != REDIS_REPLY_INTEGER)
                protocolFault(QStringLiteral("STRLEN gave no number"));
            else if (strlen.integer <= kStringPreviewBytes)
                again(key, generation); // shortened between the two commands
            else
                complete(key, generation, longStringText(head, strlen.integer));
        });
    } else if (isShownAsIs(bytesOf(reply))) {
        complete(key, generation, std::optional<QByteArrayView>(bytesOf(reply)));
    } else {
        complete(key, generation, displayText(bytesOf(reply)));
    }
}

bool RedisKeyWatch::endedByError(const QByteArray& key, quint32 generation,
                                 const redisReply& reply) {
    if (!isError(reply))
        return false;
    if (redirected(key, replyBytes(reply)))
        return true;
    if (isTransientError(reply) || isErrorCode(reply, "CLUSTERDOWN")) {
        later(key, generation);
        return true;
    }
    if (isErrorCode(reply, "WRONGTYPE")) {
        again(key, generation); // its type changed between two commands
        return true;
    }
    // Readable to others but not to this program (an ACL, say): shown, not fatal.
    complete(key, generation,
             QStringLiteral("(unreadable: %1)").arg(QString::fromUtf8(replyBytes(reply))));
    return true;
}

void RedisKeyWatch::onType(const QByteArray& key, quint32 generation, const redisReply& reply) {
    if (endedByError(key, generation, reply))
        return;
    if (reply.type != REDIS_REPLY_STATUS) {
        protocolFault(QStringLiteral("TYPE gave no type"));
        return;
    }
    const QByteArray type = replyBytes(reply);
    if (type == "none")
        complete(key, generation, std::nullopt);
    else if (type == "string")
        again(key, generation); // it became a string after GETRANGE
    else if (type == "list" || type == "hash" || type == "set" || type == "zset" ||
             type == "stream")
        readCollection(key, generation, type);
    else
        complete(key, generation, displayText(type)); // a module's type: its name only
}

void RedisKeyWatch::readCollection(const QByteArray& key, quint32 generation,
                                   const QByteArray& type) {
    const QByteArray count = QByteArray::number(kPreviewElements);
    const QByteArray last = QByteArray::number(kPreviewElements - 1);
    QList<QByteArray> sizeCommand;
    QList<QByteArray> elementsCommand;
    if (type == "list") {
        sizeCommand = {"LLEN", key};
        elementsCommand = {"LRANGE", key, "0", last};
    } else if (type == "hash") {
        sizeCommand = {"HLEN", key};
        elementsCommand = {"HSCAN", key, "0", "COUNT", count};
    } else if (type == "set") {
        sizeCommand = {"SCARD", key};
        elementsCommand = {"SSCAN", key, "0", "COUNT", count};
    } else if (type == "zset") {
        sizeCommand = {"ZCARD", key};
        elementsCommand = {"ZRANGE", key, "0", last, "WITHSCORES"};
    } else {
        sizeCommand = {"XLEN", key};
        elementsCommand = {"XRANGE", key, "-", "+", "COUNT", count};
    }
    // The two replies come in order; the second one finishes the read. A size that is an
    // error is kept for it.
    struct Size {
        long long value = -1;
        QByteArray error;
    };
    auto size = std::make_shared<Size>();
    sendRead(key, sizeCommand, [size](const redisReply& reply) {
        if (reply.type == REDIS_REPLY_INTEGER)
            size->value = reply.integer;
        else if (isError(reply))
            size->error = replyBytes(reply);
    });
    sendRead(key, elementsCommand, [this, key, generation, type, size](const redisReply& reply) {
        // Moved away between the two commands.
        if (!size->error.isEmpty() && redirected(key, size->error))
            return;
        if (endedByError(key, generation, reply))
            return;
        if (size->error.startsWith("WRONGTYPE") || (size->error.isEmpty() && size->value <= 0)) {
            again(key, generation); // changed type or vanished between the commands
        } else if (!size->error.isEmpty()) {
            complete(key, generation,
                     QStringLiteral("(unreadable: %1)").arg(QString::fromUtf8(size->error)));
        } else {
            // A reply of a shape not known here still shows the size.
            const std::optional<QStringList> shown = previewElements(type, reply);
            complete(key, generation,
                     collectionText(QString::fromLatin1(type), size->value,
                                    shown.value_or(QStringList())));
        }
    });
}

void RedisKeyWatch::complete(const QByteArray& key, quint32 generation, const QString& value) {
    const QByteArray shown = value.toUtf8();
    complete(key, generation, std::optional<QByteArrayView>(shown));
}

void RedisKeyWatch::complete(const QByteArray& key, quint32 generation,
                             std::optional<QByteArrayView> shown) {
    --readsInFlight_;
    if (!asking_.isEmpty())
        asking_.remove(key);
    busyBackoff_.reset();
    bool differed = false;
    if (generation == generation_) {
        if (shown) {
            differed = mirror_.update(key, *shown, generation);
            if (differed) {
                if (key.size() > kKeyPreviewBytes && !longKeyTexts_.contains(key))
                    longKeyTexts_.insert(key, keyText(key));
                const QString value = QString::fromUtf8(*shown);
                if (node_.changed)
                    node_.changed(key, value);
                else
                    raiseKeyChanged(textOf(key), value);
            }
        } else if (const std::optional<QByteArray> last = mirror_.remove(key)) {
            const QString text = textOf(key);
            longKeyTexts_.remove(key);
            differed = true;
            if (node_.removed)
                node_.removed(key, QString::fromUtf8(*last));
            else
                raiseKeyRemoved(text, QString::fromUtf8(*last));
        }
        if (probed_ && *probed_ == key) {
            probed_.reset();
            // The sampled key was not as the mirror had it: nor may others be.
            if (differed) {
                confirmSample();
                return;
            }
            sample_.reset();
        }
    }
    pump();
}

void RedisKeyWatch::later(const QByteArray& key, quint32 generation) {
    --readsInFlight_;
    if (generation == generation_)
        deferred_.push_back(key);
    if (!busyTimer_.isActive())
        busyTimer_.start(busyBackoff_.next());
}

void RedisKeyWatch::readDeferred() {
    for (const QByteArray& key : deferred_)
        enqueue(key);
    deferred_.clear();
    pump();
}

bool RedisKeyWatch::redirected(const QByteArray& key, const QByteArray& answer) {
    if (!node_.redirected || !(answer.startsWith("MOVED ") || answer.startsWith("ASK ")))
        return false;
    --readsInFlight_;
    asking_.remove(key);
    std::optional<QString> last;
    if (const std::optional<QByteArray> value = mirror_.remove(key)) {
        last = QString::fromUtf8(*value);
        longKeyTexts_.remove(key);
    }
    node_.redirected(key, answer, last);
    pump();
    return true;
}

void RedisKeyWatch::sendRead(const QByteArray& key, const QList<QByteArray>& command,
                             RedisConnection::ReplyHandler handler) {
    // ASKING holds for the one command after it.
    RedisConnection* connection = readerOf(key).connection;
    if (asking_.contains(key))
        connection->send({"ASKING"}, {});
    connection->sendList(command, std::move(handler));
}

void RedisKeyWatch::again(const QByteArray& key, quint32 generation) {
    --readsInFlight_;
    if (generation == generation_)
        enqueue(key);
    pump();
}

QString RedisKeyWatch::textOf(QByteArrayView key) const {
    if (key.size() <= kKeyPreviewBytes)
        return displayText(key);
    const auto it = longKeyTexts_.constFind(key.toByteArray());
    return it != longKeyTexts_.cend() ? *it : keyText(key);
}

// ---- checking the mirror against the server ----

void RedisKeyWatch::probe() {
    if (!live_ || probeInFlight_ || (scanning_ && !paced_) || !queue_.empty() || readsInFlight_ > 0)
        return;
    probeInFlight_ = true;
    const quint32 generation = generation_;
    data_->send({"RANDOMKEY"}, [this, generation](const redisReply& reply) {
        probeInFlight_ = false;
        if (generation == generation_)
            onProbe(reply);
    });
}

void RedisKeyWatch::onProbe(const redisReply& reply) {
    if (isError(reply))
        return; // not allowed (an ACL, say): the slow check still runs
    if (reply.type == REDIS_REPLY_NIL) {
        if (!mirror_.isEmpty()) {
            sample_ = Sample{};
            confirmSample();
        }
        return;
    }
    if (!isString(reply)) {
        protocolFault(QStringLiteral("RANDOMKEY gave no key"));
        return;
    }
    const QByteArray key = replyBytes(reply);
    if (pending_.contains(key) || mirror_.isQueued(key))
        return;
    if (!mirror_.contains(key)) {
        if (matchesAll_ || pattern_.matches(textOf(key))) {
            sample_ = Sample{key};
            confirmSample();
        }
        return;
    }
    sample_ = Sample{key, true};
    probed_ = key;
    read(key);
}

void RedisKeyWatch::confirmSample() {
    probeInFlight_ = true;
    const quint32 generation = generation_;
    subscriber_->send({"PING"}, [this, generation](const redisReply&) {
        probeInFlight_ = false;
        onSampleConfirmed(generation);
    });
}

void RedisKeyWatch::onSampleConfirmed(quint32 generation) {
    if (!sample_ || generation != generation_)
        return;
    const Sample sample = *sample_;
    sample_.reset();
    if (sample.named)
        return;
    if (!sample.key) {
        if (!mirror_.isEmpty())
            beginListing();
        return;
    }
    // Named before it was sampled and not read yet, or (a key the mirror lacked) read since.
    const QByteArray& key = *sample.key;
    if (pending_.contains(key) || mirror_.isQueued(key) || (!sample.held && mirror_.contains(key)))
        return;
    beginListing();
}

void RedisKeyWatch::auditStep() {
    if (!live_)
        return;
    if (scanning_) {
        if (paced_)
            openPage();
        return;
    }
    // The check counts its reads as a listing of its own: only once no older read is under way.
    if (!queue_.empty() || readsInFlight_ > 0 || probeInFlight_) {
        auditTimer_.start(static_cast<int>(kAuditMinPauseMs));
        return;
    }
    startGeneration(true);
    openPage();
}

// Reads already under way may have seen the keys before a flush: their results are not
// counted for the new listing.
void RedisKeyWatch::startGeneration(bool paced) {
    ++generation_;
    mirror_.beginGeneration(generation_);
    cursor_ = QByteArrayLiteral("0");
    cursorsSeen_.clear();
    emptyPages_ = 0;
    scanning_ = true;
    paced_ = paced;
}

// A slow listing's next page, timed so the pause after it can follow its cost.
void RedisKeyWatch::openPage() {
    pageClock_.start();
    pageOpen_ = true;
    scanNext();
}

} // namespace kavlet::dictionary
