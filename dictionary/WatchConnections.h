#pragma once

#include "dictionary/RedisConnection.h"
#include "dictionary/ServerLogin.h"
#include "dictionary/WatchStates.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>
#include <vector>

struct redisReply;

namespace kavlet::dictionary {

// The connections of one key watch and their way up: a subscriber on __redis__:invalidate,
// the data connection with CLIENT TRACKING in broadcast mode redirected to the subscriber,
// and the other connections the reads are spread over. They are up (and tracking on) together
// or not at all: a connection lost, a reply deadline missed, a server that is full or says
// "not now" closes them all, and they are made again after a pause that doubles up to 2 s.
// A refusal or a reply that makes no sense ends them for good.
//
// Following a master, the server is asked of the locator at every attempt and must say it
// is a master (ROLE) before tracking is turned on.
class WatchConnections : public QObject {
    Q_OBJECT

public:
    using Locator = std::function<std::optional<ServerAddress>()>;

    // What the watch hears of its connections.
    class Owner {
    public:
        virtual ~Owner() = default;
        // Every connection is up and tracking is on: the listing may start.
        virtual void connectionsUp() = 0;
        // They are all closed: what was in flight on them is gone.
        virtual void connectionsDown() = 0;
        // A Pub/Sub message on the subscriber.
        virtual void messageHeard(const redisReply& message) = 0;
        // They are closed for good.
        virtual void connectionsFailed(const QString& description, int scode) = 0;
    };

    WatchConnections(Owner& owner, WatchStates& states, const QString& host, quint16 port,
                     int database, ServerLogin login);
    ~WatchConnections() override;

    void followMaster(Locator locate) { locate_ = std::move(locate); }
    // Starts the first attempt from the event loop.
    void start();
    // Connects afresh at once, to where the locator says now.
    void relocate();
    // Closes them all and tries again after a pause; why is the retrying state's reason.
    void retryLater(const QString& why);
    void fail(const QString& description, int scode);
    void protocolFault(const QString& what);
    // A listing came to its end: the missed deadlines and the unfinished listings before it
    // no longer count, and the next loss is tried again soon.
    void listingCompleted();
    // Listings that the connections' end cut short since the last that came to its end, and
    // the last cause.
    int unfinishedListings() const { return unfinished_; }
    const QString& unfinishedCause() const { return unfinishedCause_; }

    bool isUp() const { return up_; }
    bool hasFailed() const { return failed_; }
    RedisConnection& data() const { return *data_; }
    RedisConnection& subscriber() const { return *subscriber_; }
    // The connections the reads are spread over, the data connection first.
    const std::vector<RedisConnection*>& readers() const { return readers_; }
    QString serverText() const;

private:
    void attempt();
    RedisConnection* open(WatchRole role);
    void onSubscriberOpen();
    void onDataOpen();
    void track();
    void openReaders();
    void onReaderOpen(RedisConnection* reader);
    void goUp();
    // A handshake reply: true when it may go on.
    bool handshakeOk(const redisReply& reply, const char* step);
    void onClosed(WatchRole role, RedisConnection::Closing how, const QString& cause);
    void closeAll();

    Owner& owner_;
    WatchStates& states_;
    QString host_;
    quint16 port_;
    const int database_;
    const ServerLogin login_;
    Locator locate_;

    RedisConnection* subscriber_ = nullptr;
    RedisConnection* data_ = nullptr;
    std::vector<RedisConnection*> readers_;
    size_t readersOpen_ = 0;
    long long subscriberId_ = 0;
    bool up_ = false;
    bool failed_ = false;
    // Commands left unanswered since the last listing that came to its end.
    int stalls_ = 0;
    bool listing_ = false; // up, and no listing came to its end yet
    int unfinished_ = 0;
    QString unfinishedCause_;
    Backoff backoff_;
    QTimer retryTimer_;
    QTimer handshakeTimer_;
};

} // namespace kavlet::dictionary
