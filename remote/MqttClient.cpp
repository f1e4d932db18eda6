/*
 * Drives one libmosquitto handle from the Qt event loop. A short-lived thread makes each connect
 * and posts the result to connectDone(), which watches the new socket; from then on the notifiers
 * and a timer call libmosquitto's loop functions. Those run the callbacks, which mostly record
 * what happened, and the result goes to settle(), which flushes queued bytes or hands a dead link
 * to lose() and its retry timer. While connecting_ is set the handle belongs to the thread.
 * waitFor() replaces the event loop with poll() for callers that must block.
 */
#include "remote/MqttClient.h"

#include <QElapsedTimer>
#include <QMetaObject>
#include <QRandomGenerator>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <poll.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>

namespace kavlet::remote {

namespace {

constexpr int FirstRetryMs = 250;
constexpr int LastRetryMs = 4000;
// Also the longest single poll in waitFor(), so the keepalive work in mosquitto_loop_misc() runs
// about as often while a caller blocks as it does from the timer.
constexpr int TickMs = 500;
// Enough for every packet decrypted at once; a bound so a flood cannot hold the window.
constexpr int MaxDrainRounds = 10000;

// The static makes this run once per process, however many clients are built. It has to come
// before the first mosquitto_new(), which is why the constructor calls it first.
void initLibrary() {
    static const int done = [] {
        // libmosquitto writes with send(), which raises SIGPIPE when the broker has gone; the
        // lost connection is handled as such instead of ending the program.
        std::signal(SIGPIPE, SIG_IGN);
        const int rc = mosquitto_lib_init();
        // Registered before any client that outlives main is made, so it runs after them all.
        std::atexit([] { mosquitto_lib_cleanup(); });
        return rc;
    }();
    (void)done;
}

// Sixteen hex digits, padded with zeros: the random value 0x2a gives kavlet-000000000000002a. The
// id has to differ between running programs, because an MQTT broker closes the older of two
// connections that use the same one.
QString freshClientId() {
    return QStringLiteral("kavlet-%1")
        .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
}

// For MOSQ_ERR_ERRNO the cause is in errno alone, so this has to be called before anything else
// can overwrite errno.
QString describe(int rc) {
    if (rc == MOSQ_ERR_ERRNO)
        return QString::fromLocal8Bit(strerror(errno));
    return QString::fromUtf8(mosquitto_strerror(rc));
}

} // namespace

// libmosquitto's C callbacks, reaching into the client that owns the handle.
// libmosquitto calls them holding a lock of its own: nothing in them may call back into its
// loop (settle() waits until the loop call returns).
struct Callbacks {
    // Counts the callback in and out, whatever way it returns. While the count is above zero
    // settle() only notes a failure, so handlers may publish or subscribe from inside a callback.
    // The callbacks that never lead to settle() do without it.
    struct Inside {
        explicit Inside(void* self)
            : client(static_cast<MqttClient*>(self)) {
            ++client->inCallback_;
        }
        ~Inside() { --client->inCallback_; }
        MqttClient* client;
    };
    static void connect(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
        const Inside inside(self);
        ++inside.client->packets_;
        inside.client->handleConnack(rc);
    }
    // Only sets a flag: the notifiers are taken down by settle() once the loop call has returned.
    // After a refused login the reason stored by handleConnack() is not replaced here.
    static void disconnect(mosquitto*, void* self, int rc, const mosquitto_property*) {
        const Inside inside(self);
        MqttClient* client = inside.client;
        client->lostInCallback_ = true;
        if (rc != 0 && !client->refused_)
            client->lastError_ = describe(rc);
    }
    static void message(mosquitto*, void* self, const mosquitto_message* message,
                        const mosquitto_property* props) {
        const Inside inside(self);
        ++inside.client->packets_;
        // Everything is copied into the Message, since libmosquitto frees its own message when the
        // callback returns.
        Message m;
        m.topic = QString::fromUtf8(message->topic);
        m.payload = QByteArray(static_cast<const char*>(message->payload), message->payloadlen);
        m.retained = message->retain;
        // A message without the property leaves the pointer null and the field empty. Otherwise
        // the library has allocated a copy that must be freed here.
        char* responseTopic = nullptr;
        if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &responseTopic,
                                           false)) {
            m.responseTopic = QString::fromUtf8(responseTopic);
            free(responseTopic);
        }
        void* correlation = nullptr;
        uint16_t length = 0;
        if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &correlation, &length,
                                           false)) {
            m.correlation = QByteArray(static_cast<const char*>(correlation), length);
            free(correlation);
        }
        inside.client->handleMessage(std::move(m));
    }
    static void published(mosquitto*, void* self, int mid, int reasonCode,
                          const mosquitto_property*) {
        auto* client = static_cast<MqttClient*>(self);
        ++client->packets_;
        // A reason of 128 or more: the broker took the message but sent it to nobody.
        if (reasonCode >= 128)
            client->noteRefused(mid);
    }
    static void subscribed(mosquitto*, void* self, int, int, const int*,
                           const mosquitto_property*) {
        ++static_cast<MqttClient*>(self)->packets_;
    }
    static void unsubscribed(mosquitto*, void* self, int, const mosquitto_property*) {
        ++static_cast<MqttClient*>(self)->packets_;
    }
};

