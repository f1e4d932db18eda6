#pragma once

#include "toolkit/Geometry.h"

#include <QSlider>
#include <QStyleOptionSlider>

namespace ui {

// A horizontal slider with the events of the common-controls slider:
// - Click: the mouse button was pressed and released on it (a track click, the end of a drag);
// - Scroll: the user moved it, by mouse or keyboard;
// - MouseMove: the mouse moved over it, with or without a button held.
// Setting a value or a range from code raises none of them.
class Slider : public Control<QSlider> {
    Q_OBJECT
public:
    Slider(const QString& name, QWidget* parent);

    int Min() const { return minimum(); }
    void setMin(int value) { setMinimum(value); }
    int Max() const { return maximum(); }
    void setMax(int value) { setMaximum(value); }
    int Value() const { return value(); }
    // setValue is QSlider's: it keeps the value within the range.
    int TickFrequency() const { return tickInterval(); }
    void setTickFrequency(int value) { setTickInterval(value); }
    int SmallChange() const { return singleStep(); }
    void setSmallChange(int value) { setSingleStep(value); }
    int LargeChange() const { return pageStep(); }
    void setLargeChange(int value) { setPageStep(value); }

    // The user's actions as the scenario runner plays them, with the events a person's
    // mouse and keys would raise.
    // A drag moves the thumb to each position in turn (MouseMove, then Scroll, at each) and
    // lets go (Click).
    void userDrag(const QList<int>& positions);
    void userDrag(int value) { userDrag(QList<int>{value}); }
    void userPageClick(bool towardMax);
    void userKey(Qt::Key key);
    void userHover();

Q_SIGNALS:
    void Click();
    void Scroll();
    void MouseMove();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void sliderChange(SliderChange change) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void moveBy(qint64 delta);
    void paintTicks(QPainter& painter, const QStyleOptionSlider& option, const QColor& colour);

    // A user action was triggered; Scroll follows once its value is in.
    bool actionPending_ = false;
    bool inMouseMove_ = false;
    bool scrollDue_ = false;
    bool pressed_ = false;
};

} // namespace ui
