#pragma once

#include "contract/KavletDictionary.h"
#include "toolkit/ListView.h"
#include "toolkit/Widgets.h"

#include <QDateTime>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QSet>
#include <QString>

#include <optional>

namespace keywatch {

// For a person reading the list, beyond what the window shows: the list's name for a screen
// reader ("Keys"); a tooltip on each row with its
// key, value, type and time to live (type and time to live are asked of the server when the
// tooltip shows, never for every key), for the selected row also on Shift+F1 or the Menu
// key, and the same text as the row's description for a screen reader; rows are selected as in
// any desktop list (Ctrl- and Shift-click, Shift and the arrow keys) and Ctrl+C copies them as
// "key<TAB>value" lines; statusLabel's tooltip tells whether the link is live or retrying, and
// since when, and names each part of it that is not live (a server, a cluster's master with its
// share of the keys, a listing that never completes) and how many keys the login may not read
// were left out of the list, and why; a line on stderr tells when the connection, or one such
// part, is lost and when it is back, once each, and how many keys were left out once the
// listing is done.
class ReadingAids : public QObject {
    Q_OBJECT
public:
    ReadingAids(ui::ListView* list, ui::Label* status, kavlet::KavletDictionary* dictionary);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showRowTip(const QPoint& globalPos, int row);
    void showSelectedRowTip();
    QString rowDescription(int row) const;
    void copySelectedRows();
    void linkIsLive();
    void linkIsLost();
    void onLinkHealthChanged();
    void showStatusTip();

    QPointer<ui::ListView> list_;
    QPointer<ui::Label> status_;
    QPointer<kavlet::KavletDictionary> dictionary_;
    bool lost_ = false;
    // The link as its events told it, and since when.
    QString linkState_ = QStringLiteral("Connecting");
    QDateTime linkSince_ = QDateTime::currentDateTime();
    // The parts whose loss, and whose listing that never completes, stderr has told.
    QSet<QString> partsLost_;
    QSet<QString> listingsUnfinished_;
    // Whether stderr has told of the keys left out since there were none.
    bool leftOutTold_ = false;
    // The row tip on show, which the server's answer updates while it is still up.
    QString tipKey_;
    QPoint tipPos_;
    // What the server said of the row tip's key, once it has answered.
    std::optional<kavlet::KeyDetails> tipDetails_;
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
// Its first lines: the key and the value.
QString rowTipHead(const QString& key, const QString& value);

// statusLabel's tooltip. The state is "Connecting", "Live" or "Retrying"; health names what is
// not live, a line each, and the keys left out, in a line of their own.
QString statusTipText(const QString& state, const QDateTime& since,
                      const kavlet::LinkHealth& health = {});

// Listings cut short so many times in a row are told as a listing that never completes.
inline constexpr int kUnfinishedListingsTold = 5;

// The selected rows as the clipboard gets them.
QString copiedText(const QStringList& keys, const QStringList& values);

} // namespace keywatch
