/*
 * Translates between the program's values and what travels over MQTT: topic names, JSON payloads,
 * packed spatial samples and CBOR event batches. The topic builders and parsers share the same
 * level names, so a change to one side needs the other changed too. decodeBatch() walks its
 * payload once with a stream reader, and each helper it calls must leave that reader just past the
 * item it was given. Input that cannot be parsed comes back as nullopt. The functions keep no
 * state between calls beyond constant strings.
 */
#include "remote/Protocol.h"

#include "contract/CommonIds.h"
#include "contract/KavletSpatial.h"

#include <QCborStreamReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>
#include <QtEndian>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>

namespace kavlet::remote {

namespace topics {

namespace {
const QString root = QString::fromLatin1(Root);
// These two stand where a board's class name would, which is why parseBoardTopic() turns them
// away: no board class can use either name.
const QString hostLevel = QStringLiteral("host");
const QString replyLevel = QStringLiteral("_reply");

// Tells a real name from a subscription filter or a broken topic: empty levels and those with an
// MQTT wildcard or a slash do not pass.
bool isPlainLevel(const QString& level) {
    return !level.isEmpty() && !level.contains(QLatin1Char('+')) &&
           !level.contains(QLatin1Char('#')) && !level.contains(QLatin1Char('/'));
}
} // namespace

QString status(const QString& host) {
    return QStringList{root, hostLevel, host, QStringLiteral("status")}.join(QLatin1Char('/'));
}

QString alive(const QString& host) {
    return QStringList{root, hostLevel, host, QStringLiteral("alive")}.join(QLatin1Char('/'));
}

QString board(const QString& className, const QString& host, const QString& board) {
    return QStringList{root, className, host, board}.join(QLatin1Char('/'));
}

QString reply(const QString& clientId, const QString& host) {
    return QStringList{root, replyLevel, clientId, host}.join(QLatin1Char('/'));
}

// The MQTT wildcard + in place of the host makes one filter for the answers of every host to this
// client. The same trick turns status() and board() into filters below.
QString replies(const QString& clientId) {
    return reply(clientId, QStringLiteral("+"));
}

QStringList boardsOf(const QString& className) {
    const QString base = board(className, QStringLiteral("+"), QStringLiteral("+"));
    return {base + QStringLiteral("/info"), base + QStringLiteral("/state"),
            base + QStringLiteral("/value/+"), base + QStringLiteral("/event/+")};
}

QString statuses() {
    return status(QStringLiteral("+"));
}

// The part of boardsOf() that tells which boards exist, without their values and events.
// streamsOf() gives the other two filters for a single board, so a client can follow the list of
// boards and the traffic of just one.
QStringList boardListOf(const QString& className) {
    const QString base = board(className, QStringLiteral("+"), QStringLiteral("+"));
    return {base + QStringLiteral("/info"), base + QStringLiteral("/state")};
}

QStringList streamsOf(const QString& boardBase) {
    return {boardBase + QStringLiteral("/value/+"), boardBase + QStringLiteral("/event/+")};
}

QString BoardTopic::base() const {
    return root + QLatin1Char('/') + className + QLatin1Char('/') + host + QLatin1Char('/') + board;
}

// Every message of a board comes through here: its levels are found in place, not split out.
std::optional<BoardTopic> parseBoardTopic(const QString& topic) {
    static const QString prefix = root + QLatin1Char('/');
    if (!topic.startsWith(prefix))
        return std::nullopt;
    // A view into topic, so nothing is copied until the topic has passed every test.
    const QStringView tail = QStringView(topic).mid(prefix.size());
    // Five plain levels at least: the class, host and board, then what is of that board.
    if (tail.contains(QLatin1Char('+')) || tail.contains(QLatin1Char('#')) || tail.isEmpty() ||
        tail.startsWith(QLatin1Char('/')) || tail.endsWith(QLatin1Char('/')) ||
        tail.contains(QLatin1String("//")))
        return std::nullopt;
    // Finds the first three slashes. For the tail Cls/hostA/b1/value/x they are at 3, 9 and 12,
    // which gives the class Cls, the host hostA, the board b1 and the rest value/x. The rest may
    // hold further slashes; a tail with fewer than three is refused.
    qsizetype ends[3];
    qsizetype from = 0;
    for (qsizetype& end : ends) {
        end = tail.indexOf(QLatin1Char('/'), from);
        if (end < 0)
            return std::nullopt;
        from = end + 1;
    }
    const QStringView className = tail.first(ends[0]);
    if (className == hostLevel || className == replyLevel)
        return std::nullopt;
    return BoardTopic{className.toString(),
                      tail.sliced(ends[0] + 1, ends[1] - ends[0] - 1).toString(),
                      tail.sliced(ends[1] + 1, ends[2] - ends[1] - 1).toString(),
                      tail.sliced(ends[2] + 1).toString()};
}

namespace {
QString hostOf(const QString& topic, QLatin1String kind) {
    // Most messages are a board's: they are told apart without taking the topic to pieces.
    static const QString hostTopics = root + QLatin1Char('/') + hostLevel + QLatin1Char('/');
    if (!topic.startsWith(hostTopics) || !topic.endsWith(kind))
        return {};
    const QStringList levels = topic.split(QLatin1Char('/'));
    // Root takes up two levels, so a host's topic has exactly five. The quick test above would
    // also let through a topic with extra levels between the host and its last level; the count
    // refuses those.
    if (levels.size() != 5 || levels[0] + QLatin1Char('/') + levels[1] != root ||
        levels[2] != hostLevel || levels[4] != kind || !isPlainLevel(levels[3]))
        return {};
    return levels[3];
}
} // namespace

QString hostOfStatus(const QString& topic) {
    return hostOf(topic, QLatin1String("status"));
}

QString hostOfAlive(const QString& topic) {
    return hostOf(topic, QLatin1String("alive"));
}

// The client id in the topic may be any plain level: only the host is compared, so this does not
// tell whose reply it is.
bool isReplyTopic(const QString& topic, const QString& host) {
    const QStringList levels = topic.split(QLatin1Char('/'));
    return levels.size() == 5 && levels[0] + QLatin1Char('/') + levels[1] == root &&
           levels[2] == replyLevel && isPlainLevel(levels[3]) && levels[4] == host;
}

} // namespace topics

// The three common ids count as info whatever their access. Other members must be get-only and are
// chosen by the end of their name: a plain Int32 ending in Count or Axes, or a member of any type,
// indexed or not, ending in Min or Max.
bool isInfoMember(const MemberInfo& member) {
    if (member.dispid == CommonIds::SerialNumber || member.dispid == CommonIds::DeviceName ||
        member.dispid == CommonIds::DeviceVersion)
        return true;
    if (member.access != Access::Get)
        return false;
    const QString name = toQString(member.name);
    const bool count =
        !member.indexed && member.type == ValueType::Int32 &&
        (name.endsWith(QLatin1String("Count")) || name.endsWith(QLatin1String("Axes")));
    return count || name.endsWith(QLatin1String("Min")) || name.endsWith(QLatin1String("Max"));
}

// The two spatial members are looked up by their own count only, with no fallback to the general
// names. Null means that the class has no count for the member, so callers must test for it.
const MemberInfo* countMemberOf(const ClassInfo& cls, const MemberInfo& member) {
    // The spatial board counts each kind of axis apart; every other class has one count.
    if (member.name == "AxisAcceleration")
        return findMember(cls, "AccelAxes");
    if (member.name == "AxisMagneticField")
        return findMember(cls, "CompassAxes");
    for (const char* name : {"MotorCount", "ChannelCount"})
        if (const MemberInfo* count = findMember(cls, name))
            return count;
    return nullptr;
}

QJsonValue encodeRefusal(const QString& description, int code) {
    return QJsonObject{{"error", description}, {"code", code}};
}

// Integers take a path of their own because a double holds whole numbers exactly only up to 2 to
// the power 53. A value that cannot be read as a number becomes JSON null, which decodeValue()
// turns into an invalid QVariant.
QJsonValue encodeValue(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::QString:
        return value.toString();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return value.toLongLong();
    default:
        break;
    }
    bool ok = false;
    const double number = value.toDouble(&ok);
    return ok ? QJsonValue(number) : QJsonValue();
}

