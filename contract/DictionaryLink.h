#pragma once

#include <QDateTime>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <memory>

namespace kavlet {

// SCODE values that the dictionary classes give with their failures, in the library's usual
// failure-code style.
namespace DictionaryScode {
inline constexpr int InvalidArgument = static_cast<int>(0x80070057u); // bad port, host, pattern
inline constexpr int NotConnected = static_cast<int>(0x8007139Fu);    // no server given yet
inline constexpr int ConnectFailed = static_cast<int>(0x8007274Du);   // the server is not there
inline constexpr int AccessDenied = static_cast<int>(0x80070005u);    // the server wants a password
inline constexpr int ServerRefused = static_cast<int>(0x80004005u);   // any other refusal
inline constexpr int ProtocolError = static_cast<int>(0x8007000Du);   // a reply that makes no sense
} // namespace DictionaryScode

// A part of a link that is not live, for a person reading the link's status: a connection, a
// cluster master's session, slots no master serves.
struct LinkPart {
    QString name;       // what it is: "127.0.0.1:7101", "the sentinel subscription"
    QString state;      // "retrying", "listing", ...
    QString reason;     // why, in the words of whoever noticed
    QDateTime since;    // when it stopped being live
    int slotCount = -1; // its share of a cluster's 16384 slots; -1 outside a cluster
    qint64 keys = -1;   // the keys of the list it holds; -1 when it holds none of its own
    // Listings of it that ended before they came to their end, in a row, and why the last did.
    int unfinishedListings = 0;
    QString unfinishedCause;
};

// Whether the list follows the server: live only while every connection the list depends on
// is, with what is not.
struct LinkHealth {
    bool live = true;
    QList<LinkPart> notLive;
    qint64 keys = 0; // the keys the list holds in all
    // Keys the server has that the login may not read, left out of the list, and the server's
    // words for the first such refusal.
    qint64 keysLeftOut = 0;
    QString leftOutCause;

    // The other's parts added to these; live only while both are.
    void add(const LinkHealth& other) {
        live = live && other.live;
        notLive += other.notLive;
        keys += other.keys;
        keysLeftOut += other.keysLeftOut;
        if (leftOutCause.isEmpty())
            leftOutCause = other.leftOutCause;
    }
};

// A listening pattern: a regular expression that must match the whole key, as its display
// text (below). Built and checked by KavletKeyListener::Listen, so a link only ever sees valid
// patterns.
class KeyPattern {
public:
    explicit KeyPattern(const QString& text)
        : text_(text)
        , regex_(QRegularExpression::anchoredPattern(text)) {}

    // The pattern as the program gave it.
    const QString& text() const { return text_; }
    bool isValid() const { return regex_.isValid(); }
    QString errorString() const { return regex_.errorString(); }
    bool matches(const QString& key) const { return regex_.match(key).hasMatch(); }

private:
    QString text_;
    QRegularExpression regex_;
};

// What one listener sees of the dictionary: every existing key that matches its pattern, then
// every change and removal of such keys. Made by DictionaryLink::listen and owned by the
// KavletKeyListener; destroying it stops the watch and no event is raised after that.
//
// Keys and values are display text: the bytes of a key or value as text, with anything that
// cannot be shown as is (bytes that are not UTF-8, control characters, the backslash that
// starts an escape) written as escapes, so that different keys never share a text; very long
// keys and values that are not short strings shortened to a preview. A removal gives the key's
// last reported value.
//
// Events are raised on the UI thread, never before listen has returned (the listener installs
// its handlers then), but otherwise at any moment, even inside a call into the link: the
// contract classes queue them onto the event loop before a program sees them.
class DictionaryWatch {
public:
    struct Events {
        std::function<void(const QString& key, const QString& value)> keyChanged;
        std::function<void(const QString& key, const QString& value)> keyRemoved;
        // A failure that stops the watch (the server refused it, or broke the protocol).
        // KavletKeyListener reports it through its dictionary's OnError.
        std::function<void(const QString& description, int scode)> error;
        // health() may have changed (optional).
        std::function<void()> healthChanged;
    };

    virtual ~DictionaryWatch() = default;