// clientId_ is built from options_, not from the parameter, which has been moved from by then;
// this relies on options_ being declared first in the class.
MqttClient::MqttClient(BrokerOptions options, QObject* parent)
    : QObject(parent)
    , options_(std::move(options))
    , clientId_(options_.clientId.isEmpty() ? freshClientId() : options_.clientId) {
    initLibrary();
    // The true asks for a clean session: the broker keeps no subscriptions between connections, so
    // handleConnack() has to send them all again.
    mosq_ = mosquitto_new(clientId_.toUtf8().constData(), true, this);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // Nagle's algorithm holds small messages back for tens of milliseconds.
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_v5_callback_set(mosq_, &Callbacks::connect);
    mosquitto_disconnect_v5_callback_set(mosq_, &Callbacks::disconnect);
    mosquitto_message_v5_callback_set(mosq_, &Callbacks::message);
    mosquitto_publish_v5_callback_set(mosq_, &Callbacks::published);
    mosquitto_subscribe_v5_callback_set(mosq_, &Callbacks::subscribed);
    mosquitto_unsubscribe_v5_callback_set(mosq_, &Callbacks::unsubscribed);
    // A null password sends the user name alone, which is not the same login as one with an empty
    // password.
    if (!options_.user.isEmpty())
        mosquitto_username_pw_set(
            mosq_, options_.user.toUtf8().constData(),
            options_.password.isEmpty() ? nullptr : options_.password.toUtf8().constData());
    if (options_.tls) {
        const auto path = [](const QString& file) {
            return file.isEmpty() ? QByteArray() : file.toLocal8Bit();
        };
        const QByteArray ca = path(options_.caFile);
        const QByteArray cert = path(options_.certFile);
        const QByteArray key = path(options_.keyFile);
        if (ca.isEmpty())
            mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        // libmosquitto wants a CA file or a CA directory and rejects the call when both are null,
        // so the directory is given whenever no file is. The three byte arrays above keep the
        // paths alive for the call.
        const int rc = mosquitto_tls_set(mosq_, ca.isEmpty() ? nullptr : ca.constData(),
                                         ca.isEmpty() ? "/etc/ssl/certs" : nullptr,
                                         cert.isEmpty() ? nullptr : cert.constData(),
                                         key.isEmpty() ? nullptr : key.constData(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            lastError_ = QStringLiteral("TLS files: %1").arg(describe(rc));
    }
    keepalive_.setInterval(TickMs);
    connect(&keepalive_, &QTimer::timeout, this, &MqttClient::tick);
    reconnect_.setSingleShot(true);
    connect(&reconnect_, &QTimer::timeout, this, &MqttClient::connectInBackground);
}

// The thread is joined first because it may still be using the handle. The notifiers go before the
// handle, so that none is left watching a descriptor that has been closed.
MqttClient::~MqttClient() {
    if (connector_.joinable())
        connector_.join();
    readNotifier_.reset();
    writeNotifier_.reset();
    if (connected_)
        mosquitto_disconnect(mosq_);
    mosquitto_destroy(mosq_);
}

// The will travels in the CONNECT packet, so a change reaches the broker with the next one. The
// setBeforeConnect() hook is a good place to call this, as no connector thread holds the handle
// then.
void MqttClient::setWill(const QString& topic, const QByteArray& payload) {
    willTopic_ = topic;
    willPayload_ = payload;
    mosquitto_will_set_v5(mosq_, topic.toUtf8().constData(), static_cast<int>(payload.size()),
                          payload.constData(), 1, true, nullptr);
}

// A topic already in the list is skipped. Without a connection the topics are only remembered, and
// handleConnack() sends them once the login is accepted.
void MqttClient::subscribe(const QStringList& topics) {
    for (const QString& topic : topics) {
        if (subscriptions_.contains(topic))
            continue;
        subscriptions_.append(topic);
        if (connected_)
            mosquitto_subscribe_v5(mosq_, nullptr, topic.toUtf8().constData(), 1, 0, nullptr);
    }
    if (connected_)
        settle(MOSQ_ERR_SUCCESS);
}

void MqttClient::start() {
    if (started_)
        return;
    started_ = true;
    keepalive_.start();
    connectInBackground();
}

// stopped_ is set first, so that lose(), reached through settle(), neither starts a retry nor
// emits disconnected(). Nothing clears it again: a stopped client stays stopped.
void MqttClient::stop() {
    stopped_ = true;
    reconnect_.stop();
    if (connected_) {
        mosquitto_disconnect(mosq_);
        settle(MOSQ_ERR_SUCCESS);
    }
}

void MqttClient::connectInBackground() {
    if (stopped_ || connecting_ || connected_)
        return;
    // Assigning to a std::thread that is still joinable ends the program, so an earlier one is
    // joined first.
    if (connector_.joinable())
        connector_.join();
    readNotifier_.reset();
    writeNotifier_.reset();
    if (beforeConnect_)
        beforeConnect_();
    connecting_ = true;
    // mosquitto_reconnect() reuses the host, port and keepalive of an earlier mosquitto_connect().
    // Until one connect has succeeded, each attempt therefore passes them in full.
    const bool first = !everConnected_;
    const QByteArray host = options_.host.toUtf8();
    // The handle is the connector's alone until connectDone runs on the UI thread.
    connector_ = std::thread([this, first, host] {
        const int rc = first ? mosquitto_connect(mosq_, host.constData(), options_.port,
                                                 options_.keepaliveSeconds)
                             : mosquitto_reconnect(mosq_);
        // errno belongs to the thread that failed, so its value is carried along and put back on
        // the UI thread, where describe() reads it.
        const int error = errno;
        QMetaObject::invokeMethod(
            this,
            [this, rc, error] {
                errno = error;
                connectDone(rc);
            },
            Qt::QueuedConnection);
    });
}

void MqttClient::connectDone(int rc) {
    connector_.join();
    connecting_ = false;
    if (rc != MOSQ_ERR_SUCCESS) {
        lastError_ = describe(rc);
        failConnect(connectFailure(rc));
        scheduleReconnect();
        return;
    }
    // Success here means that the transport is up, not that the broker took the login; connected_
    // waits for handleConnack(). The two flags below may be left over from the previous connection
    // and would make settle() drop this one.
    everConnected_ = true;
    lostInCallback_ = false;
    refused_ = false;
    watchSocket();
    settle(MOSQ_ERR_SUCCESS);
}

void MqttClient::watchSocket() {
    const int fd = mosquitto_socket(mosq_);
    readNotifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    // A writable socket would fire this without pause, so settle() keeps it enabled only while
    // libmosquitto has bytes waiting.
    writeNotifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    connect(readNotifier_.get(), &QSocketNotifier::activated, this, &MqttClient::readable);
    connect(writeNotifier_.get(), &QSocketNotifier::activated, this, &MqttClient::writable);
}

void MqttClient::handleConnack(int rc) {
    if (rc != 0) {
        // Refused (a wrong login, say): the broker closes the connection after this.
        lastError_ = QString::fromUtf8(mosquitto_reason_string(rc));
        refused_ = true;
        // arg() with several arguments fills all places in one pass, so a percent sign in the user
        // name or reason is not taken for a place.
        failConnect(options_.user.isEmpty()
                        ? QStringLiteral("the board broker %1 refused the connection: %2")
                              .arg(brokerName(), lastError_)
                        : QStringLiteral("the board broker %1 refused the login of %2: %3")
                              .arg(brokerName(), options_.user, lastError_));
        return;
    }
    connected_ = true;
    // The pause is reset only now, not when the transport came up, so a broker that accepts
    // connections but refuses the login still meets growing pauses.
    reconnectMs_ = 0;
    toldFailure_.clear();
    // The subscriptions are queued before connected() is emitted, so a request published by one of
    // its slots goes out after them and its answer can be received.
    for (const QString& topic : subscriptions_)
        mosquitto_subscribe_v5(mosq_, nullptr, topic.toUtf8().constData(), 1, 0, nullptr);
    Q_EMIT connected();
}

void MqttClient::handleMessage(Message message) {
    if (onMessage_)
        onMessage_(message);
}

void MqttClient::readSocket() {
    // A read takes one packet. Over TLS, OpenSSL may hold more, already decrypted, while the
    // socket has nothing to say: read on as long as packets come.
    int rc = MOSQ_ERR_SUCCESS;
    for (int round = 0; round < MaxDrainRounds; ++round) {
        const quint64 before = packets_;
        rc = mosquitto_loop_read(mosq_, 1);
        // Without TLS one read is enough, because the notifier fires again while the socket holds
        // data. With TLS a read that made no callback ends the loop.
        if (rc != MOSQ_ERR_SUCCESS || lostInCallback_ || !options_.tls || packets_ == before)
            break;
    }
    settle(rc);
}

void MqttClient::readable() {
    readSocket();
}

void MqttClient::writable() {
    settle(mosquitto_loop_write(mosq_, 1));
}

void MqttClient::tick() {
    if (!readNotifier_)
        return;
    // Sends the keepalive ping when it is due and reports a broker that stopped answering.
    // settle() may then lose the connection, which is why the notifier is tested again below.
    settle(mosquitto_loop_misc(mosq_));
    // What OpenSSL decrypted ahead after a packet that makes no callback is read here.
    if (readNotifier_ && options_.tls)
        readSocket();
}

void MqttClient::settle(int rc) {
    if (inCallback_ > 0) {
        if (rc != MOSQ_ERR_SUCCESS)
            lostInCallback_ = true;
        return; // the loop call that made the callback settles when it returns
    }
    if (rc != MOSQ_ERR_SUCCESS || lostInCallback_ || mosquitto_socket(mosq_) < 0) {
        // Lost before the broker took the login: over TLS, the handshake failed.
        if (!connected_ && !refused_ && rc != MOSQ_ERR_SUCCESS)
            failConnect(connectFailure(rc));
        lose(rc != MOSQ_ERR_SUCCESS ? describe(rc) : lastError_);
        return;
    }
    // Tries to write at once rather than wait for the notifier; what the socket does not take now
    // is left to writable().
    if (mosquitto_want_write(mosq_)) {
        const int written = mosquitto_loop_write(mosq_, 1);
        if (written != MOSQ_ERR_SUCCESS || lostInCallback_) {
            lose(describe(written));
            return;
        }
    }
    if (writeNotifier_)
        writeNotifier_->setEnabled(mosquitto_want_write(mosq_));
}

// No read notifier means that the loss was already handled, so a second report of the same loss
// does nothing.
void MqttClient::lose(const QString& why) {
    if (!readNotifier_)
        return;
    if (!why.isEmpty())
        lastError_ = why;
    readNotifier_->setEnabled(false);
    writeNotifier_->setEnabled(false);
    // This may be running inside the notifier's own activated() signal, where deleting it directly
    // would destroy the sender during its call.
    readNotifier_.release()->deleteLater();
    writeNotifier_.release()->deleteLater();
    const bool was = connected_;
    connected_ = false;
    // The retry is scheduled before the signal, so that a slot of disconnected() that calls stop()
    // also cancels it.
    scheduleReconnect();
    if (was && !stopped_)
        Q_EMIT disconnected();
}

QString MqttClient::connectFailure(int rc) const {
    if (rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_TLS_HANDSHAKE)
        return QStringLiteral("the TLS handshake with the board broker %1 failed: %2")
            .arg(brokerName(), describe(rc));
    return QStringLiteral("cannot reach the board broker %1: %2").arg(brokerName(), describe(rc));
}

// Compares with the last text only: failures A, A, B, A are told as A, B, A.
void MqttClient::failConnect(const QString& why) {
    if (why == toldFailure_)
        return; // every retry fails the same way: once is enough
    toldFailure_ = why;
    Q_EMIT connectFailed(why);
}

// An IPv6 address has colons of its own, so it goes in brackets: ::1 with port 1883 becomes
// [::1]:1883.
QString MqttClient::brokerName() const {
    return options_.host.contains(QLatin1Char(':'))
               ? QStringLiteral("[%1]:%2").arg(options_.host).arg(options_.port)
               : QStringLiteral("%1:%2").arg(options_.host).arg(options_.port);
}

// The broker's UNSUBACK raises packets_ in the unsubscribed callback, so a caller can compare
// packetsReceived() before and after.
void MqttClient::probe() {
    if (!connected_)
        return;
    settle(mosquitto_unsubscribe_v5(mosq_, nullptr, "kavlet/v1/_probe", nullptr));
}

void MqttClient::dropConnection(const QString& why) {
    lose(why);
}

void MqttClient::scheduleReconnect() {
    if (stopped_)
        return;
    // The pauses run 250, 500, 1000, 2000 and then 4000 ms, until handleConnack() sets the value
    // back to 0.
    reconnectMs_ = reconnectMs_ == 0 ? FirstRetryMs : std::min(reconnectMs_ * 2, LastRetryMs);
    reconnect_.start(reconnectMs_);
}

bool MqttClient::publish(const QString& topic, const QByteArray& payload, int qos, bool retain,
                         const QString& responseTopic, const QByteArray& correlation) {
    if (!connected_)
        return false;
    mosquitto_property* props = nullptr;
    if (!responseTopic.isEmpty())
        mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC,
                                      responseTopic.toUtf8().constData());
    if (!correlation.isEmpty())
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.constData(),
                                      static_cast<uint16_t>(correlation.size()));
    const int rc = mosquitto_publish_v5(mosq_, &lastMessageId_, topic.toUtf8().constData(),
                                        static_cast<int>(payload.size()), payload.constData(), qos,
                                        retain, props);
    mosquitto_property_free_all(&props);
    // These codes mean that the link itself is gone. Any other error, such as a payload that is
    // too large, fails this message alone and leaves the connection up. True means handed to
    // libmosquitto; a broker's refusal shows later in wasRefused().
    if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO) {
        settle(rc);
        return false;
    }
    settle(MOSQ_ERR_SUCCESS);
    return rc == MOSQ_ERR_SUCCESS;
}

