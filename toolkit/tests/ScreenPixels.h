#pragma once

#include <QImage>
#include <QWidget>

#include <gtest/gtest.h>

namespace ui::testing {

// A widget's paint alone, in the screen's pixels, over magenta, so that what it leaves
// unpainted shows.
inline QImage renderInScreenPixels(QWidget* widget) {
    const qreal ratio = widget->devicePixelRatioF();
    QImage image(widget->size() * ratio, QImage::Format_ARGB32);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::magenta);
    widget->render(&image);
    return image;
}

// The same pixels, every one; a failure names the first that differs.
inline void expectSamePixels(const QImage& own, const QImage& expected) {
    ASSERT_EQ(own.size(), expected.size());
    for (int y = 0; y < own.height(); ++y)
        for (int x = 0; x < own.width(); ++x)
            if (own.pixel(x, y) != expected.pixel(x, y)) {
                ADD_FAILURE() << "first differing pixel at " << x << "," << y << ": " << std::hex
                              << own.pixel(x, y) << " instead of " << expected.pixel(x, y);
                return;
            }
}

} // namespace ui::testing
