/*
 * Gives the key list tooltips, copying and screen reader descriptions, and turns the dictionary's
 * link events into a status tooltip and lines on stderr. Free functions build the texts from plain
 * values; the ReadingAids object gathers those values and reacts to events. A row's tip is shown
 * twice: at once from the list's own data, then again when the server's answer arrives, with
 * tipKey_ deciding whether the answer still fits. The link handlers set the state and time before
 * the status tip is rebuilt from them, and remember what was already said so that repeated events
 * stay quiet.
 */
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

// Negative numbers are codes, not durations: -1 is a key without expiry, and any other negative is
// told as a key that is gone. 90 gives "90 s".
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
            // Searches one character past the limit, so a blank at index 80 leaves a full line of
            // 80 and the rest starts at 81.
            const qsizetype blank = line.left(kTipLineChars + 1).lastIndexOf(QLatin1Char(' '));
            // A blank at index 0 does not count, as breaking there would give an empty line.
            // Without a usable blank, 200 characters become lines of 80, 80 and 40.
            const qsizetype cut = blank > 0 ? blank : kTipLineChars;
            lines.append(line.left(cut).toString());
            line = line.mid(blank > 0 ? cut + 1 : cut);
        }
        lines.append(line.toString());
    }
    return lines.join(QLatin1Char('\n'));
}

QString rowTipHead(const QString& key, const QString& value) {
    QString shown = value;
    // The cut counts characters, but the note gives the UTF-8 size of the whole value: 500 times
    // "é" shows 400 of them and "(1000 bytes)".
    if (value.size() > kTipValueChars)
        shown =
            value.left(kTipValueChars) + QStringLiteral("… (%1 bytes)").arg(value.toUtf8().size());
    // Both texts go in through one arg call, so a "%2" inside a key is not taken for a
    // placeholder. The closing newline separates the head from the type line; rowDescription takes
    // it off again.
    return wrapForTip(QStringLiteral("Key: %1\nValue: %2").arg(key, shown)) + '\n';
}

QString rowTipText(const QString& key, const QString& value,
                   const std::optional<kavlet::KeyDetails>& details, bool asked) {
    const QString text = rowTipHead(key, value);
    // Has to come before the general case, which would print an empty type for a key that vanished
    // between listing and asking.
    if (details && details->type.isEmpty() && details->ttlSeconds == -2)
        return text + QStringLiteral("The key is no longer on the server");
    if (details)
        return text + QStringLiteral("Type: %1\nTime to live: %2")
                          .arg(details->type, ttlText(details->ttlSeconds));
    return text + (asked ? QStringLiteral("Type and time to live: asking the server…")
                         : QStringLiteral("Type and time to live: not known while the link is "
                                          "down"));
}

namespace {

// "Retrying 127.0.0.1:7101 since 12:03:04 (5461 of 16384 slots, 33 % of the keys, may be out of
// date): connection refused"
QString partText(const kavlet::LinkPart& part, qint64 allKeys) {
    QStringList share;
    // A negative slot or key count leaves its share out, and a total of 0 is never divided by. One
    // key of three gives "33 % of the keys".
    if (part.slotCount >= 0)
        share.append(QStringLiteral("%1 of 16384 slots").arg(part.slotCount));
    if (part.keys >= 0 && allKeys > 0)
        share.append(QStringLiteral("%1 % of the keys").arg(qRound(100.0 * part.keys / allKeys)));
    share.append(QStringLiteral("may be out of date"));
    QString state = part.state;
    // An empty string has no first character to change.
    if (!state.isEmpty())
        state[0] = state[0].toUpper();
    QString text = QStringLiteral("%1 %2 since %3 (%4)")
                       .arg(state, part.name, part.since.toString(QStringLiteral("HH:mm:ss")),
                            share.join(QStringLiteral(", ")));
    if (!part.reason.isEmpty())
        text += QStringLiteral(": ") + part.reason;
    return text;
}

QString unfinishedText(const kavlet::LinkPart& part) {
    return QStringLiteral("The listing of %1 never completes: cut short %2 times in a row, the "
                          "last by %3")
        .arg(part.name, QString::number(part.unfinishedListings), part.unfinishedCause);
}

QString linkStateText(const QString& state, const QDateTime& since,
                      const kavlet::LinkHealth& health) {
    const QString when = since.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // Parts that are not live take precedence over the state of the link, which can itself be
    // "Live" while one of its parts is not.
    if (!health.notLive.isEmpty()) {
        QStringList lines;
        QSet<QString> named;
        for (const kavlet::LinkPart& part : health.notLive) {
            // The link's own connection and the watch of the same server are one server.
            if (named.contains(part.name))
                continue;
            named.insert(part.name);
            lines.append(partText(part, health.keys));
            if (part.unfinishedListings >= kUnfinishedListingsTold)
                lines.append(unfinishedText(part));
        }
        // The inner call gets an empty health, so it skips this branch and the recursion ends
        // after one level. "Live" gets its own heading because its usual sentence says that the
        // list follows the server.
        const QString head = state == QLatin1String("Live")
                                 ? QStringLiteral("Not live: part of the list may be out of date")
                                 : linkStateText(state, since, {});
        return head + QLatin1Char('\n') + lines.join(QLatin1Char('\n'));
    }
    if (state == QLatin1String("Live"))
        return QStringLiteral("Live since %1: the list follows the dictionary server").arg(when);
    if (state == QLatin1String("Retrying"))
        return QStringLiteral("Retrying since %1: the connection was lost, and the list shows "
                              "the keys as they were then")
            .arg(when);
    // Every state other than "Live" and "Retrying" ends up here.
    return QStringLiteral("Connecting since %1").arg(when);
}

// "3 keys left out of the list: this login may not read them (NOPERM this user has ...)"
QString leftOutText(const kavlet::LinkHealth& health) {
    const bool one = health.keysLeftOut == 1;
    return QStringLiteral("%1 left out of the list: this login may not read %2 (%3)")
        .arg(one ? QStringLiteral("1 key")
                 : QStringLiteral("%1 keys").arg(QString::number(health.keysLeftOut)),
             one ? QStringLiteral("it") : QStringLiteral("them"), health.leftOutCause);
}

} // namespace

