/*
 * Builds random JSON scenarios for fuzzing the runner, either from nothing or by altering an
 * existing one. The description of the target program steers the choices, so that steps mostly
 * name real boards, controls and members and carry values of the right type, while small chances
 * at many points slip in wrong names and odd values. Building goes from the scenario down through
 * board settings and steps to single values; altering walks down an existing tree and changes it
 * in one place per round. Both routes must end in the same bounding pass, because odd values and
 * altered steps can ask for long waits.
 */
#include "testing/scenario/fuzz/ScenarioMaker.h"

#include "contract/Controls.h"

#include <QJsonArray>

#include <algorithm>

namespace kavlet::scenario::fuzz {

namespace {

// Longest wait, in milliseconds, that a made scenario may ask for.
constexpr double LongestWait = 50;

// Drawn evenly when a step is made, and also used as wrong names. A verb added here without its
// own branch in step() would fall to the last else and be given the value true, as close is.
const QStringList verbs{"attach", "detach", "set",  "event", "click", "slide", "pageclick", "keys",
                        "hover",  "type",   "pick", "wait",  "until", "dump",  "close"};
// Used only by anyName(), to put a real field name where it may not belong.
const QStringList fields{"board",  "properties", "args",  "to",          "direction", "key",
                         "text",   "item",       "items", "timeout",     "attached",  "fail",
                         "limits", "random",     "steps", "description", "from",      "once"};

// The dictionary's and the listener's members and events, which have no class table.
const QStringList dictionaryProperties{"IsConnected", "ServerAddress", "ServerPort"};
const QStringList dictionaryMethods{"ConnectServer", "Listen"};

// Texts a person or a broken board might send.
QString oddText(int which) {
    // Callers draw from 0 to 6, so the default is the seventh text. The place markers would show
    // up a message built by repeated arg() calls, and 1e400 is written as a number but is beyond
    // the range of a double.
    switch (which) {
    case 0:
        return {};
    case 1:
        return QStringLiteral("%1 %2");
    case 2:
        return QString(5000, QLatin1Char('x'));
    case 3:
        return QString::fromUtf8("\xF0\x9F\x98\x80 \xC3\xA9\t\n\\");
    case 4:
        return QStringLiteral("-1");
    case 5:
        return QStringLiteral("1e400");
    default:
        return QStringLiteral("2.5");
    }
}

} // namespace

ScenarioMaker::ScenarioMaker(const Target& target, std::mt19937_64& random)
    : target_(target)
    , random_(random) {}

QJsonValue ScenarioMaker::oddValue() {
    // Several values sit on the edges of a 32-bit integer: 2147483647 still fits, while 2147483648
    // and -2147483649 are each one step outside.
    static const double numbers[] = {
        0,  -1, 1,   -5,        2.5,      1e300, -1e300, 2147483647, 2147483648.0, -2147483649.0,
        64, 65, 1e9, 100000000, 0.999999, 1};
    switch (below(6)) {
    case 0:
        return pick(numbers);
    case 1:
        return oddText(below(7));
    case 2:
        return chance(0.5);
    case 3:
        return QJsonValue(QJsonValue::Null);
    case 4:
        return QJsonArray{pick(numbers), oddText(below(7))};
    default:
        return QJsonObject{{anyName(), pick(numbers)}};
    }
}

QString ScenarioMaker::anyName() {
    // The chances apply in turn: 30% verbs, then 30% of the remaining 70%, or 21%, fields. The
    // last 49% is split evenly between a control's name and an odd text, or is all odd text when
    // the window has no controls.
    if (chance(0.3))
        return pick(verbs);
    if (chance(0.3))
        return pick(fields);
    const QStringList kinds = target_.controlsByKind.keys();
    // controlOf() can call back into this method, but each round trip needs several chances to
    // fall that way, so the recursion ends.
    if (!kinds.isEmpty() && chance(0.5))
        return controlOf(pick(kinds));
    return oddText(below(7));
}

QString ScenarioMaker::controlOf(const QString& kind) {
    // A kind the window lacks yields an empty list, and so any name at all instead of a control.
    const QStringList controls = target_.controlsByKind.value(kind);
    if (controls.isEmpty() || chance(0.02))
        return anyName();
    return pick(controls);
}

QJsonValue ScenarioMaker::valueOf(ValueType type) {
    // One value in 25 ignores the type asked for, so wrongly typed arguments are tried as well.
    if (chance(0.04))
        return oddValue();
    switch (type) {
    case ValueType::Int32:
        // Gives -1 to 6, so a negative number turns up among the small ones.
        return below(8) - 1;
    case ValueType::Double:
        return std::uniform_real_distribution<double>(-2, 2)(random_) * 1000;
    case ValueType::Bool:
        return chance(0.5);
    case ValueType::Text:
        return chance(0.8) ? QStringLiteral("Kavlet Board") : oddText(below(7));
    case ValueType::Samples: {
        QJsonArray samples;
        // Between none and three samples, so the empty list is covered.
        for (int i = below(4); i > 0; --i)
            samples.append(sample());
        return samples;
    }
    // Void has no value of its own, so it leaves the switch and gets an odd one.
    case ValueType::Void:
        break;
    }
    return oddValue();
}

QJsonValue ScenarioMaker::sample() {
    const auto axes = [this] {
        std::uniform_real_distribution<double> value(-3, 3);
        return QJsonArray{value(random_), value(random_), value(random_)};
    };
    QJsonObject sample{{"accel", axes()},
                       {"gyroRate", axes()},
                       {"magField", axes()},
                       {"stampSeconds", below(10)},
                       {"stampMicros", below(1000000)}};
    // One sample in ten has one of its five fields replaced; the other four stay well formed.
    if (chance(0.1))
        sample[pick(sample.keys())] = oddValue();
    return sample;
}

QString ScenarioMaker::memberOf(const BoardSpec& board) {
    // Dictionary boards are settled before the class lookup, since they have no class table.
    // Methods are drawn as often as properties, even where the caller wants a property.
    if (board.kind == BoardKind::Dictionary)
        return chance(0.5) ? pick(dictionaryProperties) : pick(dictionaryMethods);
    const ClassInfo* cls = classByProgId(board.progId);
    if (!cls || chance(0.02))
        return anyName();
    const bool common = chance(0.3);
    const auto members = common ? commonMembers() : cls->members;
    // Must come before the draw below, which needs at least one member to index.
    if (members.empty())
        return anyName();
    const MemberInfo& member = members[below(static_cast<int>(members.size()))];
    QString name = toQString(member.name);
    // The index is normally 0 to 3, but one time in ten 2 is taken off, giving -2 to 1: a draw of
    // 1 then becomes "[-1]". Four times in ten an indexed member is left without an index.
    if (member.indexed && chance(0.6))
        name += QStringLiteral("[%1]").arg(below(4) - (chance(0.1) ? 2 : 0));
    return name;
}

QJsonObject ScenarioMaker::boardConfig(const BoardSpec& board) {
    QJsonObject config;
    if (board.kind == BoardKind::Device && chance(0.5))
        config["attached"] = chance(0.97) ? QJsonValue(chance(0.5)) : oddValue();
    QJsonObject properties;
    // Up to five draws. A member drawn twice keeps its later value, so fewer properties may
    // result.
    for (int i = below(6); i > 0; --i) {
        const QString member = memberOf(board);
        // Counts as a board might report them, faulty ones among them.
        static const int counts[] = {0, 1, 2, 3, 4, 8, 64, 65, -1, 1000000, 100000000};
        // Only the end of the name is tested, so one ending in "Count[1]" is treated as an
        // ordinary property.
        if (member.endsWith(QLatin1String("Count")) || member.endsWith(QLatin1String("Axes")))
            properties[member] = pick(counts);
        else
            properties[member] = chance(0.92) ? QJsonValue(below(70)) : oddValue();
    }
    if (!properties.isEmpty())
        config["properties"] = properties;
    if (chance(0.3)) {
        QJsonObject fails;
        const QString member = memberOf(board);
        // A failure is written in either of two forms: a bare message, or an object that also says
        // from when it applies and whether it happens once.
        if (chance(0.5))
            fails[member] = QStringLiteral("Scripted failure");
        else
            fails[member] = QJsonObject{{"description", "Scripted failure"},
                                        {"from", chance(0.9) ? QJsonValue(below(8)) : oddValue()},
                                        {"once", chance(0.5)}};
        config["fail"] = fails;
    }
    // The first number is 0 to 99 and the second 100 to 10099, so the pair is always in rising
    // order.
    if (board.kind == BoardKind::Device && chance(0.2))
        config["limits"] =
            QJsonObject{{memberOf(board), QJsonArray{below(100), 100 + below(10000)}}};
    return config;
}

void ScenarioMaker::event(QJsonObject& step) {
    // The program must have at least one board, because a reference to one is taken here.
    const BoardSpec& board = pick(target_.program->boards);
    // With several boards the step always names its own; a lone board is left unnamed half the
    // time, so both forms are tried.
    if (target_.program->boards.size() > 1 || chance(0.5))
        step["board"] = board.controlName;
    if (board.kind == BoardKind::Dictionary) {
        static const QStringList events{"OnServerConnect", "OnError", "OnKeyChange",
                                        "OnKeyRemoval"};
        const QString name = pick(events);
        step["event"] = name;
        // OnError takes a text and a number, the key events take two texts, and OnServerConnect
        // gets no args field at all.
        if (name == QLatin1String("OnError"))
            step["args"] = QJsonArray{valueOf(ValueType::Text), valueOf(ValueType::Int32)};
        else if (name != QLatin1String("OnServerConnect"))
            step["args"] = QJsonArray{valueOf(ValueType::Text), valueOf(ValueType::Text)};
        return;
    }
    const ClassInfo* cls = classByProgId(board.progId);
    // The common events also stand in when the class is unknown or has no events, so cls is not
    // read while null.
    const bool common = !cls || cls->events.empty() || chance(0.3);
    const auto events = common ? commonEvents() : cls->events;
    const EventInfo& event = events[below(static_cast<int>(events.size()))];
    step["event"] = toQString(event.name);
    QJsonArray args;
    for (int i = 0; i < event.argCount; ++i)
        args.append(valueOf(event.args[static_cast<std::size_t>(i)]));
    // One event in twenty carries an argument more than its declaration lists.
    if (chance(0.05))
        args.append(oddValue());
    step["args"] = args;
}

// The kind of control a verb acts on, or the empty text.
static QString kindFor(const QString& verb) {
    // Verbs that match nothing here, type among them, are never redrawn for want of a control.
    if (verb == QLatin1String("slide") || verb == QLatin1String("pageclick") ||
        verb == QLatin1String("keys") || verb == QLatin1String("hover"))
        return QStringLiteral("slider");
    if (verb == QLatin1String("pick"))
        return QStringLiteral("combobox");
    if (verb == QLatin1String("until"))
        return QStringLiteral("listview");
    if (verb == QLatin1String("click"))
        return QStringLiteral("button");
    return {};
}

QJsonObject ScenarioMaker::step() {
    // Mostly a verb the window has a control for, and close only now and then.
    QString verb = pick(verbs);
    // An unsuitable verb is redrawn up to ten times, but each time has a 5% chance of being kept,
    // so verbs without a control still occur. A drawn close survives with a chance of 1 - 0.8 ×
    // 0.95, or 24%. The verb from the tenth redraw is used unchecked.
    for (int tries = 0; tries < 10; ++tries) {
        const QString kind = kindFor(verb);
        const bool lacking = !kind.isEmpty() && !target_.controlsByKind.contains(kind);
        if (!(lacking || (verb == QLatin1String("close") && chance(0.8))) || chance(0.05))
            break;
        verb = pick(verbs);
    }
    QJsonObject step;
    const auto deviceBoard = [this] {
        // Only device boards are offered for attaching and detaching; a program without any gets
        // an arbitrary name.
        std::vector<QString> devices;
        for (const BoardSpec& board : target_.program->boards)
            if (board.kind == BoardKind::Device)
                devices.push_back(board.controlName);
        return devices.empty() || chance(0.05) ? anyName() : pick(devices);
    };
    if (verb == QLatin1String("attach") || verb == QLatin1String("detach")) {
        step[verb] = deviceBoard();
    } else if (verb == QLatin1String("set")) {
        const BoardSpec& board = pick(target_.program->boards);
        step[verb] = board.controlName;
        // Only the properties are kept from the made settings. When there are none the field is
        // absent, and toObject() turns that into an empty object, so the step still has the field.
        step["properties"] = boardConfig(board).value("properties").toObject();
    } else if (verb == QLatin1String("event")) {
        event(step);
    } else if (verb == QLatin1String("click")) {
        const bool box = target_.controlsByKind.contains(QStringLiteral("checkbox")) && chance(0.5);
        step[verb] = controlOf(box ? QStringLiteral("checkbox") : QStringLiteral("button"));
    } else if (verb == QLatin1String("slide")) {
        step[verb] = controlOf(QStringLiteral("slider"));
        if (chance(0.7)) {
            // Gives -5000 to 14999.
            step["to"] = below(20000) - 5000;
        } else {
            QJsonArray path;
            // Counts down to 0 inclusive, so the path has one to five points and is never empty.
            for (int i = below(5); i >= 0; --i)
                path.append(below(20000) - 5000);
            step["to"] = path;
        }
    } else if (verb == QLatin1String("pageclick")) {
        step[verb] = controlOf(QStringLiteral("slider"));
        step["direction"] = chance(0.5) ? "up" : "down";
    } else if (verb == QLatin1String("keys")) {
        static const QStringList keys{"Left", "Right", "PageUp", "PageDown", "Home", "End"};
        step[verb] = controlOf(QStringLiteral("slider"));
        step["key"] = pick(keys);
    } else if (verb == QLatin1String("hover")) {
        step[verb] = controlOf(QStringLiteral("slider"));
    } else if (verb == QLatin1String("type")) {
        const bool combo =
            target_.controlsByKind.contains(QStringLiteral("combobox")) && chance(0.3);
        step[verb] = controlOf(combo ? QStringLiteral("combobox") : QStringLiteral("textbox"));
        static const QStringList texts{"0", "1", "2.5", "250", "100000", "abc", "1e10"};
        step["text"] = chance(0.8) ? pick(texts) : oddText(below(7));
    } else if (verb == QLatin1String("pick")) {
        step[verb] = controlOf(QStringLiteral("combobox"));
        static const QStringList items{"0", "1", "ZERO_CROSSING", "LOGIC_LEVEL"};
        step["item"] = pick(items);
    } else if (verb == QLatin1String("wait")) {
        // Gives 0 to 9 milliseconds, well under the limit, since a scenario may hold many waits.
        step[verb] = below(static_cast<int>(LongestWait) / 5);
    } else if (verb == QLatin1String("until")) {
        step[verb] = controlOf(QStringLiteral("listview"));
        step["items"] = below(5);
        step["timeout"] = below(static_cast<int>(LongestWait));
    } else if (verb == QLatin1String("dump")) {
        step[verb] = QStringLiteral("snapshot");
    } else {
        step[verb] = true;
    }
    // A share of steps gets something it does not take.
    if (chance(0.01))
        step[anyName()] = oddValue();
    return step;
}

QJsonObject ScenarioMaker::generate() {
    QJsonObject scenario;
    QJsonObject boards;
    for (const BoardSpec& board : target_.program->boards)
        if (chance(0.7))
            boards[board.controlName] = boardConfig(board);
    if (!boards.isEmpty())
        scenario["boards"] = boards;
    if (chance(0.2)) {
        QJsonArray draws;
        for (int i = below(4); i > 0; --i)
            draws.append(std::uniform_real_distribution<double>(0, 1)(random_));
        scenario["random"] = draws;
    }
    QJsonArray steps;
    // Most scenarios attach their board first, so that the window's attached behaviour runs.
    const bool oneDevice = target_.program->boards.size() == 1 &&
                           target_.program->boards.front().kind == BoardKind::Device;
    // A lone device is attached with true in place of its name.
    if (oneDevice && chance(0.7))
        steps.append(QJsonObject{{"attach", true}});
    else if (!oneDevice && chance(0.7))
        steps.append(QJsonObject{{"event", "OnServerConnect"}, {"board", "Dict"}});
    // One to fifteen steps, besides the opening one.
    for (int i = 1 + below(15); i > 0; --i)
        steps.append(step());
    scenario["steps"] = steps;
    bound(scenario);
    return scenario;
}

QJsonValue ScenarioMaker::mutateValue(const QJsonValue& value, int depth) {
    // Each level has a 15% chance of stopping and replacing the whole value found there. The depth
    // limit caps the recursion on deeply nested input.
    const bool descend = depth < 8 && chance(0.85);
    if (descend && value.isObject() && !value.toObject().isEmpty()) {
        QJsonObject object = value.toObject();
        const QString key = pick(object.keys());
        switch (below(8)) {
        case 0:
            object.remove(key);
            break;
        case 1:
            object[anyName()] = oddValue();
            break;
        default:
            // Six times in eight the change goes further down, so most of the structure around it
            // survives.
            object[key] = mutateValue(object[key], depth + 1);
        }
        return object;
    }
    if (descend && value.isArray() && !value.toArray().isEmpty()) {
        QJsonArray array = value.toArray();
        const int at = below(static_cast<int>(array.size()));
        switch (below(8)) {
        case 0:
            array.removeAt(at);
            break;
        case 1:
            array.insert(at, array[at]);
            break;
        case 2:
            // The step may land in any array, not just the list of steps, which is why the
            // bounding pass looks at every level.
            array.insert(at, step());
            break;
        case 3: {
            const int other = below(static_cast<int>(array.size()));
            // The element is copied out first, as the next line overwrites its place. If both
            // positions are the same, nothing changes.
            const QJsonValue moved = array[at];
            array[at] = array[other];
            array[other] = moved;
        } break;
        default:
            array[at] = mutateValue(array[at], depth + 1);
        }
        return array;
    }
    // Moves a number by -1, 0 or 1, or by a million either way: 5 may become 4, 6, 1000005 or
    // -999995, and a third of the time stays 5.
    if (value.isDouble() && chance(0.5))
        return value.toDouble() + (below(3) - 1) * (chance(0.5) ? 1 : 1e6);
    return oddValue();
}

QJsonObject ScenarioMaker::mutate(const QJsonObject& seed) {
    QJsonObject scenario = seed;
    // One to three rounds, each working on the result of the one before; the seed itself is not
    // changed.
    for (int i = 1 + below(3); i > 0; --i) {
        const QJsonValue mutated = mutateValue(scenario, 0);
        // A round may replace the whole scenario with a text, number or array. Such a result is
        // dropped, and the previous scenario carries on.
        if (mutated.isObject())
            scenario = mutated.toObject();
    }
    bound(scenario);
    return scenario;
}

namespace {

// A wait or a timeout that would be followed, longer than LongestWait, is cut to it; one the
// runner refuses stays, so that its refusal is tried.
void boundDuration(QJsonObject& object, const char* field) {
    // A wait of 1000 becomes 50, while 60.5, -1 and 3000000000 are left as they are. A missing
    // field is not a number, so none is added.
    const QJsonValue value = object.value(QLatin1String(field));
    if (value.isDouble() && value.toDouble() > LongestWait && value.toDouble() <= 2147483647.0 &&
        std::trunc(value.toDouble()) == value.toDouble())
        object[QLatin1String(field)] = LongestWait;
}

QJsonValue bounded(const QJsonValue& value) {
    if (value.isArray()) {
        QJsonArray array = value.toArray();
        // Iterating a QJsonArray that can be changed yields temporary reference objects, which
        // auto&& can bind to; assigning through them writes into the array.
        for (auto&& element : array)
            element = bounded(element);
        return array;
    }
    if (!value.isObject())
        return value;
    QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it)
        *it = bounded(*it);
    boundDuration(object, "wait");
    boundDuration(object, "timeout");
    // An until step without a timeout is given one, so its length does not depend on a default set
    // elsewhere.
    if (object.contains("until") && !object.contains("timeout"))
        object["timeout"] = LongestWait;
    // The real dictionary server is no part of a fuzz run.
    object.remove(QStringLiteral("live"));
    return object;
}

} // namespace

void ScenarioMaker::bound(QJsonObject& scenario) {
    // An object always comes back as an object, so toObject() loses nothing here. This has to be
    // the last change to a scenario, since anything added later would escape the limit.
    scenario = bounded(scenario).toObject();
}

} // namespace kavlet::scenario::fuzz
