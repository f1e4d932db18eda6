#pragma once

class QWidget;

namespace ui {

// What a screen reader is told of a window beyond what Qt tells of its widgets.
//
// A slider, text box, combo box or check box without a caption is named after the label
// beside it: the nearest one on its line to its left, else the nearest one above it (a
// column's heading). An element of a control array is named after its row too, the element
// of the same index of a label array in its frame ("Voltage(V), Channel 2"), else its row's
// number. A name the program gave a control itself is kept.
void nameControls(QWidget* window);

// The names are given again with the next turn of the event loop, once however many
// controls of the window move before it.
void nameControlsSoon(QWidget* window);

// Keeps a control of a frame out of the tree a screen reader walks; it stays where it is on
// the window.
void hideFromScreenReaders(QWidget* control);
bool hiddenFromScreenReaders(const QWidget* control);

// Installs, once, what keeps the window toolkit's accessibility true: the interfaces of its
// own controls, and, whenever accessibility becomes active, every window's names and the
// text each text box shows handed to the box's accessible text.
void followAccessibility();

} // namespace ui
