#include "dictionary/RedisKeyWatch.h"

#include "dictionary/RedisDictionaryLink.h"
#include "dictionary/ValueText.h"

#include <hiredis/hiredis.h>

#include <memory>

namespace kavlet::dictionary {

namespace {

constexpr int kHandshakeTimeoutMs = 5000;
// Keys asked for by one SCAN page, reads kept in flight at once, and the queue length under
// which the next page is fetched: together they bound what the listing holds. The next page
// is asked for before the reads of the last one, so the server always has work queued.
constexpr int kScanCount = 1000;
constexpr int kReadsInFlight = 2000;
constexpr size_t kScanLowWater = 4000;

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
                             const KeyPattern& pattern)
    : host_(host)
    , port_(port)
    , database_(database)
    , pattern_(pattern)
    , matchesAll_(pattern.text() == QLatin1String(".*")) {
    retryTimer_.setSingleShot(true);
    connect(&retryTimer_, &QTimer::timeout, this, &RedisKeyWatch::start);
    handshakeTimer_.setSingleShot(true);
    connect(&handshakeTimer_, &QTimer::timeout, this, [this] {
        teardown();
        retryLater();
    });
    // From the event loop: nothing is raised before the listener has its handlers.
    retryTimer_.start(0);
}

RedisKeyWatch::~RedisKeyWatch() {
    teardown();
}

bool RedisKeyWatch::isSettled() const {
    return live_ && !scanning_ && !scanInFlight_ && queue_.empty() && readsInFlight_ == 0;
}

// ---- connecting ----

void RedisKeyWatch::start() {
    if (failed_)
        return;
    teardown();
    subscriber_ = new RedisConnection(this);
    connect(subscriber_, &RedisConnection::connected, this, &RedisKeyWatch::onSubscriberOpen);
    connect(subscriber_, &RedisConnection::closed, this, &RedisKeyWatch::onClosed);
    subscriber_->setMessageHandler([this](const redisReply& reply) { onMessage(reply); });
    handshakeTimer_.start(kHandshakeTimeoutMs);
    subscriber_->open(host_, port_);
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
        data_->open(host_, port_);
    });
}

void RedisKeyWatch::onDataOpen() {
    data_->send({"SELECT", QByteArray::number(database_)},
                [this](const redisReply& reply) { handshakeOk(reply, "SELECT"); });
    data_->send(
        {"CLIENT", "TRACKING", "on", "BCAST", "REDIRECT", QByteArray::number(subscriberId_)},
        [this](const redisReply& reply) {
            if (!handshakeOk(reply, "CLIENT TRACKING"))
                return;
            handshakeTimer_.stop();
            live_ = true;
            backoff_.reset();
            beginListing();
        });
}

bool RedisKeyWatch::handshakeOk(const redisReply& reply, const char* step) {
    if (!isError(reply))
        return true;
    // The subscriber may have gone between its CLIENT ID and the TRACKING redirect to it.
    if (isTransientError(reply) || replyBytes(reply).contains("does not exist")) {
        teardown();
        retryLater();
        return false;
    }
    if (isErrorCode(reply, "NOAUTH") || isErrorCode(reply, "WRONGPASS")) {
        fail(refusalText(host_, port_, reply), DictionaryScode::AccessDenied);
        return false;
    }
    fail(QStringLiteral("The dictionary server at %1:%2 cannot report key changes (%3: %4)")
             .arg(host_)
             .arg(port_)
             .arg(QString::fromLatin1(step), QString::fromUtf8(replyBytes(reply))),
         DictionaryScode::ServerRefused);
    return false;
}

void RedisKeyWatch::onClosed(RedisConnection::Closing how, const QString& cause) {
    if (how == RedisConnection::Closing::ProtocolError) {
        protocolFault(cause);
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
    scanning_ = false;
    scanInFlight_ = false;
    readsInFlight_ = 0;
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
             .arg(host_)
             .arg(port_)
             .arg(what),
         DictionaryScode::ProtocolError);
}

// ---- listing ----

void RedisKeyWatch::beginListing() {
    // Reads already under way may have seen the keys before a flush: their results are not
    // counted for this listing.
    ++generation_;
    mirror_.beginGeneration(generation_);
    cursor_ = QByteArrayLiteral("0");
    scanning_ = true;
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
    if (scanning_ && !scanInFlight_ && queue_.size() < kScanLowWater)
        scanNext();
    while (readsInFlight_ < kReadsInFlight && !queue_.empty()) {
        const QByteArray key = std::move(queue_.front());
        queue_.pop_front();
        if (!mirror_.unqueue(key))
            pending_.remove(key);
        read(key);
    }
}

