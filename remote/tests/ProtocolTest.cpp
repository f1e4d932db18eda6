// The topics of the protocol: which are a board's, a host's status or heartbeat, and what each
// level says; anything else is no such topic. An event batch read as it comes: what a host
// sends, read as the tree of it reads; anything cut short, malformed or of the wrong shape is
// refused or read as that tree reads it, and no bytes at all crash it.
#include "remote/Protocol.h"

#include "contract/KavletSpatial.h"

#include <QCborArray>
#include <QCborMap>

#include <gtest/gtest.h>

#include <random>

namespace {

namespace topics = kavlet::remote::topics;

// Fields are filled by position, so a row for a refused topic stops after `board` and leaves the
// expected parts empty.
struct BoardTopicCase {
    const char* topic;
    bool board;
    const char* className = "";
    const char* host = "";
    const char* name = "";
    const char* rest = "";
};

TEST(Protocol, ABoardTopicIsTheRootAndFivePlainLevelsOrMore) {
    // Several refused rows have levels enough to pass on count alone.
    // "kavlet/v1/host/bench/status/x" and "kavlet/v1/_reply/client/bench/x" are refused for their
    // third level, while "hosts" in the same place is an ordinary class name: the level has to be
    // compared whole, not by its first letters.
    const BoardTopicCase cases[] = {
        {"kavlet/v1/KavletSpatial/bench/spatial/event/OnSamplesReady", true, "KavletSpatial",
         "bench", "spatial", "event/OnSamplesReady"},
        {"kavlet/v1/KavletSpatial/bench/spatial/info", true, "KavletSpatial", "bench", "spatial",
         "info"},
        {"kavlet/v1/KavletStepper/h-2/stepper/value/CurrentPosition", true, "KavletStepper", "h-2",
         "stepper", "value/CurrentPosition"},
        {"kavlet/v1/hosts/h/b/state", true, "hosts", "h", "b", "state"},
        {"kavlet/v1/KavletSpatial/bench/spatial", false},
        {"kavlet/v1/host/bench/status/x", false},
        {"kavlet/v1/_reply/client/bench/x", false},
        {"kavlet/v1/KavletSpatial/+/spatial/info", false},
        {"kavlet/v1/KavletSpatial/bench/spatial/event/#", false},
        {"kavlet/v1/KavletSpatial//spatial/info", false},
        {"kavlet/v1/KavletSpatial/bench/spatial/", false},
        {"kavlet/v1/KavletSpatial/bench/spatial/value//x", false},
        {"kavlet/v1//KavletSpatial/bench/spatial/info", false},
        {"kavlet/v2/KavletSpatial/bench/spatial/info", false},
        {"kavlet/v1x/KavletSpatial/bench/spatial/info", false},
        {"/kavlet/v1/KavletSpatial/bench/spatial/info", false},
        {"", false},
    };
    for (const BoardTopicCase& c : cases) {
        const auto parsed = topics::parseBoardTopic(QString::fromLatin1(c.topic));
        // A mismatch ends the test here, so the parts below are compared just for topics that were
        // meant to parse.
        ASSERT_EQ(parsed.has_value(), c.board) << c.topic;
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->className, QLatin1String(c.className)) << c.topic;
        EXPECT_EQ(parsed->host, QLatin1String(c.host)) << c.topic;
        EXPECT_EQ(parsed->board, QLatin1String(c.name)) << c.topic;
        EXPECT_EQ(parsed->rest, QLatin1String(c.rest)) << c.topic;
        // The parts must give the topic back: "kavlet/v1/KavletSpatial/bench/spatial" from base(),
        // then "/" and "info". So base() carries no slash at its end.
        EXPECT_EQ(parsed->base() + QLatin1Char('/') + parsed->rest, QLatin1String(c.topic));
    }
}

TEST(Protocol, AStatusOrHeartbeatTopicNamesItsHost) {
    // An empty string stands for "not such a topic". A row has a host in one column at most, since
    // a topic is a status or a heartbeat, not both.
    const struct {
        const char* topic;
        const char* status;
        const char* alive;
    } cases[] = {
        {"kavlet/v1/host/bench/status", "bench", ""},
        {"kavlet/v1/host/bench/alive", "", "bench"},
        {"kavlet/v1/host/+/status", "", ""},
        {"kavlet/v1/host//status", "", ""},
        {"kavlet/v1/host/bench/x/status", "", ""},
        {"kavlet/v1/KavletSpatial/bench/spatial/status", "", ""},
        {"kavlet/v1/host/bench/statuses", "", ""},
        {"kavlet/v2/host/bench/status", "", ""},
    };
    // Both functions get each topic, so a heartbeat read as a status, or the reverse, fails as
    // well as a host that is missed.
    for (const auto& c : cases) {
        EXPECT_EQ(topics::hostOfStatus(QString::fromLatin1(c.topic)), QLatin1String(c.status))
            << c.topic;
        EXPECT_EQ(topics::hostOfAlive(QString::fromLatin1(c.topic)), QLatin1String(c.alive))
            << c.topic;
    }
}

