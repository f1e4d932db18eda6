/*
 * Turns what a simulated board does into lines of JSON and feeds them to one client's socket. The
 * append functions write straight into a byte array: a head opens the object, then the caller adds
 * its fields and closes it with a brace and a newline. BoardStream registers as the board's
 * observer, builds its lines in pending_ and lets a single-shot timer hand the batch to the
 * socket. Bytes in pending_ and bytes the socket still holds count together as the backlog, which
 * decides whether the next activity is written or only counted as lost.
 */
#include "benchserver/BenchStream.h"

#include "benchserver/BenchProtocol.h"
#include "contract/KavletSpatial.h"

#include <QJsonDocument>

#include <charconv>
#include <cmath>
#include <type_traits>

namespace kavlet::sim {

namespace {

// Twenty characters hold the longest value, -9223372036854775808, so 24 are enough. std::to_chars
// writes no terminator, hence the append by length.
void appendInteger(QByteArray& out, long long value) {
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    out.append(text, end - text);
}

// The shortest text that reads back as the same double. JSON has no NaN or infinity: those
// go as text, which the recorder writes as it is.
void appendNumber(QByteArray& out, double value) {
    if (!std::isfinite(value)) {
        bench::appendJsonString(out, std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf");
        return;
    }
    // The longest result takes 24 characters, as in -2.2250738585072014e-308, so the conversion
    // fits.
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    out.append(text, end - text);
}

// Each sample is one flat array of eleven numbers: three accel, three gyroRate, three magField,
// then seconds and microseconds. A reader tells them apart by position alone, so the order is part
// of the format. An empty batch gives [].
void appendSamples(QByteArray& out, const SpatialSamples& samples) {
    out += '[';
    for (qsizetype i = 0; i < samples.size(); ++i) {
        const SpatialSample& s = samples[i];
        out += i ? ",[" : "[";
        for (const double* axes : {s.accel, s.gyroRate, s.magField}) {
            for (int axis = 0; axis < 3; ++axis) {
                appendNumber(out, axes[axis]);
                // The ninth reading gets a comma too, since the seconds follow it.
                out += ',';
            }
        }
        appendInteger(out, s.stampSeconds);
        out += ',';
        appendInteger(out, s.stampMicros);
        out += ']';
    }
    out += ']';
}

void appendValue(QByteArray& out, const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Bool:
        out += value.toBool() ? "true" : "false";
        return;
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
        appendInteger(out, value.toLongLong());
        return;
    case QMetaType::Double:
    case QMetaType::Float:
        // A float is widened first and printed as a double: 0.1f comes out as 0.10000000149011612.
        appendNumber(out, value.toDouble());
        return;
    case QMetaType::UnknownType:
        out += "null";
        return;
    default:
        // The id of a custom type is looked up at run time, so it cannot be a case label. Other
        // types go as text, and one with no conversion to a string gives an empty string.
        if (value.typeId() == qMetaTypeId<SpatialSamples>())
            appendSamples(out, value.value<SpatialSamples>());
        else
            bench::appendJsonString(out, value.toString().toUtf8());
    }
}

void appendList(QByteArray& out, const QVariantList& values) {
    out += '[';
    for (qsizetype i = 0; i < values.size(); ++i) {
        if (i)
            out += ',';
        appendValue(out, values[i]);
    }
    out += ']';
}

const char* kindName(BoardActivity::Kind kind) {
    switch (kind) {
    case BoardActivity::Kind::Event:
        return "event";
    case BoardActivity::Kind::Get:
        return "get";
    case BoardActivity::Kind::Put:
        return "put";
    case BoardActivity::Kind::Call:
        break;
    }
    return "call";
}

bool isSampleBatch(const BoardActivity& activity) {
    return activity.kind == BoardActivity::Kind::Event && !activity.values.isEmpty() &&
           activity.values.front().typeId() == qMetaTypeId<SpatialSamples>();
}

// An event whose first argument is a whole number names a motor, channel or input by it.
bool isIndexedEvent(const SimulatedBoard& board, const BoardActivity& activity) {
    if (activity.kind != BoardActivity::Kind::Event || activity.values.isEmpty())
        return false;
    // The argument type the class declares decides, not the type of the value at hand. An event
    // the class does not list counts as not indexed.
    const EventInfo* info = findEvent(board.classInfo(), activity.name.toString().toStdString());
    return info && info->argCount > 0 && info->args[0] == ValueType::Int32;
}

// How many rows of a recording an activity makes: a batch of samples one per sample.
qint64 rowsOf(const BoardActivity& activity) {
    if (isSampleBatch(activity))
        return std::max<qint64>(1, activity.values.front().value<SpatialSamples>().size());
    return 1;
}

} // namespace

QByteArray encodeActivity(const SimulatedBoard& board, const BoardActivity& activity,
                          qint64 monotonicUs, qint64 wallUs) {
    QByteArray out;
    appendActivity(out, board, activity, monotonicUs, wallUs);
    return out;
}

// Leaves the object open: the caller goes on with a comma and its next field, and has to close the
// line itself.
void appendHead(QByteArray& out, const SimulatedBoard& board, qint64 monotonicUs, qint64 wallUs) {
    out += "{\"t\":";
    appendInteger(out, monotonicUs);
    out += ",\"wall\":";
    appendInteger(out, wallUs);
    out += ",\"serial\":";
    appendInteger(out, board.identity().serialNumber);
}

void appendBoard(QByteArray& out, const SimulatedBoard& board, qint64 monotonicUs, qint64 wallUs) {
    appendHead(out, board, monotonicUs, wallUs);
    out += ",\"kind\":\"board\",\"model\":";
    bench::appendJsonString(out, board.identity().deviceName.toUtf8());
    out += ",\"inputs\":";
    // Compact output has no line breaks, which would split the object for a client that reads line
    // by line.
    out += QJsonDocument(board.inputs()).toJson(QJsonDocument::Compact);
    out += "}\n";
}

void appendActivity(QByteArray& out, const SimulatedBoard& board, const BoardActivity& activity,
                    qint64 monotonicUs, qint64 wallUs) {
    appendHead(out, board, monotonicUs, wallUs);
    out += ",\"kind\":\"";
    out += kindName(activity.kind);
    out += "\",\"name\":";
    // Member names are plain ASCII from the dispatch tables; only an event's name is a QString.
    activity.name.visit([&out](auto name) {
        // fromRawData wraps the characters without copying them, which is enough because they
        // outlive the call.
        if constexpr (std::is_same_v<decltype(name), QStringView>)
            bench::appendJsonString(out, name.toUtf8());
        else
            bench::appendJsonString(
                out,
                QByteArray::fromRawData(reinterpret_cast<const char*>(name.data()), name.size()));
    });
    const QVariantList& values = activity.values;
    // Only the first argument is written here; a count passed after it can be had from the array's
    // length.
    if (isSampleBatch(activity)) {
        out += ",\"samples\":";
        appendSamples(out, values.front().value<SpatialSamples>());
    } else if (isIndexedEvent(board, activity)) {
        // The first argument moves out of the list: values 2 and 1500 become index 2 and values
        // [1500].
        out += ",\"index\":";
        appendInteger(out, values.front().toLongLong());
        out += ",\"values\":";
        appendList(out, values.mid(1));
    } else {
        // Presence is tested, not the number, so index 0 is written too.
        if (activity.index) {
            out += ",\"index\":";
            appendInteger(out, *activity.index);
        }
        out += ",\"values\":";
        appendList(out, values);
    }
    if (!activity.error.isEmpty()) {
        out += ",\"error\":";
        bench::appendJsonString(out, activity.error.toUtf8());
    }
    out += "}\n";
}

BoardStream::BoardStream(SimulatedBoard* board, QLocalSocket* socket, QObject* parent)
    : QObject(parent)
    , board_(board)
    , socket_(socket) {
    flush_.setSingleShot(true);
    flush_.setInterval(FlushMs);
    connect(&flush_, &QTimer::timeout, this, &BoardStream::flush);
    // Registered last, so the timer is set up before the first activity can arrive.
    board->addObserver(this);
}

BoardStream::~BoardStream() {
    if (board_)
        board_->removeObserver(this);
}

void BoardStream::observe(const SimulatedBoard& board, const BoardActivity& activity) {
    if (socket_->state() != QLocalSocket::ConnectedState)
        return;
    // Once over the limit, lines are dropped until the client has read half the backlog.
    const qsizetype waiting = backlog();
    // The limit is 8 MiB. At 6 MiB waiting, a stream that was writing goes on writing, while one
    // that was dropping goes on dropping until 4 MiB or less remain. The gap keeps it from
    // switching at each line near the limit.
    dropping_ = dropping_ ? waiting > MaxBacklogBytes / 2 : waiting > MaxBacklogBytes;
    if (dropping_) {
        lost_ += rowsOf(activity);
        return;
    }
    const qint64 t = activity.monotonicUs;
    const qint64 wall = activity.wallUs;
    // The lost line has no time of its own and takes that of the activity that follows it.
    if (lost_ > 0) {
        appendHead(pending_, board, t, wall);
        pending_ += ",\"kind\":\"lost\",\"rows\":";
        appendInteger(pending_, lost_);
        pending_ += "}\n";
        lost_ = 0;
    }
    // What the board is as it attaches (its model, its counts) comes first, so a recording
    // can plug in the same board again.
    if (activity.kind == BoardActivity::Kind::Event && activity.name == QLatin1String("OnAttach"))
        appendBoard(pending_, board, t, wall);
    appendActivity(pending_, board, activity, t, wall);
    // Restarting a running timer would put the flush off for as long as lines came less than 20 ms
    // apart.
    if (!flush_.isActive())
        flush_.start();
}

void BoardStream::flush() {
    // Written bytes move to the socket's own buffer and stay in the backlog until they are sent.
    // With the client gone, the batch is discarded.
    if (socket_->state() == QLocalSocket::ConnectedState && !pending_.isEmpty())
        socket_->write(pending_);
    pending_.clear();
}

} // namespace kavlet::sim
