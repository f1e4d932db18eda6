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

#include <algorithm>
#include <cmath>
#include <limits>

namespace kavlet::sim {

namespace {

constexpr int MaxAttachWaitMs = 10000;
constexpr qsizetype MaxModelLength = 64;
constexpr qsizetype MaxInputNameLength = 64;
constexpr qsizetype MaxDescriptionLength = 255;

// A JSON number that is a whole number within [min, max].
std::optional<qint64> wholeNumber(const QJsonValue& value, qint64 min, qint64 max) {
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // The range is tested before the cast, because casting a double that does not fit the integer
    // type is undefined. 3.0 passes as 3, while 3.5 is refused.
    if (!std::isfinite(number) || number != std::floor(number) ||
        number < static_cast<double>(min) || number > static_cast<double>(max))
        return std::nullopt;
    return static_cast<qint64>(number);
}

// Newlines and tabs are control characters, so both are refused.
bool isOneLineOfText(const QString& text) {
    return std::none_of(text.begin(), text.end(),
                        [](QChar c) { return c.category() == QChar::Other_Control; });
}

// A text field: absent is fine unless required; present, it is one line of 1..max
// characters.
std::optional<QString> textField(const QJsonObject& request, const QString& key, qsizetype max,
                                 bool required, QString* why) {
    // nullopt stands for an absent field as well as a bad one. Only *why tells them apart: it
    // stays untouched when an optional field is absent, so callers of optional fields must test
    // it.
    const QJsonValue value = request.value(key);
    if (value.isUndefined()) {
        if (required)
            *why = QStringLiteral("missing \"%1\"").arg(key);
        return std::nullopt;
    }
    const QString text = value.toString();
    if (!value.isString() || text.isEmpty() || text.size() > max || !isOneLineOfText(text)) {
        *why = QStringLiteral("\"%1\" is one line of 1 to %2 characters").arg(key).arg(max);
        return std::nullopt;
    }
    return text;
}

std::optional<qint64> numberField(const QJsonObject& request, const QString& key, qint64 min,
                                  qint64 max, QString* why) {
    // As in textField, an absent field leaves *why alone and a bad one fills it. Callers share one
    // *why between several fields, so the last bad field is the one reported.
    const QJsonValue value = request.value(key);
    if (value.isUndefined())
        return std::nullopt;
    const auto number = wholeNumber(value, min, max);
    if (!number)
        *why = QStringLiteral("\"%1\" is a whole number from %2 to %3").arg(key).arg(min).arg(max);
    return number;
}

struct Operation {
    const char* name;
    // The keys the operation accepts besides "op" and "id", optional ones included. A required key
    // that is missing is left for the handler to report.
    QStringList fields;
};

// Prefers the first visible form and falls back to the first hidden one, so dump and screenshot
// can still work while the form is hidden. Without a QApplication there are no widgets to look
// through, and the result is null.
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

// Leaves everything but the reply empty. With no board to wait for, BenchConnection sends the
// reply at once and changes neither its stream nor its replay.
BenchOutcome fail(const QString& why) {
    return {BenchServer::failure(why), {}, {}, 0, {}, {}, {}};
}

BenchOutcome done(const QJsonObject& reply) {
    return {reply, {}, {}, 0, {}, {}, {}};
}

// A batch of samples as a replay sends it: per sample nine readings (acceleration, angular
// rate and field on three axes) and its stamp in seconds and microseconds.
std::optional<SpatialSamples> samplesOf(const QJsonValue& value, QString* why) {
    // toArray gives an empty array for any other kind of value, so the calls here are harmless
    // before the type test has decided.
    const QJsonArray rows = value.toArray();
    if (!value.isArray() || rows.isEmpty() || rows.size() > SimulatedSpatial::BatchMax) {
        *why = QStringLiteral("samples are 1 to %1 arrays of 11 numbers")
                   .arg(SimulatedSpatial::BatchMax);
        return std::nullopt;
    }
    SpatialSamples samples;
    samples.reserve(rows.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const QJsonArray row = rows[i].toArray();
        SpatialSample s{};
        // The nine readings are addressed as three groups of three: k = 4 goes to readings[1][1],
        // the second axis of gyroRate.
        double* readings[] = {s.accel, s.gyroRate, s.magField};
        // A row that is no array counts as empty and fails here. Once fits is false the loop stops
        // and the stamp fields are not read.
        bool fits = row.size() == 11;
        for (int k = 0; fits && k < 9; ++k) {
            fits = row[k].isDouble() && std::isfinite(row[k].toDouble());
            readings[k / 3][k % 3] = row[k].toDouble();
        }
        const auto seconds =
            fits ? wholeNumber(row[9], 0, std::numeric_limits<int>::max()) : std::nullopt;
        const auto micros = fits ? wholeNumber(row[10], 0, 999999) : std::nullopt;
        if (!seconds || !micros) {
            *why = QStringLiteral("sample %1 is not 9 readings, whole seconds and 0 to 999999 "
                                  "microseconds")
                       .arg(i);
            // One bad sample refuses the whole batch, so a caller never gets part of one.
            return std::nullopt;
        }
        s.stampSeconds = static_cast<std::int32_t>(*seconds);
        s.stampMicros = static_cast<std::int32_t>(*micros);
        samples.append(s);
    }
    return samples;
}

// An event's arguments from JSON, each of the event's type.
std::optional<QVariantList> eventArgs(const EventInfo& event, const QJsonValue& value,
                                      QString* why) {
    const QJsonArray given = value.toArray();
    // The count is settled first, so each given[i] below exists.
    if (!value.isArray() || given.size() != event.argCount) {
        *why = QStringLiteral("%1 takes %2 arguments")
                   .arg(toQString(event.name), QString::number(event.argCount));
        return std::nullopt;
    }
    QVariantList args;
    for (int i = 0; i < event.argCount; ++i) {
        const QJsonValue arg = given[i];
        // Fills *why, counting arguments from 1 as a reader would, and hands back the nullopt that
        // the switch returns.
        const auto bad = [&](const char* what) {
            *why = QStringLiteral("argument %1 of %2 is %3")
                       .arg(i + 1)
                       .arg(toQString(event.name), QLatin1String(what));
            return std::nullopt;
        };
        // Each case appends the exact C++ type the event declares, so the resulting list can be
        // passed to replayEvent without conversion here.
        switch (event.args[static_cast<size_t>(i)]) {
        case ValueType::Int32: {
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
            // Unlike textField, this accepts an empty text and one with line breaks; only the type
            // and the length are checked.
            if (!arg.isString() || arg.toString().size() > MaxDescriptionLength)
                return bad("a text");
            args.append(arg.toString());
            break;
        case ValueType::Samples: {
            // samplesOf has already written the reason, so it is passed on as it is, without the
            // argument's number.
            const auto samples = samplesOf(arg, why);
            if (!samples)
                return std::nullopt;
            args.append(QVariant::fromValue(*samples));
            break;
        }
        case ValueType::Void:
            return bad("nothing");
        }
    }
    // A batch's count is its number of samples.
    if (event.args[0] == ValueType::Samples && args.size() == 2 &&
        args[1].toInt() != args[0].value<SpatialSamples>().size()) {
        *why = QStringLiteral("the count of %1 is not its number of samples")
                   .arg(toQString(event.name));
        return std::nullopt;
    }
    return args;
}

} // namespace

// Turns one line from a client into an outcome: parse it, look up the operation, refuse unknown
// keys, then run the handler. BenchConnection calls this for each request and acts on the outcome,
// sending the reply or first waiting for a board.
BenchOutcome BenchServer::handle(const QByteArray& line) {
    // Adding an operation takes a row here and a handler. A key that a handler reads but its row
    // does not list is refused before the handler runs.
    static const struct {
        Operation op;
        Handler run;
    } operations[] = {
        {{"list", {}}, &BenchServer::list},
        {{"dump", {}}, &BenchServer::dump},
        {{"screenshot", {}}, &BenchServer::screenshot},
        {{"answer", {}}, &BenchServer::answer},
        {{"detach", {"board"}}, &BenchServer::detach},
        {{"attach", {"board", "model", "serial", "wait"}}, &BenchServer::attach},
        {{"set", {"board", "input", "value"}}, &BenchServer::set},
        {{"error", {"board", "description", "code"}}, &BenchServer::error},
        {{"subscribe", {"board"}}, &BenchServer::subscribe},
        {{"replay", {"board", "on"}}, &BenchServer::replay},
        {{"raise", {"board", "event", "index", "values", "samples"}}, &BenchServer::raise},
    };

    QJsonParseError parse{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &parse);
    if (parse.error != QJsonParseError::NoError)
        return fail(QStringLiteral("malformed request: %1 at byte %2")
                        .arg(parse.errorString())
                        .arg(parse.offset));
    if (!document.isObject())
        return fail(QStringLiteral("a request is a JSON object"));
    const QJsonObject request = document.object();
    // The id is checked before it is echoed. A request that fails up to this point gets a reply
    // without an id, so a client cannot match that reply by id.
    const QJsonValue id = request.value(QStringLiteral("id"));
    if (!id.isUndefined() && !id.isString() && !id.isDouble())
        return fail(QStringLiteral("\"id\" is a text or a number"));
    const QString opName = request.value(QStringLiteral("op")).toString();
    // The outcome starts as a failure and is replaced when a row matches. An "op" that is not a
    // text reads as empty and gets the first message.
    BenchOutcome outcome = fail(opName.isEmpty() ? QStringLiteral("a request needs an \"op\"")
                                                 : QStringLiteral("unknown op \"%1\"").arg(opName));
    for (const auto& entry : operations) {
        if (opName != QLatin1String(entry.op.name))
            continue;
        const QStringList keys = request.keys();
        // A misspelt or misplaced key is an error rather than ignored: {"op":"list","board":"a"}
        // is answered with list takes no "board", and nothing runs.
        const auto unknown = std::find_if(keys.begin(), keys.end(), [&](const QString& key) {
            return key != QLatin1String("op") && key != QLatin1String("id") &&
                   !entry.op.fields.contains(key);
        });
        outcome = unknown != keys.end()
                      ? fail(QStringLiteral("%1 takes no \"%2\"").arg(opName, *unknown))
                      : (this->*entry.run)(request);
    }
    // The reply names its request, so a client may send several before reading.
    if (!id.isUndefined())
        outcome.reply[QStringLiteral("id")] = id;
    return outcome;
}

// Reads the board's state at the moment of the call. Handlers therefore call it after their
// change, and BenchConnection calls it again when a wait ends.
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

// Finds the board a request means. On success it sets *name and leaves *why alone, which lets
// handlers reuse the same why for their field checks. On failure it returns null and sets *why.
SimulatedBoard* BenchServer::pick(const QJsonObject& request, QString* name, QString* why) const {
    QStringList names;
    for (const Watched& w : boards_)
        names.append(w.name);
    const QJsonValue wanted = request.value(QStringLiteral("board"));
    if (wanted.isUndefined()) {
        // A program with a single board needs no "board" field. With two or more, guessing could
        // change the wrong one, so the client is told the names instead.
        if (boards_.size() == 1) {
            *name = boards_.front().name;
            return boards_.front().board;
        }
        *why = boards_.empty() ? QStringLiteral("%1 has no simulated boards").arg(program())
                               : QStringLiteral("%1 has several boards (%2): name one")
                                     .arg(program(), names.join(QStringLiteral(", ")));
        return nullptr;
    }
    for (const Watched& w : boards_) {
        // A "board" that is not a text, null included, matches nothing and appears as ? in the
        // message.
        if (wanted.isString() && w.name == wanted.toString()) {
            *name = w.name;
            return w.board;
        }
    }
    *why = QStringLiteral("%1 has no board \"%2\"; its boards: %3")
               .arg(program(), wanted.isString() ? wanted.toString() : QStringLiteral("?"),
                    names.isEmpty() ? QStringLiteral("none") : names.join(QStringLiteral(", ")));
    return nullptr;
}

BenchOutcome BenchServer::list(const QJsonObject&) {
    QJsonArray boards;
    // A program whose boards are all gone still answers with success and an empty array.
    for (const Watched& w : boards_)
        boards.append(describe(w.name, *w.board));
    QJsonObject reply = success();
    reply[QStringLiteral("protocol")] = bench::ProtocolVersion;
    reply[QStringLiteral("program")] = program();
    reply[QStringLiteral("pid")] = QCoreApplication::applicationPid();
    reply[QStringLiteral("boards")] = boards;
    return done(reply);
}

BenchOutcome BenchServer::dump(const QJsonObject&) {
    const ui::Form* form = window();
    if (!form)
        return fail(QStringLiteral("%1 shows no window").arg(program()));
    QJsonObject reply = success();
    reply[QStringLiteral("program")] = program();
    reply[QStringLiteral("window")] = ui::describeWindow(*form);
    reply[QStringLiteral("controls")] = ui::describeControls(*form);
    reply[QStringLiteral("messages")] = openMessages();
    return done(reply);
}

BenchOutcome BenchServer::screenshot(const QJsonObject&) {
    ui::Form* form = window();
    if (!form)
        return fail(QStringLiteral("%1 shows no window").arg(program()));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!form->grab().save(&buffer, "PNG"))
        return fail(QStringLiteral("%1 could not take a picture of its window").arg(program()));
    QJsonObject reply = success();
    // JSON cannot carry raw bytes, and base64 is plain ASCII, so fromLatin1 loses nothing. It adds
    // a third to the size: a picture of 3000 bytes takes 4000 characters.
    reply[QStringLiteral("png")] = QString::fromLatin1(png.toBase64());
    return done(reply);
}

// Presses OK on every message box the window has open, as the person at the bench would.
BenchOutcome BenchServer::answer(const QJsonObject&) {
    if (!window())
        return fail(QStringLiteral("%1 shows no window").arg(program()));
    int answered = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box || !box->isVisible())
            continue;
        // A box without an OK button is closed with OK as its result, so it too counts as
        // answered.
        if (QAbstractButton* ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->done(QMessageBox::Ok);
        ++answered;
    }
    // Having no open box is no failure: the reply is a success with answered 0.
    QJsonObject reply = success();
    reply[QStringLiteral("answered")] = answered;
    return done(reply);
}

