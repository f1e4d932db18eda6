/*
 * Turns a board's stream of JSON reports into charts in a window. Bytes from the socket are cut
 * into lines, parsed and added to the data, and nothing is drawn at that point. Drawing is left to
 * refresh(), which runs on a timer and after changes of view, and pulls decimated points for the
 * span on show. That span is either live, ending at the newest data, or paused, held in two stored
 * bounds that setPaused() and zoomed() set. Charts and their series are made when refresh() first
 * meets a signal, and the CSV export asks for the same span as the drawing.
 */
#include "benchtool/plot/PlotWindow.h"

#include "benchtool/Signals.h"

#include <QChart>
#include <QChartView>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QLineSeries>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollArea>
#include <QValueAxis>

#include <algorithm>
#include <cmath>

namespace kavlet::bench {

namespace {

constexpr int RedrawMs = 200;
constexpr int ChartHeight = 230;
// Room for a tick's label, in pixels.
constexpr int TickPixels = 30;
constexpr int TimeTickPixels = 80;
// The narrowest span a zoom may show. A drag shorter than this is ignored by zoomed(), and the
// next refresh puts the chart's range back.
constexpr double MinSpanSeconds = 0.05;

// About `ticks` steps over `span`, each 1, 2 or 5 times a power of ten.
double roundStep(double span, int ticks) {
    // For a span of 10 and 4 ticks, raw is 2.5, power is 1 and scaled 2.5, so the step is 2. For
    // 0.7 and 10 ticks, raw is 0.07, power 0.01 and scaled about 7, so the step is 0.05.
    const double raw = span / ticks;
    // Written as a negation so that NaN is caught along with zero and negative values, for which
    // the logarithm below has no finite result.
    if (!(raw > 0) || !std::isfinite(raw))
        return 1;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    const double scaled = raw / power;
    return power * (scaled < 1.5 ? 1 : scaled < 3.5 ? 2 : scaled < 7.5 ? 5 : 10);
}

// Ticks on the multiples of the step, labelled with as many decimals as it has.
void setRoundTicks(QValueAxis* axis, double step) {
    axis->setTickType(QValueAxis::TicksDynamic);
    axis->setTickAnchor(0);
    axis->setTickInterval(step);
    // A step of 0.05 has a logarithm of about -1.3, which floors to -2 and gives two decimals; a
    // step of 20 gives a negative count, raised to 0. The small addend keeps a power of ten such
    // as 0.001 from getting one decimal too many when its logarithm comes out just below -3.
    const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
    axis->setLabelFormat(QStringLiteral("%.%1f").arg(decimals));
}

// A chart's value axis: the family and its unit, as "accel (g)"; a unit that is the family's
// own name (pH) once.
QString valueTitle(const QString& family, const QString& unit) {
    if (unit.isEmpty() || unit == family)
        return family;
    return QStringLiteral("%1 (%2)").arg(family, unit);
}

} // namespace

PlotWindow::PlotWindow(PlotData data, const QString& title, double spanSeconds)
    : data_(std::move(data)) {
    setWindowTitle(title);
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    auto* controls = new QHBoxLayout;
    controls->addWidget(new QLabel(QStringLiteral("Last"), central));
    span_ = new QDoubleSpinBox(central);
    span_->setRange(1, PlotData::MaxSpanSeconds);
    span_->setDecimals(1);
    span_->setSuffix(QStringLiteral(" s"));
    // Set before the signals are connected below, so that no refresh runs on a half-built window.
    span_->setValue(std::clamp(spanSeconds, 1.0, PlotData::MaxSpanSeconds));
    controls->addWidget(span_);
    pause_ = new QCheckBox(QStringLiteral("Pause"), central);
    controls->addWidget(pause_);
    auto* zoomIn = new QPushButton(QStringLiteral("Zoom in"), central);
    auto* zoomOut = new QPushButton(QStringLiteral("Zoom out"), central);
    auto* picture = new QPushButton(QStringLiteral("Save PNG…"), central);
    auto* rows = new QPushButton(QStringLiteral("Save CSV…"), central);
    for (QPushButton* button : {zoomIn, zoomOut, picture, rows})
        controls->addWidget(button);
    controls->addStretch();
    layout->addLayout(controls);

    charts_ = new QWidget;
    chartsLayout_ = new QVBoxLayout(charts_);
    // The stretch stays the last item, and chartFor() inserts each chart before it, so that the
    // charts gather at the top.
    chartsLayout_->addStretch();
    auto* scroll = new QScrollArea(central);
    scroll->setWidgetResizable(true);
    // The scroll area takes ownership of the widget, which is why it was made without a parent.
    scroll->setWidget(charts_);
    layout->addWidget(scroll, 1);
    status_ = new QLabel(QStringLiteral("waiting for the board to report"), central);
    layout->addWidget(status_);
    setCentralWidget(central);
    resize(900, 680);

    connect(pause_, &QCheckBox::toggled, this, &PlotWindow::setPaused);
    connect(zoomIn, &QPushButton::clicked, this, [this] { zoom(0.5); });
    connect(zoomOut, &QPushButton::clicked, this, [this] { zoom(2); });
    connect(picture, &QPushButton::clicked, this, &PlotWindow::askPicture);
    connect(rows, &QPushButton::clicked, this, &PlotWindow::askRows);
    // A new value moves only the live view. While paused, the refresh draws the stored bounds
    // again.
    connect(span_, &QDoubleSpinBox::valueChanged, this, &PlotWindow::refresh);
    connect(&redraw_, &QTimer::timeout, this, &PlotWindow::refresh);
    redraw_.start(RedrawMs);
}

// The window keeps only a pointer and does not own the socket, which must outlive its use here.
void PlotWindow::follow(QLocalSocket* socket) {
    socket_ = socket;
    connect(socket_, &QLocalSocket::readyRead, this, &PlotWindow::read);
    connect(socket_, &QLocalSocket::disconnected, this, [this] {
        ended_ = QStringLiteral("the program went away");
        refresh();
    });
    // Reports may have come in along with the reply to the subscription. They already sit in the
    // socket's buffer and would otherwise wait for the next readyRead.
    read();
}

void PlotWindow::read() {
    buffer_ += socket_->readAll();
    // A read can end in the middle of a line. Everything up to the last newline is handled now,
    // and the rest stays in the buffer to be completed by a later read.
    const qsizetype end = buffer_.lastIndexOf('\n');
    if (end < 0)
        return;
    const QList<QByteArray> lines = buffer_.left(end).split('\n');
    buffer_.remove(0, end + 1);
    for (const QByteArray& line : lines) {
        // A line that isn't a JSON object parses to an empty one and is skipped, as is a reply to
        // a request, which carries "ok".
        const QJsonObject message = QJsonDocument::fromJson(line).object();
        if (message.isEmpty() || message.contains(QLatin1String("ok")))
            continue;
        // Paused, the reports go on being kept, and show once the view is live again.
        unseen_ += pause_->isChecked();
        data_.add(message);
    }
}

// The reference stays valid as more families are added, since a std::map doesn't move its
// elements.
PlotWindow::Chart& PlotWindow::chartFor(const QString& family) {
    const auto found = byFamily_.find(family);
    if (found != byFamily_.end())
        return found->second;
    auto* chart = new QChart;
    chart->setTitle(family);
    chart->setAnimationOptions(QChart::NoAnimation);
    chart->legend()->setAlignment(Qt::AlignRight);
    auto* time = new QValueAxis;
    time->setTitleText(QStringLiteral("time (s)"));
    auto* value = new QValueAxis;
    value->setTitleText(valueTitle(family, signalUnit(data_.boardClass(), family)));
    chart->addAxis(time, Qt::AlignBottom);
    chart->addAxis(value, Qt::AlignLeft);
    // The view takes ownership of the chart, as the chart did of its axes, so the pointers in
    // Chart are not for deleting.
    auto* view = new QChartView(chart);
    view->setRenderHint(QPainter::Antialiasing, false);
    view->setRubberBand(QChartView::HorizontalRubberBand);
    view->setMinimumHeight(ChartHeight);
    chartsLayout_->insertWidget(chartsLayout_->count() - 1, view);
    // A drag on a chart zooms every chart into the time it spans.
    connect(time, &QValueAxis::rangeChanged, this, [this](qreal from, qreal to) {
        if (!settingRange_)
            zoomed(from, to);
    });
    return byFamily_.emplace(family, Chart{chart, view, time, value, {}}).first->second;
}

// Until the data is as long as the span, the view starts at 0: with a 10 s span, a newest time of
// 3 shows 0 to 10, and a newest of 25 shows 15 to 25.
void PlotWindow::liveSpan(double* from, double* to) const {
    *to = std::max(data_.newest(), span_->value());
    *from = *to - span_->value();
}

void PlotWindow::shownSpan(double* from, double* to) const {
    if (!pause_->isChecked())
        return liveSpan(from, to);
    *from = pausedFrom_;
    *to = pausedTo_;
}

void PlotWindow::setPaused(bool paused) {
    if (paused) {
        // The view stops at what it has: what comes later shows when it is live again.
        liveSpan(&pausedFrom_, &pausedTo_);
        // Drops the empty part on the right when the data is shorter than the span: 0 to 10 with a
        // newest time of 3 becomes 0 to 3. The test keeps the span from becoming empty when there
        // is no data in it.
        if (data_.newest() > pausedFrom_)
            pausedTo_ = std::min(pausedTo_, data_.newest());
        unseen_ = 0;
    }
    // Holds the rows from the paused start on, so that they can still be redrawn and exported;
    // going live lifts the hold.
    data_.keepFrom(paused ? std::optional<double>(pausedFrom_) : std::nullopt);
    refresh();
}

void PlotWindow::zoom(double factor) {
    if (!pause_->isChecked()) {
        // The box limits the value to its range, and its change signal brings the refresh.
        span_->setValue(span_->value() * factor);
        return;
    }
    // Paused, the zoom is about the middle: 10 to 20 by a factor of 0.5 becomes 12.5 to 17.5.
    const double middle = (pausedFrom_ + pausedTo_) / 2;
    const double half = std::max(MinSpanSeconds, (pausedTo_ - pausedFrom_) * factor) / 2;
    zoomed(middle - half, middle + half);
}

void PlotWindow::zoomed(double from, double to) {
    if (!(to - from >= MinSpanSeconds))
        return;
    pausedFrom_ = from;
    pausedTo_ = to;
    data_.keepFrom(from);
    if (!pause_->isChecked()) {
        unseen_ = 0;
        // Without the blocker, checking the box would run setPaused(), which would overwrite the
        // bounds just stored with the live span.
        const QSignalBlocker blocker(pause_);
        pause_->setChecked(true);
    }
    refresh();
}

void PlotWindow::refresh() {
    double from = 0;
    double to = 0;
    shownSpan(&from, &to);
    // Axes change their range as charts are made and drawn; only a drag is a zoom.
    settingRange_ = true;
    for (const QString& signal : data_.signalNames()) {
        Chart& chart = chartFor(familyOf(signal));
        // A signal's first lookup adds a null pointer to the map. The reference lets the new
        // series be stored in that same place.
        QLineSeries*& series = chart.series[signal];
        if (!series) {
            series = new QLineSeries;
            series->setName(signal);
            chart.chart->addSeries(series);
            series->attachAxis(chart.time);
            series->attachAxis(chart.value);
        }
    }
    for (auto& [family, chart] : byFamily_) {
        // Two points per pixel column are all a line can show.
        const int buckets = std::max(16, static_cast<int>(chart.chart->plotArea().width()));
        double low = INFINITY;
        double high = -INFINITY;
        for (auto& [signal, series] : chart.series) {
            const QList<QPointF> points = data_.decimated(signal, from, to, buckets);
            for (const QPointF& p : points) {
                low = std::min(low, p.y());
                high = std::max(high, p.y());
            }
            series->replace(points);
        }
        // This emits rangeChanged, which would pause the view through zoomed() if settingRange_
        // were not set.
        chart.time->setRange(from, to);
        const QRectF area = chart.chart->plotArea();
        setRoundTicks(chart.time, roundStep(to - from, std::max(2, static_cast<int>(area.width()) /
                                                                       TimeTickPixels)));
        // False when no point lies in the span, as low and high are still infinite; the value axis
        // then keeps its last range.
        if (low <= high) {
            // The range runs from tick to tick, with room around the values.
            const double margin = std::max(1e-9, (high - low) * 0.05);
            // Values from 0 to 1 on 180 pixels have a margin of 0.05 and 6 ticks, so the step is
            // 0.2 and the axis runs from -0.2 to 1.2. For a flat line the least margin keeps the
            // span above zero.
            const double step = roundStep(
                high - low + 2 * margin, std::max(2, static_cast<int>(area.height()) / TickPixels));
            chart.value->setRange(std::floor((low - margin) / step) * step,
                                  std::ceil((high + margin) / step) * step);
            setRoundTicks(chart.value, step);
        }
    }
    settingRange_ = false;
    QString text = pause_->isChecked()
                       ? QStringLiteral("paused at %1 to %2 s; %3 reports since, shown when live "
                                        "again")
                             .arg(from, 0, 'f', 2)
                             .arg(to, 0, 'f', 2)
                             .arg(unseen_)
                       : QStringLiteral("live: the last %1 s").arg(span_->value());
    if (data_.lostRows() > 0)
        text += QStringLiteral("; the program dropped %1 rows the plot could not take in time")
                    .arg(data_.lostRows());
    if (!ended_.isEmpty())
        text += QStringLiteral("; ") + ended_;
    status_->setText(text);
}

bool PlotWindow::savePicture(const QString& path) const {
    // Grabs the widget inside the scroll area, so charts scrolled out of sight are in the picture
    // too.
    return charts_->grab().save(path, "PNG");
}

bool PlotWindow::saveRows(const QString& path) const {
    double from = 0;
    double to = 0;
    shownSpan(&from, &to);
    // The file is replaced only on commit(), so a failed write leaves an existing one as it was.
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data_.csvOf(from, to)) >= 0 &&
           file.commit();
}

void PlotWindow::askPicture() {
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Save the charts"), {},
                                                      QStringLiteral("PNG (*.png)"));
    // The path is empty when the dialog is cancelled, which is no error.
    if (!path.isEmpty() && !savePicture(path))
        QMessageBox::warning(this, windowTitle(), QStringLiteral("Cannot write %1").arg(path));
}

void PlotWindow::askRows() {
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Save the rows shown"),
                                                      {}, QStringLiteral("CSV (*.csv)"));
    if (!path.isEmpty() && !saveRows(path))
        QMessageBox::warning(this, windowTitle(), QStringLiteral("Cannot write %1").arg(path));
}

} // namespace kavlet::bench
