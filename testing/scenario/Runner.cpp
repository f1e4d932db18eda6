/*
 * Plays one JSON scenario against a program's window and returns a JSON report of what happened.
 * runScenario finds the program and hands it to a Run, whose play configures the scripted boards,
 * connects to the broker if one is given, creates the window and follows the steps in order. After
 * each step settle lets the consequences finish, so that the next step or dump sees them. The
 * report gathers the calls recorded by backend_, the messages and drawing caught by hooks, the
 * refused actions and the snapshots. A scenario that cannot be followed ends in a ScenarioError
 * carrying the step number, while trouble with the broker ends in a std::runtime_error.
 */
#include "testing/scenario/Runner.h"

#include "contract/Controls.h"
#include "contract/KavletDictionary.h"
#include "contract/KavletSpatial.h"
#include "defaults/DictionaryDefaults.h"
#include "testing/ScriptedBackend.h"
#include "testing/ScriptedDictionary.h"
#include "testing/WindowTest.h"
#include "testing/scenario/Programs.h"
#include "toolkit/PictureBox.h"
#include "toolkit/Runtime.h"
#include "toolkit/Slider.h"
#include "toolkit/Widgets.h"
#include "toolkit/WindowDump.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTimer>

#include <stdexcept>

namespace kavlet::scenario {

namespace {

// How long the window's copy of the boards may take to catch up after a step.
constexpr int RemoteSettleMs = 10000;

using testing::ScriptedBackend;
using testing::ScriptedBoard;
using ui::describeControls;
using ui::describeDrawing;
using ui::describeWindow;
using ui::itemCount;
using ui::toJson;

// Turns one recorded board call into a report entry. The dispid and index are written as null when
// the call has none, so those two keys are present in every entry.
QJsonObject describeCall(const testing::Call& call) {
    QJsonObject entry{{"step", call.step},
                      {"board", call.board},
                      {"op", call.op},
                      {"member", call.member},
                      {"dispid", call.dispid ? QJsonValue(*call.dispid) : QJsonValue::Null},
                      {"index", call.index ? QJsonValue(*call.index) : QJsonValue::Null}};
    // A "call" lists its arguments and no value. A "put" shows the value it tried to write even if
    // it failed, and other operations show a value only when they succeeded.
    if (call.op == QLatin1String("call")) {
        QJsonArray args;
        for (const QVariant& arg : call.args)
            args.append(toJson(arg));
        entry["args"] = args;
    } else if (call.op == QLatin1String("put") || !call.error) {
        entry["value"] = toJson(call.value);
    }
    if (call.error)
        entry["error"] = *call.error;
    return entry;
}

// A property key: a member name, optionally with [index].
struct MemberKey {
    QString member;
    std::optional<int> index;
};

// Splits a key such as "Foo[3]" into the member Foo and index 3; plain "Foo" has no index. The
// pattern is anchored at both ends, so "Foo[]", "3Foo" or "Foo[3]x" give nothing.
std::optional<MemberKey> parseKey(const QString& key) {
    static const QRegularExpression pattern(
        QStringLiteral("^([A-Za-z_][A-Za-z0-9_]*)(?:\\[(-?\\d+)\\])?$"));
    const auto match = pattern.match(key);
    if (!match.hasMatch())
        return std::nullopt;
    MemberKey parsed{match.captured(1), std::nullopt};
    if (match.hasCaptured(2)) {
        // The pattern accepts any number of digits, so an index too large for an int still
        // matches, and toInt reports it. Without this check "Foo[99999999999]" would quietly
        // become index 0.
        bool ok = false;
        const int index = match.captured(2).toInt(&ok);
        if (!ok)
            return std::nullopt;
        parsed.index = index;
    }
    return parsed;
}

// Reads a JSON scalar as the matching QVariant. Null, a missing value, an array or an object gives
// an invalid QVariant, which setProperties relies on to reject such values.
QVariant fromJson(const QJsonValue& value) {
    if (value.isBool())
        return value.toBool();
    if (value.isDouble()) {
        // 5.0 becomes the int 5, while 5.5 and 3000000000 stay doubles. The bound is symmetric, so
        // -2147483648 also stays a double here, although wholeNumber accepts it.
        const double number = value.toDouble();
        // Whole numbers travel as integers, as a board's counts and indexes would.
        if (std::trunc(number) == number && std::abs(number) <= 2147483647.0)
            return static_cast<int>(number);
        return number;
    }
    if (value.isString())
        return value.toString();
    return {};
}

// A whole number within [min, max], as a JSON number; nothing for anything else.
std::optional<int> wholeNumber(const QJsonValue& value, double min, double max) {
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // The range is tested before the cast because converting a double outside int's range is
    // undefined behaviour. Callers must therefore pass limits that themselves fit an int.
    if (!(number >= min && number <= max) || std::trunc(number) != number)
        return std::nullopt;
    return static_cast<int>(number);
}

// A double holds each 32-bit integer exactly, so comparing against these two limits is exact at
// both ends.
constexpr double Int32Min = -2147483648.0;
constexpr double Int32Max = 2147483647.0;

// Builds a sample from an object whose fields are all optional. The value initialisation below
// sets everything to zero, and a field that is not given keeps that zero.
SpatialSample sampleFrom(const QJsonValue& value, int step) {
    // Always throws, so the code after a failed check can rely on what was checked. The step comes
    // in as a parameter because this is a free function without access to Run's step_.
    const auto fail = [step](const QString& message) { throw ScenarioError(step, message); };
    if (!value.isObject())
        fail(QStringLiteral("a spatial sample must be an object"));
    const QJsonObject object = value.toObject();
    SpatialSample sample{};
    const auto readAxes = [&](const char* field, double(&axes)[3]) {
        const QJsonValue given = object.value(QLatin1String(field));
        if (given.isUndefined())
            return;
        // toArray gives an empty array for a value that is not one, so the conversion can be done
        // before the type is tested.
        const QJsonArray values = given.toArray();
        if (!given.isArray() || values.size() != 3)
            fail(QStringLiteral("%1 must be three numbers").arg(QLatin1String(field)));
        for (int axis = 0; axis < 3; ++axis) {
            if (!values[axis].isDouble())
                fail(QStringLiteral("%1 must be three numbers").arg(QLatin1String(field)));
            axes[axis] = values[axis].toDouble();
        }
    };
    readAxes("accel", sample.accel);
    readAxes("gyroRate", sample.gyroRate);
    readAxes("magField", sample.magField);
    // A stamp that is not given reads as 0. One that is given must be whole and fit an int, so 1.5
    // or 3000000000 is an error and is not rounded or wrapped.
    const auto stamp = [&](const char* field) {
        const QJsonValue given = object.value(QLatin1String(field));
        if (given.isUndefined())
            return 0;
        const std::optional<int> number = wholeNumber(given, Int32Min, Int32Max);
        if (!number)
            fail(QStringLiteral("%1 must be a whole number that fits 32 bits")
                     .arg(QLatin1String(field)));
        return *number;
    };
    sample.stampSeconds = stamp("stampSeconds");
    sample.stampMicros = stamp("stampMicros");
    // Unknown names are refused because a misspelt field would otherwise go unnoticed and leave
    // its real counterpart at zero.
    static const QStringList fields{"accel", "gyroRate", "magField", "stampSeconds", "stampMicros"};
    for (const QString& key : object.keys())
        if (!fields.contains(key))
            fail(QStringLiteral("a spatial sample has no %1").arg(key));
    return sample;
}

// An event argument of the type the event takes; a value of another type is a scenario
// error, since no board could send it.
QVariant eventArg(const QJsonValue& value, ValueType type, const QString& event, int index,
                  int step) {
    // Declared to return a QVariant although it always throws, so that it can stand in a return
    // statement or as one branch of a conditional. The index counts from 0 and the message from 1:
    // index 0 is reported as argument 1.
    const auto wrongType = [&](const char* wanted) -> QVariant {
        throw ScenarioError(step,
                            QStringLiteral("argument %1 of %2 must be %3")
                                .arg(QString::number(index + 1), event, QLatin1String(wanted)));
    };
    switch (type) {
    case ValueType::Int32:
        if (const std::optional<int> number = wholeNumber(value, Int32Min, Int32Max))
            return *number;
        return wrongType("a whole number that fits 32 bits");
    case ValueType::Double:
        // Passing through fromJson means a whole number given for a double argument is stored as
        // an int: 5 arrives as int 5, and 5.5 as a double.
        return value.isDouble() ? fromJson(value) : wrongType("a number");
    case ValueType::Bool:
        return value.isBool() ? QVariant(value.toBool()) : wrongType("true or false");
    case ValueType::Text:
        return value.isString() ? QVariant(value.toString()) : wrongType("a text");
    // An empty array is accepted and gives an empty list. One bad element fails the whole
    // argument, as sampleFrom throws.
    case ValueType::Samples: {
        if (!value.isArray())
            return wrongType("an array of spatial samples");
        SpatialSamples samples;
        for (const QJsonValue& element : value.toArray())
            samples.append(sampleFrom(element, step));
        return QVariant::fromValue(samples);
    }
    // An argument declared as Void can take no value, so it leaves the switch and ends in the
    // error below.
    case ValueType::Void:
        break;
    }
    return wrongType("nothing");
}

// One playing of one scenario. It keeps references to the program and the scenario, so both must
// outlive it. It gathers state as it goes and is meant for a single play.
class Run {
public:
    Run(const Program& program, const QJsonObject& scenario,
        const std::optional<RemoteBoards>& remote)
        : program_(program)
        , scenario_(scenario)
        , remoteBroker_(remote) {}

