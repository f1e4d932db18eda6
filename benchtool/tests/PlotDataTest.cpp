// What the plot keeps of a board's stream: its signals, drawn from few points without losing a
// peak, and every row of the shown time for export.
#include "benchtool/plot/PlotData.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kavlet::bench {

namespace {

// Builds one sample of a batch. Of its eleven values the first is the acceleration under test, the
// next eight are constants, and the last two are the stamp split into seconds and microseconds:
// 12345000 becomes "12" and "345000".
Row sampleRow(qint64 timeUs, int index, double accel0, qint64 stampUs) {
    QStringList values{QString::number(accel0),
                       "0",
                       "1",
                       "0",
                       "0",
                       "0",
                       "0.1",
                       "0.2",
                       "0.4",
                       QString::number(stampUs / 1000000),
                       QString::number(stampUs % 1000000)};
    return {timeUs, 0, "KavletSpatial", 302210, "event", "OnSamplesReady", index, values, {}};
}

// Batches of 8 samples 1 ms apart, sent when the last is taken: a slow sine on accel0 with
// one sharp spike.
PlotData spatialSeconds(int seconds, qint64 spikeAtUs) {
    auto made = PlotData::make("KavletSpatial", {});
    auto* data = std::get_if<PlotData>(&made);
    // EXPECT rather than ASSERT, as ASSERT can't be used in a function that returns a value. The
    // error text is fetched only when the check fails.
    EXPECT_NE(data, nullptr) << std::get<QString>(made).toStdString();
    // 125 batches of 8 samples make 1000 samples a second.
    for (qint64 batch = 0; batch < seconds * 125; ++batch) {
        std::vector<Row> rows;
        for (int i = 0; i < 8; ++i) {
            const qint64 stamp = (batch * 8 + i) * 1000;
            // The spike stands far outside the sine's range of -1 to 1, so it can't be mistaken.
            // Stamps start at 0, so passing -1 means no spike.
            const double value = stamp == spikeAtUs ? 50 : std::sin(stamp / 1e6);
            // All eight rows carry the same arrival time, that of the last sample. Arrival times
            // start at 1 s while stamps start at 0, so the two clocks differ, and only the stamps
            // tell the samples of a batch apart.
            rows.push_back(sampleRow(1000000 + batch * 8000 + 7000, i, value, stamp));
        }
        data->add(rows);
    }
    return std::move(*data);
}

TEST(PlotData, SignalsOfAClassAndTheOnesNamed) {
    EXPECT_EQ(signalFamilies("KavletSpatial"), QStringList({"accel", "gyro", "field"}));
    EXPECT_EQ(signalFamilies("KavletStepper"), QStringList({"position", "velocity", "current"}));
    EXPECT_TRUE(signalFamilies("KavletServo").contains("position"));
    EXPECT_TRUE(signalFamilies("KavletAnalog").contains("voltage"));
    // A name can be a whole family or one signal of it, such as "gyro2".
    EXPECT_TRUE(
        std::holds_alternative<PlotData>(PlotData::make("KavletSpatial", {"accel", "gyro2"})));
    const auto refused = PlotData::make("KavletSpatial", {"pH"});
    const QString* why = std::get_if<QString>(&refused);
    ASSERT_NE(why, nullptr);
    EXPECT_TRUE(why->contains("has no signal \"pH\"; its signals: accel, gyro, field"))
        << why->toStdString();

    auto madeSome = PlotData::make("KavletSpatial", {"gyro2", "field"});
    auto* some = std::get_if<PlotData>(&madeSome);
    ASSERT_NE(some, nullptr);
    some->add({sampleRow(1000, 0, 0.5, 0)});
    // The family "field" opens out into its three signals, while the named "gyro2" stays alone,
    // though the row has values for all the others.
    EXPECT_EQ(some->signalNames(), QStringList({"gyro2", "field0", "field1", "field2"}));
}

TEST(PlotData, ValuesOfEventsAndCallsBecomeSignals) {
    auto madeCounter = PlotData::make("KavletFrequencyCounter", {});
    auto* counter = std::get_if<PlotData>(&madeCounter);
    ASSERT_NE(counter, nullptr);
    // The first report is 50 counts in 250000 microseconds, which is 200 a second. The second,
    // half a second later, has zero counts in zero time: it adds a point to the counts but none to
    // the frequency.
    counter->add({{0, 0, "KavletFrequencyCounter", 1, "event", "OnCount", 1, {"250000", "50"}, {}},
                  {500000, 0, "KavletFrequencyCounter", 1, "event", "OnCount", 1, {"0", "0"}, {}}});
    EXPECT_EQ(counter->signalNames(), QStringList({"frequency1", "counts1"}));
    EXPECT_EQ(counter->decimated("frequency1", 0, 1, 10), QList<QPointF>({{0, 200}}))
        << "a count over no time is no frequency";
    EXPECT_EQ(counter->decimated("counts1", 0, 1, 10), QList<QPointF>({{0, 50}, {0.5, 0}}));

    auto madeAnalog = PlotData::make("KavletAnalog", {});
    auto* analog = std::get_if<PlotData>(&madeAnalog);
    ASSERT_NE(analog, nullptr);
    // The second write carries an error text, so its channel 3 must not appear among the signals.
    analog->add({{0, 0, "KavletAnalog", 1, "put", "Voltage", 2, {"-2.5"}, {}},
                 {10, 0, "KavletAnalog", 1, "put", "Voltage", 3, {"9"}, "Value out of range"}});
    EXPECT_EQ(analog->signalNames(), QStringList({"voltage2"})) << "a refused write set nothing";
}

TEST(PlotData, DecimationKeepsEveryPeakInFewPoints) {
    const PlotData data = spatialSeconds(20, 12345000);
    // A million buckets is far more than the 20000 samples, so every point comes back. The span
    // starts below 0 because the first samples lie before the time origin.
    const QList<QPointF> all = data.decimated("accel0", -1, 25, 1000000);
    EXPECT_EQ(all.size(), 20000) << "no decimation when the points fit";
    // Samples are placed by their stamps, 1 ms apart, the first batch's last at its arrival.
    EXPECT_NEAR(all[1].x() - all[0].x(), 0.001, 1e-12);
    // Time 0 is the arrival of the first batch, when its eighth sample was taken. The seven before
    // it have negative times, from -0.007 on.
    EXPECT_DOUBLE_EQ(all[7].x(), 0);

    const QList<QPointF> few = data.decimated("accel0", 0, 20, 800);
    // Each of the 800 buckets may give two points, its lowest and its highest, hence at most 1600.
    EXPECT_LE(few.size(), 1600);
    EXPECT_GT(few.size(), 800);
    const auto highest = std::max_element(few.begin(), few.end(),
                                          [](QPointF a, QPointF b) { return a.y() < b.y(); });
    EXPECT_EQ(highest->y(), 50);
    EXPECT_NEAR(highest->x(), 12.345 - 0.007, 1e-9) << "its stamp, less the first batch's last";
    const auto lowest = std::min_element(few.begin(), few.end(),
                                         [](QPointF a, QPointF b) { return a.y() < b.y(); });
    // Samples are 1 ms apart, so one lies within 0.5 ms of the trough and is off by less than
    // 2e-7, well inside the tolerance.
    EXPECT_NEAR(lowest->y(), -1, 1e-6) << "the sine's trough at 3 pi / 2, " << lowest->x();
    // A bucket's two points must come in order of time, whichever is the higher, or the line would
    // run backwards.
    EXPECT_TRUE(
        std::is_sorted(few.begin(), few.end(), [](QPointF a, QPointF b) { return a.x() < b.x(); }));
}

TEST(PlotData, TheShownSpanExportsEveryRowInIt) {
    const PlotData data = spatialSeconds(10, -1);
    const QByteArray csv = data.csvOf(2, 4);
    ASSERT_TRUE(csv.startsWith(csvHeader()));
    const auto parsed = parseCsv(csv);
    const auto* records = std::get_if<std::vector<Record>>(&parsed);
    ASSERT_NE(records, nullptr) << std::get<QString>(parsed).toStdString();
    // Every sample from 2 s to 4 s, one after the other.
    ASSERT_EQ(records->size(), 1u + 2001u);
    qint64 last = -1;
    for (size_t i = 1; i < records->size(); ++i) {
        const auto read = rowOf((*records)[i]);
        const Row* row = std::get_if<Row>(&read);
        ASSERT_NE(row, nullptr) << std::get<QString>(read).toStdString();
        // Puts the stamp together again from the two columns that sampleRow() split it into.
        const qint64 stamp = row->values[9].toLongLong() * 1000000 + row->values[10].toLongLong();
        // The first row has none before it to compare with. From then on, equal steps of 1000
        // microseconds show that no row is missing, doubled or out of order.
        if (last >= 0) {
            EXPECT_EQ(stamp - last, 1000) << "row " << i;
        }
        last = stamp;
    }
}

TEST(PlotData, APausedViewKeepsItsSpanWithinABound) {
    auto made = PlotData::make("KavletPHSensor", {});
    auto* data = std::get_if<PlotData>(&made);
    ASSERT_NE(data, nullptr);
    // One reading a second, so the number of points found equals the number of seconds kept, plus
    // one for the far end.
    const auto reportEachSecond = [&](int from, int to) {
        for (int s = from; s < to; ++s)
            data->add({{qint64{s} * 1000000,
                        0,
                        "KavletPHSensor",
                        1,
                        "event",
                        "OnPHChange",
                        {},
                        {"7"},
                        {}}});
    };
    reportEachSecond(0, 10);
    // Asks for everything from 5 s on to be kept, as a paused window does.
    data->keepFrom(5);
    reportEachSecond(10, 300);
    // The readings at 5, 6, 7, 8 and 9 s, still there with the newest at 299 s.
    EXPECT_EQ(data->decimated("pH", 5, 9, 100).size(), 5) << "the paused span stays";
    reportEachSecond(300, 700);
    EXPECT_TRUE(data->decimated("pH", 5, 9, 100).isEmpty()) << "but not beyond the bound";
    // With the newest at 699 s the hold has given way, and just the longest kept time before it
    // remains, both ends counted.
    EXPECT_EQ(data->decimated("pH", 0, 700, 1000).size(),
              static_cast<qsizetype>(PlotData::MaxKeptSeconds) + 1);
    data->keepFrom(std::nullopt);
    // Lifting the hold cuts the data back to the normal span without another report having to
    // arrive.
    EXPECT_EQ(data->decimated("pH", 0, 700, 1000).size(),
              static_cast<qsizetype>(PlotData::MaxSpanSeconds) + 1);
}

TEST(PlotData, OnlyTheLastSpanIsKept) {
    // Runs 30 s past what is kept, so about the first 30 s must be gone: nothing is left up to 29
    // s, while 40 s is still there.
    const PlotData data = spatialSeconds(static_cast<int>(PlotData::MaxSpanSeconds) + 30, -1);
    EXPECT_TRUE(data.decimated("accel0", 0, 29, 100).isEmpty());
    EXPECT_FALSE(data.decimated("accel0", 40, 41, 100).isEmpty());
    // A span without rows still exports as valid CSV, the header alone.
    EXPECT_EQ(data.csvOf(0, 29), csvHeader());
}

} // namespace

} // namespace kavlet::bench