    void setEvents(Events events) { events_ = std::move(events); }
    // Whether the watch follows its server, and which of its parts do not.
    virtual LinkHealth health() const { return {}; }

protected:
    void raiseKeyChanged(const QString& key, const QString& value) const {
        if (events_.keyChanged)
            events_.keyChanged(key, value);
    }
    void raiseKeyRemoved(const QString& key, const QString& value) const {
        if (events_.keyRemoved)
            events_.keyRemoved(key, value);
    }
    void raiseError(const QString& description, int scode) const {
        if (events_.error)
            events_.error(description, scode);
    }
    void raiseHealthChanged() const {
        if (events_.healthChanged)
            events_.healthChanged();
    }

private:
    Events events_;
};

// The narrow way a KavletDictionary reaches a dictionary server. Implementations: the real
// Redis link (dictionary/) and the scripted dictionary of the tests (testing/); a wrapper that
// logs calls forwards them to an inner link and raises the inner link's events as its own.
//
// The contract classes check their arguments before calling in: connectServer gets a
// non-empty host, a port in 1..65535 and a database index >= 0, and is called at most once
// per link; listen gets a valid pattern and is only called after connectServer. Properties
// are read afresh at every use; they never fail.
//
// Events, like a watch's, may be raised at any moment on the UI thread and are queued by the
// contract classes:
// - serverConnected: the connection is up (again); after a loss the link reconnects by itself
//   and raises it once more.
// - error: a failure the program should see: the first connection could not be made (the
//   description names host, port and cause), or the server refused the link or broke the
//   protocol. A connection lost after it was up is no error: isConnected turns false until
//   serverConnected.
// What a server tells of one key beyond its shown value, for a person looking at it.
struct KeyDetails {
    QString type;        // "string", "hash", ...; empty when the key is gone
    qint64 ttlSeconds{}; // its time to live; -1: it never expires; -2: no such key
};

class DictionaryLink {
public:
    struct Events {
        std::function<void()> serverConnected;
        std::function<void(const QString& description, int scode)> error;
        // The connection went away after it was up; the link is retrying (optional).
        std::function<void()> connectionLost;
        // health() may have changed (optional).
        std::function<void()> healthChanged;
    };

    virtual ~DictionaryLink() = default;

    // Starts connecting and returns at once; database selects the logical database.
    virtual void connectServer(const QString& host, int port, int database) = 0;
    // The host and port given to connectServer (empty and 0 before).
    virtual QString serverAddress() const = 0;
    virtual int serverPort() const = 0;
    virtual bool isConnected() const = 0;
    // Whether the link's own connections are live (its watches tell of theirs).
    virtual LinkHealth health() const {
        LinkHealth health;
        health.live = isConnected();
        return health;
    }
    // A new watch of the keys matching pattern. Every watch lives shorter than its link.
    virtual std::unique_ptr<DictionaryWatch> listen(const KeyPattern& pattern) = 0;
    // Listen was called again with the running watch's pattern (after a reconnect, say): that
    // watch goes on. A link that records the program's calls notes this one too.
    virtual void listenAgain(const KeyPattern& pattern) { Q_UNUSED(pattern); }
    // Asks the server about one key (a server call, so only when a person asks) and answers
    // once, later, on the UI thread; or never, while the connection is down or when the link
    // cannot tell, as this default. The link drops the answer when it goes first.
    virtual void describeKey(const QString& key, std::function<void(const KeyDetails&)> answer) {
        Q_UNUSED(key);
        Q_UNUSED(answer);
    }

    void setEvents(Events events) { events_ = std::move(events); }

protected:
    void raiseServerConnected() const {
        if (events_.serverConnected)
            events_.serverConnected();
    }
    void raiseError(const QString& description, int scode) const {
        if (events_.error)
            events_.error(description, scode);
    }
    void raiseConnectionLost() const {
        if (events_.connectionLost)
            events_.connectionLost();
    }
    void raiseHealthChanged() const {
        if (events_.healthChanged)
            events_.healthChanged();
    }

private:
    Events events_;
};

using DictionaryLinkFactory = std::function<std::unique_ptr<DictionaryLink>()>;

// Makes the link of each new KavletDictionary: the factory a test or the scenario runner has
// installed, else the default one a program's start-up code set (the real Redis link, say).
// An empty factory puts the default back. With neither, the link's first connection fails
// and says why.
std::unique_ptr<DictionaryLink> createDictionaryLink();
void installDictionaryLinkFactory(DictionaryLinkFactory factory);
void setDefaultDictionaryLinkFactory(DictionaryLinkFactory factory);
// A link of the default factory's, whatever is installed (a recording wrapper's inner link).
std::unique_ptr<DictionaryLink> createDefaultDictionaryLink();

} // namespace kavlet
