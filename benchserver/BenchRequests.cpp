// The requests kavlet-bench may send, each checked in full before anything changes.
#include "benchserver/BenchProtocol.h"
#include "benchserver/BenchServer.h"
#include "boards/SimulatedBoard.h"
#include "boards/SimulatedSpatial.h"
#include "contract/KavletSpatial.h"
#include "toolkit/Form.h"
#include "toolkit/WindowDump.h"

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageBox>
#include <QPixmap>
#include <QStringList>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <variant>

namespace kavlet::sim {

namespace {

// The longest wait an attach may ask for, whether the board is simulated here or carried to a
// host.
constexpr int MaxAttachWaitMs = 10000;
// A remote board's detach reaches the window with the host's next message.
constexpr int MaxDetachShownMs = 2000;
constexpr qsizetype MaxModelLength = 64;
// Limits event names in raise as well as input names in set.
constexpr qsizetype MaxInputNameLength = 64;
// Limits an error's description and also each text argument of a raised event.
constexpr qsizetype MaxDescriptionLength = 255;

// A JSON number that is a whole number within [min, max].
std::optional<qint64> wholeNumber(const QJsonValue& value, qint64 min, qint64 max) {
    if (!value.isDouble())
        return std::nullopt;
    // JSON has one number type, so 3.0 passes as 3 while 3.5 is refused. The range is tested
    // before the cast because converting a double that qint64 cannot hold is undefined. The
    // callers' bounds all fit in 32 bits and are therefore exact as doubles.
    const double number = value.toDouble();
    if (!std::isfinite(number) || number != std::floor(number) ||
        number < static_cast<double>(min) || number > static_cast<double>(max))
        return std::nullopt;
    return static_cast<qint64>(number);
}

bool isOneLineOfText(const QString& text) {
    // Line feeds, tabs and NUL all fall in this category, so a text that passes stays on one line
    // wherever it is shown.
    return std::none_of(text.begin(), text.end(),
                        [](QChar c) { return c.category() == QChar::Other_Control; });
}

// A request's field: absent (nullopt), its value, or why it does not fit.
template <typename T> using Field = std::variant<std::optional<T>, QString>;

// A text field: absent is fine unless required; present, it is one line of 1..max
// characters.
Field<QString> textField(const QJsonObject& request, const QString& key, qsizetype max,
                         bool required) {
    const QJsonValue value = request.value(key);
    // Only a missing key counts as absent. An explicit null is not undefined, so it goes on to the
    // check below and is refused as no string.
    if (value.isUndefined()) {
        if (required)
            return QStringLiteral("missing \"%1\"").arg(key);
        return std::nullopt;
    }
    const QString text = value.toString();
    // toString gives an empty text for a value that is no string, which is why isString is tested
    // too. The length counts UTF-16 units, so a character outside the basic plane counts as two.
    if (!value.isString() || text.isEmpty() || text.size() > max || !isOneLineOfText(text))
        return QStringLiteral("\"%1\" is one line of 1 to %2 characters").arg(key).arg(max);
    return std::optional<QString>(text); // a bare QString would be the refusal
}

// Like textField, but never required: an absent number comes back as nullopt and the caller picks
// the default with value_or.
Field<qint64> numberField(const QJsonObject& request, const QString& key, qint64 min, qint64 max) {
    const QJsonValue value = request.value(key);
    if (value.isUndefined())
        return std::nullopt;
    if (const auto number = wholeNumber(value, min, max))
        return number;
    return QStringLiteral("\"%1\" is a whole number from %2 to %3").arg(key).arg(min).arg(max);
}

// The first of the fields that does not fit, in the order given; nullptr when all do.
template <typename... T> const QString* refusalOf(const Field<T>&... fields) {
    // The fold runs left to right and keeps the first refusal found: with a bad serial and a bad
    // wait, the client is told about the serial. The pointer refers into the caller's field, so
    // the fields must outlive its use.
    const QString* why = nullptr;
    ((why = why ? why : std::get_if<QString>(&fields)), ...);
    return why;
}

// Call this only after refusalOf returned nullptr for the field: std::get throws when the variant
// holds a refusal.
template <typename T> const std::optional<T>& valueOf(const Field<T>& field) {
    return std::get<std::optional<T>>(field);
}

// The form that window operations act on: the first visible one, else the first hidden one, so a
// program whose form is hidden can still be dumped. It is nullptr in a program without a
// QApplication, which cannot have widgets, and carryOut turns that into a refusal.
ui::Form* window() {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return nullptr;
    ui::Form* hidden = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* form = qobject_cast<ui::Form*>(w)) {
            if (form->isVisible())
                return form;
            hidden = hidden ? hidden : form;
        }
    }
    return hidden;
}

// Message boxes that are open, waiting for the user, as the window's dump has them.
QJsonArray openMessages() {
    QJsonArray messages;
    for (const QWidget* w : QApplication::topLevelWidgets())
        if (const auto* box = qobject_cast<const QMessageBox*>(w); box && box->isVisible())
            messages.append(QJsonObject{{QStringLiteral("caption"), box->windowTitle()},
                                        {QStringLiteral("text"), box->text()}});
    return messages;
}

QJsonObject success() {
    return {{QStringLiteral("ok"), true}};
}