QString statusTipText(const QString& state, const QDateTime& since,
                      const kavlet::LinkHealth& health) {
    const QString text = linkStateText(state, since, health);
    if (health.keysLeftOut <= 0)
        return text;
    return text + QLatin1Char('\n') + leftOutText(health);
}

QString copiedText(const QStringList& keys, const QStringList& values) {
    QString text;
    // value(i) yields an empty string where there are fewer values than keys, while at(i) would be
    // out of range.
    for (qsizetype i = 0; i < keys.size(); ++i)
        text += keys.at(i) + QLatin1Char('\t') + values.value(i) + QLatin1Char('\n');
    return text;
}

// The object is a child of the list and is deleted with it. The dictionary may be null: tips and
// copying then work from the list alone.
ReadingAids::ReadingAids(ui::ListView* list, ui::Label* status,
                         kavlet::KavletDictionary* dictionary)
    : QObject(list)
    , list_(list)
    , status_(status)
    , dictionary_(dictionary) {
    list->setAccessibleName(QStringLiteral("Keys"));
    // Tooltip events over the rows go to the viewport, not to the list widget itself.
    list->viewport()->installEventFilter(this);
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    auto* copy = new QShortcut(QKeySequence::Copy, list);
    // The shortcut fires only while the list itself has the focus, so Ctrl+C in another widget is
    // left alone.
    copy->setContext(Qt::WidgetShortcut);
    connect(copy, &QShortcut::activated, this, &ReadingAids::copySelectedRows);
    for (const QKeySequence& key :
         {QKeySequence(Qt::SHIFT | Qt::Key_F1), QKeySequence(Qt::Key_Menu)}) {
        auto* tip = new QShortcut(key, list);
        tip->setContext(Qt::WidgetShortcut);
        connect(tip, &QShortcut::activated, this, &ReadingAids::showSelectedRowTip);
    }
    list->setItemDescription([this](int row) { return rowDescription(row); });
    status->setToolTip(statusTipText(QStringLiteral("Connecting"), QDateTime::currentDateTime()));
    if (!dictionary)
        return;
    connect(dictionary, &kavlet::KavletDictionary::OnServerConnect, this, &ReadingAids::linkIsLive);
    connect(dictionary, &kavlet::KavletDictionary::connectionLost, this, &ReadingAids::linkIsLost);
    connect(dictionary, &kavlet::KavletDictionary::linkHealthChanged, this,
            &ReadingAids::onLinkHealthChanged);
}

bool ReadingAids::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::ToolTip || !list_ || watched != list_->viewport())
        return QObject::eventFilter(watched, event);
    const auto* help = static_cast<QHelpEvent*>(event);
    const QModelIndex index = list_->indexAt(help->pos());
    // Off the rows, the tip is taken down and its key forgotten. Returning true ends the event
    // here, so the viewport does not handle it as well.
    if (!index.isValid()) {
        QToolTip::hideText();
        tipKey_.clear();
        return true;
    }
    showRowTip(help->globalPos(), index.row());
    return true;
}

void ReadingAids::showRowTip(const QPoint& globalPos, int row) {
    // List items count from 1 and view rows from 0: row 0 is Item(1).
    const ui::ListItem item = list_->ListItems().Item(row + 1);
    const QString key = item.Text();
    const QString value = item.SubItem(1);
    const bool asked = dictionary_ && dictionary_->IsConnected();
    // Set before the server is asked, since the answer is compared with tipKey_. The old details
    // are dropped so that they are not shown under the new key.
    tipKey_ = key;
    tipPos_ = globalPos;
    tipDetails_.reset();
    QToolTip::showText(globalPos, rowTipText(key, value, std::nullopt, asked), list_->viewport());
    if (!asked)
        return;
    dictionary_->describeKey(
        key, [this, guard = QPointer(this), key, value](const kavlet::KeyDetails& details) {
            // By the time the answer comes, this object may be gone or another row's tip may be
            // up. The guard is tested first because list_ and tipKey_ are members of the object it
            // watches.
            if (!guard || !list_ || tipKey_ != key)
                return;
            // Stored even if the tip has been hidden meanwhile, because rowDescription uses it
            // too.
            tipDetails_ = details;
            if (!QToolTip::isVisible())
                return;
            QToolTip::showText(tipPos_, rowTipText(key, value, details, true), list_->viewport());
        });
}

