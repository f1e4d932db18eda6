#include "toolkit/Accessibility.h"

#include "toolkit/ListViewAccessible.h"
#include "toolkit/Slider.h"
#include "toolkit/Widgets.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <optional>
#include <utility>

namespace ui {

namespace {

// The name the layout gave a control, so a name the program gave it instead is told apart.
constexpr char LayoutName[] = "kavletLayoutName";
constexpr char Hidden[] = "kavletHiddenFromScreenReaders";

struct Element {
    QString array;
    int index;
};

// "voltageF(2)" is element 2 of the control array voltageF.
std::optional<Element> arrayElement(const QWidget& control) {
    static const QRegularExpression pattern(QStringLiteral("^(.+)\\((\\d+)\\)$"));
    const QRegularExpressionMatch match = pattern.match(control.objectName());
    if (!match.hasMatch())
        return std::nullopt;
    return Element{match.captured(1), match.captured(2).toInt()};
}

bool wantsName(QWidget* widget) {
    // A combo box is named by its text on this platform; a screen reader finds its label
    // through the label's relation.
    if (qobject_cast<Slider*>(widget) || qobject_cast<TextBox*>(widget) ||
        qobject_cast<MultiLineTextBox*>(widget))
        return true;
    const auto* box = qobject_cast<CheckBox*>(widget);
    return box && box->Caption().isEmpty();
}

bool overlap(double a, double aLength, double b, double bLength) {
    return a < b + bLength && b < a + aLength;
}

// The nearest label on the control's line to its left or above it (a column's heading), by
// the room between them; on a tie the one on its line. A label counts as on the left (above)
// when its middle is.
const Label* labelBeside(const Placed& control, const QList<Label*>& labels) {
    const Label* nearest = nullptr;
    std::pair<double, bool> nearestGap; // the room, and whether the label is above
    for (const Label* label : labels) {
        if (label->Caption().isEmpty() || hiddenFromScreenReaders(label))
            continue;
        std::optional<std::pair<double, bool>> gap;
        if (overlap(label->Top(), label->Height(), control.Top(), control.Height()) &&
            label->Left() + label->Width() / 2 <= control.Left())
            gap = {control.Left() - (label->Left() + label->Width()), false};
        else if (overlap(label->Left(), label->Width(), control.Left(), control.Width()) &&
                 label->Top() + label->Height() / 2 <= control.Top())
            gap = {control.Top() - (label->Top() + label->Height()), true};
        if (!gap)
            continue;
        gap->first = std::max(gap->first, 0.0);
        if (!nearest || *gap < nearestGap) {
            nearest = label;
            nearestGap = *gap;
        }
    }
    return nearest;
}

// The label of an element's row: the element of the same index of a label array.
const Label* rowLabel(const Element& element, const QList<Label*>& labels) {
    for (const Label* label : labels) {
        const std::optional<Element> other = arrayElement(*label);
        if (other && other->index == element.index && other->array != element.array)
            return label;
    }
    return nullptr;
}

QString layoutName(QWidget* control, const QList<Label*>& labels) {
    const Label* label = labelBeside(*dynamic_cast<Placed*>(control), labels);
    QString name = label ? label->Caption() : QString();
    const std::optional<Element> element = arrayElement(*control);
    if (!element)
        return name;
    const Label* row = rowLabel(*element, labels);
    const QString rowName = row ? row->Caption() : QStringLiteral("row %1").arg(element->index + 1);
    if (label == row || name.isEmpty())
        return rowName;
    return name + QStringLiteral(", ") + rowName;
}

void nameChildren(QWidget* parent) {
    QList<Label*> labels = parent->findChildren<Label*>(Qt::FindDirectChildrenOnly);
    for (QObject* child : parent->children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        if (!widget)
            continue;
        if (wantsName(widget) && dynamic_cast<Placed*>(widget)) {
            const QString given = widget->property(LayoutName).toString();
            if (widget->accessibleName() != given)
                continue; // the program's own name
            const QString name = layoutName(widget, labels);
            widget->setProperty(LayoutName, name);
            if (name != given)
                widget->setAccessibleName(name);
        }
        nameChildren(widget);
    }
}

void handOverShownTexts() {
    for (QWidget* widget : QApplication::allWidgets())
        if (auto* box = qobject_cast<TextBox*>(widget))
            box->takePaintedText();
}

// A frame as Qt tells of a group box, less the controls kept out of the tree.
class FrameAccessible : public QAccessibleWidget {
public:
    explicit FrameAccessible(QWidget* frame)
        : QAccessibleWidget(frame, QAccessible::Grouping) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return withoutMnemonic(static_cast<Frame*>(widget())->Caption());
        return QAccessibleWidget::text(t);
    }
    int childCount() const override { return int(shownChildren().size()); }
    QAccessibleInterface* child(int index) const override {
        const QList<QWidget*> children = shownChildren();
        if (index < 0 || index >= children.size())
            return nullptr;
        return QAccessible::queryAccessibleInterface(children[index]);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (!child || !child->object() || !child->object()->isWidgetType())
            return -1;
        return int(shownChildren().indexOf(static_cast<QWidget*>(child->object())));
    }

private:
    static QString withoutMnemonic(QString text) { return text.remove(QLatin1Char('&')); }
    QList<QWidget*> shownChildren() const {
        QList<QWidget*> shown;
        for (QObject* child : widget()->children()) {
            auto* control = qobject_cast<QWidget*>(child);
            if (control && !control->isWindow() && !hiddenFromScreenReaders(control))
                shown.append(control);
        }
        return shown;
    }
};

QAccessibleInterface* toolkitInterface(const QString& className, QObject* object) {
    if (className == QLatin1String("ui::Frame") && object->isWidgetType())
        return new FrameAccessible(static_cast<QWidget*>(object));
    return detail::listViewInterface(className, object);
}

class ActivationObserver : public QAccessible::ActivationObserver {
public:
    void accessibilityActiveChanged(bool active) override {
        if (!active)
            return;
        handOverShownTexts();
        for (QWidget* window : QApplication::topLevelWidgets())
            nameControls(window);
    }
};

} // namespace

void nameControls(QWidget* window) {
    nameChildren(window);
}

void nameControlsSoon(QWidget* window) {
    static constexpr char Pending[] = "kavletNamingPending";
    if (window->property(Pending).toBool())
        return;
    window->setProperty(Pending, true);
    QTimer::singleShot(0, window, [window] {
        window->setProperty(Pending, false);
        nameControls(window);
    });
}

void hideFromScreenReaders(QWidget* control) {
    control->setProperty(Hidden, true);
}

bool hiddenFromScreenReaders(const QWidget* control) {
    return control->property(Hidden).toBool();
}

void followAccessibility() {
    // Lives as long as the program: Qt keeps its observers to the end.
    static ActivationObserver observer;
    static const bool installed = [] {
        QAccessible::installFactory(toolkitInterface);
        QAccessible::installActivationObserver(&observer);
        return true;
    }();
    (void)installed;
}

} // namespace ui
