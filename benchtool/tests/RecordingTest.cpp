// The record format: what a board does, through the bench server's stream line and the
// recorder's conversion, as CSV rows; and those rows read back.
#include "benchtool/Recording.h"
#include "benchserver/BenchStream.h"
#include "benchtool/CsvReader.h"
#include "boards/Simulator.h"
#include "contract/KavletSpatial.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace kavlet::bench {

namespace {

using Kind = sim::BoardActivity::Kind;

// 2026-12-22T11:40:00.000125Z
constexpr qint64 Wall = 1797939600000125;
// The first two columns, time_us and wall_time, of the rows that rowsFor makes. They restate the
// 5000 and Wall it passes to encodeActivity, so a change to one side needs the same change to the
// other.
const QByteArray Times = "5000,2026-12-22T11:40:00.000125Z,";

// Takes one activity the whole way to CSV text: a simulated board encodes it as a JSON line, the
// line is parsed, rowsOf converts the message and csvLine prints each row. A batch gives several
// rows joined together, so the result can hold more than one line.
QByteArray rowsFor(const char* progId, Kind kind, const QString& name, std::optional<int> index,
                   const QVariantList& values, const QString& error = {}) {
    const auto board = sim::Simulator::makeBoard(QLatin1String(progId));
    const sim::BoardActivity activity{kind, name, index, values, error};
    const QByteArray line = sim::encodeActivity(*board, activity, 5000, Wall);
    QJsonParseError parsed{};
    const QJsonObject message = QJsonDocument::fromJson(line, &parsed).object();
    EXPECT_EQ(parsed.error, QJsonParseError::NoError) << line.toStdString();
    EXPECT_TRUE(line.endsWith('\n'));
    // The class name does not come from the message but is handed in from the board, as a caller
    // of rowsOf has to know it already.
    const auto streamed = rowsOf(message, toQString(board->classInfo().className));
    const auto* rows = std::get_if<std::vector<Row>>(&streamed);
    // The streamed text is evaluated only when the check fails, and then the variant holds the
    // QString. On success std::get<QString> would throw, so it must stay to the right of the
    // macro.
    EXPECT_NE(rows, nullptr) << std::get<QString>(streamed).toStdString();
    QByteArray csv;
    // EXPECT_NE lets the function go on, and ASSERT_NE cannot be used in a function that returns a
    // value. The empty vector therefore stands in for a null pointer, and the caller sees empty
    // text beside the failure above.
    for (const Row& row : rows ? *rows : std::vector<Row>())
        csv += csvLine(row);
    return csv;
}

// Gives each axis its own number, so swapped axes or columns show up in the expected text. Base
// 0.5 gives accelerations 0.5, 1.5, 2.5 and rates -0.125, -0.375, -0.625.
SpatialSample sample(double base, int seconds, int micros) {
    SpatialSample s{};
    for (int axis = 0; axis < 3; ++axis) {
        s.accel[axis] = base + axis;
        // Dividing by 4 is exact in binary, so the expected digits stay short. With base -1 the
        // middle axis comes to negative zero, which the expected row has as a plain 0.
        s.gyroRate[axis] = -(base + axis) / 4;
        // For the third axis 0.1 * 3 is not the double nearest 0.3. The expected
        // 0.30000000000000004 shows that the rows keep every digit needed to get the same double
        // back.
        s.magField[axis] = 0.1 * (axis + 1);
    }
    s.stampSeconds = seconds;
    s.stampMicros = micros;
    return s;
}

// There are 19 columns: seven that identify the row, eleven values and the error. Eleven is what a
// spatial sample fills, with three triples of axes and a stamp in two parts.
TEST(RecordFormat, HeaderNamesEveryColumn) {
    EXPECT_EQ(csvHeader(), "time_us,wall_time,class,serial,kind,name,index,value1,value2,value3,"
                           "value4,value5,value6,value7,value8,value9,value10,value11,error\r\n");
}

// An event's index travels as its first argument, so {0, -1500} gives index 0 and value1 -1500,
// while a first argument of 7.25 or a text stays in value1 and leaves the index empty. For reads,
// writes and calls the index is given separately: the {1} of ResetTotals stays a value. Unused
// value columns are still written as empty fields, which is why the expected rows end in runs of
// commas.
TEST(RecordFormat, EventsAndCallsGiveTheirRows) {
    // The two stamps lie on either side of a whole second, 1 s 992000 us and 2 s 0 us, so the
    // seconds and microseconds columns both have to change between the rows.
    const SpatialSamples batch{sample(0.5, 1, 992000), sample(-1, 2, 0)};
    const struct {
        const char* what;
        QByteArray rows;
        QByteArray expected;
    } cases[] = {
        {"a batch gives one row per sample, numbered in its batch",
         rowsFor("KavletCOM.KavletSpatial", Kind::Event, "OnSamplesReady", std::nullopt,
                 {QVariant::fromValue(batch), 2}),
         Times +
             "KavletSpatial,302210,event,OnSamplesReady,0,0.5,1.5,2.5,-0.125,-0.375,-0.625,"
             "0.1,0.2,0.30000000000000004,1,992000,\r\n" +
             Times +
             "KavletSpatial,302210,event,OnSamplesReady,1,-1,0,1,0.25,0,-0.25,0.1,0.2,"
             "0.30000000000000004,2,0,\r\n"},
        {"an event's first whole-number argument is its index",
         rowsFor("KavletCOM.KavletStepper", Kind::Event, "OnPositionChange", std::nullopt,
                 {0, -1500}),
         Times + "KavletStepper,301544,event,OnPositionChange,0,-1500,,,,,,,,,,,\r\n"},
        {"a digital input's state",
         rowsFor("KavletCOM.KavletStepper", Kind::Event, "OnInputChange", std::nullopt, {2, true}),
         Times + "KavletStepper,301544,event,OnInputChange,2,true,,,,,,,,,,,\r\n"},
        {"a reading with no index",
         rowsFor("KavletCOM.KavletPHSensor", Kind::Event, "OnPHChange", std::nullopt, {7.25}),
         Times + "KavletPHSensor,68420,event,OnPHChange,,7.25,,,,,,,,,,,\r\n"},
        {"a count: its channel, the time and the pulses",
         rowsFor("KavletCOM.KavletFrequencyCounter", Kind::Event, "OnCount", std::nullopt,
                 {1, 250000, 50}),
         Times + "KavletFrequencyCounter,262145,event,OnCount,1,250000,50,,,,,,,,,,\r\n"},
        {"a text with a comma and quotes is quoted",
         rowsFor("KavletCOM.KavletStepper", Kind::Event, "OnError", std::nullopt,
                 {QStringLiteral("Overcurrent, coil \"A\""), 3}),
         Times + "KavletStepper,301544,event,OnError,,\"Overcurrent, coil \"\"A\"\"\",3,,,,,,,,,,"
                 "\r\n"},
        {"attach has no values",
         rowsFor("KavletCOM.KavletServo", Kind::Event, "OnAttach", std::nullopt, {}),
         Times + "KavletServo,24068,event,OnAttach,,,,,,,,,,,,,\r\n"},
        {"a read with its axis and what it gave",
         rowsFor("KavletCOM.KavletSpatial", Kind::Get, "AxisAcceleration", 1, {0.1}),
         Times + "KavletSpatial,302210,get,AxisAcceleration,1,0.1,,,,,,,,,,,\r\n"},
        {"a write of a channel's voltage",
         rowsFor("KavletCOM.KavletAnalog", Kind::Put, "Voltage", 3, {-2.5}),
         Times + "KavletAnalog,402117,put,Voltage,3,-2.5,,,,,,,,,,,\r\n"},
        {"a method with its argument",
         rowsFor("KavletCOM.KavletFrequencyCounter", Kind::Call, "ResetTotals", std::nullopt, {1}),
         Times + "KavletFrequencyCounter,262145,call,ResetTotals,,1,,,,,,,,,,,\r\n"},
        {"a refused read says why",
         rowsFor("KavletCOM.KavletAdvancedServo", Kind::Get, "Position", 0, {},
                 QStringLiteral("Device is not attached")),
         Times + "KavletAdvancedServo,190311,get,Position,0,,,,,,,,,,,,Device is not attached\r\n"},
        {"a name the table lacks",
         rowsFor("KavletCOM.KavletServo", Kind::Get, "#999", std::nullopt, {}, "Member not found"),
         Times + "KavletServo,24068,get,#999,,,,,,,,,,,,,Member not found\r\n"},
    };
    // Each case was already converted while the array was built, so a failure inside rowsFor is
    // reported without the case's description; only the comparison here names it.
    for (const auto& c : cases)
        EXPECT_EQ(c.rows.toStdString(), c.expected.toStdString()) << c.what;
}

TEST(RecordFormat, TheSerialIsTheBoardsOwn) {
    // Whatever serial a simulated board has, the rows carry it as it is now.
    const auto board = sim::Simulator::makeBoard("KavletCOM.KavletServo");
    // The identity is replaced after the board is made and before the line is encoded, so a serial
    // remembered from makeBoard would show as a wrong number in the row.
    board->setIdentity({"Other", 4242, 1});
    const QVariantList none;
    const QByteArray line = sim::encodeActivity(
        *board, {Kind::Event, QStringLiteral("OnDetach"), std::nullopt, none, {}}, 1, 0);
    const auto parsed = rowsOf(QJsonDocument::fromJson(line).object(), "KavletServo");
    const auto* rows = std::get_if<std::vector<Row>>(&parsed);
    ASSERT_NE(rows, nullptr) << std::get<QString>(parsed).toStdString();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().serial, 4242);
    // The line was encoded with time 1 and wall time 0, so the row starts with 1 and the Unix
    // epoch, written with all six decimals.
    EXPECT_EQ(csvLine(rows->front()), "1,1970-01-01T00:00:00.000000Z,KavletServo,4242,event,"
                                      "OnDetach,,,,,,,,,,,,,\r\n");
}

