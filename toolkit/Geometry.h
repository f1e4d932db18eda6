#pragma once

#include <QRectF>

class QWidget;

namespace ui {

// Twips (1/1440 inch) to device-independent pixels, with the screen's logical DPI.
int twipsToPixelsX(double twips);
int twipsToPixelsY(double twips);
double pixelsToTwipsX(int pixels);
double pixelsToTwipsY(int pixels);

// A control placed in twips. It keeps the twips it was given, so a position reads back
// exactly as it was set, whatever the pixel grid made of it.
class Placed {
public:
    virtual ~Placed() = default;

    void Move(double left, double top, double width, double height);
    double Left() const { return twips_.left(); }
    double Top() const { return twips_.top(); }
    double Width() const { return twips_.width(); }
    double Height() const { return twips_.height(); }
    void setLeft(double left) { Move(left, Top(), Width(), Height()); }
    void setTop(double top) { Move(Left(), top, Width(), Height()); }
    void setWidth(double width) { Move(Left(), Top(), width, Height()); }
    void setHeight(double height) { Move(Left(), Top(), Width(), height); }

    // The control's own settings, whatever its frame's.
    bool Visible() const;
    bool Enabled() const;

    virtual QWidget* widget() = 0;
    const QWidget* widget() const { return const_cast<Placed*>(this)->widget(); }

private:
    QRectF twips_;
};

// A Qt widget that is placed in twips.
template <typename Base> class Control : public Base, public Placed {
public:
    using Base::Base;
    QWidget* widget() override { return this; }
};

// Places a new control and hands it back: `x = ui::place(new ui::Label(...), l, t, w, h);`
template <typename T> T* place(T* control, double left, double top, double width, double height) {
    control->Move(left, top, width, height);
    return control;
}

} // namespace ui