QVariant decodeValue(const QJsonValue& value) {
    if (value.isBool())
        return value.toBool();
    if (value.isString())
        return value.toString();
    if (value.isDouble()) {
        const double number = value.toDouble();
        // toInteger() gives 0 for a number with a fraction, so 2.5 fails the comparison and stays
        // a double. 3.0 becomes the int 3, while 3000000000 is whole but beyond INT_MAX and stays
        // a double.
        const qint64 whole = value.toInteger();
        // Whole numbers travel as integers, as a board's counts and indexes would.
        if (static_cast<double>(whole) == number && whole >= INT_MIN && whole <= INT_MAX)
            return static_cast<int>(whole);
        return number;
    }
    return {};
}

namespace {
// Nine doubles of 8 bytes and two 32-bit integers: 72 + 8 = 80. encodeSamples() and
// decodeSamples() both step through this layout by hand, so all three have to change together.
constexpr qsizetype SampleBytes = 80;

// The bits pass through an integer so that the byte order is little-endian on any machine; memcpy
// makes the copy without breaking the aliasing rules.
void putDouble(char* at, double value) {
    quint64 bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    qToLittleEndian(bits, at);
}
double takeDouble(const char* at) {
    const quint64 bits = qFromLittleEndian<quint64>(at);
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}
} // namespace