// Writing and reading must be inverses: csvLine and then parseCsv with rowOf have to return an
// equal Row, including an index that is absent, an empty error and a list of values shorter than
// eleven.
TEST(RecordFormat, RowsReadBackAsTheyWere) {
    // The first value holds a line break, a comma and quotes, each of which would split or end the
    // field if it were written without quoting.
    Row row{123456789, Wall,      "KavletStepper", 301544,
            "event",   "OnError", std::nullopt,    {"two\r\nlines, \"quoted\"", "-1"},
            {}};
    // This row covers what the first leaves out: an index of 0, which must not be confused with no
    // index, and an error text. Its wall time is one microsecond later, so lost precision would
    // show.
    Row refused{123456790, Wall + 1, "KavletStepper",         301544, "put", "TargetPosition",
                0,         {"99"},   "Device is not attached"};
    const QByteArray text = csvHeader() + csvLine(row) + csvLine(refused);
    const auto parsed = parseCsv(text);
    const auto* records = std::get_if<std::vector<Record>>(&parsed);
    ASSERT_NE(records, nullptr) << std::get<QString>(parsed).toStdString();
    // parseCsv returns the header as an ordinary record, so the two rows are at positions 1 and 2.
    ASSERT_EQ(records->size(), 3u);
    EXPECT_EQ((*records)[1].line, 2);
    EXPECT_EQ((*records)[2].line, 4) << "the quoted line break counts";
    const auto first = rowOf((*records)[1]);
    ASSERT_TRUE(std::holds_alternative<Row>(first)) << std::get<QString>(first).toStdString();
    EXPECT_EQ(std::get<Row>(first), row);
    const auto second = rowOf((*records)[2]);
    ASSERT_TRUE(std::holds_alternative<Row>(second)) << std::get<QString>(second).toStdString();
    EXPECT_EQ(std::get<Row>(second), refused);
}

