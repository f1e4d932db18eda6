#include "contract/NumberText.h"

#include <QLocale>

namespace kavlet {

namespace {

// The user's decimal separator, looked up again only when the default locale changes.
const QString& decimalSeparator() {
    thread_local QLocale known;
    thread_local QString separator = known.decimalPoint();
    if (const QLocale now; now != known) {
        known = now;
        separator = now.decimalPoint();
    }
    return separator;
}

} // namespace

QString withLocaleSeparator(QString text) {
    const QString& separator = decimalSeparator();
    if (separator != QLatin1String("."))
        text.replace(QLatin1Char('.'), separator);
    return text;
}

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

} // namespace kavlet