// The members are given by position here and in done, so a change to the order or number of
// BenchOutcome's members must be made in both.
BenchOutcome fail(const QString& why) {
    return {BenchServer::failure(why), {}, {}, 0, {}, {}, {}, {}, false};
}

BenchOutcome done(const QJsonObject& reply) {
    return {reply, {}, {}, 0, {}, {}, {}, {}, false};
}

// A batch of samples as a replay sends it: per sample nine readings (acceleration, angular
// rate and field on three axes) and its stamp in seconds and microseconds.
std::variant<SpatialSamples, QString> samplesOf(const QJsonValue& value) {
    // toArray gives an empty array for any other kind of value, so a wrong type, an empty batch
    // and one that is too long share a single refusal.
    const QJsonArray rows = value.toArray();
    if (!value.isArray() || rows.isEmpty() || rows.size() > SimulatedSpatial::BatchMax)
        return QStringLiteral("samples are 1 to %1 arrays of 11 numbers")
            .arg(SimulatedSpatial::BatchMax);
    SpatialSamples samples;
    samples.reserve(rows.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const QJsonArray row = rows[i].toArray();
        SpatialSample s{};
        // Reading k goes to array k / 3, axis k % 3: k = 5 lands in gyroRate[2], k = 6 in
        // magField[0].
        double* readings[] = {s.accel, s.gyroRate, s.magField};
        // A row of the wrong length clears fits at once, which skips the readings and the stamp,
        // so no element past the end of a short row is read.
        bool fits = row.size() == 11;
        for (int k = 0; fits && k < 9; ++k) {
            fits = row[k].isDouble() && std::isfinite(row[k].toDouble());
            readings[k / 3][k % 3] = row[k].toDouble();
        }
        // The upper bound is the largest int, so the narrowing casts below keep the value.
        const auto seconds =
            fits ? wholeNumber(row[9], 0, std::numeric_limits<int>::max()) : std::nullopt;
        const auto micros = fits ? wholeNumber(row[10], 0, 999999) : std::nullopt;
        // A bad reading also ends here, since both stamps are left empty when fits is false. One
        // bad sample refuses the whole batch.
        if (!seconds || !micros)
            return QStringLiteral("sample %1 is not 9 readings, whole seconds and 0 to 999999 "
                                  "microseconds")
                .arg(i);
        s.stampSeconds = static_cast<std::int32_t>(*seconds);
        s.stampMicros = static_cast<std::int32_t>(*micros);
        samples.append(s);
    }
    return samples;
}

// Base64 with its padding (RFC 4648), a table lookup a character: Qt's decoder takes a good
// share of a replay's time. Nothing when the text is no base64.
std::optional<QByteArray> fromBase64(QStringView text) {
    // Built on the first call and shared by later ones. Characters outside the alphabet keep -1,
    // and '=' is one of them, so padding anywhere but at the end makes the text invalid.
    static const auto values = [] {
        std::array<std::int32_t, 128> table{};
        table.fill(-1);
        const char* const alphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::int32_t i = 0; i < 64; ++i)
            table[static_cast<size_t>(alphabet[i])] = i;
        return table;
    }();
    // The bound is tested before the lookup because the table has 128 entries and a char16_t can
    // be far larger.
    const auto value = [](char16_t c) { return c < 128 ? values[c] : -1; };
    if (text.isEmpty() || text.size() % 4 != 0)
        return std::nullopt;
    // Two '=' are looked for first, as a text ending in two also ends in one.
    const qsizetype padding = text.endsWith(u"==") ? 2 : text.endsWith(u'=') ? 1 : 0;
    // The size is exact, so the loop fills every byte of the uninitialised buffer or returns
    // without it. For TQ== it is 4 / 4 * 3 - 2 = 1 byte.
    QByteArray bytes(text.size() / 4 * 3 - padding, Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(bytes.data());
    const char16_t* in = text.utf16();
    const char16_t* const last = in + text.size() - 4;
    for (; in <= last; in += 4) {
        // The last group's padding counts as zeros, and only its bytes before it are kept.
        const bool padded = in == last && padding > 0;
        const std::int32_t v0 = value(in[0]);
        const std::int32_t v1 = value(in[1]);
        const std::int32_t v2 = padded && padding == 2 ? 0 : value(in[2]);
        const std::int32_t v3 = padded ? 0 : value(in[3]);
        // A single -1 sets the sign bit of the combined value, so one test covers all four
        // characters.
        if ((v0 | v1 | v2 | v3) < 0)
            return std::nullopt;
        // Four 6-bit values make 24 bits. In TQ==, T is 19 and Q is 16, which gives 0x4d0000; its
        // top byte, 0x4d, is the letter M and the only byte kept.
        const auto group = static_cast<std::uint32_t>(v0 << 18 | v1 << 12 | v2 << 6 | v3);
        *out++ = static_cast<unsigned char>(group >> 16);
        // One '=' leaves two bytes in the last group, two leave one. Writing more would run past
        // the end of the buffer.
        if (!padded || padding == 1)
            *out++ = static_cast<unsigned char>(group >> 8);
        if (!padded)
            *out++ = static_cast<unsigned char>(group);
    }
    return bytes;
}