    QJsonObject play();

private:
    void configureBoards();
    void configureBoard(const BoardSpec& spec, const QJsonObject& config);
    QJsonObject objectNamed(const QJsonObject& config, const QString& name) const;
    testing::Failure failureOf(const QString& member, const QJsonValue& given) const;
    const ClassInfo& classOf(const BoardSpec& spec) const;
    // The board a step names: an event's under "board", the verb's own value for attach,
    // detach and set; the program's only board when it names none (or says true).
    const BoardSpec& boardNamed(const QJsonObject& step, const QString& verb) const;
    void setProperties(ScriptedBoard& board, const ClassInfo& cls, const QJsonValue& properties);
    void configureDictionary(const BoardSpec& spec, const QJsonObject& config);
    void setDictionaryProperties(const BoardSpec& spec, const QJsonValue& properties);
    DictionaryLinkFactory liveLink(const QJsonObject& options);
    void raiseDictionaryEvent(const BoardSpec& spec, const QJsonObject& step);
    const BoardSpec& deviceBoardNamed(const QJsonObject& step, const QString& verb) const;
    const MemberInfo& memberOf(const ClassInfo& cls, const QString& key) const;

    void runStep(const QJsonObject& step);
    void startRemote();
    // What a step set off has run its course: the queued events, and over the broker the
    // boards' changes and the window's calls.
    void settle();
    void raiseEvent(const QJsonObject& step);
    void userAction(const QString& verb, const QJsonObject& step);
    QList<double> dragPath(const QJsonValue& to) const;
    QWidget* controlNamed(const QJsonValue& name) const;
    bool usable(QWidget* control, bool needsUnlocked) const;
    void runLoopFor(int milliseconds);
    void runUntil(const QJsonObject& step);
    // A duration in a step: a whole number of milliseconds, `otherwise` when not given.
    int milliseconds(const QJsonValue& value, const QString& what, int otherwise) const;
    QString verbOf(const QJsonObject& step) const;
    void snapshot(const QString& label);
    // Being noreturn, it lets functions end on a fail without a return statement, and lets code
    // after a check dereference the pointer or optional that was checked.
    [[noreturn]] void fail(const QString& message) const { throw ScenarioError(step_, message); }