// decodeBatch takes this description by address to turn an occurrence into typed arguments; a null
// pointer there means that the class has no such event.
const kavlet::EventInfo& samplesEvent() {
    return *kavlet::findEvent(kavlet::KavletSpatial::info(), "OnSamplesReady");
}

// Each sample carries its own index, so a list that lost, swapped or shifted records shows it: the
// sample at index 2 has accel[0] 2.5 and stampMicros 2.
QByteArray samplesOf(int count) {
    kavlet::SpatialSamples list(count);
    for (int i = 0; i < count; ++i) {
        list[i].accel[0] = i + 0.5;
        list[i].stampMicros = i;
    }
    return kavlet::remote::encodeSamples(QVariant::fromValue(list));
}

// A batch as a host makes it.
QByteArray hostBatch(const QCborArray& events) {
    // One array and one plain number, in a fixed order that the reading test relies on by index.
    // The fractions are exact in binary, so they can be compared with EXPECT_EQ after the round
    // trip.
    const QCborMap values{{QStringLiteral("Acceleration"), QCborArray{0.25, -1.5, 9.75}},
                          {QStringLiteral("DataRate"), 8}};
    // The stamp does not fit in 32 bits, so a reader that narrowed it on the way would be noticed.
    const QCborMap batch{
        {QStringLiteral("session"), 7},     {QStringLiteral("rev"), 42},
        {QStringLiteral("seq"), 1000},      {QStringLiteral("stamp"), Q_INT64_C(1799999999123456)},
        {QStringLiteral("values"), values}, {QStringLiteral("events"), events}};
    return QCborValue(batch).toCbor();
}

// The two occurrences differ in length, 3 samples and 1, so reading them in the wrong order or
// running them together gives other counts. An occurrence is an array of the event's arguments:
// the encoded samples, then their count.
QByteArray twoOccurrences() {
    return hostBatch(
        {QCborValue(QCborArray{samplesOf(3), 3}), QCborValue(QCborArray{samplesOf(1), 1})});
}

TEST(Protocol, ABatchAsAHostSendsItReadsWhole) {
    const auto batch = kavlet::remote::decodeBatch(twoOccurrences(), &samplesEvent());
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->session, 7);
    EXPECT_EQ(batch->rev, 42);
    EXPECT_EQ(batch->seq, 1000);
    EXPECT_EQ(batch->stamp, Q_INT64_C(1799999999123456));
    ASSERT_EQ(batch->values.size(), 2u);
    EXPECT_EQ(batch->values[0].first, "Acceleration");
    EXPECT_EQ(batch->values[0].second.toArray().at(2).toDouble(), 9.75);
    EXPECT_EQ(batch->values[1].first, "DataRate");
    EXPECT_EQ(batch->values[1].second.toInteger(), 8);
    ASSERT_EQ(batch->events.size(), 2u);
    EXPECT_EQ(batch->events[0].samples, 3);
    EXPECT_EQ(batch->events[1].samples, 1);
    // `args` may be absent while the occurrence itself is there, so it is checked before it is
    // used; the table of wrong shapes writes that state as -1.
    ASSERT_TRUE(batch->events[0].args);
    ASSERT_EQ(batch->events[0].args->size(), 2);
    const auto list = batch->events[0].args->at(0).value<kavlet::SpatialSamples>();
    ASSERT_EQ(list.size(), 3);
    EXPECT_EQ(list[2].accel[0], 2.5);
    EXPECT_EQ(list[2].stampMicros, 2);
    EXPECT_EQ(batch->events[0].args->at(1), QVariant(3));
    // A class without the event: the batch is still read, its occurrences passed over.
    const auto unknown = kavlet::remote::decodeBatch(twoOccurrences(), nullptr);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->session, 7);
    EXPECT_TRUE(unknown->events.empty());
}

QByteArray cbor(const QCborValue& value) {
    return value.toCbor();
}

