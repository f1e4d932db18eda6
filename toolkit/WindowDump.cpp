/*
 * Reads a form and its controls through their getters and builds JSON from them. describeControls
 * walks the form's descendants, has describeKind name each control's kind and fill in the fields
 * peculiar to it, and then adds the shared ones such as parent, position and enabled state. A
 * widget for which describeKind returns an empty kind is left out. Column widths and drawing
 * coordinates are single-precision and go through singleToJson. itemCount, toJson and
 * describeDrawing stand apart from that walk and handle one control, one variant and one drawing
 * operation.
 */
#include "toolkit/WindowDump.h"

#include "toolkit/Form.h"
#include "toolkit/ListView.h"
#include "toolkit/PictureBox.h"
#include "toolkit/Slider.h"
#include "toolkit/Widgets.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace ui {

namespace {

// Declared ahead because columnsOf needs it before its definition.
QJsonValue singleToJson(float number);

// Climbs the parent chain and stops at the nearest Frame, so for nested frames the innermost one
// is named. Other widgets on the way are passed over. A control with no Frame between it and the
// form gives null.
QJsonValue parentName(const QWidget* control, const ui::Form& form) {
    for (const QWidget* up = control->parentWidget(); up && up != &form; up = up->parentWidget())
        if (qobject_cast<const ui::Frame*>(up))
            return up->objectName();
    return QJsonValue::Null;
}

// Qt reports a point size of -1 for a font whose size was set in pixels.
QJsonObject fontOf(const QWidget* control) {
    return {{"size", control->font().pointSizeF()}, {"bold", control->font().bold()}};
}

// A list view's items in display order: each the item's text, then one sub-item per column
// after the first.
QJsonArray itemsOf(const ui::ListView* list) {
    // Without columns the count minus one is -1, so it is raised to 0 and a row holds just the
    // item's text. Three columns give two sub-items.
    const int subItems = std::max(0, list->ColumnHeaders().Count() - 1);
    QJsonArray items;
    // List items count from 1, unlike the combo box entries below, which count from 0. SubItem(1)
    // belongs to the second column.
    for (int i = 1; i <= list->ListItems().Count(); ++i) {
        const ui::ListItem item = list->ListItems().Item(i);
        QJsonArray row{item.Text()};
        for (int k = 1; k <= subItems; ++k)
            row.append(item.SubItem(k));
        items.append(row);
    }
    return items;
}

QJsonArray columnsOf(const ui::ListView* list) {
    QJsonArray columns;
    for (int i = 1; i <= list->ColumnHeaders().Count(); ++i) {
        const ui::ColumnHeader column = list->ColumnHeaders().Item(i);
        columns.append(
            QJsonObject{{"text", column.Text()}, {"width", singleToJson(column.Width())}});
    }
    return columns;
}

QJsonArray itemsOf(const QComboBox* box) {
    QJsonArray items;
    for (int i = 0; i < box->count(); ++i)
        items.append(box->itemText(i));
    return items;
}

// The kind and the kind's own fields; an empty kind for a widget that is no control.
QString describeKind(const QWidget* w, QJsonObject& entry) {
    // The first matching cast returns, and a widget that matches none leaves the entry untouched.
    // A new kind of control needs a branch here, or describeControls drops it.
    if (const auto* label = qobject_cast<const ui::Label*>(w)) {
        // Caption() gives a text still waiting for the next frame, so a dump taken right after
        // setCaption has the new caption even though the screen may still show the old one. The
        // text boxes' Text() works the same way.
        entry["caption"] = label->Caption();
        return "label";
    }
    if (const auto* frame = qobject_cast<const ui::Frame*>(w)) {
        entry["caption"] = frame->Caption();
        return "frame";
    }
    if (const auto* button = qobject_cast<const ui::CommandButton*>(w)) {
        // This is the caption as it was set, kept apart from the button's own text, so wrapping
        // does not alter it.
        entry["caption"] = button->Caption();
        return "button";
    }
    if (const auto* box = qobject_cast<const ui::CheckBox*>(w)) {
        entry["caption"] = box->Caption();
        entry["checked"] = box->Value();
        return "checkbox";
    }
    if (const auto* text = qobject_cast<const ui::TextBox*>(w)) {
        entry["text"] = text->Text();
        entry["locked"] = text->Locked();
        return "textbox";
    }
    // Shares its kind with the single-line box; a reader of the dump cannot tell the two apart by
    // it.
    if (const auto* text = qobject_cast<const ui::MultiLineTextBox*>(w)) {
        entry["text"] = text->Text();
        entry["locked"] = text->Locked();
        return "textbox";
    }
    if (const auto* combo = qobject_cast<const ui::ComboBox*>(w)) {
        entry["text"] = combo->Text();
        entry["items"] = itemsOf(combo);
        entry["locked"] = combo->Locked();
        return "combobox";
    }
    if (const auto* slider = qobject_cast<const ui::Slider*>(w)) {
        entry["min"] = slider->Min();
        entry["max"] = slider->Max();
        entry["value"] = slider->Value();
        entry["tickFrequency"] = slider->TickFrequency();
        entry["smallChange"] = slider->SmallChange();
        entry["largeChange"] = slider->LargeChange();
        return "slider";
    }
    if (const auto* list = qobject_cast<const ui::ListView*>(w)) {
        entry["sorted"] = list->Sorted();
        entry["sortKey"] = list->SortKey();
        entry["sortOrder"] =
            list->SortOrder() == ui::SortOrder::Ascending ? "ascending" : "descending";
        entry["view"] = list->View() == ui::ViewMode::Report ? "report" : "list";
        entry["columns"] = columnsOf(list);
        entry["items"] = itemsOf(list);
        return "listview";
    }
    if (const auto* picture = qobject_cast<const ui::PictureBox*>(w)) {
        entry["drawWidth"] = picture->DrawWidth();
        entry["scaleWidth"] = picture->ScaleWidth();
        entry["scaleHeight"] = picture->ScaleHeight();
        return "picturebox";
    }
    return {};
}

// A single-precision number as the shortest decimal that reads back as it, so 1778.2f shows
// as 1778.2 rather than as its binary expansion.
QJsonValue singleToJson(float number) {
    // Infinities and NaN become strings, so a reader of these fields must accept a string as well
    // as a number.
    if (!std::isfinite(number))
        return QString::number(number);
    char text[32];
    // Without a format or precision, to_chars writes the shortest digits that restore the float.
    // It adds no terminating zero, so written.ptr is what marks the end for from_chars.
    const auto written = std::to_chars(text, text + sizeof text, number);
    double wide = 0;
    // Parsing the digits as a double is what keeps them short: 0.1f is written as 0.1 and read as
    // the double 0.1, whereas a plain conversion would give 0.10000000149011612.
    std::from_chars(text, written.ptr, wide);
    return wide;
}

} // namespace

