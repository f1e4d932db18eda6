#pragma once

#include "benchtool/Recording.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPointF>
#include <QString>
#include <QStringList>

#include <deque>
#include <map>
#include <optional>
#include <variant>
#include <vector>

namespace kavlet::bench {

// The numeric signals a board of a class reports, by family: "accel" has accel0 to accel2.
QStringList signalFamilies(const QString& boardClass);
// The unit of a signal or family (accel0: g), as its chart's axis shows it.
QString signalUnit(const QString& boardClass, const QString& signal);

// What a plot keeps of a board's stream: every row of the last MaxSpanSeconds for export, and
// the numeric signals in it as (seconds, value) points for the charts. Times are seconds from
// the first row.
class PlotData {
public:
    static constexpr double MaxSpanSeconds = 120;
    // While a paused view holds older points, up to this much is kept.
    static constexpr double MaxKeptSeconds = 600;

    // Only the signals `wanted` (names or families) are kept; all when it is empty. Why not,
    // when one of them is not a signal of the class.
    static std::variant<PlotData, QString> make(const QString& boardClass,
                                                const QStringList& wanted);

    // One line of the stream.
    void add(const QJsonObject& line);
    // The rows of one line, as the recorder has them.
    void add(const std::vector<Row>& rows);

    // Keeps everything from `from` on (a paused view's span) as more comes, within
    // MaxKeptSeconds; nullopt: the last MaxSpanSeconds only.
    void keepFrom(std::optional<double> from);

    // Signal names seen so far, in the order they first came.
    const QStringList& signalNames() const { return order_; }
    double newest() const { return newest_; }
    const QString& boardClass() const { return boardClass_; }
    qint64 lostRows() const { return lost_; }

    // The points of a signal within [from, to], at most two per bucket of `buckets` (its
    // lowest and highest, in time order), so that no peak is lost from the picture.
    QList<QPointF> decimated(const QString& signal, double from, double to, int buckets) const;
    // The rows within [from, to] in the record format, header first: all of them.
    QByteArray csvOf(double from, double to) const;

private:
    struct Series {
        std::vector<double> t;
        std::vector<double> v;
    };
    explicit PlotData(QString boardClass)
        : boardClass_(std::move(boardClass)) {}
    void point(const QString& signal, double t, double v);
    bool wanted(const QString& signal) const;
    void trim();

    QString boardClass_;
    QStringList wanted_;
    std::optional<qint64> startUs_;
    double newest_ = 0;
    double oldest_ = -MaxSpanSeconds;
    std::optional<double> keepFrom_;
    qint64 lost_ = 0;
    QStringList order_;
    std::map<QString, Series> series_;
    struct Kept {
        double t;
        QByteArray line;
    };
    std::deque<Kept> rows_;
};

} // namespace kavlet::bench
