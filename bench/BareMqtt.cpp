/*
 * Collects message ages and waits for answers to requests, with callbacks that run on the
 * library's network thread. The constructor starts that thread, and connect then makes the
 * subscriptions without which neither events nor answers arrive. Callers sleep on changed_ until
 * connected, subscribed or received has updated the shared state under mutex_. received sorts
 * messages by topic: an answer releases request, and anything else with a stamp adds an age for
 * takeAges to collect.
 */
#include "bench/BareMqtt.h"

#include <QCborMap>
#include <QCborValue>

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>

namespace kavlet::benchdata {

namespace {

// Wall time, not a steady clock, because the stamps it is compared with may come from another
// machine; any offset between the two clocks goes into the ages.
long long wallMicros() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// The library's global state, made once before the first client and kept.
void initLibrary() {
    static std::once_flag once;
    std::call_once(once, mosquitto_lib_init);
}

} // namespace

BareMqtt::BareMqtt(const QString& host, int port, const QString& user, const QString& password)
    : clientId_("kavlet-bench-bare-" + std::to_string(getpid())) {
    initLibrary();
    replies_ = "kavlet/v1/_reply/" + clientId_;
    client_ = mosquitto_new(clientId_.c_str(), true, this);
    if (!client_)
        return;
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_username_pw_set(client_, user.toStdString().c_str(), password.toStdString().c_str());
    mosquitto_connect_v5_callback_set(client_, &BareMqtt::connected);
    mosquitto_subscribe_v5_callback_set(client_, &BareMqtt::subscribed);
    mosquitto_message_v5_callback_set(client_, &BareMqtt::received);
    // The callbacks are set before this, as the network thread may call them as soon as it runs.
    // On failure client_ goes back to null, which connect and the destructor check.
    if (mosquitto_connect_bind_v5(client_, host.toStdString().c_str(), port, 5, nullptr, nullptr) !=
            MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(client_);
        client_ = nullptr;
    }
}

BareMqtt::~BareMqtt() {
    if (!client_)
        return;
    // The thread is stopped before the client is freed and the members go, so no callback runs on
    // a dead object.
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, true);
    mosquitto_destroy(client_);
}

bool BareMqtt::connect(const std::string& events, int timeoutMs) {
    if (!client_)
        return false;
    std::unique_lock lock(mutex_);
    // One deadline covers both waits: of 10000 ms, a connection that takes 3000 leaves 7000 for
    // the subscriptions.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!changed_.wait_until(lock, until, [this] { return connected_; }))
        return false;
    lock.unlock();
    mosquitto_subscribe_v5(client_, nullptr, (replies_ + "/#").c_str(), 1, 0, nullptr);
    if (!events.empty())
        mosquitto_subscribe_v5(client_, nullptr, events.c_str(), 0, 0, nullptr);
    const int wanted = events.empty() ? 1 : 2;
    lock.lock();
    return changed_.wait_until(lock, until, [&] { return subscriptions_ == wanted; });
}

std::vector<double> BareMqtt::takeAges() {
    std::lock_guard lock(mutex_);
    std::vector<double> ages;
    ages.swap(ages_);
    return ages;
}

// One request at a time, since answered_ holds only the latest correlation. While number 8 is
// waiting, a late answer to 7 leaves the wait going. The content of the answer is not read.
bool BareMqtt::request(const std::string& topic, const std::string& host, const QByteArray& payload,
                       int timeoutMs) {
    long long correlation = 0;
    {
        std::lock_guard lock(mutex_);
        correlation = ++asked_;
    }
    mosquitto_property* properties = nullptr;
    const std::string replyTopic = replies_ + "/" + host;
    mosquitto_property_add_string(&properties, MQTT_PROP_RESPONSE_TOPIC, replyTopic.c_str());
    mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA, &correlation,
                                  sizeof correlation);
    const int sent =
        mosquitto_publish_v5(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.constData(), 1, false, properties);
    mosquitto_property_free_all(&properties);
    if (sent != MOSQ_ERR_SUCCESS)
        return false;
    std::unique_lock lock(mutex_);
    // An answer that came before this lock was taken is still seen, as the condition is tested
    // before sleeping.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return answered_ == correlation; });
}

void BareMqtt::connected(mosquitto*, void* self, int rc, int, const mqtt5__property*) {
    auto* bare = static_cast<BareMqtt*>(self);
    std::lock_guard lock(bare->mutex_);
    bare->connected_ = rc == 0;
    bare->changed_.notify_all();
}

void BareMqtt::subscribed(mosquitto*, void* self, int, int, const int*, const mqtt5__property*) {
    auto* bare = static_cast<BareMqtt*>(self);
    std::lock_guard lock(bare->mutex_);
    ++bare->subscriptions_;
    bare->changed_.notify_all();
}

void BareMqtt::received(mosquitto*, void* self, const mosquitto_message* message,
                        const mqtt5__property* properties) {
    auto* bare = static_cast<BareMqtt*>(self);
    // Answers come on the reply topic's subtree, one leaf for each host asked.
    if (std::string_view(message->topic).starts_with(bare->replies_ + "/")) {
        void* data = nullptr;
        uint16_t length = 0;
        // Stays 0 when the property is missing or has another size; requests count from 1, so 0
        // answers none.
        long long correlation = 0;
        if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &data, &length,
                                           false) &&
            length == sizeof correlation)
            std::memcpy(&correlation, data, sizeof correlation);
        std::free(data);
        std::lock_guard lock(bare->mutex_);
        bare->answered_ = correlation;
        bare->changed_.notify_all();
        return;
    }
    // Wraps the library's buffer without a copy, so it is good only during this callback.
    const QByteArray payload =
        QByteArray::fromRawData(static_cast<const char*>(message->payload), message->payloadlen);
    // -1 stands for a payload without a usable stamp, which is dropped.
    const qint64 stamp =
        QCborValue::fromCbor(payload).toMap().value(QStringLiteral("stamp")).toInteger(-1);
    if (stamp < 0)
        return;
    const double age = double(wallMicros() - stamp) / 1000.0;
    std::lock_guard lock(bare->mutex_);
    bare->ages_.push_back(age);
}

} // namespace kavlet::benchdata
