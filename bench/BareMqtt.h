#pragma once

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace kavlet::benchdata {

// The bare MQTT reference for boards on another machine: a libmosquitto client of its own,
// on its own network thread (mosquitto_loop_start), written from the topics and payloads alone,
// so that nothing of the program's client or event loop is in what it measures. It subscribes
// to event batches and takes each one's age (the host's wall-clock "stamp" to this machine's
// clock), and makes MQTT 5 requests to a board and waits for their answers.
class BareMqtt {
public:
    BareMqtt(const QString& host, int port, const QString& user, const QString& password);
    ~BareMqtt();
    BareMqtt(const BareMqtt&) = delete;
    BareMqtt& operator=(const BareMqtt&) = delete;

    // Connected (MQTT 5) and subscribed to its own reply topic and to `events` (unless empty)
    // within the time.
    bool connect(const std::string& events, int timeoutMs);
    // The ages in milliseconds of the batches that came since the last call.
    std::vector<double> takeAges();
    // A request (QoS 1) to `topic` and its answer; false when none came within the time.
    bool request(const std::string& topic, const QByteArray& payload, int timeoutMs);

private:
    static void connected(mosquitto*, void* self, int rc, int, const mqtt5__property*);
    static void subscribed(mosquitto*, void* self, int, int, const int*, const mqtt5__property*);
    static void received(mosquitto*, void* self, const mosquitto_message* message,
                         const mqtt5__property* properties);

    mosquitto* client_ = nullptr;
    std::string clientId_, replies_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool connected_ = false;
    int subscriptions_ = 0;
    std::vector<double> ages_;
    long long asked_ = 0;    // the correlation of the last request
    long long answered_ = 0; // of the last answer
};

} // namespace kavlet::benchdata