QJsonObject describeWindow(const ui::Form& form) {
    return {{"caption", form.Caption()}, {"width", form.Width()}, {"height", form.Height()}};
}

QJsonObject describeControls(const ui::Form& form) {
    QJsonObject controls;
    // The search is recursive, so controls inside frames are found too. The result is flat, and
    // the nesting survives only in the parent field.
    for (const QWidget* w : form.findChildren<const QWidget*>()) {
        const auto* placed = dynamic_cast<const ui::Placed*>(w);
        // The name is the key of the entry, so a widget without one cannot be listed.
        if (!placed || w->objectName().isEmpty())
            continue;
        QJsonObject entry;
        const QString kind = describeKind(w, entry);
        if (kind.isEmpty())
            continue;
        entry["kind"] = kind;
        entry["parent"] = parentName(w, form);
        entry["left"] = placed->Left();
        entry["top"] = placed->Top();
        entry["width"] = placed->Width();
        entry["height"] = placed->Height();
        entry["visible"] = placed->Visible();
        entry["enabled"] = placed->Enabled();
        // The font field is absent for these two kinds, so readers must treat it as optional.
        if (kind != QLatin1String("slider") && kind != QLatin1String("picturebox"))
            entry["font"] = fontOf(w);
        // Names must be unique within a form, because a later control of the same name replaces
        // the earlier entry. Elements of a control array differ by the index in their names.
        controls[w->objectName()] = entry;
    }
    return controls;
}

// An empty list gives 0, which keeps it distinct from a control that has no list. A null control
// also gives -1, as qobject_cast passes null through.
int itemCount(const QWidget* control) {
    if (const auto* combo = qobject_cast<const ui::ComboBox*>(control))
        return combo->count();
    if (const auto* list = qobject_cast<const ui::ListView*>(control))
        return list->ListItems().Count();
    return -1;
}

QJsonValue toJson(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return value.toLongLong();
    case QMetaType::Double:
    case QMetaType::Float: {
        const double number = value.toDouble();
        // JSON has no NaN or infinity.
        return std::isfinite(number) ? QJsonValue(number) : QJsonValue(QString::number(number));
    }
    case QMetaType::QString:
        return value.toString();
    // An invalid QVariant has this type and becomes null, not an empty string.
    case QMetaType::UnknownType:
        return QJsonValue::Null;
    default:
        // A type that QVariant cannot convert to a string ends up as an empty one here.
        return value.toString();
    }
}

QJsonObject describeDrawing(int step, const ui::PictureBox& box,
                            const ui::DrawingOperation& operation) {
    QJsonObject entry{{"step", step}, {"control", box.objectName()}};
    switch (operation.kind) {
    case ui::DrawingOperation::Kind::DrawWidth:
        entry["op"] = "drawWidth";
        entry["value"] = operation.drawWidth;
        // Returns before the colour is added, since a change of width has none.
        return entry;
    case ui::DrawingOperation::Kind::Line:
        entry["op"] = "line";
        entry["x1"] = singleToJson(operation.x1);
        entry["y1"] = singleToJson(operation.y1);
        entry["x2"] = singleToJson(operation.x2);
        entry["y2"] = singleToJson(operation.y2);
        break;
    case ui::DrawingOperation::Kind::Circle:
        entry["op"] = "circle";
        // A circle's centre is held in x1 and y1, the fields a line uses for its start.
        entry["x"] = singleToJson(operation.x1);
        entry["y"] = singleToJson(operation.y1);
        entry["r"] = singleToJson(operation.radius);
        break;
    }
    // Reached by lines and circles. QColor::name() gives #rrggbb, so transparency is not recorded.
    entry["color"] = operation.color.name();
    return entry;
}

} // namespace ui