// A batch of samples packed as a replay sends it (base64): per sample its nine readings as
// little-endian doubles, then its stamp's seconds and microseconds as little-endian 32-bit
// integers, 80 bytes in all. The same batch as samplesOf's, read without a number's text.
std::variant<SpatialSamples, QString> packedSamplesOf(const QJsonValue& value) {
    // 9 * 8 + 2 * 4 = 80 bytes a sample. A replay's sender must pack to the same layout, as the
    // size check below accepts only multiples of it.
    constexpr qsizetype Each = 9 * 8 + 2 * 4;
    const QString text = value.toString();
    const std::optional<QByteArray> decoded = fromBase64(text);
    // Text that is no base64 becomes an empty array here, so it gets the same refusal as an empty
    // batch or a value that is no string.
    const QByteArray bytes = decoded.value_or(QByteArray());
    if (!value.isString() || bytes.isEmpty() || bytes.size() % Each != 0 ||
        bytes.size() / Each > SimulatedSpatial::BatchMax)
        return QStringLiteral("sampleBytes is the base64 of 1 to %1 samples of %2 bytes")
            .arg(SimulatedSpatial::BatchMax)
            .arg(Each);
    SpatialSamples samples;
    samples.reserve(bytes.size() / Each);
    for (qsizetype i = 0; i < bytes.size() / Each; ++i) {
        // Sample i starts at byte 80 * i: 160 bytes hold two samples, the second from byte 80.
        // Within a sample the readings take bytes 0 to 71, the seconds start at 72 and the
        // microseconds at 76.
        const char* at = bytes.constData() + i * Each;
        SpatialSample s{};
        double* readings[] = {s.accel, s.gyroRate, s.magField};
        bool fits = true;
        for (int k = 0; k < 9; ++k) {
            // qFromLittleEndian reads from any address and converts to the machine's byte order,
            // so neither the buffer's alignment nor the processor matters.
            const double reading = qFromLittleEndian<double>(at + 8 * k);
            fits = fits && std::isfinite(reading);
            readings[k / 3][k % 3] = reading;
        }
        s.stampSeconds = qFromLittleEndian<std::int32_t>(at + 72);
        s.stampMicros = qFromLittleEndian<std::int32_t>(at + 76);
        // Any 64 bits make a double, so NaN and infinity can arrive here although JSON numbers
        // cannot express them. The stamps are read as signed, so a value with its top bit set
        // turns up negative and is refused.
        if (!fits || s.stampSeconds < 0 || s.stampMicros < 0 || s.stampMicros > 999999)
            return QStringLiteral("sample %1 is not 9 readings, whole seconds and 0 to 999999 "
                                  "microseconds")
                .arg(i);
        samples.append(s);
    }
    return samples;
}

// An event's arguments from JSON, each of the event's type.
std::variant<QVariantList, QString> eventArgs(const EventInfo& event, const QJsonValue& value) {
    const QJsonArray given = value.toArray();
    // The count must match exactly; there are no defaults for arguments left out. It also keeps
    // the loop below within both lists.
    if (!value.isArray() || given.size() != event.argCount)
        return QStringLiteral("%1 takes %2 arguments")
            .arg(toQString(event.name), QString::number(event.argCount));
    QVariantList args;
    for (int i = 0; i < event.argCount; ++i) {
        const QJsonValue arg = given[i];
        // Arguments are numbered from 1 in a refusal, unlike the samples of a batch, which are
        // numbered from 0.
        const auto bad = [&](const char* what) {
            return QStringLiteral("argument %1 of %2 is %3")
                .arg(i + 1)
                .arg(toQString(event.name), QLatin1String(what));
        };
        switch (event.args[static_cast<size_t>(i)]) {
        case ValueType::Int32: {
            // The full int range is allowed, so the cast below cannot change the number.
            const auto number =
                wholeNumber(arg, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
            if (!number)
                return bad("a 32-bit whole number");
            args.append(static_cast<int>(*number));
            break;
        }
        case ValueType::Double:
            if (!arg.isDouble() || !std::isfinite(arg.toDouble()))
                return bad("a number");
            args.append(arg.toDouble());
            break;
        case ValueType::Bool:
            if (!arg.isBool())
                return bad("true or false");
            args.append(arg.toBool());
            break;
        case ValueType::Text:
            // Unlike textField, this lets an empty text and line breaks through; only the type and
            // the length are checked.
            if (!arg.isString() || arg.toString().size() > MaxDescriptionLength)
                return bad("a text");
            args.append(arg.toString());
            break;
        case ValueType::Samples: {
            // The batch is checked sample by sample in samplesOf, and its refusal is passed on as
            // it stands because it already names the sample at fault.
            std::variant<SpatialSamples, QString> samples = samplesOf(arg);
            if (const QString* why = std::get_if<QString>(&samples))
                return *why;
            args.append(QVariant::fromValue(std::get<SpatialSamples>(samples)));
            break;
        }
        case ValueType::Void:
            return bad("nothing");
        }
    }
    // A batch's count is its number of samples.
    if (event.args[0] == ValueType::Samples && args.size() == 2 &&
        args[1].toInt() != args[0].value<SpatialSamples>().size())
        return QStringLiteral("the count of %1 is not its number of samples")
            .arg(toQString(event.name));
    return args;
}

// A batch of samples given packed, as the arguments of its event.
std::variant<QVariantList, QString> packedArgs(const EventInfo& event, const QJsonObject& fields) {
    // Stands in for eventArgs when sampleBytes is given. The batch must be the event's first
    // argument, and the list returned is the batch followed by its count.
    if (event.args[0] != ValueType::Samples)
        return QStringLiteral("%1 takes no samples").arg(toQString(event.name));
    if (fields.contains(QStringLiteral("samples")) || fields.contains(QStringLiteral("values")))
        return QStringLiteral("a batch is given as samples or as sampleBytes, not both");
    std::variant<SpatialSamples, QString> samples =
        packedSamplesOf(fields.value(QStringLiteral("sampleBytes")));
    if (const QString* why = std::get_if<QString>(&samples))
        return *why;
    // The count is taken first because the next line may move the samples out of the variant.
    const auto count = static_cast<int>(std::get<SpatialSamples>(samples).size());
    return QVariantList{QVariant::fromValue(std::get<SpatialSamples>(std::move(samples))), count};
}

} // namespace