// Each text spoils one thing in a recording, and the refusal has to give the line and the reason.
// Lengths matter for the last two: a kind of 60000 bytes still fits in a row of 65536 and is
// refused as a kind, while 70000 bytes make the row itself too long.
TEST(RecordFormat, TextThatIsNoRecordingIsRefusedByLine) {
    const QByteArray header = csvHeader();
    // The cases edit copies of this row, and QByteArray::replace changes every match. Replacing
    // "1," hits both the time and the serial, and the expected message names time_us, the earlier
    // column.
    const QByteArray good = csvLine({1, Wall, "KavletServo", 1, "event", "OnAttach", {}, {}, {}});
    const struct {
        QByteArray text;
        // Only a part of the message, looked for with contains. It is read as UTF-8 because one of
        // the texts has an ellipsis in it.
        const char* why;
    } bad[] = {
        {header + good + "1,2,3\r\n", "line 3: 3 fields where a row has 19"},
        {header + "\"open,quote\r\n", "line 2: a quote that is never closed"},
        {header + "\"a\"b,c\r\n", "line 2: text after a closing quote"},
        {header + good + QByteArray(good).replace("1,", "x,"), "line 3: time_us \"x\""},
        {header + QByteArray(good).replace("2026", "20x6").replace("1970", "19x0"),
         "line 2: wall_time"},
        {header + QByteArray(good).replace("event", "sneeze"), "line 2: kind \"sneeze\""},
        {header + QByteArray(good).replace(",1,event", ",one,event"), "line 2: serial \"one\""},
        {header + QByteArray(good).replace("event", QByteArray(60000, 'k')),
         "line 2: kind \"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk\u2026\" is none of"},
        {header + QByteArray(good).replace("event", QByteArray(70000, 'k')),
         "line 2: a row longer than 65536 bytes, starting \"1,2026-12-22T11:40:00"},
    };
    for (const auto& b : bad) {
        const auto parsed = parseCsv(b.text);
        const auto* records = std::get_if<std::vector<Record>>(&parsed);
        QString why = records ? QString() : std::get<QString>(parsed);
        // Bad text can be refused at two stages: parseCsv rejects the text as a whole, or it
        // succeeds and rowOf rejects a single record. Either counts, and why takes the message of
        // the stage that refused.
        bool refused = !records;
        // Starts at 1 to pass over the header, which is no row. With no records the loop does not
        // run, and after the first refusal it stops so that why keeps that message.
        for (size_t i = 1; records && !refused && i < records->size(); ++i) {
            const auto row = rowOf((*records)[i]);
            refused = std::holds_alternative<QString>(row);
            if (refused)
                why = std::get<QString>(row);
        }
        EXPECT_TRUE(refused) << b.text.toStdString();
        EXPECT_TRUE(why.contains(QString::fromUtf8(b.why))) << why.left(200).toStdString();
        EXPECT_LT(why.size(), 200) << "a refusal quotes a field's head only";
    }
}

