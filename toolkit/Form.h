#pragma once

#include "toolkit/FramePace.h"

#include <QWidget>

namespace ui {

// A program's window. Its size is its client area, set and read in twips; its font is the
// toolkit's default (MS Sans Serif 8.25), which controls inherit unless given their own.
class Form : public QWidget {
    Q_OBJECT
public:
    explicit Form(const QString& caption);

    QString Caption() const { return windowTitle(); }
    void setClientSize(double width, double height);
    double Width() const { return width_; }
    double Height() const { return height_; }
    void setHeight(double height) { setClientSize(width_, height); }

    FramePace& framePace() { return framePace_; }

protected:
    // The window's unload handler, run through the handler guard when the window closes.
    virtual void Form_Unload() {}
    void closeEvent(QCloseEvent* event) override;
    // Names the controls for screen readers by the labels beside them.
    void showEvent(QShowEvent* event) override;

private:
    double width_ = 0;
    double height_ = 0;
    FramePace framePace_;
};

} // namespace ui