// What a request acts on, found before its handler runs.
enum class Target { Program, Window, Board };

// One row of the operations table. The fields are the keys the operation takes besides op, id and
// quiet, which carryOut allows everywhere; any other key is refused.
struct BenchOperation {
    const char* name;
    Target target;
    QStringList fields;
};

// Turns one line of the protocol into a request object. A line that cannot be parsed gets a reply
// without an id, since none could be read from it.
BenchOutcome BenchServer::handle(const QByteArray& line) {
    QJsonParseError parse{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &parse);
    if (parse.error != QJsonParseError::NoError)
        return fail(QStringLiteral("malformed request: %1 at byte %2")
                        .arg(parse.errorString())
                        .arg(parse.offset));
    if (!document.isObject())
        return fail(QStringLiteral("a request is a JSON object"));
    return handle(document.object());
}

// Looks up the operation, lets carryOut check and run it, then adds what is common to all replies:
// the id and whether the reply may be left out.
BenchOutcome BenchServer::handle(const QJsonObject& request) {
    // A new operation needs a row here and a handler. A Board operation must list "board" among
    // its fields, or carryOut would refuse the very key that pick reads.
    static const struct {
        BenchOperation op;
        Handler run;
    } operations[] = {
        {{"list", Target::Program, {}}, &BenchServer::list},
        {{"dump", Target::Window, {}}, &BenchServer::dump},
        {{"screenshot", Target::Window, {}}, &BenchServer::screenshot},
        {{"answer", Target::Window, {}}, &BenchServer::answer},
        {{"detach", Target::Board, {"board"}}, &BenchServer::detach},
        {{"attach", Target::Board, {"board", "model", "serial", "wait"}}, &BenchServer::attach},
        {{"set", Target::Board, {"board", "input", "value"}}, &BenchServer::set},
        {{"error", Target::Board, {"board", "description", "code"}}, &BenchServer::error},
        {{"subscribe", Target::Board, {"board"}}, &BenchServer::subscribe},
        {{"replay", Target::Board, {"board", "on"}}, &BenchServer::replay},
        {{"raise", Target::Board, {"board", "event", "index", "values", "samples", "sampleBytes"}},
         &BenchServer::raise},
    };

    // The id and quiet are checked before the operation is looked up, so a request with a
    // malformed one changes nothing.
    const QJsonValue id = request.value(QStringLiteral("id"));
    if (!id.isUndefined() && !id.isString() && !id.isDouble())
        return fail(QStringLiteral("\"id\" is a text or a number"));
    const QJsonValue quiet = request.value(QStringLiteral("quiet"));
    if (!quiet.isUndefined() && !quiet.isBool())
        return fail(QStringLiteral("\"quiet\" is true or false"));
    // A missing op and one that is no text both become an empty name, which matches no row and
    // gets its own message below.
    const QString opName = request.value(QStringLiteral("op")).toString();
    const auto entry =
        std::find_if(std::begin(operations), std::end(operations),
                     [&](const auto& e) { return opName == QLatin1String(e.op.name); });
    BenchOutcome outcome = entry != std::end(operations) ? carryOut(entry->op, entry->run, request)
                           : opName.isEmpty()
                               ? fail(QStringLiteral("a request needs an \"op\""))
                               : fail(QStringLiteral("unknown op \"%1\"").arg(opName));
    // The reply names its request, so a client may send several before reading.
    if (!id.isUndefined())
        outcome.reply[QStringLiteral("id")] = id;
    // A refusal is never quiet, so a client that sends many quiet requests still learns which one
    // failed. An attach with waitFor set is not quiet either, as its client asked to hear the
    // result.
    outcome.quiet =
        quiet.toBool() && !outcome.waitFor && outcome.reply.value(QStringLiteral("ok")).toBool();
    return outcome;
}

