#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QVariant>

class QWidget;

namespace ui {

class Form;
class PictureBox;
struct DrawingOperation;

// The window-state dump: what a person would see, control by control, as JSON. The scenario
// runner, the screenshot tool and the bench server all describe a window with it.
QJsonObject describeWindow(const Form& form);
QJsonObject describeControls(const Form& form);

// How many entries a control's list has (combo box, list view); -1 for other kinds.
int itemCount(const QWidget* control);

QJsonValue toJson(const QVariant& value);
// One entry of the dump's drawing list.
QJsonObject describeDrawing(int step, const PictureBox& box, const DrawingOperation& operation);

} // namespace ui
