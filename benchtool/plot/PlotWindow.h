#pragma once

#include "benchtool/plot/PlotData.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLocalSocket>
#include <QMainWindow>
#include <QTimer>
#include <QVBoxLayout>

#include <map>

class QChart;
class QChartView;
class QLineSeries;
class QValueAxis;

namespace kavlet::bench {

// Live strip charts of a board's numeric signals, one chart per family (the three axes of
// acceleration share one), over the last N seconds. The charts are drawn a few times a
// second from a decimated copy of the points; the rows themselves are all kept for export.
// Each axis has its title and unit and ticks on round numbers. Paused, the charts stay as they
// are while the reports go on being kept (for up to PlotData::MaxKeptSeconds), and show when
// it is live again; a drag on a chart zooms into its time span.
class PlotWindow : public QMainWindow {
public:
    PlotWindow(PlotData data, const QString& title, double spanSeconds);

    // Reads the stream from a socket that has subscribed to the board.
    void follow(QLocalSocket* socket);
    // The charts as a picture, and the rows of the time they show.
    bool savePicture(const QString& path) const;
    bool saveRows(const QString& path) const;
    PlotData& data() { return data_; }
    void refresh();

private:
    struct Chart {
        QChart* chart;
        QChartView* view;
        QValueAxis* time;
        QValueAxis* value;
        std::map<QString, QLineSeries*> series;
    };
    void read();
    Chart& chartFor(const QString& family);
    void setPaused(bool paused);
    void zoom(double factor);
    void zoomed(double from, double to);
    void liveSpan(double* from, double* to) const;
    void shownSpan(double* from, double* to) const;
    void askPicture();
    void askRows();

    PlotData data_;
    QLocalSocket* socket_ = nullptr;
    QByteArray buffer_;
    QWidget* charts_;
    QVBoxLayout* chartsLayout_;
    std::map<QString, Chart> byFamily_;
    QDoubleSpinBox* span_;
    QCheckBox* pause_;
    QLabel* status_;
    QTimer redraw_;
    // Paused: the span shown, and how many reports came since.
    double pausedFrom_ = 0;
    double pausedTo_ = 0;
    qint64 unseen_ = 0;
    bool settingRange_ = false;
    QString ended_;
};

} // namespace kavlet::bench
