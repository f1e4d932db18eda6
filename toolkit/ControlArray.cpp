/*
 * Copies the design of one control to another of its kind and words the failures of control
 * arrays. Each copyDesign first takes over the look common to all widgets through copyLook, then
 * the settings of its own kind. Both failure functions end in fail, which throws, so they do not
 * return to the caller.
 */
#include "toolkit/ControlArray.h"

#include "contract/Error.h"

#include <QCoreApplication>

namespace ui {

namespace {

void copyLook(const QWidget& from, QWidget& to) {
    to.setFont(from.font());
    to.setPalette(from.palette());
    // A child widget fills its background from the palette only when this is set, so the copied
    // colour may depend on it.
    to.setAutoFillBackground(from.autoFillBackground());
    // The element's own setting, whatever its frame's.
    to.setEnabled(!from.testAttribute(Qt::WA_ForceDisabled));
}

// Failures of the toolkit itself name the program as their source, as runtime errors do.
[[noreturn]] void fail(const QString& description) {
    throw kavlet::Error(QCoreApplication::applicationName(), description);
}

} // namespace

void copyDesign(const Label& from, Label& to) {
    copyLook(from, to);
    to.setCaption(from.Caption());
    to.setAlignment(from.alignment());
    to.setWordWrap(from.wordWrap());
}

void copyDesign(const TextBox& from, TextBox& to) {
    copyLook(from, to);
    to.setLocked(from.Locked());
    to.setAlignment(from.alignment());
    to.setMaxLength(from.maxLength());
}

void copyDesign(const CheckBox& from, CheckBox& to) {
    copyLook(from, to);
    to.setText(from.Caption());
}

void copyDesign(const Slider& from, Slider& to) {
    copyLook(from, to);
    to.setOrientation(from.orientation());
    to.setInvertedAppearance(from.invertedAppearance());
    // Only the range is copied, not the value, so the new slider does not follow the position of
    // the first.
    to.setRange(from.Min(), from.Max());
    to.setTickPosition(from.tickPosition());
    to.setTickFrequency(from.TickFrequency());
    to.setSmallChange(from.SmallChange());
    to.setLargeChange(from.LargeChange());
}

void copyDesign(const CommandButton& from, CommandButton& to) {
    copyLook(from, to);
    to.setText(from.Caption());
}

void failNoElement(const QString& array, int index) {
    fail(QStringLiteral("Control array element %1(%2) does not exist").arg(array).arg(index));
}

void failLoad(const QString& array, int index, int count) {
    // With three elements, index 1 is already loaded, while 5 is refused with 3 named as the next.
    // An empty array always takes the second message.
    if (index >= 0 && index < count)
        fail(
            QStringLiteral("Control array element %1(%2) is already loaded").arg(array).arg(index));
    fail(QStringLiteral("Control array element %1(%2) cannot be loaded: the next one is %1(%3)")
             .arg(array)
             .arg(index)
             .arg(count));
}

} // namespace ui