BenchOutcome BenchServer::detach(const QJsonObject& request) {
    QString name;
    QString why;
    SimulatedBoard* board = pick(request, &name, &why);
    if (!board)
        return fail(why);
    // Detaching twice is refused, so a client learns that its picture of the board was out of
    // date.
    if (!board->isPlugged())
        return fail(QStringLiteral("%1 is not plugged in").arg(name));
    board->unplug();
    QJsonObject reply = success();
    reply[QStringLiteral("board")] = describe(name, *board);
    return done(reply);
}

BenchOutcome BenchServer::attach(const QJsonObject& request) {
    QString name;
    QString why;
    SimulatedBoard* board = pick(request, &name, &why);
    if (!board)
        return fail(why);
    // The three optional fields are read before anything is judged, and why is tested once for all
    // of them. It is still empty here, because pick succeeded.
    const auto model = textField(request, QStringLiteral("model"), MaxModelLength, false, &why);
    const auto serial =
        numberField(request, QStringLiteral("serial"), 1, std::numeric_limits<int>::max(), &why);
    const auto wait = numberField(request, QStringLiteral("wait"), 0, MaxAttachWaitMs, &why);
    if (!why.isEmpty())
        return fail(why);
    if (board->isPlugged())
        return fail(QStringLiteral("%1 is already plugged in; detach it first").arg(name));
    // A field left out keeps its present value: with only serial 5 given, the model name stays and
    // the serial number becomes 5. The identity is set before plugIn, so the board is plugged in
    // under its new identity.
    if (model || serial) {
        Identity next = board->identity();
        next.deviceName = model.value_or(next.deviceName);
        next.serialNumber = static_cast<int>(serial.value_or(next.serialNumber));
        board->setIdentity(next);
    }
    board->plugIn();
    // This description is taken right after plugging in. If the client waits,
    // BenchConnection::endWait replaces it with a newer one, or with a failure when the board is
    // destroyed meanwhile.
    QJsonObject reply = success();
    reply[QStringLiteral("board")] = describe(name, *board);
    // A board attaches only to a program that has opened it.
    if (wait.value_or(0) > 0 && board->isOpen() && !board->isAttached())
        return {reply, board, name, static_cast<int>(*wait), {}, {}, {}};
    // Replies at once when no wait was asked for, when the board is not open and so cannot attach,
    // or when it has attached already.
    return done(reply);
}

