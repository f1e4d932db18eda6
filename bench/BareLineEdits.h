#pragma once

#include "contract/KavletSpatial.h"

#include <QElapsedTimer>
#include <QLineEdit>
#include <QTimer>
#include <QWidget>

#include <array>

namespace kavlet::benchdata {

// The reference the spatial window is measured against: a bare Qt window of nine QLineEdits,
// the simplest client that shows the same nine numbers of every batch of samples. It sums
// the gyro rates into angles at every batch and shows the newest angles, field and a plain
// pitch, roll and heading at most 20 times a second, as the spatial window paces its frames,
// all with Qt's own number formatting and painting.
class BareLineEdits : public QWidget {
    Q_OBJECT
public:
    static constexpr int FrameMs = 50;

    BareLineEdits();
    void showSamples(const kavlet::SpatialSamples& samples);

private:
    void showNewest();

    std::array<QLineEdit*, 9> boxes_{};
    std::array<double, 3> angles_{};
    long long lastStampUs_ = -1;
    SpatialSample newest_{};
    QTimer frame_;
    QElapsedTimer sinceShown_;
};

} // namespace kavlet::benchdata