QByteArray encodeSamples(const QVariant& samples) {
    const SpatialSamples list = samples.value<SpatialSamples>();
    // The buffer may start uninitialized because the loop writes all 80 bytes of every sample. A
    // QVariant that holds no samples gives an empty list, and so an empty array.
    QByteArray bytes(list.size() * SampleBytes, Qt::Uninitialized);
    char* at = bytes.data();
    for (const SpatialSample& s : list) {
        // In each record the acceleration starts at byte 0, the rotation rate at 24, the magnetic
        // field at 48, the seconds at 72 and the microseconds at 76.
        for (const double* axes : {s.accel, s.gyroRate, s.magField})
            for (int axis = 0; axis < 3; ++axis, at += 8)
                putDouble(at, axes[axis]);
        qToLittleEndian(s.stampSeconds, at);
        qToLittleEndian(s.stampMicros, at + 4);
        at += 8;
    }
    return bytes;
}

std::optional<QVariant> decodeSamples(const QByteArray& bytes) {
    // 160 bytes give two samples and 100 bytes give nullopt. No bytes at all is a valid, empty
    // list, not a failure.
    if (bytes.size() % SampleBytes != 0)
        return std::nullopt;
    SpatialSamples list;
    list.reserve(bytes.size() / SampleBytes);
    for (const char* at = bytes.constData(); at < bytes.constData() + bytes.size();) {
        SpatialSample s{};
        for (double* axes : {s.accel, s.gyroRate, s.magField})
            for (int axis = 0; axis < 3; ++axis, at += 8)
                axes[axis] = takeDouble(at);
        s.stampSeconds = qFromLittleEndian<std::int32_t>(at);
        s.stampMicros = qFromLittleEndian<std::int32_t>(at + 4);
        at += 8;
        list.append(s);
    }
    return QVariant::fromValue(list);
}

namespace {
// Deep enough for any value a host sends; deeper ones are refused, never recursed into.
constexpr int MaxSkipDepth = 64;

// The whole text string at the reader, however many chunks it came in.
std::optional<QString> readText(QCborStreamReader& reader) {
    QString text;
    auto chunk = reader.readString();
    // The reader moves on to the next item only when it reports EndOfString, so the loop is needed
    // even for text that comes in one chunk.
    while (chunk.status == QCborStreamReader::Ok) {
        text += chunk.data;
        chunk = reader.readString();
    }
    if (chunk.status != QCborStreamReader::EndOfString)
        return std::nullopt;
    return text;
}

std::optional<QByteArray> readBytes(QCborStreamReader& reader) {
    QByteArray bytes;
    auto chunk = reader.readByteArray();
    while (chunk.status == QCborStreamReader::Ok) {
        bytes += chunk.data;
        chunk = reader.readByteArray();
    }
    if (chunk.status != QCborStreamReader::EndOfString)
        return std::nullopt;
    return bytes;
}

// Passes over one item, tags and all: to the reader a tag is an item of its own, before the
// one it tags.
bool skip(QCborStreamReader& reader) {
    while (reader.isTag())
        if (!reader.next())
            return false;
    return reader.next(MaxSkipDepth);
}

// One occurrence's arguments: an array, as many of its items as the event has arguments.
// Anything but an array has none.
bool readOccurrence(QCborStreamReader& reader, const EventInfo& event,
                    EventBatch::Occurrence& occurrence) {
    // args starts as an empty list, so an item that is not an array gives an occurrence without
    // arguments. That is different from no value at all, which means that samples could not be
    // decoded.
    occurrence.args.emplace();
    if (!reader.isArray())
        return skip(reader);
    if (!reader.enterContainer())
        return false;
    for (int i = 0; reader.hasNext(); ++i) {
        // Items beyond the event's own arguments are read past, not refused, so a longer array
        // still decodes and the reader reaches the end of the container.
        if (i >= event.argCount) {
            if (!skip(reader))
                return false;
            continue;
        }
        if (event.args[i] == ValueType::Samples) {
            // Anything but a byte string is no samples at all.
            QByteArray bytes;
            if (reader.isByteArray()) {
                std::optional<QByteArray> read = readBytes(reader);
                if (!read)
                    return false;
                bytes = std::move(*read);
            } else if (!skip(reader)) {
                return false;
            }
            // The count comes from the byte length, so it is set even when the length is not a
            // whole number of records and decoding fails: 100 bytes count as 1.
            if (i == 0)
                occurrence.samples = bytes.size() / 80;
            std::optional<QVariant> samples;
            if (occurrence.args)
                samples = decodeSamples(bytes);
            if (samples)
                occurrence.args->append(*samples);
            else
                occurrence.args.reset();
        } else {
            const QCborValue item = QCborValue::fromCbor(reader);
            if (reader.lastError() != QCborError::NoError)
                return false;
            if (occurrence.args)
                occurrence.args->append(decodeValue(item.toJsonValue()));
        }
    }
    return reader.leaveContainer();
}

bool readEvents(QCborStreamReader& reader, const EventInfo* event, EventBatch& batch) {
    // Without a known event the arguments have no types to decode by, so the whole item is passed
    // over and the batch keeps an empty list; its other fields are still read.
    if (!event || !reader.isArray())
        return skip(reader);
    if (!reader.enterContainer())
        return false;
    while (reader.hasNext()) {
        // The occurrence is added before it is read and filled in place. If reading fails,
        // decodeBatch() discards the whole batch, so a half-filled one is never returned.
        if (!readOccurrence(reader, *event, batch.events.emplace_back()))
            return false;
    }
    return reader.leaveContainer();
}

bool readValues(QCborStreamReader& reader, EventBatch& batch) {
    if (!reader.isMap())
        return skip(reader);
    if (!reader.enterContainer())
        return false;
    while (reader.hasNext()) {
        // A key that is not text leaves name empty. Its value must still be read, or the reader
        // would take that value for the next key.
        std::optional<QString> name;
        if (reader.isString())
            name = readText(reader);
        else if (!skip(reader))
            return false;
        QCborValue value = QCborValue::fromCbor(reader);
        if (reader.lastError() != QCborError::NoError)
            return false;
        if (name)
            batch.values.emplace_back(std::move(*name), std::move(value));
    }
    return reader.leaveContainer();
}
} // namespace

