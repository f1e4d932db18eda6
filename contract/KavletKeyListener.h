#pragma once

#include "contract/DictionaryLink.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <deque>
#include <memory>
#include <optional>

namespace kavlet {

class KavletDictionary;

// Watches the keys of a dictionary. After Listen it reports every existing key that matches
// the pattern with OnKeyChange, then every creation or change (OnKeyChange, with the newest
// value: several quick changes of one key may come as one) and every removal (OnKeyRemoval,
// with the key's last reported value). Values are display text: see DictionaryWatch.
class KavletKeyListener : public QObject {
    Q_OBJECT

public:
    static constexpr const char* progId = "KavletCOM.KavletKeyListener";

    explicit KavletKeyListener(QObject* parent = nullptr);
    ~KavletKeyListener() override;

    // pattern is a regular expression that must match the whole key (".*" for every key).
    // Throws DeviceError for no dictionary, a dictionary without a server, or a pattern that
    // is not a valid regular expression. Listening again with the same dictionary and pattern
    // keeps the running watch (a reconnect resynchronises it by itself); anything else
    // replaces it, and the new watch reports the existing keys afresh.
    void Listen(KavletDictionary* dict, const QString& pattern);

Q_SIGNALS:
    void OnKeyChange(const QString& Key, const QString& Value);
    void OnKeyRemoval(const QString& Key, const QString& Value);

private:
    friend class KavletDictionary;

    // The dictionary is going: its link, and so the watch, must go first.
    void dropWatch();
    void queueKeyEvent(bool removal, const QString& key, const QString& value);
    void deliverKeyEvents();

    struct KeyEvent {
        bool removal = false;
        QString key;
        QString value;
    };

    QPointer<KavletDictionary> dict_;
    std::optional<QString> pattern_;
    std::unique_ptr<DictionaryWatch> watch_;
    // Key events waiting for the event loop, in order.
    std::deque<KeyEvent> queued_;
    bool deliveryPosted_ = false;
};

} // namespace kavlet
