#pragma once

#include "contract/KavletSpatial.h"

#include <QLineEdit>
#include <QWidget>

#include <array>

namespace kavlet::benchdata {

// The reference the spatial window is measured against: a bare Qt window of nine QLineEdits,
// the simplest client that shows the same nine numbers of every batch of samples. It sums
// the gyro rates into angles, shows the newest field and a plain pitch, roll and heading, all
// with Qt's own number formatting and painting.
class BareLineEdits : public QWidget {
    Q_OBJECT
public:
    BareLineEdits();

public:
    void showSamples(const kavlet::SpatialSamples& samples);

private:
    std::array<QLineEdit*, 9> boxes_{};
    std::array<double, 3> angles_{};
    long long lastStampUs_ = -1;
};

} // namespace kavlet::benchdata