BenchOutcome BenchServer::set(const QJsonObject& request) {
    QString name;
    QString why;
    SimulatedBoard* board = pick(request, &name, &why);
    if (!board)
        return fail(why);
    const auto input = textField(request, QStringLiteral("input"), MaxInputNameLength, true, &why);
    const QJsonValue value = request.value(QStringLiteral("value"));
    // The field is required, so a nullopt here comes with a reason in why.
    if (!input)
        return fail(why);
    if (value.isUndefined())
        return fail(QStringLiteral("missing \"value\""));
    // The name is looked up here first so that the message can list the inputs the board does
    // have.
    const QJsonObject inputs = board->inputs();
    if (!inputs.contains(*input))
        return fail(inputs.isEmpty()
                        ? QStringLiteral("%1 has no inputs").arg(name)
                        : QStringLiteral("%1 has no input \"%2\"; its inputs: %3")
                              .arg(name, *input, inputs.keys().join(QStringLiteral(", "))));
    // setInput reports through its text: empty means the value was taken, anything else is the
    // reason it was not.
    why = board->setInput(*input, value);
    if (!why.isEmpty())
        return fail(why);
    QJsonObject reply = success();
    reply[QStringLiteral("board")] = describe(name, *board);
    return done(reply);
}

BenchOutcome BenchServer::error(const QJsonObject& request) {
    QString name;
    QString why;
    SimulatedBoard* board = pick(request, &name, &why);
    if (!board)
        return fail(why);
    const auto description =
        textField(request, QStringLiteral("description"), MaxDescriptionLength, true, &why);
    const auto code = numberField(request, QStringLiteral("code"), std::numeric_limits<int>::min(),
                                  std::numeric_limits<int>::max(), &why);
    // Since description is required, an empty why also proves that it holds a value, which the
    // dereference below relies on.
    if (!why.isEmpty())
        return fail(why);
    // Only a board that is attached can send anything, its error reports included.
    if (!board->isAttached())
        return fail(QStringLiteral("%1 is not attached").arg(name));
    // Without a "code" the error is reported with -1.
    board->reportError(*description, static_cast<int>(code.value_or(-1)));
    return done(success());
}

