#pragma once

#include "contract/Members.h"

#include <QByteArray>
#include <QCborValue>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QVariant>

#include <optional>
#include <utility>
#include <vector>

// What a board host and the programs that reach its boards say to each other over the broker:
// the topics (DESIGN.md, "Boards on another machine") and the payloads on them.
namespace kavlet::remote {

namespace topics {
inline constexpr char Root[] = "kavlet/v1";
// kavlet/v1/host/<host>/status: retained, the host's last will.
QString status(const QString& host);
// kavlet/v1/host/<host>/alive: not retained, the host's heartbeat.
QString alive(const QString& host);
// kavlet/v1/<Class>/<host>/<board>: the base of one board's topics.
QString board(const QString& className, const QString& host, const QString& board);
// kavlet/v1/_reply/<client>/<host>: where one program's answers from one host come; only that
// host may publish there.
QString reply(const QString& clientId, const QString& host);
// What a program subscribes to for its answers from every host.
QString replies(const QString& clientId);
// What a program subscribes to for the boards of one class, and for every host's status.
QStringList boardsOf(const QString& className);
QString statuses();
// What lists the boards of a class (their info and state), and one board's values and events.
QStringList boardListOf(const QString& className);
QStringList streamsOf(const QString& boardBase);

// The parts of a board topic: base, and what follows it ("info", "state", "value/Voltage").
struct BoardTopic {
    QString className, host, board, rest;
    QString base() const;
};
std::optional<BoardTopic> parseBoardTopic(const QString& topic);
// The host of a status topic, or empty.
QString hostOfStatus(const QString& topic);
// The host of a heartbeat topic, or empty.
QString hostOfAlive(const QString& topic);
// Whether this host may answer to this response topic: a program's reply topic for this host,
// no wildcard.
bool isReplyTopic(const QString& topic, const QString& host);
} // namespace topics

// A member is one of a board's fixed facts, sent once per attach in its retained info: its
// identity, its counts and its ranges. Every other readable member is a value that changes.
bool isInfoMember(const MemberInfo& member);
// The count member that says how many indexes an indexed member has ("MotorCount").
const MemberInfo* countMemberOf(const ClassInfo& cls, const MemberInfo& member);
// Indexes beyond this are never read or sent, whatever a board says its count is.
inline constexpr int MaxIndexes = 64;

// One member's reading as it travels: its value (encodeValue), or the board's refusal; an
// indexed member is a JSON array of these, one per index.
QJsonValue encodeRefusal(const QString& description, int code);
// A value as a reading, a call's argument or a put's new value.
QJsonValue encodeValue(const QVariant& value);
QVariant decodeValue(const QJsonValue& value);

// Event arguments, with spatial samples as little-endian packed records of 80 bytes.
QByteArray encodeSamples(const QVariant& samples);
std::optional<QVariant> decodeSamples(const QByteArray& bytes);

// One event batch of a board, as read from its CBOR map: "session", "rev", "seq" and "stamp"
// (0 when missing or not a number), the "values" that changed with it (string keys only, in
// their order) and the occurrences of "events", each with its arguments as the event has them.
struct EventBatch {
    struct Occurrence {
        std::optional<QVariantList> args; // none: its samples are not whole records
        qint64 samples = 0;               // records of its first argument, when that is samples
    };
    qint64 session = 0, rev = 0, seq = 0, stamp = 0;
    std::vector<std::pair<QString, QCborValue>> values;
    std::vector<Occurrence> events;
};
// Read straight from the bytes, with no tree of the whole batch. None for what is not CBOR, is
// cut short, or is not a map of one entry at least. Without the event (one this class does not
// have), its occurrences are passed over.
std::optional<EventBatch> decodeBatch(const QByteArray& payload, const EventInfo* event);

// Microseconds on the wall clock, the stamp of every event batch.
qint64 wallMicros();

// The payload of a retained or request message: one compact JSON object.
QByteArray toPayload(const QJsonObject& object);
std::optional<QJsonObject> fromPayload(const QByteArray& payload);

} // namespace kavlet::remote
