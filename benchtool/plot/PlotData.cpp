/*
 * Turns a board's stream of rows into two time-limited stores: finished CSV lines for export and
 * per-signal point series for charts. make() checks the requested signals before an object exists.
 * After that, each batch of rows gets times relative to the first row, feeds both stores and ends
 * in trim(), which moves the shared limit oldest_. decimated() and csvOf() only read. Series may
 * still hold points older than oldest_, so decimated() applies that limit itself.
 */
#include "benchtool/plot/PlotData.h"

#include "benchtool/Signals.h"

#include <algorithm>
#include <cmath>

namespace kavlet::bench {

QStringList signalFamilies(const QString& boardClass) {
    QStringList names;
    for (const SignalFamily* family : familiesOf(boardClass))
        names.append(QLatin1String(family->family));
    return names;
}

QString signalUnit(const QString& boardClass, const QString& signal) {
    const SignalFamily* family = familyNamed(boardClass, signal);
    // An unknown signal gives an empty string.
    return family ? QLatin1String(family->unit) : QString();
}

std::variant<PlotData, QString> PlotData::make(const QString& boardClass,
                                               const QStringList& wanted) {
    const QStringList families = signalFamilies(boardClass);
    for (const QString& signal : wanted) {
        // An empty request skips this loop and is accepted for any class. The isEmpty() case must
        // come first, as front() needs at least one family.
        if (!families.contains(familyOf(signal)))
            return families.isEmpty()
                       ? QStringLiteral("a %1 reports no numeric signals").arg(boardClass)
                       : QStringLiteral("a %1 has no signal \"%2\"; its signals: %3 (each with "
                                        "its index, as %4)")
                             .arg(boardClass, signal, families.join(QStringLiteral(", ")),
                                  families.front() + QLatin1Char('0'));
    }
    PlotData data(boardClass);
    data.wanted_ = wanted;
    return data;
}

bool PlotData::wanted(const QString& signal) const {
    return wanted_.isEmpty() || wanted_.contains(signal) || wanted_.contains(familyOf(signal));
}

void PlotData::add(const QJsonObject& line) {
    // A line that is no stream line adds nothing.
    const auto parsed = rowsOf(line, boardClass_);
    if (const auto* rows = std::get_if<std::vector<Row>>(&parsed))
        add(*rows);
}

void PlotData::add(const std::vector<Row>& rows) {
    if (rows.empty())
        return;
    // Set once, by the first row ever added; every later time is measured from it.
    if (!startUs_)
        startUs_ = rows.front().timeUs;
    // A batch's samples come at once; their own stamps say how far apart they were taken.
    const auto stampOf = [](const Row& row) {
        // Index 10 is read, so shorter rows count as stamp 0.
        return row.values.size() >= 11 ? row.values[9].toDouble() + row.values[10].toDouble() / 1e6
                                       : 0.0;
    };
    const bool batch = rows.front().name == QLatin1String("OnSamplesReady");
    const double lastStamp = batch ? stampOf(rows.back()) : 0;
    for (const Row& row : rows) {
        double t = static_cast<double>(row.timeUs - *startUs_) / 1e6;
        if (row.kind == QLatin1String("lost"))
            lost_ += row.values.value(0).toLongLong();
        // The last sample keeps the arrival time and earlier ones move back: stamps 5.00, 5.01 and
        // 5.02 arriving at t = 3 become 2.98, 2.99 and 3.00.
        if (batch && row.kind == QLatin1String("event"))
            t -= lastStamp - stampOf(row);
        for (const SignalValue& v : valuesOf(row))
            point(QLatin1String(v.family->family) +
                      (v.index >= 0 ? QString::number(v.index) : QString()),
                  t, v.value);
        // Shifted samples can lie before newest_, so it must never step back.
        newest_ = std::max(newest_, t);
        rows_.push_back({t, csvLine(row)});
    }
    trim();
}

void PlotData::point(const QString& signal, double t, double v) {
    if (!wanted(signal))
        return;
    // The map sorts by name, so order_ records first arrival separately.
    auto [entry, made] = series_.try_emplace(signal);
    if (made)
        order_.append(signal);
    // Both vectors grow and shrink together, as one index serves both; the binary searches need t
    // ascending.
    entry->second.t.push_back(t);
    entry->second.v.push_back(v);
}

void PlotData::keepFrom(std::optional<double> from) {
    keepFrom_ = from;
    trim();
}

void PlotData::trim() {
    oldest_ = newest_ - MaxSpanSeconds;
    // A hold can only lengthen the span. With newest_ 300, a hold at 100 gives 100, while one at
    // 250 leaves 180. At newest_ 800 the hold at 100 gives way to 200.
    if (keepFrom_)
        oldest_ = std::max(std::min(oldest_, *keepFrom_), newest_ - MaxKeptSeconds);
    const double oldest = oldest_;
    while (!rows_.empty() && rows_.front().t < oldest)
        rows_.pop_front();
    // Points go in chunks, so that a steady stream costs no copy per point.
    for (auto& [name, s] : series_) {
        // Despite its name, this counts the expired points at the front; up to 4096 of them stay.
        const auto keep = std::lower_bound(s.t.begin(), s.t.end(), oldest) - s.t.begin();
        if (keep > 4096) {
            s.t.erase(s.t.begin(), s.t.begin() + keep);
            s.v.erase(s.v.begin(), s.v.begin() + keep);
        }
    }
}

QList<QPointF> PlotData::decimated(const QString& signal, double from, double to,
                                   int buckets) const {
    QList<QPointF> points;
    const auto found = series_.find(signal);
    from = std::max(from, oldest_);
    // Written as a negation so that NaN bounds are rejected too; width below is then positive.
    if (found == series_.end() || !(to > from) || buckets < 1)
        return points;
    const Series& s = found->second;
    const auto first = std::lower_bound(s.t.begin(), s.t.end(), from) - s.t.begin();
    const auto last = std::upper_bound(s.t.begin(), s.t.end(), to) - s.t.begin();
    if (last - first <= 2 * buckets) {
        for (auto i = first; i < last; ++i)
            points.append({s.t[size_t(i)], s.v[size_t(i)]});
        return points;
    }
    const double width = (to - from) / buckets;
    auto low = first;
    auto high = first;
    long bucket = -1;
    const auto flush = [&] {
        if (bucket < 0)
            return;
        for (const auto i : {std::min(low, high), std::max(low, high)}) {
            points.append({s.t[size_t(i)], s.v[size_t(i)]});
            if (low == high)
                break;
        }
    };
    for (auto i = first; i < last; ++i) {
        // A point exactly at `to` would get one bucket too many: over 0 to 10 with 5 buckets, t =
        // 10 gives 5 and is put in 4.
        const auto b =
            std::min<long>(buckets - 1, static_cast<long>((s.t[size_t(i)] - from) / width));
        if (b != bucket) {
            flush();
            bucket = b;
            low = high = i;
        } else if (s.v[size_t(i)] < s.v[size_t(low)]) {
            low = i;
        } else if (s.v[size_t(i)] > s.v[size_t(high)]) {
            high = i;
        }
    }
    // The loop flushes a bucket only when the next begins, so the last one is still pending.
    flush();
    return points;
}

QByteArray PlotData::csvOf(double from, double to) const {
    // Rows are a whole number of microseconds apart: a span worked out in doubles (a zoom in
    // and out again) keeps the rows at its ends.
    constexpr double Slack = 1e-7;
    QByteArray csv = csvHeader();
    for (const Kept& kept : rows_)
        if (kept.t >= from - Slack && kept.t <= to + Slack)
            csv += kept.line;
    return csv;
}

} // namespace kavlet::bench
