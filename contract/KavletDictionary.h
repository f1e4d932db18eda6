#pragma once

#include "contract/DictionaryLink.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

namespace kavlet {

class KavletKeyListener;

// The connection to a dictionary server. Constructed directly; its link comes from the
// installed factory (the real Redis link by default). Events reach the program through the
// event loop, never from inside a call it is making; a handler that wants the object gone
// uses deleteLater, as with any QObject whose signal it is handling.
class KavletDictionary : public QObject {
    Q_OBJECT

public:
    static constexpr const char* progId = "KavletCOM.KavletDictionary";

    explicit KavletDictionary(QObject* parent = nullptr);
    ~KavletDictionary() override;

    // Starts connecting to host:port and returns at once; OnServerConnect follows when the
    // connection is up, OnError when it cannot be made. third selects the server's logical
    // database (0 is the default one). Throws DeviceError for a bad argument or a second call.
    void ConnectServer(const QString& host, int port, int third);
    // What ConnectServer was given: 0 and empty before it was called.
    int ServerPort();
    QString ServerAddress();
    // True while the connection is up; false while the link reconnects after a loss.
    bool IsConnected();

    // Beyond the library's members, for a person looking at the values: what the server says
    // of one key, answered later through the event loop, or never (see DictionaryLink).
    void describeKey(const QString& key, std::function<void(const KeyDetails&)> answer);
    // Whether the list follows the server: the link's own connections and every listener's
    // watch, with what is not live.
    LinkHealth linkHealth() const;

Q_SIGNALS:
    void OnServerConnect();
    void OnError(const QString& Description, int SCODE);
    // The connection went away after it was up; OnServerConnect follows when it is back.
    void connectionLost();
    // linkHealth() may have changed; several changes in one turn of the event loop are told
    // once.
    void linkHealthChanged();

private:
    friend class KavletKeyListener;

    // For KavletKeyListener: a watch from this dictionary's link, and the way its failures
    // reach the program.
    std::unique_ptr<DictionaryWatch> startWatch(KavletKeyListener* listener,
                                                const KeyPattern& pattern);
    void forgetListener(KavletKeyListener* listener);
    void keepWatch(const KeyPattern& pattern);
    // reporter is who met the failure: the link, or a listener for its watch.
    void reportError(const QString& description, int scode, const void* reporter);
    void noteHealthChanged();

    std::unique_ptr<DictionaryLink> link_;
    bool connectCalled_ = false;
    // One failure of the server is reported once, even when the dictionary and a listener
    // both meet it: it is known by its SCODE, met by another since the last connect. Every
    // other error is reported, whatever its text.
    struct Reported {
        const void* reporter = nullptr;
        int scode = 0;
    };
    QList<Reported> reported_;
    QList<QPointer<KavletKeyListener>> listeners_;
    bool healthPosted_ = false;
};

} // namespace kavlet
