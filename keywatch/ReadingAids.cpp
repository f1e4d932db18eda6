#include "keywatch/ReadingAids.h"

#include <QApplication>
#include <QClipboard>
#include <QHelpEvent>
#include <QShortcut>
#include <QToolTip>

#include <cstdio>
#include <set>

namespace keywatch {

namespace {

QString ttlText(qint64 seconds) {
    if (seconds == -1)
        return QStringLiteral("never expires");
    if (seconds < 0)
        return QStringLiteral("the key is gone");
    return QStringLiteral("%1 s").arg(seconds);
}

void say(const QString& line) {
    std::fprintf(stderr, "%s: %s\n", qUtf8Printable(QCoreApplication::applicationName()),
                 qUtf8Printable(line));
}

} // namespace

QString wrapForTip(const QString& text) {
    QStringList lines;
    for (QStringView line : QStringView(text).split(QLatin1Char('\n'))) {
        while (line.size() > kTipLineChars) {
            const qsizetype blank = line.left(kTipLineChars + 1).lastIndexOf(QLatin1Char(' '));
            const qsizetype cut = blank > 0 ? blank : kTipLineChars;
            lines.append(line.left(cut).toString());
            line = line.mid(blank > 0 ? cut + 1 : cut);
        }
        lines.append(line.toString());
    }
    return lines.join(QLatin1Char('\n'));
}

QString rowTipText(const QString& key, const QString& value,
                   const std::optional<kavlet::KeyDetails>& details, bool asked) {
    QString shown = value;
    if (value.size() > kTipValueChars)
        shown =
            value.left(kTipValueChars) + QStringLiteral("… (%1 bytes)").arg(value.toUtf8().size());
    QString text = wrapForTip(QStringLiteral("Key: %1\nValue: %2").arg(key, shown)) + '\n';
    if (details && details->type.isEmpty() && details->ttlSeconds == -2)
        return text + QStringLiteral("The key is no longer on the server");
    if (details)
        return text + QStringLiteral("Type: %1\nTime to live: %2")
                          .arg(details->type, ttlText(details->ttlSeconds));
    return text + (asked ? QStringLiteral("Type and time to live: asking the server…")
                         : QStringLiteral("Type and time to live: not known while the link is "
                                          "down"));
}

QString statusTipText(const QString& state, const QDateTime& since) {
    const QString when = since.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    if (state == QLatin1String("Live"))
        return QStringLiteral("Live since %1: the list follows the dictionary server").arg(when);
    if (state == QLatin1String("Retrying"))
        return QStringLiteral("Retrying since %1: the connection was lost, and the list shows "
                              "the keys as they were then")
            .arg(when);
    return QStringLiteral("Connecting since %1").arg(when);
}

QString copiedText(const QStringList& keys, const QStringList& values) {
    QString text;
    for (qsizetype i = 0; i < keys.size(); ++i)
        text += keys.at(i) + QLatin1Char('\t') + values.value(i) + QLatin1Char('\n');
    return text;
}

ReadingAids::ReadingAids(ui::ListView* list, ui::Label* status,
                         kavlet::KavletDictionary* dictionary)
    : QObject(list)
    , list_(list)
    , status_(status)
    , dictionary_(dictionary) {
    list->viewport()->installEventFilter(this);
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    auto* copy = new QShortcut(QKeySequence::Copy, list);
    copy->setContext(Qt::WidgetShortcut);
    connect(copy, &QShortcut::activated, this, &ReadingAids::copySelectedRows);
    status->setToolTip(statusTipText(QStringLiteral("Connecting"), QDateTime::currentDateTime()));
    if (!dictionary)
        return;
    connect(dictionary, &kavlet::KavletDictionary::OnServerConnect, this, &ReadingAids::linkIsLive);
    connect(dictionary, &kavlet::KavletDictionary::connectionLost, this, &ReadingAids::linkIsLost);
}

bool ReadingAids::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::ToolTip || !list_ || watched != list_->viewport())
        return QObject::eventFilter(watched, event);
    const auto* help = static_cast<QHelpEvent*>(event);
    const QModelIndex index = list_->indexAt(help->pos());
    if (!index.isValid()) {
        QToolTip::hideText();
        tipKey_.clear();
        return true;
    }
    showRowTip(help->globalPos(), index.row());
    return true;
}

void ReadingAids::showRowTip(const QPoint& globalPos, int row) {
    const ui::ListItem item = list_->ListItems().Item(row + 1);
    const QString key = item.Text();
    const QString value = item.SubItem(1);
    const bool asked = dictionary_ && dictionary_->IsConnected();
    tipKey_ = key;
    tipPos_ = globalPos;
    QToolTip::showText(globalPos, rowTipText(key, value, std::nullopt, asked), list_->viewport());
    if (!asked)
        return;
    dictionary_->describeKey(
        key, [this, guard = QPointer(this), key, value](const kavlet::KeyDetails& details) {
            if (!guard || !list_ || tipKey_ != key || !QToolTip::isVisible())
                return;
            QToolTip::showText(tipPos_, rowTipText(key, value, details, true), list_->viewport());
        });
}

void ReadingAids::copySelectedRows() {
    if (!list_ || !list_->selectionModel())
        return;
    std::set<int> rows;
    for (const QModelIndex& index : list_->selectionModel()->selectedIndexes())
        rows.insert(index.row());
    QStringList keys;
    QStringList values;
    for (const int row : rows) {
        const ui::ListItem item = list_->ListItems().Item(row + 1);
        keys.append(item.Text());
        values.append(item.SubItem(1));
    }
    if (!keys.isEmpty())
        QApplication::clipboard()->setText(copiedText(keys, values));
}

void ReadingAids::linkIsLive() {
    if (status_)
        status_->setToolTip(statusTipText(QStringLiteral("Live"), QDateTime::currentDateTime()));
    if (lost_)
        say(QStringLiteral("the connection to the dictionary server is back"));
    lost_ = false;
}

void ReadingAids::linkIsLost() {
    if (status_)
        status_->setToolTip(
            statusTipText(QStringLiteral("Retrying"), QDateTime::currentDateTime()));
    if (!lost_)
        say(QStringLiteral("the connection to the dictionary server was lost; retrying"));
    lost_ = true;
}

} // namespace keywatch