// Every request is checked the same way before its handler runs: no field its operation does
// not take, and the window or the board it acts on found.
BenchOutcome BenchServer::carryOut(const BenchOperation& op, Handler run,
                                   const QJsonObject& fields) {
    // An unknown key is refused rather than ignored, so a misspelt "serail" cannot attach a board
    // with its old serial number unnoticed.
    for (auto field = fields.begin(); field != fields.end(); ++field) {
        const QString key = field.key();
        if (key != QLatin1String("op") && key != QLatin1String("id") &&
            key != QLatin1String("quiet") && !op.fields.contains(key))
            return fail(QStringLiteral("%1 takes no \"%2\"").arg(QLatin1String(op.name), key));
    }
    // With remote_ set, no Board operation reaches its handler here; Program and Window operations
    // still run in this process.
    if (op.target == Target::Board && remote_)
        return carryToHost(op, fields);
    BenchRequest request{fields, nullptr, {}, nullptr};
    if (op.target == Target::Window) {
        request.window = window();
        if (!request.window)
            return fail(QStringLiteral("%1 shows no window").arg(program()));
    } else if (op.target == Target::Board) {
        std::variant<Watched, QString> picked = pick(fields);
        if (const QString* why = std::get_if<QString>(&picked))
            return fail(*why);
        request.boardName = std::get<Watched>(picked).name;
        request.board = std::get<Watched>(picked).board;
    }
    // By now a Window operation has a window that is not null, and a Board operation has the board
    // and the name that pick found, so the handlers do not look for them again.
    return (this->*run)(request);
}

// The key names are shared with carryToHost, which replaces "board", "open" and "attached" in a
// host's description; a key renamed here must be renamed there too. Plugged, open and attached are
// reported apart because a board can be plugged in without being open or attached.
QJsonObject BenchServer::describe(const QString& name, const SimulatedBoard& board) const {
    return {{QStringLiteral("board"), name},
            {QStringLiteral("class"), toQString(board.classInfo().className)},
            {QStringLiteral("progId"), toQString(board.classInfo().progId)},
            {QStringLiteral("model"), board.identity().deviceName},
            {QStringLiteral("serial"), board.identity().serialNumber},
            {QStringLiteral("version"), board.identity().deviceVersion},
            {QStringLiteral("plugged"), board.isPlugged()},
            {QStringLiteral("open"), board.isOpen()},
            {QStringLiteral("attached"), board.isAttached()},
            {QStringLiteral("inputs"), board.inputs()}};
}

// Success, with the board as it is now.
BenchOutcome BenchServer::boardReply(const BenchRequest& request) const {
    // The description is a snapshot, so handlers call this after they have changed the board.
    QJsonObject reply = success();
    reply[QStringLiteral("board")] = describe(request.boardName, *request.board);
    return done(reply);
}

std::variant<BenchServer::Watched, QString> BenchServer::pick(const QJsonObject& request) const {
    // Every request names its board: the names are listed only for a refusal.
    const auto names = [this] {
        QStringList listed;
        for (const Watched& w : boards_)
            listed.append(w.name);
        return listed;
    };
    const QJsonValue wanted = request.value(QStringLiteral("board"));
    // Leaving the board out works only when there is exactly one. With none or several the refusal
    // says which, and lists the names to choose from.
    if (wanted.isUndefined()) {
        if (boards_.size() == 1)
            return boards_.front();
        return boards_.empty() ? QStringLiteral("%1 has no simulated boards").arg(program())
                               : QStringLiteral("%1 has several boards (%2): name one")
                                     .arg(program(), names().join(QStringLiteral(", ")));
    }
    for (const Watched& w : boards_) {
        // A value that is no text matches no board and appears as "?" in the refusal.
        if (wanted.isString() && w.name == wanted.toString())
            return w;
    }
    return QStringLiteral("%1 has no board \"%2\"; its boards: %3")
        .arg(program(), wanted.isString() ? wanted.toString() : QStringLiteral("?"),
             boards_.empty() ? QStringLiteral("none") : names().join(QStringLiteral(", ")));
}

BenchOutcome BenchServer::list(const BenchRequest&) {
    // Boards of a host and boards simulated here go into one list, remote ones first; either part
    // may be empty.
    QJsonArray boards = remoteBoards();
    for (const Watched& w : boards_)
        boards.append(describe(w.name, *w.board));
    QJsonObject reply = success();
    reply[QStringLiteral("protocol")] = bench::ProtocolVersion;
    reply[QStringLiteral("program")] = program();
    reply[QStringLiteral("pid")] = QCoreApplication::applicationPid();
    reply[QStringLiteral("boards")] = boards;
    return done(reply);
}

BenchOutcome BenchServer::dump(const BenchRequest& request) {
    QJsonObject reply = success();
    reply[QStringLiteral("program")] = program();
    reply[QStringLiteral("window")] = ui::describeWindow(*request.window);
    reply[QStringLiteral("controls")] = ui::describeControls(*request.window);
    // Open message boxes are listed apart from the form, since they are top-level windows of their
    // own.
    reply[QStringLiteral("messages")] = openMessages();
    return done(reply);
}

BenchOutcome BenchServer::screenshot(const BenchRequest& request) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!request.window->grab().save(&buffer, "PNG"))
        return fail(QStringLiteral("%1 could not take a picture of its window").arg(program()));
    QJsonObject reply = success();
    // JSON text cannot hold raw bytes, so the picture goes as base64, four characters for every
    // three bytes. That growth counts when judging a picture against MaxReplyBytes.
    reply[QStringLiteral("png")] = QString::fromLatin1(png.toBase64());
    return done(reply);
}

