#pragma once

#include "contract/DictionaryLink.h"
#include "testing/ScriptedBackend.h"

#include <QHash>
#include <QString>
#include <QVariant>

#include <vector>

namespace kavlet::testing {

class ScriptedDictionaryLink;
class ScriptedKeyWatch;

// The dictionary of the tests and the scenario runner, behind every KavletDictionary (and its
// listeners) made while it lives. A test sets what the dictionary's properties read, raises
// its events and the listener's, and can make its two methods fail. Every call is logged in
// the backend's log, in order with the boards' calls: as board "Dict" (the dictionary) or
// "Listener" (the key listener), with no dispatch id, a library object argument as its
// control name (Listen's args are ["Dict", pattern]).
//
// Live, the objects talk to the real dictionary link instead (the server the program names)
// and the test's property values are not used; the calls are still logged, and events the
// test raises still arrive besides the real ones.
class ScriptedDictionary {
public:
    static constexpr const char* dictBoard = "Dict";
    static constexpr const char* listenerBoard = "Listener";

    explicit ScriptedDictionary(ScriptedBackend& backend);
    ~ScriptedDictionary();
    ScriptedDictionary(const ScriptedDictionary&) = delete;
    ScriptedDictionary& operator=(const ScriptedDictionary&) = delete;

    // For links made from now on: each wraps a link of the default factory (the real one).
    void setLive(bool live) { live_ = live; }
    bool live() const { return live_; }

    // What "IsConnected", "ServerAddress" and "ServerPort" read; unset ones read false, ""
    // and 0. Throws std::invalid_argument for another member or a value of the wrong type.
    void set(const QString& member, const QVariant& value);
    // "ConnectServer" or "Listen" fail with that description (a DeviceError with the
    // class's ProgID and SCODE -1). Throws std::invalid_argument for another member.
    void fail(const QString& member, const QString& description);

    // Raises an event: "OnServerConnect" and "OnError" [Description, SCODE] of the dictionary,
    // "OnKeyChange" and "OnKeyRemoval" [Key, Value] of every listener that listens. Throws
    // std::invalid_argument for an unknown event or arguments it does not take.
    void raise(const QString& event, const QVariantList& args = {});

    // Whether any listener listens (has called Listen), so that key events reach one.
    bool listening() const { return !watches_.empty(); }

    // The object ("Dict" or "Listener") that has that member or event, or an empty text.
    static QString boardOfMember(const QString& member);
    static QString boardOfEvent(const QString& event);

private:
    friend class ScriptedDictionaryLink;
    friend class ScriptedKeyWatch;

    QVariant property(const QString& member) const;
    void logGet(const QString& member, const QVariant& value);
    // Logs a call; a call made to fail is logged with its error and throws.
    void logCall(const QString& board, const QString& member, const QVariantList& args);

    ScriptedBackend& backend_;
    bool live_ = false;
    QHash<QString, QVariant> properties_;
    QHash<QString, QString> fails_;
    std::vector<ScriptedDictionaryLink*> links_;
    std::vector<ScriptedKeyWatch*> watches_;
};

} // namespace kavlet::testing
