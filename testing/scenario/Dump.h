#pragma once

#include "testing/ScriptedBackend.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QVariant>

class QWidget;

namespace ui {
class Form;
class PictureBox;
struct DrawingOperation;
} // namespace ui

namespace kavlet::scenario {

// The window-state dump: what a person would see, control by control.
QJsonObject describeWindow(const ui::Form& form);
QJsonObject describeControls(const ui::Form& form);

// How many entries a control's list has (combo box, list view); -1 for other kinds.
int itemCount(const QWidget* control);

QJsonValue toJson(const QVariant& value);
QJsonObject describeCall(const testing::Call& call);
// One entry of the dump's drawing list.
QJsonObject describeDrawing(int step, const ui::PictureBox& box,
                            const ui::DrawingOperation& operation);

} // namespace kavlet::scenario