void MqttClient::noteRefused(int messageId) {
    // The oldest id goes when a seventeenth arrives, so a caller has to ask about its message soon
    // after sending it.
    refusedIds_.push_back(messageId);
    if (refusedIds_.size() > MaxRefusedKept)
        refusedIds_.pop_front();
}

bool MqttClient::wasRefused(int messageId) const {
    return std::find(refusedIds_.begin(), refusedIds_.end(), messageId) != refusedIds_.end();
}

bool MqttClient::waitFor(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer waited;
    waited.start();
    // done() is tested before the connection and the clock, so a condition that already holds
    // succeeds even with a timeout of 0. With 1200 ms and a silent broker the polls last 500, 500
    // and about 200 ms.
    while (!done()) {
        const qint64 left = timeoutMs - waited.elapsed();
        if (!connected_ || left <= 0)
            return false;
        pollOnce(static_cast<int>(std::min<qint64>(left, TickMs)), companions_);
    }
    return true;
}

void MqttClient::pollOnce(int timeoutMs, const std::vector<MqttClient*>& others) {
    // This client is always at index 0, and sockets is filled in the same order, so one index
    // serves both lists.
    std::vector<MqttClient*> clients{this};
    for (MqttClient* other : others)
        if (other->connected_)
            clients.push_back(other);
    std::vector<pollfd> sockets;
    for (MqttClient* client : clients) {
        pollfd socket{mosquitto_socket(client->mosq_), POLLIN, 0};
        if (mosquitto_want_write(client->mosq_))
            socket.events |= POLLOUT;
        sockets.push_back(socket);
    }
    if (sockets.front().fd < 0)
        return;
    const int ready = ::poll(sockets.data(), sockets.size(), timeoutMs);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        MqttClient* client = clients[i];
        // After a timeout or an interrupted poll no events are taken from the list, but the
        // keepalive work below still runs for each client.
        const short events = ready > 0 ? sockets[i].revents : 0;
        if (events & POLLOUT)
            client->settle(mosquitto_loop_write(client->mosq_, 1));
        // TLS clients are read even when poll() reports nothing, since OpenSSL may hold decrypted
        // data that the socket no longer shows. connected_ is tested again at each step because
        // the settle() before it may have lost the link.
        if (client->connected_ && ((events & (POLLIN | POLLHUP | POLLERR)) || client->options_.tls))
            client->readSocket();
        if (client->connected_)
            client->settle(mosquitto_loop_misc(client->mosq_));
    }
}

} // namespace kavlet::remote
