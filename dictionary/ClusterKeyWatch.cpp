#include "dictionary/ClusterKeyWatch.h"

#include "dictionary/ValueText.h"

#include <algorithm>

namespace kavlet::dictionary {

namespace {
constexpr int kPollMs = 1000;

// The node a redirect names: "MOVED 3999 127.0.0.1:6381", "ASK 3999 [::1]:6381".
std::optional<ServerAddress> redirectTarget(const QByteArray& answer) {
    const QList<QByteArray> words = answer.split(' ');
    if (words.size() != 3)
        return std::nullopt;
    const QByteArray& target = words[2];
    const qsizetype colon = target.lastIndexOf(':');
    bool ok = false;
    const uint port = target.mid(colon + 1).toUInt(&ok);
    if (colon <= 0 || !ok || port < 1 || port > 65535)
        return std::nullopt;
    QByteArray host = target.left(colon);
    if (host.startsWith('[') && host.endsWith(']'))
        host = host.mid(1, host.size() - 2);
    return ServerAddress{QString::fromUtf8(host), static_cast<quint16>(port)};
}
} // namespace

ClusterKeyWatch::ClusterKeyWatch(QList<ServerAddress> seeds, ServerLogin login,
                                 const KeyPattern& pattern)
    : login_(login)
    , pattern_(pattern)
    , reader_(std::move(seeds), std::move(login)) {
    connect(&pollTimer_, &QTimer::timeout, this, &ClusterKeyWatch::refresh);
    pollTimer_.start(kPollMs);
    // From the event loop: nothing is raised before the listener has its handlers.
    QTimer::singleShot(0, this, &ClusterKeyWatch::refresh);
}

ClusterKeyWatch::~ClusterKeyWatch() {
    pollTimer_.stop();
    nodes_.clear();
}

bool ClusterKeyWatch::isSettled() const {
    return known_ && orphans_.isEmpty() &&
           std::all_of(nodes_.begin(), nodes_.end(),
                       [](const Node& node) { return node.watch->isSettled(); });
}

void ClusterKeyWatch::refresh() {
    if (failed_)
        return;
    reader_.ask([this](const ClusterTopologyReader::Answer& answer) { onTopology(answer); });
}

void ClusterKeyWatch::onTopology(const ClusterTopologyReader::Answer& answer) {
    if (failed_)
        return;
    if (!answer.topology) {
        // Unreachable for now: the sessions keep trying, and so does the next poll.
        if (answer.final)
            fail(answer.failure, answer.scode);
        return;
    }
    apply(*answer.topology);
}

void ClusterKeyWatch::apply(const ClusterTopology& topology) {
    topology_ = topology;
    known_ = true;
    // Sessions of nodes that are no masters now go; what they held waits for the sessions
    // that serve its slots.
    for (auto it = nodes_.begin(); it != nodes_.end();) {
        const bool stays =
            std::any_of(topology.masters.begin(), topology.masters.end(),
                        [&](const ClusterTopology::Master& master) {
                            return master.id == it->id && master.address == it->address;
                        });
        if (stays) {
            ++it;
            continue;
        }
        RedisKeyWatch* gone = it->watch.get();
        for (auto entry = mirror_.begin(); entry != mirror_.end(); ++entry) {
            if (entry->holder == gone) {
                entry->holder = nullptr;
                orphans_.insert(entry.key());
            }
        }
        it = nodes_.erase(it);
    }
    for (const ClusterTopology::Master& master : topology.masters) {
        const bool watched = std::any_of(nodes_.begin(), nodes_.end(), [&](const Node& node) {
            return node.id == master.id && node.address == master.address;
        });
        if (watched)
            continue;
        auto watch = std::make_unique<RedisKeyWatch>(master.address.host, master.address.port, 0,
                                                     pattern_, login_);
        RedisKeyWatch* session = watch.get();
        RedisKeyWatch::NodeEvents events;
        events.changed = [this, session](const QByteArray& key, const QString& value) {
            onChanged(session, key, value);
        };
        events.removed = [this, session](const QByteArray& key, const QString&) {
            onRemoved(session, key);
        };
        events.redirected = [this](const QByteArray& key, const QByteArray& answer) {
            onRedirected(key, answer);
        };
        // Room for every session's keys at once spares the union its rehashing.
        events.sized = [this](long long keys) {
            if (mirror_.size() + keys > mirror_.capacity())
                mirror_.reserve(static_cast<qsizetype>(mirror_.size() + keys));
        };
        session->setNodeEvents(std::move(events));
        DictionaryWatch::Events failures;
        failures.error = [this](const QString& description, int scode) {
            fail(description, scode);
        };
        session->setEvents(std::move(failures));
        nodes_.push_back({master.id, master.address, std::move(watch)});
    }
    placeOrphans();
}

RedisKeyWatch* ClusterKeyWatch::sessionAt(const ServerAddress& address) const {
    for (const Node& node : nodes_) {
        if (node.address == address)
            return node.watch.get();
    }
    return nullptr;
}

void ClusterKeyWatch::handOver(const QByteArray& key, RedisKeyWatch* to, bool asking) {
    QString last;
    if (auto it = mirror_.find(key); it != mirror_.end()) {
        it->holder = to;
        last = it->value;
    }
    to->adopt(key, last, asking);
}

void ClusterKeyWatch::placeOrphans() {
    for (auto it = orphans_.begin(); it != orphans_.end();) {
        const ClusterTopology::Master* owner = topology_.ownerOf(keySlot(*it));
        RedisKeyWatch* session = owner ? sessionAt(owner->address) : nullptr;
        if (!session) {
            ++it;
            continue;
        }
        handOver(*it, session, false);
        it = orphans_.erase(it);
    }
}

void ClusterKeyWatch::onChanged(RedisKeyWatch* from, const QByteArray& key, const QString& value) {
    if (!orphans_.isEmpty())
        orphans_.remove(key);
    const qsizetype before = mirror_.size();
    Entry& entry = mirror_[key]; // one lookup, for a new key too
    const bool added = mirror_.size() != before;
    entry.holder = from;
    if (added || entry.value != value) {
        entry.value = value;
        raiseKeyChanged(displayText(key), value);
    }
}

void ClusterKeyWatch::onRemoved(RedisKeyWatch* from, const QByteArray& key) {
    // Another session's copy is the newer one (a key that moved there).
    auto it = mirror_.find(key);
    if (it == mirror_.end() || it->holder != from)
        return;
    const QString last = std::move(it->value);
    mirror_.erase(it);
    raiseKeyRemoved(displayText(key), last);
}

void ClusterKeyWatch::onRedirected(const QByteArray& key, const QByteArray& answer) {
    const bool moved = answer.startsWith("MOVED ");
    const std::optional<ServerAddress> target = redirectTarget(answer);
    RedisKeyWatch* session = target ? sessionAt(*target) : nullptr;
    if (moved)
        refresh(); // the slot map is out of date
    if (session) {
        handOver(key, session, !moved);
        return;
    }
    // A node not known yet: the key waits for the topology that names it.
    if (auto it = mirror_.find(key); it != mirror_.end())
        it->holder = nullptr;
    orphans_.insert(key);
    refresh();
}

void ClusterKeyWatch::fail(const QString& description, int scode) {
    if (failed_)
        return;
    failed_ = true;
    pollTimer_.stop();
    // Not from inside a session's own call.
    QTimer::singleShot(0, this, [this] { nodes_.clear(); });
    raiseError(description, scode);
}

} // namespace kavlet::dictionary
