/*
 * Walks a Redis reply stream without building its values, to find where whole replies end. feed
 * runs three states: a type byte, a line up to its newline and, for a string, its counted bytes.
 * endItem closes the finished item with the arrays it completes, and sets replyEnded_ for feed to
 * pick up. The state lives in members, so a reply may be split at any byte between calls, and
 * bytes once fed must not be fed again.
 */
#include "dictionary/ReplyGuard.h"

#include <cstring>

namespace kavlet::dictionary {

namespace {

// A length has at most 18 digits, so that it cannot overflow.
constexpr int kLengthDigitsMax = 18;

QString sizeText(qint64 bytes) {
    return bytes >= 1024 * 1024 ? QStringLiteral("%1 MB").arg(bytes / (1024 * 1024))
                                : QStringLiteral("%1 bytes").arg(bytes);
}

} // namespace

ReplyGuard::ReplyGuard(qint64 maxBytes, qint64 maxItems)
    : maxBytes_(maxBytes)
    , maxItems_(maxItems) {}

qsizetype ReplyGuard::feed(QByteArrayView bytes) {
    // A non-empty error_ is what marks the stream as broken, so fail must be given a text.
    if (!error_.isEmpty())
        return -1;
    qsizetype whole = 0;
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    while (p < end) {
        const char* const start = p;
        switch (state_) {
        case State::Type:
            if (!startItem(*p++))
                return -1;
            break;
        case State::Line: {
            const auto* newline = static_cast<const char*>(std::memchr(p, '\n', end - p));
            const char* const stop = newline ? newline + 1 : end;
            if (line_ != Line::Simple && !readLength(p, stop)) {
                fail(QStringLiteral("a length that is no number"));
                return -1;
            }
            p = stop;
            if (newline && !endLine())
                return -1;
            break;
        }
        case State::Bulk: {
            const qint64 taken = qMin<qint64>(bulkLeft_, end - p);
            p += taken;
            bulkLeft_ -= taken;
            if (bulkLeft_ == 0)
                endItem();
            break;
        }
        }
        if (replyEnded_) {
            // whole counts from the front of this call's bytes: +OK, CR, LF, :1 gives 5, and the
            // last two bytes already belong to the next reply.
            replyEnded_ = false;
            whole = p - bytes.data();
        } else {
            replyBytes_ += p - start;
            if (replyBytes_ > maxBytes_) {
                fail(QStringLiteral("a reply of more than %1").arg(sizeText(maxBytes_)));
                return -1;
            }
        }
    }
    return whole;
}

bool ReplyGuard::startItem(char type) {
    if (open_.isEmpty()) {
        replyBytes_ = 0;
        replyItems_ = 0;
    }
    if (++replyItems_ > maxItems_)
        return fail(QStringLiteral("a reply of more than %1 elements").arg(maxItems_));
    switch (type) {
    case '+':
    case '-':
    case ':':
        line_ = Line::Simple;
        break;
    case '$':
        line_ = Line::BulkLength;
        break;
    case '*':
        line_ = Line::ArrayLength;
        break;
    default:
        return fail(QStringLiteral("a reply that starts with the byte 0x%1")
                        .arg(static_cast<unsigned char>(type), 2, 16, QLatin1Char('0')));
    }
    length_ = 0;
    digits_ = 0;
    negative_ = false;
    state_ = State::Line;
    return true;
}

bool ReplyGuard::readLength(const char* from, const char* to) {
    for (const char* c = from; c < to; ++c) {
        if (*c >= '0' && *c <= '9') {
            if (++digits_ > kLengthDigitsMax)
                return false;
            length_ = length_ * 10 + (*c - '0');
        } else if (*c == '-' && digits_ == 0 && !negative_) {
            negative_ = true;
        } else if (*c != '\r' && *c != '\n') {
            return false;
        }
    }
    return true;
}

bool ReplyGuard::endLine() {
    if (line_ == Line::Simple) {
        endItem();
        return true;
    }
    const qint64 length = negative_ ? -length_ : length_;
    // A bare minus sign leaves digits_ at 0 and is refused; -1 passes, as the length of a null.
    if (digits_ == 0 || length < -1)
        return fail(QStringLiteral("a length that is no number"));
    if (line_ == Line::BulkLength) {
        if (length > maxBytes_)
            return fail(QStringLiteral("a string of %1").arg(sizeText(length)));
        if (length == -1) {
            endItem();
        } else {
            // The two extra bytes are the closing CR and LF: $5 leaves 7 to come, $0 leaves 2.
            // With 18 digits at most, the sum cannot overflow.
            bulkLeft_ = length + 2;
            state_ = State::Bulk;
        }
        return true;
    }
    if (length > maxItems_)
        return fail(QStringLiteral("an array of %1 elements").arg(length));
    // An empty or null array waits for no elements; put on open_, it would take the next item for
    // its own.
    if (length <= 0) {
        endItem();
    } else {
        open_.append(length);
        state_ = State::Type;
    }
    return true;
}

void ReplyGuard::endItem() {
    state_ = State::Type;
    while (!open_.isEmpty()) {
        // A finished array is itself an item of the one around it, so the loop goes outward: with
        // counts 2 and 1 open, one ended item removes the 1 and turns the 2 into 1.
        if (--open_.last() > 0)
            return;
        open_.removeLast();
    }
    replyEnded_ = true;
}

bool ReplyGuard::fail(const QString& why) {
    error_ = why;
    return false;
}

} // namespace kavlet::dictionary
