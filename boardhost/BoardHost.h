#pragma once

#include "contract/DeviceLink.h"
#include "contract/Members.h"
#include "remote/MqttClient.h"

#include <QCborArray>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

namespace kavlet::boardhost {

// Serves boards on an MQTT broker, for programs on other machines (the topics are in
// DESIGN.md). Each board is a device link this side owns: the host opens it,
// reads everything a program may read after every change and publishes what changed
// (retained, so a program that comes later finds it), sends its events in batches with a
// sequence number and a stamp, and carries out the writes and method calls programs send,
// answering each with the board's own refusal or with what the call changed.
class BoardHost : public QObject {
    Q_OBJECT
public:
    struct Options {
        // A retained value is published at most this often; programs that are connected have
        // every change from the event batches and the answers to their calls.
        int valueThrottleMs = 250;
        // How often the host says it is alive; a program that hears nothing of it for three
        // beats takes its boards for gone, so a frozen host is seen within two seconds.
        int heartbeatMs = 400;
    };
    // What a board's puts accept, by member name: [min, max], or one such per index.
    using Limits = std::function<QJsonObject()>;
    // Carries out a bench request (detach, attach, set, error) on a served board, by its name:
    // the bench's reply, {"ok": true, "board": {...}} or {"ok": false, "error": "..."}.
    using Bench = std::function<QJsonObject(const QString& board, const QJsonObject& request)>;

    BoardHost(remote::BrokerOptions broker, QString hostId);
    BoardHost(remote::BrokerOptions broker, QString hostId, Options options);
    // Says goodbye: the status turns offline, as the will would say.
    ~BoardHost() override;

    // Serves the link's board under a name, until the host goes; call before start().
    void addBoard(const QString& name, const ClassInfo& cls, DeviceLink& link, Limits limits = {});
    // Takes bench requests for the boards on their bench topics, which the broker lets only
    // logins with that right publish; call before start(). A host without it takes none.
    void setBench(Bench bench) { bench_ = std::move(bench); }
    void start();

    const QString& hostId() const { return hostId_; }
    qint64 session() const { return session_; }
    remote::MqttClient& client() { return client_; }
    QString boardTopic(const QString& name) const;
    // The revision of the newest message about the board; nothing waits to be published.
    quint64 revision(const QString& name) const;
    bool idle() const;
    // Reads every board now and publishes what changed (for a caller that changed a board
    // behind the host's back).
    void refresh();

private:
    struct Served {
        QString name;
        const ClassInfo* cls = nullptr;
        DeviceLink* link = nullptr;
        Limits limits;
        QString base;
        bool attached = false;
        bool attachRaised = false;
        bool stateRaised = false;
        QJsonObject openRefusal; // how the host's Open failed: every program's Open fails so
        qint64 attach = 0;
        quint64 rev = 0;
        QJsonObject info;                   // the members of the retained info, as read
        QHash<QString, QJsonValue> values;  // the other readings, as read
        QHash<QString, quint64> changedAt;  // the revision at which each value last changed
        QHash<QString, qint64> publishedAt; // when each retained value went out
        QStringList unpublished;            // values changed since their retained message
        QStringList eventOrder;
        QHash<QString, QCborArray> pending; // occurrences by event, to go out in one batch
        QHash<QString, qint64> seq;         // the next sequence number of each event
    };

    void receive(const remote::Message& message);
    void serveCall(Served& board, const remote::Message& message);
    void serveBench(Served& board, const remote::Message& message);
    void connected();
    void publishAll(Served& board);
    void onEvent(Served& board, const QString& event, const QVariantList& args);
    void flush();
    void flushBoard(Served& board);
    // Reads the board; the names of the values that changed.
    QStringList read(Served& board, bool* infoChanged);
    QJsonValue readMember(Served& board, const MemberInfo& member);
    void publishInfo(Served& board);
    void publishState(Served& board);
    void publishValues(Served& board, bool all);
    void publishEvents(Served& board, const QStringList& changed);
    QJsonObject changedSince(const Served& board, quint64 rev) const;
    void scheduleFlush();
    bool publish(Served& board, const QString& rest, const QByteArray& payload, int qos,
                 bool retain);

    Options options_;
    QString hostId_;
    remote::MqttClient client_;
    qint64 session_ = 0;
    std::vector<std::unique_ptr<Served>> boards_;
    Bench bench_;
    QTimer flushSoon_;
    QTimer throttle_;
    QTimer heartbeat_;
};

} // namespace kavlet::boardhost