// Filled by position as well: a row that expects a value entry must spell out the fields before
// it, as in "true, 3, 0, -1, 0, 1" for session 3, no occurrences and one value.
struct ShapeCase {
    const char* what;
    QByteArray payload;
    bool read;
    qint64 session = 0;
    // With 0 here the loop looks at neither `args` nor `samples`, as there is no first occurrence.
    int occurrences = 0;
    int args = -1;      // of the first occurrence; -1: not whole records of samples
    qint64 samples = 0; // of the first occurrence
    int values = 0;
};

// An events array of one occurrence: QCborArray{QCborArray{...}} is a copy to some
// compilers, not an array that holds one.
QCborArray oneOccurrence(const QCborArray& occurrence) {
    QCborArray events;
    events.append(occurrence);
    return events;
}

TEST(Protocol, ABatchOfTheWrongShapeIsRefusedOrReadAsItsTreeReads) {
    const QCborMap session{{QStringLiteral("session"), 3}};
    // Adds one key to a copy of the map that holds session 3. That map alone is already a batch
    // that is read, so what a row expects beyond the session comes from the added key.
    auto with = [&](const char* key, const QCborValue& value) {
        QCborMap map = session;
        map.insert(QString::fromLatin1(key), value);
        return cbor(map);
    };
    // Written by hand because toCbor() writes lengths that match their content. This one claims
    // far more bytes than follow, so a reader has to hold it against what is left before it
    // allocates or steps ahead.
    const QByteArray bigLength = QByteArray::fromHex("a1666576656e7473815b7fffffffffffffff");
    // Wrong types fall back as QCborValue's conversions do: a session of 4.0 reads as 4, the
    // string "4" as 0, and an occurrence that is no array has no arguments. Samples that are not
    // bytes count as 0 though the argument beside them says 1. With 81 bytes the arguments are
    // absent, yet 1 sample is still counted. Arguments beyond the event's two are dropped. The
    // 100000 nested arrays would exhaust the stack of a reader that went down without a limit.
    const std::vector<ShapeCase> cases = {
        {"no bytes", {}, false},
        {"not CBOR", QByteArray("\xff\xff\xff", 3), false},
        {"not a map", cbor(QCborArray{1, 2}), false},
        {"an empty map", cbor(QCborMap{}), false},
        {"trailing bytes are not read", cbor(session) + "garbage", true, 3},
        {"a number key is passed over", cbor(QCborMap{{1, 2}, {QStringLiteral("session"), 3}}),
         true, 3},
        {"the first of a key counts",
         QByteArray::fromHex("a267") + "session" + QByteArray::fromHex("0567") + "session" +
             QByteArray::fromHex("09"),
         true, 5},
        {"a session in a double", cbor(QCborMap{{QStringLiteral("session"), 4.0}}), true, 4},
        {"a session in a string", cbor(QCborMap{{QStringLiteral("session"), "4"}}), true, 0},
        {"events not an array", with("events", 5), true, 3, 0},
        {"an occurrence not an array", with("events", QCborArray{5}), true, 3, 1, 0},
        {"samples not in bytes", with("events", oneOccurrence(QCborArray{"x", 1})), true, 3, 1, 2},
        {"samples not whole records",
         with("events", oneOccurrence(QCborArray{QByteArray(81, 'x'), 1})), true, 3, 1, -1, 1},
        {"more arguments than the event has",
         with("events", oneOccurrence(QCborArray{samplesOf(2), 2, 3, QCborMap{}})), true, 3, 1, 2,
         2},
        {"values not a map", with("values", QCborArray{1}), true, 3},
        {"a value of a number key", with("values", QCborMap{{1, 2}, {QStringLiteral("A"), 1}}),
         true, 3, 0, -1, 0, 1},
        {"a byte string longer than the batch", bigLength, false},
        {"a text key cut short", QByteArray::fromHex("a17f6173"), false},
        {"nesting deeper than any value",
         QByteArray::fromHex("a1636b6579") + QByteArray(100000, '\x81') + QByteArray(1, '\x01'),
         false},
        {"samples longer than the batch",
         QByteArray::fromHex("a1666576656e747381825b7fffffffffffffff"), false},
    };
    for (const ShapeCase& c : cases) {
        const auto batch = kavlet::remote::decodeBatch(c.payload, &samplesEvent());
        ASSERT_EQ(bool(batch), c.read) << c.what;
        if (!batch)
            continue;
        EXPECT_EQ(batch->session, c.session) << c.what;
        EXPECT_EQ(int(batch->values.size()), c.values) << c.what;
        // Fatal, because front() below needs an occurrence to be there.
        ASSERT_EQ(int(batch->events.size()), c.occurrences) << c.what;
        if (c.occurrences == 0)
            continue;
        const auto& first = batch->events.front();
        // Folds absent arguments into -1, which keeps them apart from an argument list that is
        // present but empty, 0.
        EXPECT_EQ(first.args ? int(first.args->size()) : -1, c.args) << c.what;
        EXPECT_EQ(first.samples, c.samples) << c.what;
    }
}

