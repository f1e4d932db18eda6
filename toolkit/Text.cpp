#include "toolkit/Text.h"

#include "contract/Error.h"
#include "contract/NumberText.h"

#include <QCoreApplication>
#include <QLocale>

#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>

namespace ui {

namespace {

// Failures of the toolkit itself name the program as their source, as runtime errors do.
[[noreturn]] void fail(const QString& description, int code) {
    throw kavlet::Error(QCoreApplication::applicationName(), description, code);
}

// Qt's fixed format (QString::number with 'f') without its detour through the locale's number
// formatting: the exact value rounded to `decimals` places, a tie away from zero; a value that
// rounds to zero without a sign. Nothing for values beyond the plain case (no number, huge,
// many decimals).
std::optional<QString> plainFixed(double value, int decimals) {
    constexpr double scales[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    if (decimals < 0 || decimals >= static_cast<int>(std::size(scales)))
        return std::nullopt;
    const double scale = scales[decimals];
    const double scaled = value * scale;
    if (!(std::abs(scaled) < 0x1p52))
        return std::nullopt;
    // The product exactly is scaled + error. It can round otherwise than scaled only where
    // scaled lies halfway between two integers (and is exact there below 2^52).
    const double error = std::fma(value, scale, -scaled);
    double whole = std::round(scaled); // a tie away from zero
    if (error != 0 && std::abs(scaled - std::trunc(scaled)) == 0.5)
        whole = error > 0 ? std::ceil(scaled) : std::floor(scaled);
    const auto units = static_cast<long long>(whole);
    char digits[24];
    const int count =
        static_cast<int>(std::to_chars(digits, std::end(digits), std::abs(units)).ptr - digits);
    const int integral = std::max(count - decimals, 0);
    QString text;
    text.reserve(count + decimals + 3);
    if (units < 0)
        text += QLatin1Char('-');
    text += integral > 0 ? QLatin1StringView(digits, integral) : QLatin1StringView("0");
    if (decimals > 0) {
        text += QLatin1Char('.');
        text += QString(std::max(decimals - count, 0), QLatin1Char('0'));
        text += QLatin1StringView(digits + integral, count - integral);
    }
    return text;
}

} // namespace

QString fixedText(double value, int decimals) {
    if (std::optional<QString> plain = plainFixed(value, decimals))
        return kavlet::withLocaleSeparator(*std::move(plain));
    QString text = QString::number(value, 'f', decimals);
    // A value that rounds to zero shows without a sign.
    if (text.startsWith(QLatin1Char('-')) &&
        text.mid(1).remove(QLatin1Char('0')) == QLatin1String(decimals > 0 ? "." : ""))
        text.remove(0, 1);
    return kavlet::withLocaleSeparator(text);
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