// Presses OK on every message box the window has open, as the person at the bench would.
BenchOutcome BenchServer::answer(const BenchRequest&) {
    int answered = 0;
    // topLevelWidgets returns a list made at the call, so a box that opens in response to a click
    // is not in it and waits for the next answer request.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box || !box->isVisible())
            continue;
        // Clicking runs whatever is connected to the button. A box without an OK button is closed
        // with OK's result code instead, so it does not stay open.
        if (QAbstractButton* ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->done(QMessageBox::Ok);
        ++answered;
    }
    QJsonObject reply = success();
    reply[QStringLiteral("answered")] = answered;
    return done(reply);
}

BenchOutcome BenchServer::detach(const BenchRequest& request) {
    // A second detach is refused rather than passed off as a success, so a client can tell that it
    // changed nothing.
    if (!request.board->isPlugged())
        return fail(QStringLiteral("%1 is not plugged in").arg(request.boardName));
    request.board->unplug();
    return boardReply(request);
}

BenchOutcome BenchServer::attach(const BenchRequest& request) {
    SimulatedBoard* board = request.board;
    const auto model = textField(request.fields, QStringLiteral("model"), MaxModelLength, false);
    const auto serial =
        numberField(request.fields, QStringLiteral("serial"), 1, std::numeric_limits<int>::max());
    const auto wait = numberField(request.fields, QStringLiteral("wait"), 0, MaxAttachWaitMs);
    // All three fields are judged before the board is touched, so a bad wait cannot leave a new
    // identity behind.
    if (const QString* why = refusalOf(model, serial, wait))
        return fail(*why);
    // Must come before setIdentity: a board that is plugged in keeps the identity the program has
    // already seen.
    if (board->isPlugged())
        return fail(
            QStringLiteral("%1 is already plugged in; detach it first").arg(request.boardName));
    if (valueOf(model) || valueOf(serial)) {
        // Starts from a copy of the present identity, so fields the request leaves out survive:
        // with only a serial given, the name and version stay as they were.
        Identity next = board->identity();
        next.deviceName = valueOf(model).value_or(next.deviceName);
        next.serialNumber = static_cast<int>(valueOf(serial).value_or(next.serialNumber));
        board->setIdentity(next);
    }
    // The identity is set before this, so that the board comes up with the new one.
    board->plugIn();
    BenchOutcome outcome = boardReply(request);
    // A board attaches only to a program that has opened it.
    if (valueOf(wait).value_or(0) > 0 && board->isOpen() && !board->isAttached()) {
        // The reply built above may still say the board is not attached; waitFor and waitMs tell
        // the caller which board to wait for and how long. A wait of 0 is the same as none, and a
        // board the program has not opened is not waited for, as it would only use up the time.
        outcome.waitFor = board;
        outcome.boardName = request.boardName;
        outcome.waitMs = static_cast<int>(*valueOf(wait));
    }
    return outcome;
}

BenchOutcome BenchServer::set(const BenchRequest& request) {
    const auto input = textField(request.fields, QStringLiteral("input"), MaxInputNameLength, true);
    if (const QString* why = refusalOf(input))
        return fail(*why);
    const QJsonValue value = request.fields.value(QStringLiteral("value"));
    // Only a missing value is refused here. Any JSON value that is present, null included, goes to
    // setInput, which decides whether it suits the input.
    if (value.isUndefined())
        return fail(QStringLiteral("missing \"value\""));
    const QString& name = *valueOf(input);
    const QJsonObject inputs = request.board->inputs();
    // The name is checked first so that the refusal can list the inputs there are.
    if (!inputs.contains(name))
        return fail(inputs.isEmpty() ? QStringLiteral("%1 has no inputs").arg(request.boardName)
                                     : QStringLiteral("%1 has no input \"%2\"; its inputs: %3")
                                           .arg(request.boardName, name,
                                                inputs.keys().join(QStringLiteral(", "))));
    // setInput returns a reason when it refuses and nothing when it accepts, so a value here means
    // failure.
    if (const std::optional<QString> why = request.board->setInput(name, value))
        return fail(*why);
    return boardReply(request);
}