// What the whole tree of a batch says, as a batch was read before it was read as it comes.
struct TreeReading {
    // For the values and events it keeps names and a count, not contents; that is as far as the
    // two readings are compared.
    qint64 session, rev, seq, stamp;
    std::vector<QString> values;
    qsizetype occurrences;
};
std::optional<TreeReading> treeOf(const QByteArray& payload) {
    QCborParserError error{};
    const QCborMap map = QCborValue::fromCbor(payload, &error).toMap();
    // toMap() gives an empty map for anything that is no map, so this one test refuses both an
    // empty map and a payload of another type, as decodeBatch does.
    if (error.error != QCborError::NoError || map.isEmpty())
        return std::nullopt;
    // Initialised in member order. A key that is missing gives an undefined value, which
    // toInteger() turns into 0 and toArray() into an empty array.
    TreeReading tree{map.value(QStringLiteral("session")).toInteger(),
                     map.value(QStringLiteral("rev")).toInteger(),
                     map.value(QStringLiteral("seq")).toInteger(),
                     map.value(QStringLiteral("stamp")).toInteger(),
                     {},
                     map.value(QStringLiteral("events")).toArray().size()};
    const QCborMap values = map.value(QStringLiteral("values")).toMap();
    // Walks the entries instead of looking names up, so a name that stands twice is listed twice
    // and the order is kept.
    for (auto it = values.begin(); it != values.end(); ++it)
        if (it.key().isString())
            tree.values.push_back(it.key().toString());
    return tree;
}

TEST(Protocol, ABatchCutShortOrWithBytesChangedIsRefusedOrReadAsItsTreeReads) {
    const QByteArray whole = twoOccurrences();
    // Tries each proper prefix, from no bytes to all but the last. The map says at its start how
    // many pairs it has, so it is incomplete until its last byte.
    for (qsizetype cut = 0; cut < whole.size(); ++cut)
        EXPECT_FALSE(kavlet::remote::decodeBatch(whole.left(cut), &samplesEvent())) << cut;

    // The seed is fixed and the standard defines the generator's output, so a failing round comes
    // back on the next run.
    std::mt19937 random(26);
    int read = 0;
    for (int round = 0; round < 20000; ++round) {
        QByteArray changed = whole;
        // One to four bytes. Two changes may hit the same place or write the value already there,
        // so some rounds may leave the batch as it was.
        const int changes = 1 + int(random() % 4);
        for (int i = 0; i < changes; ++i)
            changed[int(random() % changed.size())] = char(random());
        const auto batch = kavlet::remote::decodeBatch(changed, &samplesEvent());
        const auto tree = treeOf(changed);
        // The tree may read what this refuses (a value nested beyond any a host sends), never
        // the other way round.
        if (!batch)
            continue;
        ASSERT_TRUE(tree) << changed.toHex().constData();
        // Counts the rounds that were really compared; without it the loop would also pass if
        // decodeBatch refused everything.
        ++read;
        EXPECT_EQ(batch->session, tree->session) << changed.toHex().constData();
        EXPECT_EQ(batch->rev, tree->rev) << changed.toHex().constData();
        EXPECT_EQ(batch->seq, tree->seq) << changed.toHex().constData();
        EXPECT_EQ(batch->stamp, tree->stamp) << changed.toHex().constData();
        std::vector<QString> names;
        for (const auto& value : batch->values)
            names.push_back(value.first);
        EXPECT_EQ(names, tree->values) << changed.toHex().constData();
        EXPECT_EQ(qsizetype(batch->events.size()), tree->occurrences)
            << changed.toHex().constData();
        for (const auto& each : batch->events) {
            // An occurrence that a change turned into something else has no arguments or an empty
            // list, and at(0) needs one. A first argument that is no sample list converts to an
            // empty one, which must go with a count of 0.
            if (each.args && !each.args->isEmpty()) {
                EXPECT_EQ(each.args->at(0).value<kavlet::SpatialSamples>().size(), each.samples);
            }
        }
    }
    EXPECT_GT(read, 1000); // the changes reach into what is read, not only into refusals
}

} // namespace