void RedisKeyWatch::scanNext() {
    scanInFlight_ = true;
    const quint32 generation = generation_;
    data_->send({"SCAN", cursor_, "COUNT", QByteArray::number(kScanCount)},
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
                 .arg(host_)
                 .arg(port_)
                 .arg(QString::fromUtf8(replyBytes(reply))),
             DictionaryScode::ServerRefused);
        return;
    }
    if (!isArray(reply) || reply.elements != 2 || !isString(*reply.element[0]) ||
        !isArray(*reply.element[1])) {
        protocolFault(QStringLiteral("SCAN gave no cursor and keys"));
        return;
    }
    const redisReply& keys = *reply.element[1];
    for (size_t i = 0; i < keys.elements; ++i)
        enqueue(replyBytes(*keys.element[i]));
    cursor_ = replyBytes(*reply.element[0]);
    if (cursor_ == "0") {
        scanning_ = false;
        // Keys the mirror holds that this listing has not read yet may have gone: read them.
        mirror_.forEachStale([this](QByteArrayView key) { enqueue(key.toByteArray()); });
    }
    pump();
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
    for (size_t i = 0; i < payload.elements; ++i)
        enqueue(replyBytes(*payload.element[i]));
    pump();
}

void RedisKeyWatch::enqueue(const QByteArray& key) {
    if (!matchesAll_ && !mirror_.contains(key) && !pattern_.matches(displayText(key)))
        return;
    switch (mirror_.queue(key)) {
    case KeyMirror::Queued::Now:
        queue_.push_back(key);
        return;
    case KeyMirror::Queued::Already:
        return;
    case KeyMirror::Queued::NotHeld:
        break;
    }
    const qsizetype before = pending_.size();
    pending_.insert(key);
    if (pending_.size() != before)
        queue_.push_back(key);
}

// ---- reading one key ----

void RedisKeyWatch::read(const QByteArray& key) {
    ++readsInFlight_;
    const quint32 generation = generation_;
    // One byte more than is shown tells a string that is longer.
    static const QByteArray last = QByteArray::number(kStringPreviewBytes);
    data_->send({"GETRANGE", key, "0", last}, [this, key, generation](const redisReply& reply) {
        onHead(key, generation, reply);
    });
}

void RedisKeyWatch::onHead(const QByteArray& key, quint32 generation, const redisReply& reply) {
    if (isErrorCode(reply, "WRONGTYPE")) {
        // Not a string: ask what it is.
        data_->send({"TYPE", key}, [this, key, generation](const redisReply& type) {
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
        data_->send({"EXISTS", key}, [this, key, generation](const redisReply& exists) {
            if (endedByError(key, generation, exists))
                return;
            if (exists.type != REDIS_REPLY_INTEGER)
                protocolFault(QStringLiteral("EXISTS gave no number"));
            else
                complete(key, generation,
                         exists.integer == 0 ? std::nullopt : std::optional<QString>(QString()));
        });
    } else if (length > kStringPreviewBytes) {
        const QByteArray head(reply.str, kStringPreviewBytes);
        data_->send({"STRLEN", key}, [this, key, generation, head](const redisReply& strlen) {
            if (endedByError(key, generation, strlen))
                return;
            if (strlen.type != REDIS_REPLY_INTEGER)
                protocolFault(QStringLiteral("STRLEN gave no number"));
            else if (strlen.integer <= kStringPreviewBytes)
                again(key, generation); // shortened between the two commands
            else
                complete(key, generation, longStringText(head, strlen.integer));
        });
    } else {
        complete(key, generation, displayText(bytesOf(reply)));
    }
}

bool RedisKeyWatch::endedByError(const QByteArray& key, quint32 generation,
                                 const redisReply& reply) {
    if (!isError(reply))
        return false;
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
    data_->sendList(sizeCommand, [size](const redisReply& reply) {
        if (reply.type == REDIS_REPLY_INTEGER)
            size->value = reply.integer;
        else if (isError(reply))
            size->error = replyBytes(reply);
    });
    data_->sendList(elementsCommand, [this, key, generation, type, size](const redisReply& reply) {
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

void RedisKeyWatch::complete(const QByteArray& key, quint32 generation,
                             std::optional<QString> value) {
    --readsInFlight_;
    if (generation == generation_) {
        if (value) {
            if (mirror_.update(key, value->toUtf8(), generation))
                raiseKeyChanged(displayText(key), *value);
        } else if (const std::optional<QByteArray> last = mirror_.remove(key)) {
            raiseKeyRemoved(displayText(key), QString::fromUtf8(*last));
        }
    }
    pump();
}

void RedisKeyWatch::again(const QByteArray& key, quint32 generation) {
    --readsInFlight_;
    if (generation == generation_)
        enqueue(key);
    pump();
}

} // namespace kavlet::dictionary