    const Program& program_;
    const QJsonObject& scenario_;
    ScriptedBackend backend_;
    // Built on backend_, so it must stay declared after it: members are constructed in the order
    // they are declared.
    testing::ScriptedDictionary dictionary_{backend_};
    std::optional<RemoteBoards> remoteBroker_;
    std::unique_ptr<RemotePlay> remote_;
    // Declared after the backend, the dictionary and the remote connection. Members are destroyed
    // in reverse order, so the window goes first while the things it may still talk to exist.
    std::unique_ptr<ui::Form> window_;
    QElapsedTimer sinceCreation_;
    // The number of the step being followed, counted from 1. It is 0 while the boards are
    // configured and the window is created, and errors and report entries from that time carry 0.
    int step_ = 0;
    // Set by a close step. From then on a further step is an error, but the final snapshot is
    // still taken.
    bool closed_ = false;
    QJsonArray snapshots_;
    QJsonArray messages_;
    // User actions that the control's state did not allow. They are results to report, not errors.
    QJsonArray refused_;
    QJsonArray drawing_;
};

// Looks the class up by the board's progId. The reference goes to the looked-up ClassInfo itself,
// and startRemote keeps its address.
const ClassInfo& Run::classOf(const BoardSpec& spec) const {
    const ClassInfo* cls = classByProgId(spec.progId);
    if (!cls)
        fail(QStringLiteral("board %1 has no class").arg(spec.controlName));
    return *cls;
}

// Finds the member a key names, ignoring an index. A malformed key and an unknown member give the
// same error. The index value is not checked here: "Foo[99]" passes as long as Foo is a member.
// Several callers discard the result and use this purely as a check.
const MemberInfo& Run::memberOf(const ClassInfo& cls, const QString& key) const {
    const auto parsed = parseKey(key);
    const MemberInfo* member = parsed ? findMember(cls, parsed->member.toStdString()) : nullptr;
    if (!member)
        fail(QStringLiteral("%1 has no member %2").arg(toQString(cls.className), key));
    return *member;
}

// Serves both the initial configuration and a set step. Values are applied one by one as they are
// checked, so those ahead of a bad entry have already reached the board when the error is thrown.
void Run::setProperties(ScriptedBoard& board, const ClassInfo& cls, const QJsonValue& properties) {
    if (!properties.isUndefined() && !properties.isObject())
        fail(QStringLiteral("properties must be an object"));
    const QJsonObject values = properties.toObject();
    for (auto it = values.begin(); it != values.end(); ++it) {
        memberOf(cls, it.key());
        const QVariant value = fromJson(it.value());
        if (!value.isValid())
            fail(
                QStringLiteral("%1 must read as a number, true or false, or a text").arg(it.key()));
        // The whole key goes to the board, including an index, so "Foo[1]" and "Foo[2]" are set
        // separately.
        board.set(it.key(), value);
    }
}

void Run::configureBoard(const BoardSpec& spec, const QJsonObject& config) {
    // Dictionary boards take a different set of members, so they branch off before the check of
    // member names below.
    if (spec.kind == BoardKind::Dictionary) {
        configureDictionary(spec, config);
        return;
    }
    static const QStringList members{"attached", "properties", "fail", "limits"};
    for (const QString& key : config.keys())
        if (!members.contains(key))
            fail(QStringLiteral("board %1 takes no \"%2\"").arg(spec.controlName, key));
    const ClassInfo& cls = classOf(spec);
    ScriptedBoard& board = backend_.board(spec.controlName);
    const QJsonValue attached = config.value("attached");
    if (!attached.isUndefined() && !attached.isBool())
        fail(QStringLiteral("attached must be true or false"));
    // A board whose configuration says nothing about being attached is set as not attached.
    board.setAttached(attached.toBool(false));
    setProperties(board, cls, config.value("properties"));
    const QJsonObject fails = objectNamed(config, QStringLiteral("fail"));
    for (auto it = fails.begin(); it != fails.end(); ++it) {
        memberOf(cls, it.key());
        board.fail(it.key(), failureOf(it.key(), it.value()));
    }
    const QJsonObject limits = objectNamed(config, QStringLiteral("limits"));
    for (auto it = limits.begin(); it != limits.end(); ++it) {
        memberOf(cls, it.key());
        // memberOf has already thrown for a key that does not parse, so the optional returned here
        // holds a value and can be dereferenced.
        if (parseKey(it.key())->index)
            fail(QStringLiteral("limits are a member's, without an index: %1").arg(it.key()));
        const QJsonArray range = it.value().toArray();
        // For example, [0, 1000] sets a minimum of 0 and a maximum of 1000. A value that is no
        // array reads as empty and fails the size test.
        if (range.size() != 2 || !range[0].isDouble() || !range[1].isDouble())
            fail(QStringLiteral("limits of %1 must be [min, max]").arg(it.key()));
        board.limit(it.key(), range[0].toDouble(), range[1].toDouble());
    }
}

// A missing member reads as an empty object, so callers can loop over the result without a test of
// their own. A value of another type is an error and is not treated as missing.
QJsonObject Run::objectNamed(const QJsonObject& config, const QString& name) const {
    const QJsonValue value = config.value(name);
    if (!value.isUndefined() && !value.isObject())
        fail(QStringLiteral("%1 must be an object").arg(name));
    return value.toObject();
}

// A member's failure: its description, or an object with the description and when it fails
// ("from": the first step it fails at; "once": only the first time it is reached).
testing::Failure Run::failureOf(const QString& member, const QJsonValue& given) const {
    // A plain text sets the description alone and leaves the other fields of the failure at their
    // defaults.
    if (given.isString())
        return {given.toString()};
    const QJsonObject object = given.toObject();
    // Never returns, since fail throws. The dereference of the optional further down depends on
    // this.
    const auto wrong = [&] {
        fail(QStringLiteral("the failure of %1 must be a text, or an object of a \"description\" "
                            "with \"from\" (a step) or \"once\" (true or false)")
                 .arg(member));
    };
    if (!given.isObject() || !object.value("description").isString())
        wrong();
    for (const QString& key : object.keys())
        if (key != QLatin1String("description") && key != QLatin1String("from") &&
            key != QLatin1String("once"))
            wrong();
    testing::Failure failure{object.value("description").toString()};
    if (object.contains("from")) {
        // 0 is accepted as well as real step numbers; step_ is 0 while the window is being
        // created.
        const std::optional<int> from = wholeNumber(object.value("from"), 0, Int32Max);
        if (!from)
            wrong();
        failure.fromStep = *from;
    }
    if (object.contains("once")) {
        if (!object.value("once").isBool())
            wrong();
        failure.once = object.value("once").toBool();
    }
    return failure;
}

// The dictionary and the listener take properties (the dictionary's), members that fail, and
// for the dictionary the live mode; nothing a device board has besides.
void Run::configureDictionary(const BoardSpec& spec, const QJsonObject& config) {
    for (auto it = config.begin(); it != config.end(); ++it) {
        // Live mode is switched inside this loop, while properties are applied after it.
        // setDictionaryProperties asks whether the dictionary is live, so it must run once that is
        // decided, wherever the two stand in the configuration.
        if (it.key() == QLatin1String("live")) {
            if (spec.controlName != QLatin1String(testing::ScriptedDictionary::dictBoard))
                fail(QStringLiteral("only Dict can be live"));
            // An object gives connection options from which a link is made; true or false just
            // switches the mode.
            if (it.value().isObject())
                dictionary_.setLive(liveLink(it.value().toObject()));
            else if (it.value().isBool())
                dictionary_.setLive(it.value().toBool());
            else
                fail(QStringLiteral("live must be true, false or keywatch's options"));
        } else if (it.key() != QLatin1String("properties") && it.key() != QLatin1String("fail")) {
            fail(QStringLiteral("%1 takes no %2: it is no device board")
                     .arg(spec.controlName, it.key()));
        }
    }
    setDictionaryProperties(spec, config.value("properties"));
    const QJsonObject fails = config.value("fail").toObject();
    for (auto it = fails.begin(); it != fails.end(); ++it) {
        // The dictionary and the listener share one ScriptedDictionary, so a member is accepted
        // only under the board it belongs to.
        if (testing::ScriptedDictionary::boardOfMember(it.key()) != spec.controlName)
            fail(QStringLiteral("%1 has no member %2").arg(spec.controlName, it.key()));
        if (!it.value().isString())
            fail(QStringLiteral("the failure of %1 must be a text").arg(it.key()));
        // The scripted dictionary refuses with std::invalid_argument. It is turned into a
        // ScenarioError here, so that the caller learns the step as well as the reason.
        try {
            dictionary_.fail(it.key(), it.value().toString());
        } catch (const std::invalid_argument& refused) {
            fail(QString::fromStdString(refused.what()));
        }
    }
}

// keywatch's own options, given as members: the link it would make from its command line.
DictionaryLinkFactory Run::liveLink(const QJsonObject& options) {
    // The options are rebuilt as a command line and handed to the same function that parses one.
    // For example, {"cacert": "ca.pem"} becomes the two arguments "--cacert" and "ca.pem".
    QStringList arguments;
    for (auto it = options.begin(); it != options.end(); ++it) {
        static const QStringList texts{"url", "sentinel", "master", "cacert", "cert", "key"};
        // A flag without a value: true adds "--cluster", while false adds nothing.
        if (it.key() == QLatin1String("cluster")) {
            if (!it.value().isBool())
                fail(QStringLiteral("live: cluster must be true or false"));
            if (it.value().toBool())
                arguments.append(QStringLiteral("--cluster"));
        } else if (texts.contains(it.key())) {
            if (!it.value().isString())
                fail(QStringLiteral("live: %1 must be a text").arg(it.key()));
            // The url is passed with "-u"; the other texts use their own name after two dashes.
            // Option and value are separate arguments, so the value needs no quoting.
            arguments += {it.key() == QLatin1String("url") ? QStringLiteral("-u")
                                                           : QStringLiteral("--") + it.key(),
                          it.value().toString()};
        } else {
            fail(QStringLiteral("live takes no %1").arg(it.key()));
        }
    }
    QString error;
    DictionaryLinkFactory factory = defaults::dictionaryLinkFactory(arguments, error);
    // An empty factory means the arguments were not accepted, and error then goes into the
    // message.
    if (!factory)
        fail(QStringLiteral("keywatch: %1").arg(error));
    return factory;
}

// Called from the configuration and from a set step alike, for either of the two dictionary
// boards.
void Run::setDictionaryProperties(const BoardSpec& spec, const QJsonValue& properties) {
    if (!properties.isUndefined() && !properties.isObject())
        fail(QStringLiteral("properties must be an object"));
    const QJsonObject values = properties.toObject();
    // Only properties that are actually given clash with live mode. A missing or empty object
    // passes, which configureDictionary needs because it calls this for live dictionaries too.
    if (!values.isEmpty() && dictionary_.live())
        fail(QStringLiteral("Dict is live: its properties are the server's"));
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (testing::ScriptedDictionary::boardOfMember(it.key()) != spec.controlName)
            fail(QStringLiteral("%1 has no member %2").arg(spec.controlName, it.key()));
        try {
            dictionary_.set(it.key(), fromJson(it.value()));
        } catch (const std::invalid_argument& refused) {
            fail(QString::fromStdString(refused.what()));
        }
    }
}

// Configures the boards the scenario names; a board it leaves out is not touched here. A name the
// program does not have is an error, so a misspelling cannot go unnoticed.
void Run::configureBoards() {
    const QJsonValue boards = scenario_.value("boards");
    if (!boards.isUndefined() && !boards.isObject())
        fail(QStringLiteral("boards must be an object"));
    const QJsonObject configs = boards.toObject();
    for (auto it = configs.begin(); it != configs.end(); ++it) {
        const auto spec =
            std::find_if(program_.boards.begin(), program_.boards.end(),
                         [&](const BoardSpec& b) { return b.controlName == it.key(); });
        if (spec == program_.boards.end())
            fail(QStringLiteral("%1 has no board %2").arg(program_.name, it.key()));
        if (!it.value().isObject())
            fail(QStringLiteral("board %1 must be an object").arg(it.key()));
        configureBoard(*spec, it.value().toObject());
    }
}

const BoardSpec& Run::boardNamed(const QJsonObject& step, const QString& verb) const {
    // In an event step the verb's own value is the event's name, so the board has to come from
    // "board". For the other verbs the value itself is the board, as in {"attach": "Kit"}.
    const QJsonValue name =
        step.value(verb == QLatin1String("event") ? QStringLiteral("board") : verb);
    if (name.isUndefined() || name == QJsonValue(true)) {
        // {"attach": true} works when the program has exactly one board. With two boards it would
        // be ambiguous, and with none there is nothing to return.
        if (program_.boards.size() != 1)
            fail(QStringLiteral("%1 needs a board name").arg(verb));
        return program_.boards.front();
    }
    if (!name.isString())
        fail(QStringLiteral("%1 needs a board name").arg(verb));
    for (const BoardSpec& spec : program_.boards)
        if (spec.controlName == name.toString())
            return spec;
    fail(QStringLiteral("%1 has no board %2").arg(program_.name, name.toString()));
}

// Searches the window's descendants by object name. A widget that is not a ui::Placed is treated
// as not found, so that steps cannot reach other child widgets that happen to have a name.
QWidget* Run::controlNamed(const QJsonValue& name) const {
    QWidget* control = name.isString() ? window_->findChild<QWidget*>(name.toString()) : nullptr;
    if (!control || !dynamic_cast<ui::Placed*>(control))
        fail(QStringLiteral("no control named %1").arg(name.toString()));
    return control;
}

bool Run::usable(QWidget* control, bool needsUnlocked) const {
    // isVisibleTo asks whether the control would be visible if the window were, so a hidden
    // container counts against it but the window's own visibility does not.
    if (!control->isEnabled() || !control->isVisibleTo(window_.get()))
        return false;
    // The lock matters for typing and picking, not for clicks or slider actions. A control of a
    // type not listed below has no lock to ask about and counts as usable.
    if (!needsUnlocked)
        return true;
    if (const auto* text = qobject_cast<ui::TextBox*>(control))
        return !text->Locked();
    if (const auto* text = qobject_cast<ui::MultiLineTextBox*>(control))
        return !text->Locked();
    if (const auto* combo = qobject_cast<ui::ComboBox*>(control))
        return !combo->Locked();
    return true;
}

// Checks an event against its declaration before raising it on the scripted board: the name must
// exist, the number of arguments must match exactly and each argument must have the declared type.
void Run::raiseEvent(const QJsonObject& step) {
    const BoardSpec& spec = boardNamed(step, QStringLiteral("event"));
    if (spec.kind == BoardKind::Dictionary) {
        raiseDictionaryEvent(spec, step);
        return;
    }
    const ClassInfo& cls = classOf(spec);
    const QString name = step.value("event").toString();
    const EventInfo* event = findEvent(cls, name.toStdString());
    if (!event)
        fail(QStringLiteral("%1 has no event %2").arg(toQString(cls.className), name));
    const QJsonValue given = step.value("args");
    if (!given.isUndefined() && !given.isArray())
        fail(QStringLiteral("args must be an array"));
    const QJsonArray values = given.toArray();
    // Missing args read as an empty array, which is right for an event without arguments and an
    // error for others.
    if (values.size() != event->argCount)
        fail(QStringLiteral("%1 takes %2 arguments, not %3")
                 .arg(name, QString::number(event->argCount), QString::number(values.size())));
    QVariantList args;
    for (int i = 0; i < values.size(); ++i)
        args.append(eventArg(values[i], event->args[i], name, i, step_));
    backend_.board(spec.controlName).raise(name, args);
}

void Run::raiseDictionaryEvent(const BoardSpec& spec, const QJsonObject& step) {
    const QString name = step.value("event").toString();
    // As with members, an event is accepted only under the one of the two dictionary boards it
    // belongs to.
    if (testing::ScriptedDictionary::boardOfEvent(name) != spec.controlName)
        fail(QStringLiteral("%1 has no event %2").arg(spec.controlName, name));
    // A key event with no listener listening would reach nothing and leave no trace.
    if (spec.controlName == QLatin1String(testing::ScriptedDictionary::listenerBoard) &&
        !dictionary_.listening())
        fail(QStringLiteral("%1 before Listen: no listener listens yet").arg(name));
    const QJsonValue given = step.value("args");
    if (!given.isUndefined() && !given.isArray())
        fail(QStringLiteral("args must be an array"));
    // No declared types are consulted here, unlike for device boards. The values are converted by
    // their JSON type, and raise may refuse them with an exception.
    QVariantList args;
    for (const QJsonValue& value : given.toArray())
        args.append(fromJson(value));
    try {
        dictionary_.raise(name, args);
    } catch (const std::invalid_argument& refused) {
        fail(QString::fromStdString(refused.what()));
    }
}

// The board of an attach or detach step, which only device boards take.
const BoardSpec& Run::deviceBoardNamed(const QJsonObject& step, const QString& verb) const {
    const BoardSpec& spec = boardNamed(step, verb);
    if (spec.kind != BoardKind::Device)
        fail(QStringLiteral("%1 has no attached state").arg(spec.controlName));
    return spec;
}

// Names must match exactly, including case. Key_unknown stands for a name not in the table, and
// userAction turns it into an error.
Qt::Key keyNamed(const QString& name) {
    static const std::pair<const char*, Qt::Key> keys[] = {
        {"Left", Qt::Key_Left},         {"Right", Qt::Key_Right}, {"PageUp", Qt::Key_PageUp},
        {"PageDown", Qt::Key_PageDown}, {"Home", Qt::Key_Home},   {"End", Qt::Key_End},
    };
    for (const auto& [text, key] : keys)
        if (name == QLatin1String(text))
            return key;
    return Qt::Key_unknown;
}

// Where a drag goes: one value, or the values the thumb passes through in order.
QList<double> Run::dragPath(const QJsonValue& to) const {
    // 50 gives a path with one stop, and [10, 50, 30] gives three in that order. An empty array is
    // an error, since the drag would go nowhere.
    if (to.isDouble())
        return {to.toDouble()};
    const QJsonArray values = to.toArray();
    if (!to.isArray() || values.isEmpty())
        fail(QStringLiteral("slide needs a number, or numbers, to go to"));
    QList<double> path;
    for (const QJsonValue& value : values) {
        if (!value.isDouble())
            fail(QStringLiteral("slide needs a number, or numbers, to go to"));
        path.append(value.toDouble());
    }
    return path;
}

// Works in three phases: check the step, ask whether a user could act on the control now, then
// act. Each branch of the last phase relies on the casts and values checked in the first.
void Run::userAction(const QString& verb, const QJsonObject& step) {
    QWidget* control = controlNamed(step.value(verb));
    auto* slider = qobject_cast<ui::Slider*>(control);
    auto* combo = qobject_cast<ui::ComboBox*>(control);
    const bool typing = verb == QLatin1String("type") || verb == QLatin1String("pick");

    // Check what the step asks before anything happens, so a bad step is an error whether
    // or not the control could be used.
    int pickIndex = -1;
    Qt::Key key = Qt::Key_unknown;
    QList<double> path;
    if (verb == QLatin1String("click")) {
        if (!qobject_cast<ui::CommandButton*>(control) && !qobject_cast<ui::CheckBox*>(control))
            fail(QStringLiteral("%1 is no button or check box").arg(control->objectName()));
    } else if (verb == QLatin1String("type")) {
        if (!qobject_cast<ui::TextBox*>(control) && !qobject_cast<ui::MultiLineTextBox*>(control) &&
            !combo)
            fail(QStringLiteral("%1 is no text box or combo box").arg(control->objectName()));
        if (!step.value("text").isString())
            fail(QStringLiteral("type needs a text"));
    } else if (verb == QLatin1String("pick")) {
        if (!combo)
            fail(QStringLiteral("%1 is no combo box").arg(control->objectName()));
        if (!step.value("item").isString())
            fail(QStringLiteral("pick needs the text of an entry"));
        // The entry is looked up before usability is tested, so an entry that is missing is an
        // error even if the combo box is disabled or locked.
        pickIndex = combo->findText(step.value("item").toString(), Qt::MatchExactly);
        if (pickIndex < 0)
            fail(QStringLiteral("%1 has no entry %2")
                     .arg(control->objectName(), step.value("item").toString()));
    } else {
        // The verbs left are slide, pageclick, keys and hover, and they all need a slider. Hover
        // has nothing further to check.
        if (!slider)
            fail(QStringLiteral("%1 is no slider").arg(control->objectName()));
        if (verb == QLatin1String("slide"))
            path = dragPath(step.value("to"));
        if (verb == QLatin1String("pageclick") && step.value("direction") != QLatin1String("up") &&
            step.value("direction") != QLatin1String("down"))
            fail(QStringLiteral("pageclick needs the direction up or down"));
        if (verb == QLatin1String("keys")) {
            key = keyNamed(step.value("key").toString());
            if (key == Qt::Key_unknown)
                fail(QStringLiteral("unknown key %1").arg(step.value("key").toString()));
        }
    }

    // A user could not have done this, so the attempt is noted in the report and the scenario goes
    // on. The control is left as it was.
    if (!usable(control, typing)) {
        refused_.append(
            QJsonObject{{"step", step_}, {"action", verb}, {"control", control->objectName()}});
        return;
    }
    if (verb == QLatin1String("click")) {
        // A click on a check box flips its current value.
        if (auto* box = qobject_cast<ui::CheckBox*>(control))
            box->setValue(!box->Value());
        else
            qobject_cast<ui::CommandButton*>(control)->click();
    } else if (verb == QLatin1String("type")) {
        const QString text = step.value("text").toString();
        // The first phase let in just these kinds of control, so whatever is neither kind of text
        // box is a combo box and combo is not null.
        if (auto* box = qobject_cast<ui::TextBox*>(control))
            box->setText(text);
        else if (auto* multi = qobject_cast<ui::MultiLineTextBox*>(control))
            multi->setText(text);
        else
            combo->setText(text);
    } else if (verb == QLatin1String("pick")) {
        combo->pick(pickIndex);
    } else if (verb == QLatin1String("slide")) {
        QList<int> positions;
        // Clamping happens in double, before the cast, so a huge number cannot overflow the int.
        // On a slider from 0 to 100, 1e12 becomes 100, -5 becomes 0 and 12.7 becomes 12, as the
        // cast drops the fraction. std::clamp requires that Min is not above Max.
        for (const double to : path)
            positions.append(
                static_cast<int>(std::clamp(to, double(slider->Min()), double(slider->Max()))));
        slider->userDrag(positions);
    } else if (verb == QLatin1String("pageclick")) {
        slider->userPageClick(step.value("direction") == QLatin1String("up"));
    } else if (verb == QLatin1String("keys")) {
        slider->userKey(key);
    } else {
        slider->userHover();
    }
}

// Runs a nested event loop instead of sleeping, so the window's timers and queued events are
// handled during the wait.
void Run::runLoopFor(int milliseconds) {
    QEventLoop loop;
    QTimer::singleShot(std::max(0, milliseconds), &loop, &QEventLoop::quit);
    loop.exec();
}

// Waits until a control holds the wanted number of items. Running out of time is no error: the
// scenario goes on, and a later snapshot shows the count that was reached.
void Run::runUntil(const QJsonObject& step) {
    QWidget* control = controlNamed(step.value("until"));
    // A negative count marks a control that has no items at all, as distinct from an empty list
    // with 0.
    if (itemCount(control) < 0)
        fail(QStringLiteral("%1 has no items").arg(control->objectName()));
    const std::optional<int> wanted = wholeNumber(step.value("items"), 0, Int32Max);
    if (!wanted)
        fail(QStringLiteral("until needs a whole number of items"));
    const int timeout = milliseconds(step.value("timeout"), QStringLiteral("timeout"), 10000);
    QElapsedTimer waited;
    waited.start();
    // The count is tested before the first wait, so a condition already met costs no time. Then it
    // is tested about every 10 ms and must be equal: if 5 are wanted and the count goes from 4 to
    // 6 between two tests, the wait continues.
    while (itemCount(control) != *wanted && waited.elapsed() < timeout && !ui::programEnded())
        runLoopFor(10);
}

int Run::milliseconds(const QJsonValue& value, const QString& what, int otherwise) const {
    if (value.isUndefined())
        return otherwise;
    const std::optional<int> number = wholeNumber(value, 0, Int32Max);
    // The limit is a double, so it is printed with format 'f' and no decimals to read 2147483647;
    // the default format would give 2.14748e+09.
    if (!number)
        fail(QStringLiteral("%1 must be a whole number of milliseconds from 0 to %2")
                 .arg(what, QString::number(Int32Max, 'f', 0)));
    return *number;
}

// A live dictionary's link as the window's dictionary tells it: live only while every part the
// list depends on is; retrying while some part is.
QJsonObject describeLink(const LinkHealth& health) {
    QJsonArray parts;
    bool retrying = false;
    for (const LinkPart& part : health.notLive) {
        // One retrying part is enough to mark the whole link as retrying, whatever state the other
        // parts are in.
        retrying = retrying || part.state == QLatin1String("retrying");
        QJsonObject entry{{"name", part.name},
                          {"state", part.state},
                          {"reason", part.reason},
                          {"unfinishedListings", part.unfinishedListings}};
        // A negative count means the part has none to report, so the member is left out. 0 is a
        // real count and is written. The keys below follow the same rule.
        if (part.slotCount >= 0)
            entry.insert("slots", part.slotCount);
        if (part.keys >= 0)
            entry.insert("keys", part.keys);
        if (part.unfinishedListings > 0)
            entry.insert("unfinishedCause", part.unfinishedCause);
        parts.append(entry);
    }
    QJsonObject link{
        {"live", health.live}, {"retrying", retrying}, {"keys", health.keys}, {"notLive", parts}};
    // Keys left out, and the cause, are mentioned only when there are some, so a missing "leftOut"
    // means none.
    if (health.keysLeftOut > 0)
        link.insert("leftOut",
                    QJsonObject{{"keys", health.keysLeftOut}, {"cause", health.leftOutCause}});
    return link;
}

// Describes the window as it is at this moment. It does no settling itself, so it shows a stable
// state because the step before it has settled. play also calls it after a close step, so window_
// must still hold the form then.
void Run::snapshot(const QString& label) {
    QJsonObject entry{{"label", label},
                      {"step", step_},
                      {"elapsedMs", sinceCreation_.elapsed()},
                      {"window", describeWindow(*window_)},
                      {"controls", describeControls(*window_)}};
    if (dictionary_.live()) {
        // The link is read from the window's own dictionary control. If the window has none, the
        // entry simply has no "link".
        if (const auto* dict = window_->findChild<KavletDictionary*>())
            entry.insert("link", describeLink(dict->linkHealth()));
    }
    snapshots_.append(entry);
}

// Every verb and the other members its step may have.
const std::vector<std::pair<QString, QStringList>>& verbs() {
    // This table and the branches in runStep must be kept in step. A verb added here without a
    // branch there falls through to userAction, which treats unknown verbs as slider actions. No
    // member name may equal a verb, or a step using it would count as having two.
    static const std::vector<std::pair<QString, QStringList>> table{
        {"attach", {}},
        {"detach", {}},
        {"set", {"properties"}},
        {"event", {"board", "args"}},
        {"click", {}},
        {"slide", {"to"}},
        {"pageclick", {"direction"}},
        {"keys", {"key"}},
        {"hover", {}},
        {"type", {"text"}},
        {"pick", {"item"}},
        {"wait", {}},
        {"until", {"items", "timeout"}},
        {"dump", {}},
        {"close", {}},
    };
    return table;
}

// The step's one verb; a step with none, two, or a member its verb does not take cannot be
// followed as written.
QString Run::verbOf(const QJsonObject& step) const {
    if (step.isEmpty())
        fail(QStringLiteral("empty step"));
    QStringList found;
    // Points into the static table, which lives as long as the process, so it stays valid after
    // the loop.
    const QStringList* fields = nullptr;
    for (const auto& [verb, members] : verbs()) {
        // {"event": "Attach", "board": "Kit"} finds one verb. {"click": "A", "type": "B"} finds
        // two and is refused, as the order in which they were meant is not known.
        if (step.contains(verb)) {
            found.append(verb);
            fields = &members;
        }
    }
    if (found.isEmpty())
        fail(QStringLiteral("unknown verb %1").arg(step.keys().value(0)));
    if (found.size() > 1)
        fail(QStringLiteral("a step has one verb, not %1").arg(found.join(QStringLiteral(", "))));
    // A member that belongs to another verb is refused too: "text" is fine beside "type" but not
    // beside "click".
    for (const QString& key : step.keys())
        if (key != found.front() && !fields->contains(key))
            fail(QStringLiteral("%1 takes no \"%2\"").arg(found.front(), key));
    return found.front();
}

void Run::runStep(const QJsonObject& step) {
    // The verb is worked out before the window's state is tested, so a malformed step after a
    // close is reported as malformed.
    const QString verb = verbOf(step);
    if (closed_)
        fail(QStringLiteral("the window is closed"));

    if (verb == QLatin1String("attach")) {
        backend_.board(deviceBoardNamed(step, verb).controlName).attach();
    } else if (verb == QLatin1String("detach")) {
        backend_.board(deviceBoardNamed(step, verb).controlName).detach();
    } else if (verb == QLatin1String("set")) {
        const BoardSpec& spec = boardNamed(step, verb);
        if (spec.kind == BoardKind::Dictionary)
            setDictionaryProperties(spec, step.value("properties"));
        else
            setProperties(backend_.board(spec.controlName), classOf(spec),
                          step.value("properties"));
    } else if (verb == QLatin1String("event")) {
        raiseEvent(step);
    } else if (verb == QLatin1String("wait")) {
        runLoopFor(milliseconds(step.value("wait"), verb, 0));
    } else if (verb == QLatin1String("until")) {
        runUntil(step);
    } else if (verb == QLatin1String("dump")) {
        if (!step.value("dump").isString())
            fail(QStringLiteral("dump needs a label"));
        snapshot(step.value("dump").toString());
    } else if (verb == QLatin1String("close")) {
        if (step.value("close") != QJsonValue(true))
            fail(QStringLiteral("close takes true"));
        window_->close();
        closed_ = true;
    } else {
        // Reached by the verbs that act on a control: click, type, pick and the slider ones.
        // verbOf has already refused unknown verbs.
        userAction(verb, step);
    }
    // Runs after every kind of step, a wait or dump included. Without it, events and board changes
    // could still be under way when the next step begins.
    settle();
}

// Connects the device boards to the broker. play must have checked that remoteBroker_ holds a
// value, as it is dereferenced below. With no device board remote_ stays null, and settle then
// uses the local event queue.
void Run::startRemote() {
    std::vector<RemotePlay::Board> served;
    for (const BoardSpec& spec : program_.boards)
        if (spec.kind == BoardKind::Device)
            served.push_back({spec.controlName, &classOf(spec)});
    if (served.empty())
        return; // keywatch: no board to serve
    remote_ = std::make_unique<RemotePlay>(*remoteBroker_, backend_, served);
    // connect returns a description of the problem, empty on success. The exception is a
    // runtime_error because the fault lies with the connection and not with the scenario.
    if (const QString problem = remote_->connect(RemoteSettleMs); !problem.isEmpty())
        throw std::runtime_error(problem.toStdString());
}

void Run::settle() {
    // Without a broker everything happens in this process, so handling the queued events is
    // enough. With one, the remote side has to catch up, and failing to do so within the time
    // limit ends the run.
    if (!remote_) {
        testing::flushEvents();
        return;
    }
    if (const QString problem = remote_->settle(RemoteSettleMs); !problem.isEmpty())
        throw std::runtime_error(
            QStringLiteral("step %1: %2").arg(step_).arg(problem).toStdString());
}

// The order matters: boards are configured before the broker connection and before the window is
// created, and the random values and hooks are in place by then as well, so that whatever the
// window does on starting is already scripted and recorded.
QJsonObject Run::play() {
    configureBoards();
    if (remoteBroker_)
        startRemote();
    const QJsonValue random = scenario_.value("random");
    if (!random.isUndefined() && !random.isArray())
        fail(QStringLiteral("random must be an array"));
    QList<double> draws;
    for (const QJsonValue& value : random.toArray()) {
        // What the generator itself could return: a number from 0 up to, not including, 1.
        const double draw = value.toDouble(-1);
        if (!value.isDouble() || !(draw >= 0 && draw < 1))
            fail(QStringLiteral("random values are numbers from 0 up to 1, not including 1"));
        draws.append(draw);
    }
    ui::setRandomOverride(draws);
    // Both hooks capture this and read step_ when they are called, so an entry carries the step
    // that was running at that moment. They are cleared at the end of play because this object
    // does not outlive runScenario.
    ui::setMessageHook([this](const QString& caption, const QString& text) {
        messages_.append(QJsonObject{{"step", step_}, {"caption", caption}, {"text", text}});
    });
    ui::setDrawingHook([this](const ui::PictureBox& box, const ui::DrawingOperation& operation) {
        drawing_.append(describeDrawing(step_, box, operation));
    });

    // Started just before the window is created, so the elapsed times in snapshots include the
    // time creation takes.
    sinceCreation_.start();
    window_ = program_.create();
    window_->show();
    // Lets the window finish starting up before the first step. What happens here is recorded
    // under step 0.
    settle();

    const QJsonValue steps = scenario_.value("steps");
    if (!steps.isUndefined() && !steps.isArray())
        fail(QStringLiteral("steps must be an array"));
    const QJsonArray list = steps.toArray();
    // A program that ends itself stops the scenario. The steps after that are neither run nor
    // checked, and "ended" in the report shows it.
    for (int i = 0; i < list.size() && !ui::programEnded(); ++i) {
        // The first entry, index 0, is step 1. The backend gets the same number before the step
        // runs, so that recorded calls and the other entries agree.
        step_ = i + 1;
        backend_.setStep(step_);
        if (!list[i].isObject())
            fail(QStringLiteral("a step must be an object"));
        runStep(list[i].toObject());
    }
    // Taken even when the scenario has no dump steps, so the report has at least one snapshot. Its
    // step is the last one run, or 0 if there was none.
    snapshot(QStringLiteral("final"));
    ui::setMessageHook({});
    ui::setDrawingHook({});

    QJsonArray calls;
    for (const testing::Call& call : backend_.calls())
        calls.append(describeCall(call));
    return {{"program", program_.name},   {"snapshots", snapshots_}, {"calls", calls},
            {"messages", messages_},      {"drawing", drawing_},     {"refused", refused_},
            {"ended", ui::programEnded()}};
}

} // namespace

// The entry point. An unknown program is reported as step 0, before any step exists, together with
// the names that would work. Exceptions thrown during the play pass through to the caller, and no
// partial report is returned.
QJsonObject runScenario(const QString& programName, const QJsonObject& scenario,
                        const std::optional<RemoteBoards>& remote) {
    const Program* program = findProgram(programName);
    if (!program)
        throw ScenarioError(
            0, QStringLiteral("unknown program %1; one of: %2").arg(programName, programNames()));
    Run run(*program, scenario, remote);
    return run.play();
}

} // namespace kavlet::scenario
