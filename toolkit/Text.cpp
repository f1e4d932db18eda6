#include "toolkit/Text.h"

#include "contract/Error.h"

#include <QCoreApplication>
#include <QLocale>

#include <cmath>
#include <limits>

namespace ui {

namespace {

// Failures of the toolkit itself name the program as their source, as runtime errors do.
[[noreturn]] void fail(const QString& description, int code) {
    throw kavlet::Error(QCoreApplication::applicationName(), description, code);
}

QString withLocaleSeparator(QString text) {
    const QString separator = QLocale().decimalPoint();
    if (separator != QLatin1String("."))
        text.replace(QLatin1Char('.'), separator);
    return text;
}

} // namespace

QString toText(int value) {
    return QString::number(value);
}

QString toText(double value) {
    if (value == 0)
        return QStringLiteral("0"); // also for -0
    QString text = QString::number(value, 'g', 15);
    text.replace(QLatin1Char('e'), QLatin1Char('E'));
    return withLocaleSeparator(text);
}

QString toText(bool value) {
    return value ? QStringLiteral("True") : QStringLiteral("False");
}

QString fixedText(double value, int decimals) {
    QString text = QString::number(value, 'f', decimals);
    // A value that rounds to zero shows without a sign.
    if (text.startsWith(QLatin1Char('-')) &&
        text.mid(1).remove(QLatin1Char('0')) == QLatin1String(decimals > 0 ? "." : ""))
        text.remove(0, 1);
    return withLocaleSeparator(text);
}

int R(double value) {
    if (!std::isfinite(value))
        fail(QStringLiteral("Overflow"), 6);
    const double rounded = std::nearbyint(value); // the default rounding mode: ties to even
    if (rounded < std::numeric_limits<int>::min() || rounded > std::numeric_limits<int>::max())
        fail(QStringLiteral("Overflow"), 6);
    return static_cast<int>(rounded);
}

double roundTo(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    const double scaled = value * scale;
    if (!std::isfinite(scaled))
        return value;
    return std::nearbyint(scaled) / scale;
}

double toDouble(const QString& text) {
    const QString trimmed = text.trimmed();
    bool ok = false;
    QLocale locale;
    locale.setNumberOptions(QLocale::RejectGroupSeparator);
    double value = locale.toDouble(trimmed, &ok);
    if (!ok) {
        QLocale c = QLocale::c();
        c.setNumberOptions(QLocale::RejectGroupSeparator);
        value = c.toDouble(trimmed, &ok);
    }
    if (!ok || !std::isfinite(value))
        fail(QStringLiteral("Type mismatch"), 13);
    return value;
}

int toInt32(const QString& text) {
    return R(toDouble(text));
}

QString headOf(const QString& text) {
    constexpr qsizetype Shown = 40;
    if (text.size() <= Shown)
        return text;
    // Never half of a character that takes two code units.
    const qsizetype cut = text.at(Shown - 1).isHighSurrogate() ? Shown - 1 : Shown;
    return text.left(cut) + QChar(0x2026);
}

} // namespace ui
