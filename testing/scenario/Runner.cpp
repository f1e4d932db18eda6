#include "testing/scenario/Runner.h"

#include "contract/Controls.h"
#include "contract/KavletSpatial.h"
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

using testing::ScriptedBackend;
using testing::ScriptedBoard;
using ui::describeControls;
using ui::describeDrawing;
using ui::describeWindow;
using ui::itemCount;
using ui::toJson;

QJsonObject describeCall(const testing::Call& call) {
    QJsonObject entry{{"step", call.step},
                      {"board", call.board},
                      {"op", call.op},
                      {"member", call.member},
                      {"dispid", call.dispid ? QJsonValue(*call.dispid) : QJsonValue::Null},
                      {"index", call.index ? QJsonValue(*call.index) : QJsonValue::Null}};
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

std::optional<MemberKey> parseKey(const QString& key) {
    static const QRegularExpression pattern(
        QStringLiteral("^([A-Za-z_][A-Za-z0-9_]*)(?:\\[(-?\\d+)\\])?$"));
    const auto match = pattern.match(key);
    if (!match.hasMatch())
        return std::nullopt;
    MemberKey parsed{match.captured(1), std::nullopt};
    if (match.hasCaptured(2)) {
        bool ok = false;
        const int index = match.captured(2).toInt(&ok);
        if (!ok)
            return std::nullopt;
        parsed.index = index;
    }
    return parsed;
}

QVariant fromJson(const QJsonValue& value) {
    if (value.isBool())
        return value.toBool();
    if (value.isDouble()) {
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

SpatialSample sampleFrom(const QJsonObject& object, int step) {
    SpatialSample sample{};
    const auto readAxes = [&](const char* field, double(&axes)[3]) {
        const QJsonArray values = object.value(QLatin1String(field)).toArray();
        for (int axis = 0; axis < 3 && axis < values.size(); ++axis)
            axes[axis] = values[axis].toDouble();
    };
    readAxes("accel", sample.accel);
    readAxes("gyroRate", sample.gyroRate);
    readAxes("magField", sample.magField);
    const auto stamp = [&](const char* field) {
        const double number = object.value(QLatin1String(field)).toDouble();
        if (!(number >= -2147483648.0 && number <= 2147483647.0))
            throw ScenarioError(step, QStringLiteral("%1 does not fit 32 bits").arg(field));
        return static_cast<std::int32_t>(number);
    };
    sample.stampSeconds = stamp("stampSeconds");
    sample.stampMicros = stamp("stampMicros");
    return sample;
}

QVariant eventArg(const QJsonValue& value, ValueType type, int step) {
    if (type != ValueType::Samples || !value.isArray())
        return fromJson(value);
    SpatialSamples samples;
    for (const QJsonValue& element : value.toArray())
        samples.append(sampleFrom(element.toObject(), step));
    return QVariant::fromValue(samples);
}

class Run {
public:
    Run(const Program& program, const QJsonObject& scenario)
        : program_(program)
        , scenario_(scenario) {}

    QJsonObject play();

private:
    void configureBoards();
    void configureBoard(const BoardSpec& spec, const QJsonObject& config);
    const ClassInfo& classOf(const BoardSpec& spec) const;
    // The board a step names: under "board", or as the verb's own value (attach, detach,
    // set); the program's only board when it names none.
    const BoardSpec& boardNamed(const QJsonObject& step, const QString& verb) const;
    void setProperties(ScriptedBoard& board, const ClassInfo& cls, const QJsonValue& properties);
    void configureDictionary(const BoardSpec& spec, const QJsonObject& config);
    void setDictionaryProperties(const BoardSpec& spec, const QJsonValue& properties);
    void raiseDictionaryEvent(const BoardSpec& spec, const QJsonObject& step);
    const BoardSpec& deviceBoardNamed(const QJsonObject& step, const QString& verb) const;
    const MemberInfo& memberOf(const ClassInfo& cls, const QString& key) const;

    void runStep(const QJsonObject& step);
    void raiseEvent(const QJsonObject& step);
    void userAction(const QString& verb, const QJsonObject& step);
    QWidget* controlNamed(const QJsonValue& name) const;
    bool usable(QWidget* control, bool needsUnlocked) const;
    void runLoopFor(int milliseconds);
    void runUntil(const QJsonObject& step);
    void snapshot(const QString& label);
    [[noreturn]] void fail(const QString& message) const { throw ScenarioError(step_, message); }

    const Program& program_;
    const QJsonObject& scenario_;
    ScriptedBackend backend_;
    testing::ScriptedDictionary dictionary_{backend_};
    std::unique_ptr<ui::Form> window_;
    QElapsedTimer sinceCreation_;
    int step_ = 0;
    bool closed_ = false;
    QJsonArray snapshots_;
    QJsonArray messages_;
    QJsonArray refused_;
    QJsonArray drawing_;
};

const ClassInfo& Run::classOf(const BoardSpec& spec) const {
    const ClassInfo* cls = classByProgId(spec.progId);
    if (!cls)
        fail(QStringLiteral("board %1 has no class").arg(spec.controlName));
    return *cls;
}

const MemberInfo& Run::memberOf(const ClassInfo& cls, const QString& key) const {
    const auto parsed = parseKey(key);
    const MemberInfo* member = parsed ? findMember(cls, parsed->member.toStdString()) : nullptr;
    if (!member)
        fail(QStringLiteral("%1 has no member %2").arg(toQString(cls.className), key));
    return *member;
}

void Run::setProperties(ScriptedBoard& board, const ClassInfo& cls, const QJsonValue& properties) {
    if (!properties.isUndefined() && !properties.isObject())
        fail(QStringLiteral("properties must be an object"));
    const QJsonObject values = properties.toObject();
    for (auto it = values.begin(); it != values.end(); ++it) {
        memberOf(cls, it.key());
        board.set(it.key(), fromJson(it.value()));
    }
}

void Run::configureBoard(const BoardSpec& spec, const QJsonObject& config) {
    if (spec.kind == BoardKind::Dictionary) {
        configureDictionary(spec, config);
        return;
    }
    const ClassInfo& cls = classOf(spec);
    ScriptedBoard& board = backend_.board(spec.controlName);
    board.setAttached(config.value("attached").toBool(false));
    setProperties(board, cls, config.value("properties"));
    const QJsonObject fails = config.value("fail").toObject();
    for (auto it = fails.begin(); it != fails.end(); ++it) {
        memberOf(cls, it.key());
        board.fail(it.key(), it.value().toString());
    }
    const QJsonObject limits = config.value("limits").toObject();
    for (auto it = limits.begin(); it != limits.end(); ++it) {
        memberOf(cls, it.key());
        const QJsonArray range = it.value().toArray();
        if (range.size() != 2 || !range[0].isDouble() || !range[1].isDouble())
            fail(QStringLiteral("limits of %1 must be [min, max]").arg(it.key()));
        board.limit(it.key(), range[0].toDouble(), range[1].toDouble());
    }
}

// The dictionary and the listener take properties (the dictionary's), members that fail, and
// for the dictionary the live mode; nothing a device board has besides.
void Run::configureDictionary(const BoardSpec& spec, const QJsonObject& config) {
    for (auto it = config.begin(); it != config.end(); ++it) {
        if (it.key() == QLatin1String("live")) {
            if (spec.controlName != QLatin1String(testing::ScriptedDictionary::dictBoard))
                fail(QStringLiteral("only Dict can be live"));
            if (!it.value().isBool())
                fail(QStringLiteral("live must be true or false"));
            dictionary_.setLive(it.value().toBool());
        } else if (it.key() != QLatin1String("properties") && it.key() != QLatin1String("fail")) {
            fail(QStringLiteral("%1 takes no %2: it is no device board")
                     .arg(spec.controlName, it.key()));
        }
    }
    setDictionaryProperties(spec, config.value("properties"));
    const QJsonObject fails = config.value("fail").toObject();
    for (auto it = fails.begin(); it != fails.end(); ++it) {
        if (testing::ScriptedDictionary::boardOfMember(it.key()) != spec.controlName)
            fail(QStringLiteral("%1 has no member %2").arg(spec.controlName, it.key()));
        if (!it.value().isString())
            fail(QStringLiteral("the failure of %1 must be a text").arg(it.key()));
        try {
            dictionary_.fail(it.key(), it.value().toString());
        } catch (const std::invalid_argument& refused) {
            fail(QString::fromStdString(refused.what()));
        }
    }
}

void Run::setDictionaryProperties(const BoardSpec& spec, const QJsonValue& properties) {
    if (!properties.isUndefined() && !properties.isObject())
        fail(QStringLiteral("properties must be an object"));
    const QJsonObject values = properties.toObject();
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
        configureBoard(*spec, it.value().toObject());
    }
}

const BoardSpec& Run::boardNamed(const QJsonObject& step, const QString& verb) const {
    QJsonValue name = step.value("board");
    if (name.isUndefined() && verb != QLatin1String("event") && step.value(verb).isString())
        name = step.value(verb);
    if (name.isUndefined()) {
        if (program_.boards.size() != 1)
            fail(QStringLiteral("%1 needs a board name").arg(verb));
        return program_.boards.front();
    }
    for (const BoardSpec& spec : program_.boards)
        if (spec.controlName == name.toString())
            return spec;
    fail(QStringLiteral("%1 has no board %2").arg(program_.name, name.toString()));
}

QWidget* Run::controlNamed(const QJsonValue& name) const {
    QWidget* control = name.isString() ? window_->findChild<QWidget*>(name.toString()) : nullptr;
    if (!control || !dynamic_cast<ui::Placed*>(control))
        fail(QStringLiteral("no control named %1").arg(name.toString()));
    return control;
}

bool Run::usable(QWidget* control, bool needsUnlocked) const {
    if (!control->isEnabled() || !control->isVisibleTo(window_.get()))
        return false;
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
    QVariantList args;
    const QJsonArray values = given.toArray();
    for (int i = 0; i < values.size(); ++i)
        args.append(
            eventArg(values[i], i < event->argCount ? event->args[i] : ValueType::Void, step_));
    backend_.board(spec.controlName).raise(name, args);
}

void Run::raiseDictionaryEvent(const BoardSpec& spec, const QJsonObject& step) {
    const QString name = step.value("event").toString();
    if (testing::ScriptedDictionary::boardOfEvent(name) != spec.controlName)
        fail(QStringLiteral("%1 has no event %2").arg(spec.controlName, name));
    const QJsonValue given = step.value("args");
    if (!given.isUndefined() && !given.isArray())
        fail(QStringLiteral("args must be an array"));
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

void Run::userAction(const QString& verb, const QJsonObject& step) {
    QWidget* control = controlNamed(step.value(verb));
    auto* slider = qobject_cast<ui::Slider*>(control);
    auto* combo = qobject_cast<ui::ComboBox*>(control);
    const bool typing = verb == QLatin1String("type") || verb == QLatin1String("pick");

    // Check what the step asks before anything happens, so a bad step is an error whether
    // or not the control could be used.
    int pickIndex = -1;
    Qt::Key key = Qt::Key_unknown;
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
        pickIndex = combo->findText(step.value("item").toString(), Qt::MatchExactly);
        if (pickIndex < 0)
            fail(QStringLiteral("%1 has no entry %2")
                     .arg(control->objectName(), step.value("item").toString()));
    } else {
        if (!slider)
            fail(QStringLiteral("%1 is no slider").arg(control->objectName()));
        if (verb == QLatin1String("slide") && !step.value("to").isDouble())
            fail(QStringLiteral("slide needs a number to go to"));
        if (verb == QLatin1String("pageclick") && step.value("direction") != QLatin1String("up") &&
            step.value("direction") != QLatin1String("down"))
            fail(QStringLiteral("pageclick needs the direction up or down"));
        if (verb == QLatin1String("keys")) {
            key = keyNamed(step.value("key").toString());
            if (key == Qt::Key_unknown)
                fail(QStringLiteral("unknown key %1").arg(step.value("key").toString()));
        }
    }

    if (!usable(control, typing)) {
        refused_.append(
            QJsonObject{{"step", step_}, {"action", verb}, {"control", control->objectName()}});
        return;
    }
    if (verb == QLatin1String("click")) {
        if (auto* box = qobject_cast<ui::CheckBox*>(control))
            box->setValue(!box->Value());
        else
            qobject_cast<ui::CommandButton*>(control)->click();
    } else if (verb == QLatin1String("type")) {
        const QString text = step.value("text").toString();
        if (auto* box = qobject_cast<ui::TextBox*>(control))
            box->setText(text);
        else if (auto* multi = qobject_cast<ui::MultiLineTextBox*>(control))
            multi->setText(text);
        else
            combo->setText(text);
    } else if (verb == QLatin1String("pick")) {
        combo->pick(pickIndex);
    } else if (verb == QLatin1String("slide")) {
        const double to =
            std::clamp(step.value("to").toDouble(), double(slider->Min()), double(slider->Max()));
        slider->userDrag(static_cast<int>(to));
    } else if (verb == QLatin1String("pageclick")) {
        slider->userPageClick(step.value("direction") == QLatin1String("up"));
    } else if (verb == QLatin1String("keys")) {
        slider->userKey(key);
    } else {
        slider->userHover();
    }
}

void Run::runLoopFor(int milliseconds) {
    QEventLoop loop;
    QTimer::singleShot(std::max(0, milliseconds), &loop, &QEventLoop::quit);
    loop.exec();
}

void Run::runUntil(const QJsonObject& step) {
    QWidget* control = controlNamed(step.value("until"));
    if (itemCount(control) < 0)
        fail(QStringLiteral("%1 has no items").arg(control->objectName()));
    const int wanted = step.value("items").toInt();
    const int timeout = step.value("timeout").toInt(10000);
    QElapsedTimer waited;
    waited.start();
    while (itemCount(control) != wanted && waited.elapsed() < timeout && !ui::programEnded())
        runLoopFor(10);
}

void Run::snapshot(const QString& label) {
    snapshots_.append(QJsonObject{{"label", label},
                                  {"step", step_},
                                  {"elapsedMs", sinceCreation_.elapsed()},
                                  {"window", describeWindow(*window_)},
                                  {"controls", describeControls(*window_)}});
}

void Run::runStep(const QJsonObject& step) {
    if (step.size() < 1)
        fail(QStringLiteral("empty step"));
    static const QStringList verbs{"attach", "detach",    "set",   "event", "click",
                                   "slide",  "pageclick", "keys",  "hover", "type",
                                   "pick",   "wait",      "until", "dump",  "close"};
    QString verb;
    for (const QString& candidate : verbs)
        if (step.contains(candidate))
            verb = candidate;
    if (verb.isEmpty())
        fail(QStringLiteral("unknown verb %1").arg(step.keys().value(0)));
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
        runLoopFor(step.value("wait").toInt());
    } else if (verb == QLatin1String("until")) {
        runUntil(step);
    } else if (verb == QLatin1String("dump")) {
        snapshot(step.value("dump").toString());
    } else if (verb == QLatin1String("close")) {
        window_->close();
        closed_ = true;
    } else {
        userAction(verb, step);
    }
    testing::flushEvents();
}

QJsonObject Run::play() {
    configureBoards();
    const QJsonValue random = scenario_.value("random");
    if (!random.isUndefined() && !random.isArray())
        fail(QStringLiteral("random must be an array"));
    QList<double> draws;
    for (const QJsonValue& value : random.toArray())
        draws.append(value.toDouble());
    ui::setRandomOverride(draws);
    ui::setMessageHook([this](const QString& caption, const QString& text) {
        messages_.append(QJsonObject{{"step", step_}, {"caption", caption}, {"text", text}});
    });
    ui::setDrawingHook([this](const ui::PictureBox& box, const ui::DrawingOperation& operation) {
        drawing_.append(describeDrawing(step_, box, operation));
    });

    sinceCreation_.start();
    window_ = program_.create();
    window_->show();
    testing::flushEvents();

    const QJsonValue steps = scenario_.value("steps");
    if (!steps.isUndefined() && !steps.isArray())
        fail(QStringLiteral("steps must be an array"));
    const QJsonArray list = steps.toArray();
    for (int i = 0; i < list.size() && !ui::programEnded(); ++i) {
        step_ = i + 1;
        backend_.setStep(step_);
        if (!list[i].isObject())
            fail(QStringLiteral("a step must be an object"));
        runStep(list[i].toObject());
    }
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

QJsonObject runScenario(const QString& programName, const QJsonObject& scenario) {
    const Program* program = findProgram(programName);
    if (!program)
        throw ScenarioError(0, QStringLiteral("unknown program %1").arg(programName));
    Run run(*program, scenario);
    return run.play();
}

} // namespace kavlet::scenario
