/*
 * Turns batches of samples into nine texts in plain boxes. showSamples runs on every batch: it
 * sums the samples into angles_ and keeps the last one in newest_. The single-shot timer frame_
 * then calls showNewest, which writes all the boxes from that shared state, so batches that arrive
 * while the timer is pending change the sums but start no further repaint.
 */
#include "bench/BareLineEdits.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kavlet::benchdata {

namespace {

QString degrees(double value, int decimals) {
    return QString::number(value, 'f', decimals) + QChar(0x00B0);
}

} // namespace

BareLineEdits::BareLineEdits() {
    setWindowTitle(QStringLiteral("Nine line edits"));
    setFixedSize(386, 530);
    // Three columns of three boxes, about as large as the spatial window's text boxes.
    for (int i = 0; i < 9; ++i) {
        boxes_[i] = new QLineEdit(this);
        boxes_[i]->setGeometry(24 + i / 3 * 120, 340 + i % 3 * 24, 110, 19);
    }
    frame_.setSingleShot(true);
    frame_.setTimerType(Qt::PreciseTimer);
    connect(&frame_, &QTimer::timeout, this, &BareLineEdits::showNewest);
}

void BareLineEdits::showSamples(const kavlet::SpatialSamples& samples) {
    if (samples.isEmpty())
        return;
    for (const SpatialSample& s : samples) {
        const long long stampUs = s.stampSeconds * 1000000LL + s.stampMicros;
        // The first sample only sets the time base, -1 standing for no stamp yet. A rate of 12
        // over stamps 1000 us apart adds 12 * 1000 / 1e6 = 0.012.
        if (lastStampUs_ >= 0)
            for (int axis = 0; axis < 3; ++axis)
                angles_[axis] += s.gyroRate[axis] * (stampUs - lastStampUs_) / 1e6;
        lastStampUs_ = stampUs;
    }
    newest_ = samples.last();
    // A frame's worth of batches shows together: at once when the last frame is a frame ago.
    if (!frame_.isActive()) {
        // Shown 20 ms ago, the wait is 30 ms; shown 80 ms ago or never, it is 0.
        const qint64 since = sinceShown_.isValid() ? sinceShown_.elapsed() : FrameMs;
        frame_.start(static_cast<int>(std::max<qint64>(0, FrameMs - since)));
    }
}

void BareLineEdits::showNewest() {
    sinceShown_.start();
    const SpatialSample& s = newest_;
    const double d = 180 / std::numbers::pi;
    for (int axis = 0; axis < 3; ++axis) {
        boxes_[axis]->setText(degrees(angles_[axis], 3));
        boxes_[3 + axis]->setText(QString::number(s.magField[axis], 'f', 3));
    }
    boxes_[6]->setText(degrees(d * std::atan2(s.accel[0], s.accel[2]), 2));
    boxes_[7]->setText(degrees(d * std::atan2(s.accel[1], s.accel[2]), 2));
    boxes_[8]->setText(degrees(d * std::atan2(s.magField[0], s.magField[1]), 2));
}

} // namespace kavlet::benchdata
