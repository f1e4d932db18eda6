#pragma once

#include "contract/DictionaryLink.h"
#include "dictionary/ClusterTopology.h"
#include "dictionary/RedisKeyWatch.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <optional>
#include <vector>

namespace kavlet::dictionary {

// A watch of every key of a Redis Cluster.
//
// Tracking is per node (a tracking connection hears only of writes on its own node) and SCAN
// lists only a node's own keys, so each master has a session of its own: a RedisKeyWatch in
// node mode, with its listing, tracking and reads, and its own part of the mirror. What the
// window sees is the union of those parts:
// - a session reports a key changed: it is reported;
// - a session reports a key gone: it is reported gone unless another session holds it (it
//   moved there);
// - a read met MOVED or ASK: the key is handed over to the session of the node named, which
//   reads it (with ASKING before each command, for ASK); MOVED also refreshes the topology.
// The topology (CLUSTER SHARDS, or CLUSTER SLOTS) is read at start and every second, so a
// new master, a promoted replica or a removed node is seen: a master's session starts when it
// appears; when one goes, the keys it held are handed to the sessions that serve their slots
// now, which read them again after their listing (a key that vanished meanwhile goes then).
class ClusterKeyWatch : public QObject, public DictionaryWatch {
    Q_OBJECT

public:
    ClusterKeyWatch(QList<ServerAddress> seeds, ServerLogin login, const KeyPattern& pattern);
    ~ClusterKeyWatch() override;

    // Every session has caught up and no key waits for a session to take it.
    bool isSettled() const;
    // The masters with a session now.
    qsizetype sessions() const { return static_cast<qsizetype>(nodes_.size()); }
    // Live while the layout is known and its connection live, every slot has a master and
    // every master's session is live; each part not live with its share of the slots.
    LinkHealth health() const override;

private:
    struct Node {
        QString id;
        ServerAddress address;
        std::unique_ptr<RedisKeyWatch> watch;
    };

    void refresh();
    void onTopology(const ClusterTopologyReader::Answer& answer);
    void apply(const ClusterTopology& topology);
    RedisKeyWatch* sessionAt(const ServerAddress& address) const;
    void placeOrphans();
    void onChanged(const QByteArray& key, const QString& value);
    void onRemoved(RedisKeyWatch* from, const QByteArray& key, const QString& last);
    void onRedirected(const QByteArray& key, const QByteArray& answer,
                      const std::optional<QString>& last);
    void fail(const QString& description, int scode);

    const ServerLogin login_;
    const KeyPattern pattern_;
    ClusterTopologyReader reader_;
    ClusterTopology topology_;
    bool known_ = false;
    bool failed_ = false;
    // Since when some slot has no master (the layout said so last), or since the watch began.
    QDateTime unservedSince_ = QDateTime::currentDateTime();
    int unservedSlots_ = 0;
    // The masters whose sessions went while some slot had no master.
    QStringList unservedNodes_;
    std::vector<Node> nodes_;
    // Keys no session holds now, with the value last shown (none: never shown): each waits
    // for the session of its slot.
    QHash<QByteArray, std::optional<QString>> orphans_;
    QTimer pollTimer_;
};

} // namespace kavlet::dictionary