// What the board does from now on streams to this client, one line each.
BenchOutcome BenchServer::subscribe(const QJsonObject& request) {
    QString name;
    QString why;
    SimulatedBoard* board = pick(request, &name, &why);
    if (!board)
        return fail(why);
    QJsonObject reply = success();
    reply[QStringLiteral("board")] = describe(name, *board);
    BenchOutcome outcome = done(reply);
    // No stream is started here. BenchConnection starts it after writing the reply, so the client
    // reads the reply before the first event line.
    outcome.subscribed = board;
    return outcome;
}

// A replaying board raises only the events it is given, until the replay ends or its client
// goes.
BenchOutcome BenchServer::replay(const QJsonObject& request) {
    QString name;
    QString why;
    SimulatedBoard* board = pick(request, &name, &why);
    if (!board)
        return fail(why);
    const QJsonValue on = request.value(QStringLiteral("on"));
    if (!on.isBool())
        return fail(QStringLiteral("\"on\" is true or false"));
    // A second start is refused, so two clients cannot both feed one board. Ending a replay on a
    // board that is not replaying is accepted.
    if (on.toBool() && board->isReplaying())
        return fail(QStringLiteral("%1 is already replaying a recording").arg(name));
    board->setReplaying(on.toBool());
    QJsonObject reply = success();
    reply[QStringLiteral("board")] = describe(name, *board);
    // The connection must learn of the change: it remembers the board from replayStarted and
    // switches replaying off when the client goes. replayEnded makes it forget the board again.
    BenchOutcome outcome = done(reply);
    (on.toBool() ? outcome.replayStarted : outcome.replayEnded) = board;
    return outcome;
}

