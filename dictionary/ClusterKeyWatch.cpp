/*
 * Joins the key watches of a cluster's masters into one. Each poll brings a layout to apply, which
 * ends the sessions of nodes that are masters no longer, starts those of new ones and hands the
 * keys left over in orphans_ to whichever session serves their slot. The sessions' events come
 * back through onChanged, onRemoved and onRedirected, which decide what the listener hears. After
 * fail nothing is polled or applied any more.
 */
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
    // The last colon, as an IPv6 host has colons of its own: "[::1]:6381" gives the port 6381 and
    // the host "[::1]", which loses its brackets below.
    const qsizetype colon = target.lastIndexOf(':');
    bool ok = false;
    const uint port = target.mid(colon + 1).toUInt(&ok);
    // colon is -1 when there is none and 0 when the host is empty; either way no node is named,
    // and the key then waits in orphans_ for the next layout.
    if (colon <= 0 || !ok || port < 1 || port > 65535)
        return std::nullopt;
    QByteArray host = target.left(colon);
    if (host.startsWith('[') && host.endsWith(']'))
        host = host.mid(1, host.size() - 2);
    return ServerAddress{QString::fromUtf8(host), static_cast<quint16>(port)};
}
} // namespace

// login is copied into login_ and only then moved into reader_: members are set up in the order
// the class declares them, so login_ has to stay declared before reader_.
ClusterKeyWatch::ClusterKeyWatch(QList<ServerAddress> seeds, ServerLogin login,
                                 const KeyPattern& pattern)
    : login_(login)
    , pattern_(pattern)
    , reader_(std::move(seeds), std::move(login)) {
    connect(&pollTimer_, &QTimer::timeout, this, &ClusterKeyWatch::refresh);
    connect(&reader_, &ClusterTopologyReader::healthChanged, this,
            [this] { raiseHealthChanged(); });
    pollTimer_.start(kPollMs);
    // From the event loop: nothing is raised before the listener has its handlers.
    QTimer::singleShot(0, this, &ClusterKeyWatch::refresh);
}

// The sessions go here, while every member their handlers use still exists; left to the compiler,
// orphans_ would be destroyed before nodes_, as it is declared after it.
ClusterKeyWatch::~ClusterKeyWatch() {
    pollTimer_.stop();
    nodes_.clear();
}

// With a known layout that has no masters there is no session to wait for, and the watch counts as
// settled.
bool ClusterKeyWatch::isSettled() const {
    return known_ && orphans_.isEmpty() &&
           std::all_of(nodes_.begin(), nodes_.end(),
                       [](const Node& node) { return node.watch->isSettled(); });
}

LinkHealth ClusterKeyWatch::health() const {
    LinkHealth health = reader_.health();
    health.keys = orphans_.size();
    // slotOwner holds for each slot an index into masters, or -1. With slots 0 to 5460 owned by
    // master 0, slotsOf[0] becomes 5461.
    std::vector<int> slotsOf(topology_.masters.size(), 0);
    for (const int owner : topology_.slotOwner) {
        if (owner >= 0)
            ++slotsOf[static_cast<size_t>(owner)];
    }
    for (const Node& node : nodes_) {
        LinkHealth session = node.watch->health();
        for (size_t i = 0; i < topology_.masters.size(); ++i) {
            // Matched by id, because nodes_ keeps the order in which sessions started, not the
            // order of masters.
            if (topology_.masters[i].id == node.id) {
                for (LinkPart& part : session.notLive)
                    part.slotCount = slotsOf[i];
            }
        }
        health.add(session);
    }
    if (!known_ || unservedSlots_ > 0) {
        health.live = false;
        LinkPart part;
        part.name = unservedNodes_.isEmpty() ? QStringLiteral("the cluster")
                                             : unservedNodes_.join(QStringLiteral(", "));
        // Before the first layout it is still being reached; a lost layout reader says so itself.
        part.state = known_ ? QStringLiteral("retrying") : QStringLiteral("connecting");
        part.reason = known_ ? QStringLiteral("no master serves these slots")
                             : QStringLiteral("its layout is not known yet");
        part.since = unservedSince_;
        part.slotCount = known_ ? unservedSlots_ : kClusterSlots;
        part.keys = orphans_.size();
        health.notLive.append(part);
    }
    return health;
}

// Called by the timer and by redirects alike; a question asked while another is out costs nothing,
// as the reader lets both wait for the same answer.
void ClusterKeyWatch::refresh() {
    if (failed_)
        return;
    reader_.ask([this](const ClusterTopologyReader::Answer& answer) { onTopology(answer); });
}