// An empty map is refused like a payload that is no map. Unknown keys are passed over and absent
// ones leave their field as EventBatch made it, so callers cannot tell from the result which keys
// were sent.
std::optional<EventBatch> decodeBatch(const QByteArray& payload, const EventInfo* event) {
    QCborStreamReader reader(payload);
    if (!reader.isMap() || !reader.enterContainer() || !reader.hasNext())
        return std::nullopt;
    EventBatch batch;
    // The order matters: the first four match the entries of numbers and all six match names, so a
    // position found in names serves as the field. Fields itself stands for an unknown key.
    enum Field { Session, Rev, Seq, Stamp, Values, Events, Fields };
    static const QString names[Fields] = {QStringLiteral("session"), QStringLiteral("rev"),
                                          QStringLiteral("seq"),     QStringLiteral("stamp"),
                                          QStringLiteral("values"),  QStringLiteral("events")};
    qint64* numbers[] = {&batch.session, &batch.rev, &batch.seq, &batch.stamp};
    bool seen[Fields] = {};
    while (reader.hasNext()) {
        int field = Fields;
        if (reader.isString()) {
            const std::optional<QString> key = readText(reader);
            if (!key)
                return std::nullopt;
            field = int(std::find(std::begin(names), std::end(names), *key) - std::begin(names));
        } else if (!skip(reader)) {
            return std::nullopt;
        }
        // The first of a key counts, as a lookup in the map would find it.
        bool read = true;
        if (field == Fields || seen[field]) {
            read = skip(reader);
        } else if (field == Values) {
            read = readValues(reader, batch);
        } else if (field == Events) {
            read = readEvents(reader, event, batch);
        } else {
            *numbers[field] = QCborValue::fromCbor(reader).toInteger();
            read = reader.lastError() == QCborError::NoError;
        }
        if (!read || reader.lastError() != QCborError::NoError)
            return std::nullopt;
        if (field != Fields)
            seen[field] = true;
    }
    if (!reader.leaveContainer())
        return std::nullopt;
    return batch;
}

// Microseconds since the Unix epoch: 12 s and 345678900 ns give 12345678, the rest being cut off.
// This clock can jump when the system time is set, so a difference between two readings may even
// be negative.
qint64 wallMicros() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<qint64>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

QByteArray toPayload(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// An empty payload, which MQTT uses to clear a retained message, is no JSON and gives nullopt, as
// does a document whose top level is an array. An empty object is accepted.
std::optional<QJsonObject> fromPayload(const QByteArray& payload) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(payload, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

} // namespace kavlet::remote
