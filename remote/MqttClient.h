#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

struct mosquitto;

namespace kavlet::remote {

// Where a client reaches its broker, and as whom.
struct BrokerOptions {
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = 1883;
    bool tls = false;
    QString caFile; // TLS: the certificates to check the broker's against; else the system's
    QString certFile, keyFile; // TLS: a client certificate
    QString user;
    QString password; // never logged or shown
    QString clientId; // empty: a fresh one
    int keepaliveSeconds = 5;
    // A program follows only the board of this serial number (--boards URL?serial=N).
    std::optional<qint64> boardSerial;
};

// One message as it arrived, with its MQTT 5 request properties.
struct Message {
    QString topic;
    QByteArray payload;
    bool retained = false;
    QString responseTopic;
    QByteArray correlation;
};

// An MQTT 5 client on the UI thread. libmosquitto's socket is watched by socket notifiers and
// its keepalive by a timer, so messages arrive between the window's events; only the
// connect (name lookup, TCP and TLS handshakes) runs on a thread of its own, so the window
// never waits for a broker that is slow or away. Every connection has TCP_NODELAY. Over TLS
// every packet that OpenSSL has decrypted is read, not only what the socket shows. Lost
// connections are made again with a growing pause; subscriptions are renewed each time.
class MqttClient : public QObject {
    Q_OBJECT
public:
    explicit MqttClient(BrokerOptions options, QObject* parent = nullptr);
    ~MqttClient() override;

    const QString& clientId() const { return clientId_; }
    // Retained at QoS 1; sent by the broker if this client goes without saying goodbye.
    // Takes effect at the next connect.
    void setWill(const QString& topic, const QByteArray& payload);
    // Runs on the UI thread before every connect, so a will can change between connections.
    void setBeforeConnect(std::function<void()> hook) { beforeConnect_ = std::move(hook); }
    // Subscribed at once when connected, and again at every connect.
    void subscribe(const QStringList& topics);
    void setMessageHandler(std::function<void(const Message&)> handler) {
        onMessage_ = std::move(handler);
    }

    void start();
    bool isConnected() const { return connected_; }
    // What went wrong last, for a message; never holds the password.
    const QString& lastError() const { return lastError_; }
    // "HOST:PORT", to name the broker in a message.
    QString brokerName() const;
    // Packets that came from the broker so far: while it counts up, the link works.
    quint64 packetsReceived() const { return packets_; }
    // Asks the broker for an answer that changes nothing (an UNSUBSCRIBE), to see whether the
    // link still carries anything.
    void probe();
    // Gives the connection up as lost (for a link that carries nothing) and makes it again.
    void dropConnection(const QString& why);

    // False when not connected: nothing is queued for later.
    bool publish(const QString& topic, const QByteArray& payload, int qos, bool retain,
                 const QString& responseTopic = {}, const QByteArray& correlation = {});
    // The id of the message publish() sent last, and whether the broker refused a QoS 1
    // message (a reason code in its PUBACK: this login may not publish there). The last few
    // refusals are kept, enough for a call that waits for its own.
    int lastMessageId() const { return lastMessageId_; }
    bool wasRefused(int messageId) const;
    // Runs this connection's traffic alone (no timers, no other events) until done() holds,
    // the connection is lost or timeoutMs pass; whether done() held.
    bool waitFor(const std::function<bool()>& done, int timeoutMs);
    // Another client of this thread whose traffic goes on while this one waits: a board host
    // in the same process as its program (the tests, the scenario runner) must answer then.
    void serveWhileWaiting(MqttClient* other) { companions_.push_back(other); }
    // Says goodbye (no will is sent) and stops reconnecting.
    void stop();

Q_SIGNALS:
    void connected();
    void disconnected();
    // A connect failed, or the broker refused the login: one sentence naming the broker and
    // the cause, once for each new cause until a connect succeeds.
    void connectFailed(const QString& why);

private:
    friend struct Callbacks;
    void handleConnack(int rc);
    void handleMessage(Message message);
    void noteRefused(int messageId);

    void connectInBackground();
    void connectDone(int rc);
    void watchSocket();
    void readable();
    void writable();
    void tick();
    // After every libmosquitto call: a failed one loses the connection, queued bytes go out.
    void settle(int rc);
    void lose(const QString& why);
    void scheduleReconnect();
    void failConnect(const QString& why);
    QString connectFailure(int rc) const;
    void readSocket();
    // One round of waiting: whatever this client's socket has, in at most timeoutMs.
    void pollOnce(int timeoutMs, const std::vector<MqttClient*>& others);

    BrokerOptions options_;
    QString clientId_;
    mosquitto* mosq_ = nullptr;
    quint64 packets_ = 0; // packets that made a callback, to see whether a read took one
    int lastMessageId_ = 0;
    static constexpr std::size_t MaxRefusedKept = 16;
    std::deque<int> refusedIds_;
    QStringList subscriptions_;
    std::function<void(const Message&)> onMessage_;
    std::function<void()> beforeConnect_;
    QString willTopic_;
    QByteArray willPayload_;

    std::thread connector_;
    std::atomic<bool> connecting_{false};
    bool started_ = false;
    bool stopped_ = false;
    bool everConnected_ = false;
    bool connected_ = false;
    bool lostInCallback_ = false;
    int inCallback_ = 0;
    int reconnectMs_ = 0;
    QString lastError_;
    QString toldFailure_;  // the failure connectFailed said last
    bool refused_ = false; // the broker refused this connect: the close after it says less
    std::unique_ptr<QSocketNotifier> readNotifier_;
    std::unique_ptr<QSocketNotifier> writeNotifier_;
    std::vector<MqttClient*> companions_;
    QTimer keepalive_;
    QTimer reconnect_;
};

} // namespace kavlet::remote