TEST(RecordFormat, FieldsReadTheSameWherePiecesOfTheTextEnd) {
    // Plain fields of every length from 0 to 40 over more than a piece the reader takes at
    // once, so fields end at every place of a piece and of the reader's 16-byte steps; the
    // last record has no line break.
    QByteArray text;
    std::vector<QStringList> expected;
    // n counts fields, not records. Five fields a record and 41 lengths share no factor, so every
    // length comes up in every column. The extra 4096 bytes make the text run past the end of the
    // first piece.
    for (int n = 0; text.size() < CsvReader::ChunkBytes + 4096;) {
        QStringList fields;
        for (int k = 0; k < 5; ++k)
            fields.append(QString(n++ % 41, QLatin1Char(static_cast<char>('a' + k))));
        expected.push_back(fields);
        // n grows by five a record, so it is odd and even in turn and the line endings alternate:
        // CRLF after the first record, a bare LF after the second.
        text += fields.join(QLatin1Char(',')).toLatin1() + (n % 2 ? "\r\n" : "\n");
    }
    // The last record may have ended either way, so the chop must take two bytes or one; a fixed
    // count would leave a carriage return behind or cut into the last field.
    text.chop(text.endsWith("\r\n") ? 2 : 1);
    const auto parsed = parseCsv(text);
    const auto* records = std::get_if<std::vector<Record>>(&parsed);
    ASSERT_NE(records, nullptr) << std::get<QString>(parsed).toStdString();
    ASSERT_EQ(records->size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ((*records)[i].fields, expected[i]) << "record " << i;
        // Both kinds of line ending count as one line, and no field here holds a break, so record
        // i starts on line i + 1.
        ASSERT_EQ((*records)[i].line, static_cast<int>(i) + 1);
    }

    // A quote or a carriage return anywhere after a long plain field's start is found.
    for (int at = 1; at < 40; ++at) {
        for (const char odd : {'"', '\r'}) {
            QByteArray field(40, 'x');
            field[at] = odd;
            // The spoiled field is followed by a comma, so even a carriage return in its last
            // place is not part of a line ending.
            const auto spoiled = parseCsv("a,b\r\nc," + field + ",d\r\n");
            const QString* why = std::get_if<QString>(&spoiled);
            ASSERT_NE(why, nullptr) << at;
            EXPECT_TRUE(why->startsWith(QLatin1String("line 2: a stray"))) << why->toStdString();
        }
    }
}

TEST(RecordFormat, WallTimesReadBackAndNonsenseIsRefused) {
    for (const qint64 wall : {qint64{0}, Wall, qint64{4102444799999999}})
        EXPECT_EQ(parseIsoTime(isoTime(wall)), wall) << isoTime(wall).toStdString();
    // In turn: a day that February lacks, a missing Z, a space in place of the T, and seven
    // decimals where exactly six are written.
    for (const char* text : {"2026-02-31T00:00:00.000000Z", "2026-12-22T11:40:00.000125",
                             "2026-12-22 11:40:00.000125Z", "2026-12-22T11:40:00.0001250Z"})
        EXPECT_FALSE(parseIsoTime(QLatin1String(text))) << text;
}

