/*
 * Words the messages for a server's refusals and invalid replies, and asks for a key's type and
 * time to live. The two questions go out together on the caller's connection, and their reply
 * handlers fill one shared KeyDetails, which is handed over on the second reply.
 */
#include "dictionary/ServerAnswers.h"

#include "dictionary/ValueText.h"

#include <hiredis/hiredis.h>

#include <memory>

namespace kavlet::dictionary {

QString refusalText(const QString& host, int port, const redisReply& reply) {
    const QString answer = QString::fromUtf8(replyBytes(reply));
    if (isErrorCode(reply, "NOAUTH") || isErrorCode(reply, "WRONGPASS"))
        return QStringLiteral("The dictionary server at %1:%2 requires a password, which this "
                              "program does not have (%3)")
            .arg(host, QString::number(port), answer);
    // One arg() call fills all three places at once, so a "%1" inside the server's own answer
    // stays as it is.
    return QStringLiteral("The dictionary server at %1:%2 refused the connection: %3")
        .arg(host, QString::number(port), answer);
}

QString loginRefusalText(const QString& host, int port, const QString& cause) {
    return QStringLiteral("The dictionary server at %1:%2 did not let this program in: %3")
        .arg(host)
        .arg(port)
        .arg(cause);
}

QString protocolFaultText(const QString& host, int port, const QString& what) {
    return QStringLiteral("The dictionary server at %1:%2 sent a reply that is not valid (%3); "
                          "is it a Redis server?")
        .arg(host, QString::number(port), what);
}

void askKeyDetailsOfText(RedisConnection& connection, const QString& key,
                         std::function<void(const KeyDetails&)> answer) {
    // For a text that stands for no whole key, answer is not called.
    if (const std::optional<QByteArray> found = keyBytes(key))
        askKeyDetails(connection, *found, std::move(answer));
}

void askKeyDetails(RedisConnection& connection, const QByteArray& key,
                   std::function<void(const KeyDetails&)> answer, std::function<void()> done) {
    // Both handlers run after this function has returned, so they share ownership of the details.
    auto details = std::make_shared<KeyDetails>();
    connection.send({"TYPE", key}, [details](const redisReply& reply) {
        if (reply.type == REDIS_REPLY_STATUS)
            details->type = QString::fromUtf8(replyBytes(reply));
    });
    connection.send({"TTL", key}, [details, answer = std::move(answer),
                                   done = std::move(done)](const redisReply& reply) {
        // An error in place of the number skips answer but not done. For a key that is gone, TYPE
        // gives "none" and TTL gives -2, so answer gets an empty type with -2 seconds; -1 means a
        // key that does not expire.
        if (reply.type == REDIS_REPLY_INTEGER) {
            details->ttlSeconds = reply.integer;
            // A key gone since it was shown has type "none": no type to tell.
            if (details->type == QLatin1String("none"))
                details->type.clear();
            answer(*details);
        }
        if (done)
            done();
    });
}

} // namespace kavlet::dictionary
