#pragma once

#include "contract/KavletDictionary.h"
#include "toolkit/ListView.h"
#include "toolkit/Widgets.h"

#include <QDateTime>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>

#include <optional>

namespace keywatch {

// For a person reading the list, beyond what the window shows: a tooltip on each row with its
// key, value, type and time to live (type and time to live are asked of the server when the
// tooltip shows, never for every key); rows are selected as in any desktop list (Ctrl- and
// Shift-click, Shift and the arrow keys) and Ctrl+C copies them as "key<TAB>value" lines;
// statusLabel's tooltip tells whether the link is live or retrying, and since when, and a line on
// stderr tells when the connection is lost and when it is back.
class ReadingAids : public QObject {
    Q_OBJECT
public:
    ReadingAids(ui::ListView* list, ui::Label* status, kavlet::KavletDictionary* dictionary);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showRowTip(const QPoint& globalPos, int row);
    void copySelectedRows();
    void linkIsLive();
    void linkIsLost();

    QPointer<ui::ListView> list_;
    QPointer<ui::Label> status_;
    QPointer<kavlet::KavletDictionary> dictionary_;
    bool lost_ = false;
    // The row tip on show, which the server's answer updates while it is still up.
    QString tipKey_;
    QPoint tipPos_;
};

// How much of a value a row's tooltip shows, and the longest line it shows: a value with no
// blank in it would make the tip as wide as the screen.
inline constexpr qsizetype kTipValueChars = 400;
inline constexpr qsizetype kTipLineChars = 80;

// Text broken into lines of at most kTipLineChars: at the last blank of a line that has one,
// else anywhere. Nothing is dropped but the blank a line breaks at.
QString wrapForTip(const QString& text);

// A row's tooltip: details are what the server said, or nothing yet (asked says whether it
// was asked at all: it is not while the link is retrying).
QString rowTipText(const QString& key, const QString& value,
                   const std::optional<kavlet::KeyDetails>& details, bool asked);

// statusLabel's tooltip. The state is "Connecting", "Live" or "Retrying".
QString statusTipText(const QString& state, const QDateTime& since);

// The selected rows as the clipboard gets them.
QString copiedText(const QStringList& keys, const QStringList& values);

} // namespace keywatch