BenchOutcome BenchServer::raise(const QJsonObject& request) {
    QString name;
    QString why;
    SimulatedBoard* board = pick(request, &name, &why);
    if (!board)
        return fail(why);
    const auto event = textField(request, QStringLiteral("event"), MaxInputNameLength, true, &why);
    if (!event)
        return fail(why);
    // Event names are compared exactly, case included, against those of the board's own class.
    const ClassInfo& cls = board->classInfo();
    const auto own = std::find_if(cls.events.begin(), cls.events.end(),
                                  [&](const EventInfo& e) { return toQString(e.name) == *event; });
    if (own == cls.events.end()) {
        QStringList names;
        for (const EventInfo& e : cls.events)
            names.append(toQString(e.name));
        return fail(
            QStringLiteral("%1 raises no event \"%2\"; its events: %3")
                .arg(toQString(cls.className), *event,
                     names.isEmpty() ? QStringLiteral("none") : names.join(QStringLiteral(", "))));
    }
    // The stream's form of an event: its index apart, a batch of samples apart.
    QJsonArray given = request.value(QStringLiteral("values")).toArray();
    // The index becomes the first argument: index 2 with values [0.5] gives [2, 0.5]. Missing
    // values count as an empty list, and a wrong total is caught by eventArgs.
    if (request.contains(QStringLiteral("index")))
        given.prepend(request.value(QStringLiteral("index")));
    if (request.contains(QStringLiteral("samples"))) {
        const QJsonValue samples = request.value(QStringLiteral("samples"));
        // Samples replace any index and values given. The count is added here, so a batch of 16
        // becomes the two arguments [samples, 16]. Something other than an array counts as 0 and
        // is then refused by samplesOf.
        given = {samples, samples.toArray().size()};
    }
    // The arguments are checked before the board's state, so a malformed event is reported as such
    // even when no replay is running.
    const auto args = eventArgs(*own, given, &why);
    if (!args)
        return fail(why);
    // Outside a replay the board runs its own simulation, and events from a client would mix with
    // it.
    if (!board->isReplaying())
        return fail(QStringLiteral("%1 is not replaying: send replay first").arg(name));
    if (!board->isAttached())
        return fail(QStringLiteral("%1 is not attached").arg(name));
    board->replayEvent(*event, *args);
    return done(success());
}

} // namespace kavlet::sim
