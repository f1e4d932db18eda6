// The table form of a recording: per class, the event log's values in columns named with their
// units, one line per sample time.
#include "benchtool/Table.h"
#include "benchtool/Recording.h"

#include <QBuffer>

#include <gtest/gtest.h>

#include <map>

namespace kavlet::bench {

namespace {

// 2026-12-22T11:40:00Z
constexpr qint64 Wall = 1797939600000000;

// The wall time is derived from timeUs, so both clocks advance together and a table line's
// wall_time can be worked out from its row. The serial is 1 throughout.
Row row(const char* boardClass, qint64 timeUs, const char* kind, const char* name,
        std::optional<qint64> index, QStringList values, const char* error = "") {
    return {timeUs, Wall + timeUs, boardClass, 1, kind, name, index, values, error};
}

// The eleven values of a sample row in column order: three accelerations, three rates, three
// fields, then the stamp's seconds and microseconds. Only the first acceleration and the
// microseconds vary, which is enough to tell samples apart and to space them in time.
QStringList sample(const char* accelX, int micros) {
    return {accelX,
            "0.2",
            "0.98",
            "1.5",
            "-2.25",
            "90",
            "0.05",
            "0.2",
            "0.45",
            "3",
            QString::number(micros)};
}

// One recording, the options for its table, and the table expected from it. The rows must all be
// of one class, since writeTable refuses a recording that mixes them.
struct Trip {
    const char* boardClass;
    std::vector<Row> rows;
    // Left empty, the options give all signals that have values and leave out reads. With reads
    // on, the successful Potential read of 0.125 becomes 125 in potential_mv; with reads off, the
    // same row adds neither a column nor a line.
    TableOptions options;
    // The table: its header, and per line its time, then the cells that have a value.
    QStringList header;
    // A column missing from a line's map is expected to be empty in the table, so a value that
    // turns up in the wrong column fails the test too.
    std::vector<std::map<QString, QString>> lines;
};

// GoogleTest needs these names to be unique within the suite and made of letters, digits and
// underscores. The suffixes tell apart trips of one class, so a further trip with the same class
// and the same kind of options needs another suffix.
std::string tripName(const ::testing::TestParamInfo<Trip>& info) {
    return info.param.boardClass + std::string(info.param.options.reads ? "WithReads" : "") +
           std::string(info.param.options.signalNames.isEmpty() ? "" : "Chosen");
}

// time_s counts from the first row of the log, so a lone row at 1000 us is at 0.000000. A batch's
// last sample takes the event's time and earlier ones go back by their stamps: for an event at
// 16000 us with stamps 0 and 8000, the lines are at 0.008000 and 0.016000. Counts become rates, as
// 50 pulses in 250000 us give 200 Hz. Rows with equal times share a line, and channels are ordered
// by index, not by arrival.
const Trip trips[] = {
    {"KavletSpatial",
     {row("KavletSpatial", 0, "board", "", {}, {"Kavlet Spatial 3/3/3", "{}"}),
      row("KavletSpatial", 16000, "event", "OnSamplesReady", 0, sample("0.1", 0)),
      row("KavletSpatial", 16000, "event", "OnSamplesReady", 1, sample("-0.125", 8000)),
      row("KavletSpatial", 16100, "get", "AxisAcceleration", 0, {"-0.125"}),
      row("KavletSpatial", 17000, "marker", "", {}, {"valve opened, \"A\""})},
     {},
     {"time_s", "wall_time", "accel_x_g", "accel_y_g", "accel_z_g", "gyro_x_deg_s", "gyro_y_deg_s",
      "gyro_z_deg_s", "field_x_gauss", "field_y_gauss", "field_z_gauss", "marker"},
     {{{"time_s", "0.008000"},
       {"wall_time", "2026-12-22T11:40:00.008000Z"},
       {"accel_x_g", "0.1"},
       {"accel_y_g", "0.2"},
       {"accel_z_g", "0.98"},
       {"gyro_x_deg_s", "1.5"},
       {"gyro_y_deg_s", "-2.25"},
       {"gyro_z_deg_s", "90"},
       {"field_x_gauss", "0.05"},
       {"field_y_gauss", "0.2"},
       {"field_z_gauss", "0.45"}},
      {{"time_s", "0.016000"},
       {"wall_time", "2026-12-22T11:40:00.016000Z"},
       {"accel_x_g", "-0.125"},
       {"accel_y_g", "0.2"},
       {"accel_z_g", "0.98"},
       {"gyro_x_deg_s", "1.5"},
       {"gyro_y_deg_s", "-2.25"},
       {"gyro_z_deg_s", "90"},
       {"field_x_gauss", "0.05"},
       {"field_y_gauss", "0.2"},
       {"field_z_gauss", "0.45"}},
      {{"time_s", "0.017000"},
       {"wall_time", "2026-12-22T11:40:00.017000Z"},
       {"marker", "valve opened, \"A\""}}}},
    {"KavletSpatial",
     {row("KavletSpatial", 1000, "event", "OnSamplesReady", 0, sample("0.1", 0))},
     {{"accel_x", "gyro"}, false},
     {"time_s", "wall_time", "accel_x_g", "gyro_x_deg_s", "gyro_y_deg_s", "gyro_z_deg_s", "marker"},
     {{{"time_s", "0.000000"},
       {"wall_time", "2026-12-22T11:40:00.001000Z"},
       {"accel_x_g", "0.1"},
       {"gyro_x_deg_s", "1.5"},
       {"gyro_y_deg_s", "-2.25"},
       {"gyro_z_deg_s", "90"}}}},
    {"KavletPHSensor",
     {row("KavletPHSensor", 0, "event", "OnPHChange", {}, {"7.25"}),
      row("KavletPHSensor", 100, "get", "Potential", {}, {"0.125"}),
      row("KavletPHSensor", 200, "get", "Potential", {}, {}, "Device is not attached")},
     {{}, true},
     {"time_s", "wall_time", "ph", "potential_mv", "marker"},
     {{{"time_s", "0.000000"}, {"wall_time", "2026-12-22T11:40:00.000000Z"}, {"ph", "7.25"}},
      {{"time_s", "0.000100"},
       {"wall_time", "2026-12-22T11:40:00.000100Z"},
       {"potential_mv", "125"}}}},
    {"KavletPHSensor",
     {row("KavletPHSensor", 0, "event", "OnPHChange", {}, {"7.25"}),
      row("KavletPHSensor", 100, "get", "Potential", {}, {"0.125"})},
     {},
     {"time_s", "wall_time", "ph", "marker"},
     {{{"time_s", "0.000000"}, {"wall_time", "2026-12-22T11:40:00.000000Z"}, {"ph", "7.25"}}}},
    {"KavletFrequencyCounter",
     {row("KavletFrequencyCounter", 0, "event", "OnCount", 1, {"250000", "50"}),
      row("KavletFrequencyCounter", 0, "event", "OnCount", 0, {"500000", "500"})},
     {},
     {"time_s", "wall_time", "frequency_0_hz", "frequency_1_hz", "counts_0", "counts_1", "marker"},
     {{{"time_s", "0.000000"},
       {"wall_time", "2026-12-22T11:40:00.000000Z"},
       {"frequency_0_hz", "1000"},
       {"frequency_1_hz", "200"},
       {"counts_0", "500"},
       {"counts_1", "50"}}}},
    {"KavletStepper",
     {row("KavletStepper", 0, "event", "OnPositionChange", 0, {"-1500"}),
      row("KavletStepper", 0, "event", "OnVelocityChange", 0, {"2400.5"}),
      row("KavletStepper", 25000, "event", "OnCurrentChange", 0, {"0.75"}),
      row("KavletStepper", 25000, "event", "OnPositionChange", 0, {"-1440"})},
     {},
     {"time_s", "wall_time", "position_0_steps", "velocity_0_steps_s", "current_0_a", "marker"},
     {{{"time_s", "0.000000"},
       {"wall_time", "2026-12-22T11:40:00.000000Z"},
       {"position_0_steps", "-1500"},
       {"velocity_0_steps_s", "2400.5"}},
      {{"time_s", "0.025000"},
       {"wall_time", "2026-12-22T11:40:00.025000Z"},
       {"current_0_a", "0.75"},
       {"position_0_steps", "-1440"}}}},
    {"KavletAnalog",
     {row("KavletAnalog", 0, "put", "Voltage", 1, {"-2.5"}),
      row("KavletAnalog", 10, "put", "Voltage", 3, {"11"}, "Value out of range")},
     {},
     {"time_s", "wall_time", "voltage_1_v", "marker"},
     {{{"time_s", "0.000000"},
       {"wall_time", "2026-12-22T11:40:00.000000Z"},
       {"voltage_1_v", "-2.5"}}}},
    {"KavletAdvancedServo",
     {row("KavletAdvancedServo", 0, "event", "OnPositionChange", 2, {"45.5"}),
      row("KavletAdvancedServo", 20000, "event", "OnPositionChange", 2, {"46.25"})},
     {},
     {"time_s", "wall_time", "position_2_deg", "marker"},
     {{{"time_s", "0.000000"},
       {"wall_time", "2026-12-22T11:40:00.000000Z"},
       {"position_2_deg", "45.5"}},
      {{"time_s", "0.020000"},
       {"wall_time", "2026-12-22T11:40:00.020000Z"},
       {"position_2_deg", "46.25"}}}},
    {"KavletServo",
     {row("KavletServo", 0, "put", "Position", 0, {"120"})},
     {},
     {"time_s", "wall_time", "position_0_deg", "marker"},
     {{{"time_s", "0.000000"},
       {"wall_time", "2026-12-22T11:40:00.000000Z"},
       {"position_0_deg", "120"}}}},
};

// Carries no state of its own; each test takes its whole input and expectation from the Trip
// parameter.
class TableOf : public ::testing::TestWithParam<Trip> {};

// Writes the trip's rows as a log, turns it into a table in memory and reads that back with
// parseCsv, so quoting is undone before the cells are compared. Refused rows must leave no trace:
// the failed write to channel 3 gives neither a line nor a voltage_3_v column.
TEST_P(TableOf, TheTablesValuesAreTheEventLogs) {
    const Trip& trip = GetParam();
    QByteArray log = csvHeader();
    for (const Row& r : trip.rows)
        log += csvLine(r);
    QByteArray table;
    // writeTable gets its source and its destination as functions: the first opens the log, the
    // second takes finished lines. The result is empty on success and otherwise holds the reason.
    const std::optional<QString> unwritten = writeTable(
        [&]() -> std::variant<std::unique_ptr<QIODevice>, QString> {
            // Every call makes a new buffer over the same bytes, so the log is read from its start
            // however often it is opened. Ownership passes to the caller through the unique_ptr.
            auto buffer = std::make_unique<QBuffer>();
            // The data must be set before the buffer is opened, because QBuffer::setData does
            // nothing on an open buffer.
            buffer->setData(log);
            buffer->open(QIODevice::ReadOnly);
            return buffer;
        },
        trip.options,
        [&](const QList<QByteArray>& lines) -> std::optional<QString> {
            // Joined without a separator, since each line already ends in its own line break.
            table += lines.join();
            return std::nullopt;
        });
    ASSERT_FALSE(unwritten) << unwritten->toStdString();
    const auto parsed = parseCsv(table);
    const auto* records = std::get_if<std::vector<Record>>(&parsed);
    ASSERT_NE(records, nullptr) << std::get<QString>(parsed).toStdString() << table.toStdString();
    ASSERT_FALSE(records->empty());
    const QStringList header = records->front().fields;
    EXPECT_EQ(header, trip.header) << table.toStdString();
    // One record more than the expected lines, for the header. This has to stop the test on a
    // mismatch, as the loop below indexes records by the expected count.
    ASSERT_EQ(records->size(), trip.lines.size() + 1) << table.toStdString();
    for (size_t i = 0; i < trip.lines.size(); ++i) {
        const QStringList& fields = (*records)[i + 1].fields;
        // Empty cells are still written, so every line has as many fields as the header. The check
        // also keeps fields[k] within range.
        ASSERT_EQ(fields.size(), header.size());
        for (qsizetype k = 0; k < header.size(); ++k) {
            // Cells are looked up by column name, not by position, so the maps can be written in
            // any order.
            const auto expected = trip.lines[i].find(header[k]);
            EXPECT_EQ(fields[k].toStdString(),
                      expected == trip.lines[i].end() ? "" : expected->second.toStdString())
                << "line " << i + 2 << ", " << header[k].toStdString();
        }
    }
}

// Makes one test per trip, with tripName's text at the end, such as
// Table/TableOf.TheTablesValuesAreTheEventLogs/KavletPHSensorWithReads.
INSTANTIATE_TEST_SUITE_P(Table, TableOf, ::testing::ValuesIn(trips), tripName);

// Covers both sources of refusal: the options, when a chosen name is not a signal of the class,
// and the log, when it has another class's row, a wrong header or a broken row.
TEST(Table, NamesTheClassLacksAndRowsOfAnotherClassAreRefused) {
    // A log that would give a table line by itself. With the servo's row added behind it, the
    // fault comes after usable data, so output written while reading would be noticed.
    const QByteArray spatial = csvHeader() + csvLine(row("KavletSpatial", 0, "event",
                                                         "OnSamplesReady", 0, sample("0.1", 0)));
    const struct {
        QByteArray log;
        QStringList names;
        // Part of the expected message. For an unknown name the reason also lists the signals that
        // the class does have, and for a faulty log it can give the line.
        const char* why;
    } refused[] = {
        {spatial, {"accel_w"}, "a KavletSpatial has no signal \"accel_w\"; its signals: accel"},
        {spatial, {"ph"}, "has no signal \"ph\""},
        {spatial + csvLine(row("KavletServo", 5, "put", "Position", 0, {"1"})),
         {},
         "a row of a KavletServo in a recording of a KavletSpatial"},
        {"time_us\r\n", {}, "line 1: not a recording"},
        {csvHeader() + csvLine(row("KavletServo", 5, "get", "Position", 0, {"1"})) + "1,2\r\n",
         {},
         "line 3: 2 fields where a row has 19"},
    };
    for (const auto& r : refused) {
        // Set by the function that takes the lines, so it records any attempt to write, even one
        // with an empty list.
        bool wrote = false;
        const std::optional<QString> why = writeTable(
            [&]() -> std::variant<std::unique_ptr<QIODevice>, QString> {
                auto buffer = std::make_unique<QBuffer>();
                buffer->setData(r.log);
                buffer->open(QIODevice::ReadOnly);
                return buffer;
            },
            {r.names, false},
            [&](const QList<QByteArray>&) -> std::optional<QString> {
                wrote = true;
                return std::nullopt;
            });
        // Stops the test if writeTable succeeded, because the next check dereferences the reason.
        ASSERT_TRUE(why) << r.why;
        EXPECT_TRUE(why->contains(QLatin1String(r.why))) << why->toStdString();
        EXPECT_FALSE(wrote) << r.why << ": nothing is written before the whole log reads well";
    }
}

} // namespace

} // namespace kavlet::bench
