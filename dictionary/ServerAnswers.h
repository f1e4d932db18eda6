#pragma once

#include "contract/DictionaryLink.h"
#include "dictionary/RedisConnection.h"

#include <QByteArray>
#include <QString>

#include <functional>

struct redisReply;

namespace kavlet::dictionary {

// What the links and watches say of a server's answers, each naming the server.
// A refusal (an error reply to the first commands).
QString refusalText(const QString& host, int port, const redisReply& reply);
// A connection that Closing::Refused ended.
QString loginRefusalText(const QString& host, int port, const QString& cause);
// A reply that makes no sense.
QString protocolFaultText(const QString& host, int port, const QString& what);

// Asks the server a key's type and time to live (the row tooltip's details); answer gets both
// once the second reply is in, and done, if given, runs after that reply whatever it was.
void askKeyDetails(RedisConnection& connection, const QByteArray& key,
                   std::function<void(const KeyDetails&)> answer, std::function<void()> done = {});
// The same for the key a row's text stands for; a long key's short form does not tell it, and
// then nothing is asked.
void askKeyDetailsOfText(RedisConnection& connection, const QString& key,
                         std::function<void(const KeyDetails&)> answer);

} // namespace kavlet::dictionary