void ClusterKeyWatch::onTopology(const ClusterTopologyReader::Answer& answer) {
    // The watch may have failed between the question and its answer, and apply would then start
    // sessions again.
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
    const int unserved =
        static_cast<int>(std::count(topology.slotOwner.begin(), topology.slotOwner.end(), -1));
    // Set only when the cluster goes from fully served to not: later polls that still find slots
    // without a master keep the time it began.
    if (known_ && unservedSlots_ == 0 && unserved > 0)
        unservedSince_ = QDateTime::currentDateTime();
    bool changed = !known_ || unserved != unservedSlots_;
    known_ = true;
    unservedSlots_ = unserved;
    if (unserved == 0)
        unservedNodes_.clear();
    // Sessions of nodes that are no masters now go; what they held waits for the sessions
    // that serve its slots.
    for (auto it = nodes_.begin(); it != nodes_.end();) {
        // Id and address both have to match: a master that came back at another address gets a new
        // session, as the old one is tied to the old address.
        const bool stays =
            std::any_of(topology.masters.begin(), topology.masters.end(),
                        [&](const ClusterTopology::Master& master) {
                            return master.id == it->id && master.address == it->address;
                        });
        if (stays) {
            ++it;
            continue;
        }
        if (unserved > 0) {
            // Its slots may be among those no master serves: the part keeps its name and
            // the time it was lost, so that no return is told meanwhile.
            unservedNodes_.append(it->address.text());
            const LinkHealth gone = it->watch->health();
            // The session often notices first: lost at 12:00:05 and missing from the layout at
            // 12:00:09, the part says since 12:00:05.
            if (!gone.notLive.isEmpty())
                unservedSince_ = std::min(unservedSince_, gone.notLive.first().since);
        }
        // Taken before the erase below, which destroys the session and its mirror with it.
        for (auto& [key, value] : it->watch->takeMirror())
            orphans_.insert(key, value);
        it = nodes_.erase(it);
        changed = true;
    }
    for (const ClusterTopology::Master& master : topology.masters) {
        const bool watched = std::any_of(nodes_.begin(), nodes_.end(), [&](const Node& node) {
            return node.id == master.id && node.address == master.address;
        });
        if (watched)
            continue;
        auto watch = std::make_unique<RedisKeyWatch>(master.address.host, master.address.port, 0,
                                                     pattern_, login_);
        // The plain pointer stays good while the node is in nodes_: a vector that grows moves the
        // unique_ptr, not the session it owns.
        RedisKeyWatch* session = watch.get();
        RedisKeyWatch::NodeEvents events;
        events.changed = [this](const QByteArray& key, const QString& value) {
            onChanged(key, value);
        };
        events.removed = [this, session](const QByteArray& key, const QString& last) {
            onRemoved(session, key, last);
        };
        events.redirected = [this](const QByteArray& key, const QByteArray& answer,
                                   const std::optional<QString>& last) {
            onRedirected(key, answer, last);
        };
        session->setNodeEvents(std::move(events));
        DictionaryWatch::Events failures;
        failures.error = [this](const QString& description, int scode) {
            fail(description, scode);
        };
        session->setEvents(std::move(failures));
        connect(session, &RedisKeyWatch::stateChanged, this, [this] { raiseHealthChanged(); });
        nodes_.push_back({master.id, master.address, std::move(watch)});
        changed = true;
    }
    // Only now do the new masters have sessions, so the keys of a master that was replaced can go
    // to its successor in the same pass.
    placeOrphans();
    if (changed)
        raiseHealthChanged();
}

RedisKeyWatch* ClusterKeyWatch::sessionAt(const ServerAddress& address) const {
    for (const Node& node : nodes_) {
        if (node.address == address)
            return node.watch.get();
    }
    return nullptr;
}

void ClusterKeyWatch::placeOrphans() {
    for (auto it = orphans_.begin(); it != orphans_.end();) {
        // A key whose slot has no owner, or whose owner has no session, stays here and is tried
        // again with the next layout.
        const ClusterTopology::Master* owner = topology_.ownerOf(keySlot(it.key()));
        RedisKeyWatch* session = owner ? sessionAt(owner->address) : nullptr;
        if (!session) {
            ++it;
            continue;
        }
        session->adopt(it.key(), it.value(), false);
        it = orphans_.erase(it);
    }
}

// Whichever session reports it has the newest value, so a copy still waiting is dropped; kept, it
// would hide a later removal in onRemoved.
void ClusterKeyWatch::onChanged(const QByteArray& key, const QString& value) {
    if (!orphans_.isEmpty())
        orphans_.remove(key);
    raiseKeyChanged(keyText(key), value);
}

void ClusterKeyWatch::onRemoved(RedisKeyWatch* from, const QByteArray& key, const QString& last) {
    // Another session's copy is the newer one (a key that moved there), or one waits for its
    // session.
    if (orphans_.contains(key))
        return;
    for (const Node& node : nodes_) {
        if (node.watch.get() != from && node.watch->holds(key))
            return;
    }
    raiseKeyRemoved(keyText(key), last);
}

void ClusterKeyWatch::onRedirected(const QByteArray& key, const QByteArray& answer,
                                   const std::optional<QString>& last) {
    // MOVED says the slot has a new owner for good; ASK sends only this request elsewhere while
    // the slot is being moved, so the layout still holds and adopt is told to ask with ASKING.
    const bool moved = answer.startsWith("MOVED ");
    const std::optional<ServerAddress> target = redirectTarget(answer);
    RedisKeyWatch* session = target ? sessionAt(*target) : nullptr;
    if (moved)
        refresh(); // the slot map is out of date
    if (session) {
        session->adopt(key, last, !moved);
        return;
    }
    // A node not known yet: the key waits for the topology that names it (a shown one keeps
    // the value it was shown with).
    if (!last && orphans_.contains(key))
        return;
    orphans_.insert(key, last);
    // For ASK this is the first request for a new layout; after MOVED it joins the one made above
    // if that is still out.
    refresh();
}

void ClusterKeyWatch::fail(const QString& description, int scode) {
    if (failed_)
        return;
    // Set first, so that only the first failure is raised, even when several sessions fail before
    // they are cleared.
    failed_ = true;
    pollTimer_.stop();
    // Not from inside a session's own call.
    QTimer::singleShot(0, this, [this] { nodes_.clear(); });
    raiseError(description, scode);
}

} // namespace kavlet::dictionary