// The tooltip of the current row, below it, for the keyboard.
void ReadingAids::showSelectedRowTip() {
    if (!list_)
        return;
    const QModelIndex current = list_->currentIndex();
    if (!current.isValid())
        return;
    // Scrolled first, because visualRect gives the row's place in the viewport as it is now, and
    // the tip would otherwise appear where the row was before.
    list_->scrollTo(current);
    const QRect row = list_->visualRect(current);
    showRowTip(list_->viewport()->mapToGlobal(row.bottomLeft()), current.row());
}

// The row's tooltip as far as it is known without asking the server: type and time to live
// once a tooltip of the row had them.
QString ReadingAids::rowDescription(int row) const {
    const ui::ListItem item = list_->ListItems().Item(row + 1);
    const QString key = item.Text();
    if (tipDetails_ && tipKey_ == key)
        return rowTipText(key, item.SubItem(1), tipDetails_, true);
    // Drops the newline the head ends with, as no further line follows.
    return rowTipHead(key, item.SubItem(1)).chopped(1);
}

void ReadingAids::copySelectedRows() {
    if (!list_ || !list_->selectionModel())
        return;
    // The selection holds one index per cell, so a full row comes twice, once per column. The set
    // merges them and puts the rows in list order, whatever order they were picked in.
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
    // With nothing selected, the clipboard keeps what it had.
    if (!keys.isEmpty())
        QApplication::clipboard()->setText(copiedText(keys, values));
}

void ReadingAids::linkIsLive() {
    linkState_ = QStringLiteral("Live");
    linkSince_ = QDateTime::currentDateTime();
    showStatusTip();
    // Read before it is cleared: the first connection follows no loss and is not told as a return.
    if (lost_)
        say(QStringLiteral("the connection to the dictionary server is back"));
    lost_ = false;
}

void ReadingAids::linkIsLost() {
    linkState_ = QStringLiteral("Retrying");
    linkSince_ = QDateTime::currentDateTime();
    showStatusTip();
    // Further losses before the link is back add no line.
    if (!lost_)
        say(QStringLiteral("the connection to the dictionary server was lost; retrying"));
    lost_ = true;
}

void ReadingAids::showStatusTip() {
    if (status_)
        status_->setToolTip(
            statusTipText(linkState_, linkSince_,
                          dictionary_ ? dictionary_->linkHealth() : kavlet::LinkHealth{}));
}

void ReadingAids::onLinkHealthChanged() {
    if (!dictionary_)
        return;
    showStatusTip();
    const kavlet::LinkHealth health = dictionary_->linkHealth();
    QSet<QString> notLive;
    QSet<QString> unfinished;
    for (const kavlet::LinkPart& part : health.notLive) {
        notLive.insert(part.name);
        // Lost, not merely listing afresh after a flush.
        const bool lost = part.state == QLatin1String("retrying");
        // The set remembers each loss, so a part that stays lost over many health changes is told
        // once.
        if (lost && !partsLost_.contains(part.name)) {
            partsLost_.insert(part.name);
            say(QStringLiteral("%1 is not live (%2); retrying").arg(part.name, part.reason));
        }
        if (part.unfinishedListings >= kUnfinishedListingsTold) {
            unfinished.insert(part.name);
            if (!listingsUnfinished_.contains(part.name))
                say(unfinishedText(part));
        }
    }
    // Replaced, not added to: a part whose count fell below the limit is forgotten, and is told
    // again if its listing fails often enough later.
    listingsUnfinished_ = unfinished;
    // Told once the listing is done, so with the count of all it found.
    if (health.keysLeftOut > 0 && health.live && !leftOutTold_) {
        leftOutTold_ = true;
        say(leftOutText(health));
    } else if (health.keysLeftOut == 0) {
        // Only a count of 0 rearms the message; a change from 3 keys to 5 is not told again.
        leftOutTold_ = false;
    }
    // A part is back only once it is missing from notLive altogether; going from retrying to
    // another state that is not live says nothing. erase returns the next element, so the iterator
    // is advanced by hand only for parts that stay.
    for (auto it = partsLost_.begin(); it != partsLost_.end();) {
        if (notLive.contains(*it)) {
            ++it;
            continue;
        }
        say(QStringLiteral("%1 is back").arg(*it));
        it = partsLost_.erase(it);
    }
}

} // namespace keywatch