// Runs both ends of a local socket in one thread, so data moves only while an event loop runs,
// which here is inside the qWait calls. The client is held back first, then allowed to catch up,
// and every error reported must be either received or counted as lost.
TEST(BoardStream, ASlowClientGetsABoundedBacklogAndTheCountOfWhatWasDropped) {
    QTemporaryDir dir;
    QLocalServer server;
    ASSERT_TRUE(server.listen(dir.filePath("stream")));
    QLocalSocket client;
    // The client takes little off the socket until the test reads.
    client.setReadBufferSize(4096);
    client.connectToServer(server.fullServerName());
    ASSERT_TRUE(server.waitForNewConnection(5000));
    QLocalSocket* served = server.nextPendingConnection();
    const auto board = sim::Simulator::makeBoard("KavletCOM.KavletStepper");
    // Declared after the board and the server, which owns the served socket, so the stream is
    // destroyed first, while both still exist.
    sim::BoardStream stream(board.get(), served, nullptr);

    const QString description(4000, QLatin1Char('x'));
    constexpr int Sent = 6000; // some 24 MB of lines
    qsizetype mostWaiting = 0;
    for (int i = 0; i < Sent; ++i) {
        board->reportError(description, i);
        // Errors are reported in bursts of 100, with a wait a little longer than one flush
        // interval after each, so the stream gets to write before the backlog is measured.
        if (i % 100 == 0) {
            QTest::qWait(sim::BoardStream::FlushMs + 5);
            mostWaiting = std::max(mostWaiting, served->bytesToWrite());
        }
    }
    // The allowance on top of the limit is 451000 bytes: 110 lines at 4100 bytes each, slightly
    // more than one burst.
    EXPECT_LE(mostWaiting, sim::BoardStream::MaxBacklogBytes + 110 * 4100);
    // Without this lower bound the test would also pass if the socket had taken everything and
    // nothing had ever piled up.
    EXPECT_GT(mostWaiting, sim::BoardStream::MaxBacklogBytes / 2) << "the client did fall behind";

    // Once the client has caught up, the next line comes after the count of those dropped.
    client.setReadBufferSize(0);
    QByteArray received;
    // Reads until five waits of 20 ms in a row bring nothing; any data sets the count back to 0,
    // so a pause between two flushes does not end the reading early.
    const auto drain = [&] {
        for (int quiet = 0; quiet < 5;) {
            QTest::qWait(20);
            const QByteArray more = client.readAll();
            quiet = more.isEmpty() ? quiet + 1 : 0;
            received += more;
        }
    };
    // The backlog has to be emptied before the next error is reported, or that error could be
    // dropped as well and the count would have no line to precede.
    drain();
    board->reportError(QStringLiteral("after"), -1);
    drain();
    qint64 errors = 0;
    qint64 lost = 0;
    QStringList order;
    // The text ends in a line break, so the last piece is empty. It parses to an empty object,
    // which matches neither branch.
    for (const QByteArray& line : received.split('\n')) {
        const QJsonObject message = QJsonDocument::fromJson(line).object();
        if (message.value("kind") == QLatin1String("lost")) {
            // The counts are added up, as the stream may report losses more than once, each time
            // for the rows dropped since.
            lost += message.value("rows").toInteger();
            EXPECT_EQ(message.value("serial").toInteger(), board->identity().serialNumber);
            order.append("lost");
        } else if (message.value("name") == QLatin1String("OnError")) {
            ++errors;
            if (message.value("values").toArray().first() == QLatin1String("after"))
                order.append("after");
        }
    }
    EXPECT_GT(lost, 0);
    // Nothing may vanish silently: lines received plus lines counted as lost must come to the 6000
    // errors and the final one, 6001.
    EXPECT_EQ(errors + lost, Sent + 1);
    ASSERT_GE(order.size(), 2);
    // Ordinary errors are not put in order, so the last two entries show that the count of the
    // dropped lines arrives ahead of the line that follows the gap.
    EXPECT_EQ(order.mid(order.size() - 2), QStringList({"lost", "after"}));
}

} // namespace

} // namespace kavlet::bench