BenchOutcome BenchServer::error(const BenchRequest& request) {
    const auto description =
        textField(request.fields, QStringLiteral("description"), MaxDescriptionLength, true);
    const auto code = numberField(request.fields, QStringLiteral("code"),
                                  std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    if (const QString* why = refusalOf(description, code))
        return fail(*why);
    // Only a board that is attached can send anything, its error reports included.
    if (!request.board->isAttached())
        return fail(QStringLiteral("%1 is not attached").arg(request.boardName));
    // A request without a code reports -1.
    request.board->reportError(*valueOf(description), static_cast<int>(valueOf(code).value_or(-1)));
    return done(success());
}

// What the board does from now on streams to this client, one line each.
BenchOutcome BenchServer::subscribe(const BenchRequest& request) {
    BenchOutcome outcome = boardReply(request);
    // Nothing is connected here: the outcome hands the board to the caller, and the reply gives
    // its state at the time of the request.
    outcome.subscribed = request.board;
    return outcome;
}

// A replaying board raises only the events it is given, until the replay ends or its client
// goes.
BenchOutcome BenchServer::replay(const BenchRequest& request) {
    const QJsonValue on = request.fields.value(QStringLiteral("on"));
    // "on" is required: a missing key is undefined, which is no bool either.
    if (!on.isBool())
        return fail(QStringLiteral("\"on\" is true or false"));
    // A second start is refused, so two clients cannot feed one board at once. Switching off is
    // accepted even when no replay is running.
    if (on.toBool() && request.board->isReplaying())
        return fail(QStringLiteral("%1 is already replaying a recording").arg(request.boardName));
    request.board->setReplaying(on.toBool());
    // The reply shows the board after the switch. Exactly one of replayStarted and replayEnded is
    // set below, so the caller knows which way it went.
    BenchOutcome outcome = boardReply(request);
    (on.toBool() ? outcome.replayStarted : outcome.replayEnded) = request.board;
    return outcome;
}

// Raises one recorded event on a replaying board. The event is looked up in the board's class, its
// arguments are converted to the types declared there, and only then is the board's state checked;
// a refusal at any step raises nothing.
BenchOutcome BenchServer::raise(const BenchRequest& request) {
    SimulatedBoard* board = request.board;
    const auto event = textField(request.fields, QStringLiteral("event"), MaxInputNameLength, true);
    if (const QString* why = refusalOf(event))
        return fail(*why);
    const ClassInfo& cls = board->classInfo();
    const auto own = std::find_if(cls.events.begin(), cls.events.end(), [&](const EventInfo& e) {
        // The length is passed explicitly, so the comparison does not depend on a terminating zero
        // after the name.
        return QLatin1String(e.name.data(), static_cast<qsizetype>(e.name.size())) ==
               *valueOf(event);
    });
    if (own == cls.events.end()) {
        QStringList names;
        for (const EventInfo& e : cls.events)
            names.append(toQString(e.name));
        return fail(
            QStringLiteral("%1 raises no event \"%2\"; its events: %3")
                .arg(toQString(cls.className), *valueOf(event),
                     names.isEmpty() ? QStringLiteral("none") : names.join(QStringLiteral(", "))));
    }
    // The stream's form of an event: its index apart, a batch of samples apart.
    QJsonArray given = request.fields.value(QStringLiteral("values")).toArray();
    // The index becomes the first argument: index 2 with values [0.5] gives the list [2, 0.5],
    // which eventArgs then checks against the event's declared arguments.
    if (request.fields.contains(QStringLiteral("index")))
        given.prepend(request.fields.value(QStringLiteral("index")));
    if (request.fields.contains(QStringLiteral("samples"))) {
        const QJsonValue samples = request.fields.value(QStringLiteral("samples"));
        // This replaces the list built above and supplies the count itself: eight rows give the
        // batch and 8, which meets the count check in eventArgs. A value that is no array gets a
        // count of 0 and is refused there.
        given = {samples, samples.toArray().size()};
    }
    std::variant<QVariantList, QString> args =
        request.fields.contains(QStringLiteral("sampleBytes")) ? packedArgs(*own, request.fields)
                                                               : eventArgs(*own, given);
    if (const QString* why = std::get_if<QString>(&args))
        return fail(*why);
    // Outside a replay the board makes its own events, and injected ones would mix with them.
    if (!board->isReplaying())
        return fail(
            QStringLiteral("%1 is not replaying: send replay first").arg(request.boardName));
    if (!board->isAttached())
        return fail(QStringLiteral("%1 is not attached").arg(request.boardName));
    // Both the name and the arguments have been checked against the class by now, and each
    // argument holds the type its event declares.
    board->replayEvent(*valueOf(event), std::get<QVariantList>(args));
    return done(success());
}

QJsonArray BenchServer::remoteBoards() const {
    QJsonArray boards;
    // Without a remote the list is simply empty, so callers need no test of their own.
    if (remote_)
        for (const QJsonObject& board : remote_->boards())
            boards.append(board);
    return boards;
}

// The remote board a request names, or the only one when it names none; else why not.
std::variant<QJsonObject, QString> BenchServer::pickRemote(const QJsonObject& request) const {
    const QJsonArray boards = remoteBoards();
    QStringList names;
    // names runs parallel to boards, one entry for each even when a name is empty, so an index
    // found in one is valid in the other.
    for (const QJsonValue& board : boards)
        names.append(board.toObject().value(QStringLiteral("board")).toString());
    const QJsonValue wanted = request.value(QStringLiteral("board"));
    if (wanted.isUndefined() && boards.size() == 1)
        return boards.first().toObject();
    // If two boards had the same name, the first would be taken.
    if (wanted.isString() && names.contains(wanted.toString()))
        return boards.at(names.indexOf(wanted.toString())).toObject();
    if (wanted.isUndefined() && !names.isEmpty())
        return QStringLiteral("%1 has several boards (%2): name one")
            .arg(program(), names.join(QStringLiteral(", ")));
    // Also reached when no board is named and there are none at all: the refusal then shows "?"
    // and "none".
    return QStringLiteral("%1 has no board \"%2\"; its boards: %3")
        .arg(program(), wanted.isString() ? wanted.toString() : QStringLiteral("?"),
             names.isEmpty() ? QStringLiteral("none") : names.join(QStringLiteral(", ")));
}

// A board on another machine is the host's to change: what a person at it would do goes
// there, and the reply waits until the window has seen it. A stream or a replay would hold a
// connection across the broker; they are for kavlet-bench on the host's machine.
BenchOutcome BenchServer::carryToHost(const BenchOperation& op, const QJsonObject& fields) {
    const std::variant<QJsonObject, QString> picked = pickRemote(fields);
    if (const QString* why = std::get_if<QString>(&picked))
        return fail(*why);
    // A reference into picked, which lives until this function returns.
    const QJsonObject& here = std::get<QJsonObject>(picked);
    const QString name = here.value(QStringLiteral("board")).toString();
    const QString host = here.value(QStringLiteral("host")).toString();
    const QString opName = QLatin1String(op.name);
    if (host.isEmpty())
        return fail(
            QStringLiteral("%1: no board of its class is known on the board broker").arg(name));
    static const QStringList carried{QStringLiteral("detach"), QStringLiteral("attach"),
                                     QStringLiteral("set"), QStringLiteral("error")};
    // Comes after the host check, as the refusal names the host and its board.
    if (!carried.contains(opName))
        return fail(
            QStringLiteral("%1 is the board %2 of the board host %3: record, plot or "
                           "replay it with kavlet-bench on the host's machine (%4)")
                .arg(name, here.value(QStringLiteral("hostBoard")).toString(), host, opName));
    // The host gets the request without the keys that mean something only here: this program's
    // name for the board goes to carry separately, the id belongs to this client's reply, and the
    // wait is done on this side.
    QJsonObject request = fields;
    request.remove(QStringLiteral("board"));
    request.remove(QStringLiteral("id"));
    request.remove(QStringLiteral("wait"));
    // Answered here as the request asks; the host always answers.
    request.remove(QStringLiteral("quiet"));
    // The wait is checked here because the host never sees it, and before carry, so that a bad one
    // changes nothing at the host. The other fields travel as they came.
    const auto waitMs = numberField(fields, QStringLiteral("wait"), 0, MaxAttachWaitMs);
    if (const QString* why = refusalOf(waitMs))
        return fail(*why);
    const std::variant<QJsonObject, QString> answer = remote_->carry(name, request);
    // Two failures are told apart: here no answer came back from carry, below the host answered
    // but refused.
    if (const QString* why = std::get_if<QString>(&answer))
        return fail(QStringLiteral("%1: %2").arg(name, *why));
    const QJsonObject& reply = std::get<QJsonObject>(answer);
    if (!reply.value(QStringLiteral("ok")).toBool())
        return fail(QStringLiteral("%1: the board host %2 refused: %3")
                        .arg(name, host, reply.value(QStringLiteral("error")).toString()));
    // The host's board as it is there, with what this program has seen of it.
    const QJsonObject atHost = reply.value(QStringLiteral("board")).toObject();
    // Captures copies of the name and the host's answer because untilShown keeps this lambda and
    // calls it after the function has returned. Each call reads remoteBoards again, so it gives
    // the state at that moment.
    const auto described = [this, name, atHost] {
        QJsonObject board = atHost;
        for (const QJsonValue& each : remoteBoards()) {
            const QJsonObject seen = each.toObject();
            if (seen.value(QStringLiteral("board")).toString() != name)
                continue;
            // The host's name for the board is saved before the loop below overwrites "board" with
            // the name used here. Open and attached are likewise taken from this program's view,
            // while values such as the model and the inputs stay the host's.
            board.insert(QStringLiteral("hostBoard"), atHost.value(QStringLiteral("board")));
            for (const char* key : {"board", "host", "open", "attached"})
                board.insert(QLatin1String(key), seen.value(QLatin1String(key)));
        }
        return board;
    };
    // A first description, taken straight after the host's answer; this program may not have seen
    // the change yet. For set and error it is the final reply.
    BenchOutcome outcome =
        done(QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("board"), described()}});
    // Builds the check the caller repeats: it returns whether waiting can end, together with the
    // reply for that moment.
    const auto untilAttached = [described](bool attached) {
        return [described, attached] {
            const QJsonObject board = described();
            // A board this program no longer has open also ends the wait, since its attached state
            // would not come to match.
            const bool shown = board.value(QStringLiteral("attached")).toBool() == attached ||
                               !board.value(QStringLiteral("open")).toBool();
            return std::pair{
                shown, QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("board"), board}}};
        };
    };
    // A detach shows at once; an attach when the host's board attached, if the client waits.
    if (opName == QLatin1String("detach")) {
        outcome.untilShown = untilAttached(false);
        // detach takes no "wait" field, so its limit is fixed.
        outcome.waitMs = MaxDetachShownMs;
    } else if (opName == QLatin1String("attach") && valueOf(waitMs).value_or(0) > 0) {
        // Without a wait, or with 0, the reply is the first description, which may still show the
        // board as not attached.
        outcome.untilShown = untilAttached(true);
        outcome.waitMs = static_cast<int>(*valueOf(waitMs));
    }
    return outcome;
}

} // namespace kavlet::sim
