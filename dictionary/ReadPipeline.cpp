/*
 * Reads keys' values as short display texts, many at once. read() sends a first GETRANGE or SUBSTR
 * and queues the key with its connection; onHead() matches replies to that queue by order alone,
 * then finishes the read or sends follow-up commands for long strings, empty replies and
 * collections. A read that ends well, is refused, is redirected or must be repeated goes back to
 * the owner, while one the server is too busy for is held until a common back-off ends. inFlight_
 * counts reads, not commands, however many commands a read takes.
 */
#include "dictionary/ReadPipeline.h"

#include "dictionary/KeyLister.h"
#include "dictionary/ValueText.h"

#include <hiredis/hiredis.h>

#include <memory>

namespace kavlet::dictionary {

namespace {

// Reads kept in flight at once.
constexpr int kReadsInFlight = 2000;

bool isArray(const redisReply& reply) {
    return reply.type == REDIS_REPLY_ARRAY;
}

// NOPERM for a key (an ACL's key patterns), or for a command the login may not run.
bool isKeyRefusal(const redisReply& reply) {
    if (!isErrorCode(reply, "NOPERM"))
        return false;
    // The second test is needed because a command's refusal can hold "key" too, in the name of a
    // command such as RANDOMKEY.
    const QByteArray words = replyBytes(reply).toLower();
    return words.contains("key") && !words.contains("command");
}

bool isCommandRefusal(const redisReply& reply) {
    return isErrorCode(reply, "NOPERM") && replyBytes(reply).toLower().contains("command");
}

// No copy is made: the view is good only as long as the reply is. The length comes from the reply,
// so zero bytes inside a value are kept.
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
        // A last element without its partner is left out: with 5 elements and step 2, i takes 0
        // and 2, and stops at 4 because 4 + 2 > 5.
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
        // The limit on shown matters here: COUNT is only a hint to HSCAN and SSCAN, and a small
        // collection can come back whole whatever it says.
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

ReadPipeline::ReadPipeline(Owner& owner, const KeyMirror& mirror)
    : owner_(owner)
    , mirror_(mirror) {
    holdTimer_.setSingleShot(true);
    QObject::connect(&holdTimer_, &QTimer::timeout, &holdTimer_, [this] { resume(); });
}

void ReadPipeline::setConnections(const std::vector<RedisConnection*>& connections) {
    readers_.clear();
    for (RedisConnection* connection : connections)
        readers_.push_back({connection, {}});
    if (!connections.empty())
        return;
    // With no connection left, the reads under way and held are forgotten without a word to the
    // owner; holding_ is cleared too, so no readsBack() follows for them.
    inFlight_ = 0;
    held_.clear();
    holdTimer_.stop();
    holding_ = false;
}

bool ReadPipeline::hasRoom() const {
    // A server that said it is busy gets no reads until its back-off is over.
    return inFlight_ < kReadsInFlight && !holdTimer_.isActive();
}

void ReadPipeline::read(QByteArray key, quint32 generation) {
    ++inFlight_;
    ++commandsSent_;
    // One byte more than is shown tells a string that is longer.
    static const QByteArray last = QByteArray::number(kStringPreviewBytes);
    static const QByteArray getrange = QByteArrayLiteral("GETRANGE");
    static const QByteArray substr = QByteArrayLiteral("SUBSTR");
    Reader& reader = readerOf(key);
    // The reply to ASKING goes to an empty handler, so it takes nothing off the queue of reads.
    // The test for an empty set spares the usual read a lookup.
    if (!asking_.isEmpty() && asking_.contains(key)) {
        ++commandsSent_;
        reader.connection->send({"ASKING"}, {});
    }
    // The handler keeps the reader's address, so readers_ must not change while replies can still
    // reach it.
    Reader* const at = &reader;
    reader.connection->send({substr_ ? substr : getrange, key, "0", last},
                            [this, at](const redisReply& reply) { onHead(*at, reply); });
    // Queued in the order of sending, which is what lets onHead() take the front for each reply.
    // The key is moved only now, after the command has used it, and substr_ is kept to tell later
    // which command was sent.
    reader.reads.push_back({std::move(key), generation, substr_});
}

ReadPipeline::Reader& ReadPipeline::readerOf(QByteArrayView key) {
    // The same key gives the same connection as long as their number stays, so the commands of one
    // read keep their order. There must be at least one reader, or the remainder divides by zero.
    return readers_[qHash(key) % readers_.size()];
}

void ReadPipeline::onHead(Reader& reader, const redisReply& reply) {
    std::deque<Read>& reads = reader.reads;
    prefetchAhead(mirror_, 0, reads.size(),
                  [&reads](size_t i) { return QByteArrayView(reads[i].key); });
    // Taken off the queue before it is handled, as the handling calls the owner, which may start
    // reads that are pushed onto this same queue.
    Read read = std::move(reads.front());
    reads.pop_front();
    onHead(read.key, read.generation, read.substr, reply);
}

void ReadPipeline::onHead(const QByteArray& key, quint32 generation, bool substr,
                          const redisReply& reply) {
    // Tested before endedByError(), which would show the refusal as the key's value instead of
    // trying the other command.
    if (isCommandRefusal(reply)) {
        onValueReadRefused(key, generation, substr, reply);
        return;
    }
    // An answer other than a refusal shows that the command may be run, so a later refusal gets
    // its own try of the other one.
    switched_ = false;
    if (isErrorCode(reply, "WRONGTYPE")) {
        // Not a string: ask what it is.
        sendRead(key, {"TYPE", key}, [this, key, generation](const redisReply& type) {
            onType(key, generation, type);
        });
        return;
    }
    if (endedByError(key, generation, reply))
        return;
    if (reply.type != REDIS_REPLY_STRING) {
        fault(QStringLiteral("GETRANGE gave no string"));
        return;
    }
    const qsizetype length = static_cast<qsizetype>(reply.len);
    if (length == 0) {
        // An empty string, or no key at all.
        sendRead(key, {"EXISTS", key}, [this, key, generation](const redisReply& exists) {
            if (endedByError(key, generation, exists))
                return;
            // std::nullopt tells the owner that there is no such key, an empty view that the key
            // holds an empty string.
            if (exists.type != REDIS_REPLY_INTEGER)
                fault(QStringLiteral("EXISTS gave no number"));
            else if (exists.integer == 0)
                done(key, generation, std::nullopt);
            else
                done(key, generation, std::optional<QByteArrayView>(QByteArrayView()));
        });
    } else if (length > kStringPreviewBytes) {
        // Copied because the reply is gone by the time STRLEN is answered; the extra byte that
        // showed the string to be longer is left off.
        const QByteArray head(reply.str, kStringPreviewBytes);
        sendRead(key, {"STRLEN", key}, [this, key, generation, head](const redisReply& strlen) {
            if (endedByError(key, generation, strlen))
                return;
            if (strlen.type != REDIS_REPLY_INTEGER)
                fault(QStringLiteral("STRLEN gave no number"));
            else if (strlen.integer <= kStringPreviewBytes)
                again(key, generation); // shortened between the two commands
            else
                done(key, generation, longStringText(head, strlen.integer));
        });
    } else if (isShownAsIs(bytesOf(reply))) {
        // The view points into the reply, so it holds only during the call to the owner.
        done(key, generation, std::optional<QByteArrayView>(bytesOf(reply)));
    } else {
        done(key, generation, displayText(bytesOf(reply)));
    }
}

// Say GETRANGE is in use and 50 reads are refused. The first turns substr_ on and sets switched_;
// the other 49 carry substr false, no longer equal to substr_, and are just read again. If SUBSTR
// is then refused as well, substr equals substr_ with switched_ set: both commands are forbidden,
// and the owner is told instead of being asked to read again.
void ReadPipeline::onValueReadRefused(const QByteArray& key, quint32 generation, bool substr,
                                      const redisReply& reply) {
    // A read sent before the switch to the other command is sent again with it.
    if (substr == substr_) {
        if (switched_) {
            --inFlight_;
            owner_.readsForbidden(QString::fromUtf8(replyBytes(reply)));
            return;
        }
        substr_ = !substr_;
        switched_ = true;
    }
    again(key, generation);
}

// True means that the reply was an error and the read has been dealt with, so the caller must
// return without touching it again. Redirects and busy answers are tested before the last step,
// which would otherwise show their text as the value.
bool ReadPipeline::endedByError(const QByteArray& key, quint32 generation,
                                const redisReply& reply) {
    if (!isError(reply))
        return false;
    if (redirected(key, replyBytes(reply)))
        return true;
    if (isTransientError(reply) || isErrorCode(reply, "CLUSTERDOWN")) {
        hold(key, generation, reply);
        return true;
    }
    if (isErrorCode(reply, "WRONGTYPE")) {
        again(key, generation); // its type changed between two commands
        return true;
    }
    if (isKeyRefusal(reply)) {
        refused(key, generation, reply);
        return true;
    }
    // A command of the read that the login may not run (TYPE, HLEN, ...): shown, not fatal.
    done(key, generation,
         QStringLiteral("(unreadable: %1)").arg(QString::fromUtf8(replyBytes(reply))));
    return true;
}

void ReadPipeline::onType(const QByteArray& key, quint32 generation, const redisReply& reply) {
    if (endedByError(key, generation, reply))
        return;
    if (reply.type != REDIS_REPLY_STATUS) {
        fault(QStringLiteral("TYPE gave no type"));
        return;
    }
    const QByteArray type = replyBytes(reply);
    if (type == "none")
        done(key, generation, std::nullopt);
    else if (type == "string")
        again(key, generation); // it became a string after GETRANGE
    else if (type == "list" || type == "hash" || type == "set" || type == "zset" ||
             type == "stream")
        readCollection(key, generation, type);
    else
        done(key, generation, displayText(type)); // a module's type: its name only
}

void ReadPipeline::readCollection(const QByteArray& key, quint32 generation,
                                  const QByteArray& type) {
    const QByteArray count = QByteArray::number(kPreviewElements);
    // LRANGE and ZRANGE include their last index, hence one less than the count: 0 to 4 would give
    // five elements.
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
        // Stays -1 when the reply is neither a number nor an error; the second handler then reads
        // the key again, as it does for a size of 0.
        long long value = -1;
        QByteArray error;
    };
    // Shared by both handlers, which run after this function has returned.
    auto size = std::make_shared<Size>();
    sendRead(key, sizeCommand, [size](const redisReply& reply) {
        if (reply.type == REDIS_REPLY_INTEGER)
            size->value = reply.integer;
        else if (isError(reply))
            size->error = replyBytes(reply);
    });
    // Only this handler ends the read, even when it was the size that failed, so inFlight_ falls
    // once for the pair.
    sendRead(key, elementsCommand, [this, key, generation, type, size](const redisReply& reply) {
        // Moved away between the two commands.
        if (!size->error.isEmpty() && redirected(key, size->error))
            return;
        if (endedByError(key, generation, reply))
            return;
        if (size->error.startsWith("WRONGTYPE") || (size->error.isEmpty() && size->value <= 0)) {
            again(key, generation); // changed type or vanished between the commands
        } else if (!size->error.isEmpty()) {
            done(key, generation,
                 QStringLiteral("(unreadable: %1)").arg(QString::fromUtf8(size->error)));
        } else {
            // A reply of a shape not known here still shows the size.
            const std::optional<QStringList> shown = previewElements(type, reply);
            done(key, generation,
                 collectionText(QString::fromLatin1(type), size->value,
                                shown.value_or(QStringList())));
        }
    });
}

// Follow-up commands belong to a read already counted in inFlight_, so only commandsSent_ grows.
// For a key in asking_, a collection's pair costs four commands, as each of the two needs an
// ASKING of its own.
void ReadPipeline::sendRead(const QByteArray& key, const QList<QByteArray>& command,
                            RedisConnection::ReplyHandler handler) {
    // ASKING holds for the one command after it.
    RedisConnection* connection = readerOf(key).connection;
    if (asking_.contains(key)) {
        ++commandsSent_;
        connection->send({"ASKING"}, {});
    }
    ++commandsSent_;
    connection->sendList(command, std::move(handler));
}

void ReadPipeline::done(const QByteArray& key, quint32 generation, const QString& value) {
    // A named variable, since the view passed on must outlive the call to the owner.
    const QByteArray shown = value.toUtf8();
    done(key, generation, std::optional<QByteArrayView>(shown));
}

void ReadPipeline::done(const QByteArray& key, quint32 generation,
                        std::optional<QByteArrayView> shown) {
    // The count is lowered before the owner hears of it, so hasRoom() already sees the free place
    // if the owner asks for more reads from its callback.
    ended(key);
    owner_.readDone(key, generation, shown);
}

void ReadPipeline::refused(const QByteArray& key, quint32 generation, const redisReply& reply) {
    ended(key);
    owner_.readRefused(key, generation, QString::fromUtf8(replyBytes(reply)));
}

void ReadPipeline::ended(const QByteArray& key) {
    --inFlight_;
    if (!asking_.isEmpty())
        asking_.remove(key);
    // One read that ends, even in a refusal, shows that the server answers again: the next
    // back-off starts from its shortest pause, and the owner is told once that reads are back.
    holdBackoff_.reset();
    if (holding_) {
        holding_ = false;
        owner_.readsBack();
    }
}

// Neither the back-off nor the key's mark in asking_ is touched, so a repeated read is preceded by
// ASKING again.
void ReadPipeline::again(const QByteArray& key, quint32 generation) {
    --inFlight_;
    owner_.readAgain(key, generation);
}

void ReadPipeline::hold(const QByteArray& key, quint32 generation, const redisReply& reply) {
    --inFlight_;
    held_.emplace_back(key, generation);
    // Reads turned away during one pause share its timer: 300 busy replies in a row take one step
    // of the back-off, not 300.
    if (!holdTimer_.isActive())
        holdTimer_.start(holdBackoff_.next());
    // holding_ outlasts the pause, until a read ends, so a server that stays busy over several
    // pauses is reported once.
    if (!holding_) {
        holding_ = true;
        owner_.readsHeld(QStringLiteral("a read: %1").arg(QString::fromUtf8(replyBytes(reply))));
    }
}

void ReadPipeline::resume() {
    // Taken out before the owner is called, so that reads held from then on gather in a new list.
    const std::vector<std::pair<QByteArray, quint32>> held = std::move(held_);
    held_.clear();
    owner_.readsDue(held);
}

// False also when the owner takes no redirects; MOVED and ASK are then left to the caller like
// other errors.
bool ReadPipeline::redirected(const QByteArray& key, const QByteArray& answer) {
    if (!owner_.takesRedirects() || !(answer.startsWith("MOVED ") || answer.startsWith("ASK ")))
        return false;
    --inFlight_;
    // The mark came from an earlier answer, so it goes before the owner acts on this one.
    asking_.remove(key);
    owner_.readRedirected(key, answer);
    return true;
}

void ReadPipeline::fault(const QString& what) {
    owner_.readFault(what);
}

} // namespace kavlet::dictionary
