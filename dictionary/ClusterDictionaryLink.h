#pragma once

#include "contract/DictionaryLink.h"
#include "dictionary/ClusterTopology.h"
#include "dictionary/ConnectOptions.h"
#include "dictionary/LinkPresence.h"

#include <QObject>
#include <QString>
#include <QTimer>

namespace kavlet::dictionary {

// A link to a Redis Cluster through any of its nodes (the seeds): connected once a node has
// told the cluster's layout, and reported as that node. The layout is asked again every few
// seconds: while no node answers the link is not connected and asks again after a pause, and
// when one answers again serverConnected is raised again. Its watches are ClusterKeyWatches.
class ClusterDictionaryLink : public QObject, public DictionaryLink {
    Q_OBJECT

public:
    explicit ClusterDictionaryLink(ConnectOptions options);

    void connectServer(const QString& host, int port, int database) override;
    QString serverAddress() const override { return reached_.host; }
    int serverPort() const override { return reached_.port; }
    bool isConnected() const override { return presence_.isConnected(); }
    LinkHealth health() const override;
    std::unique_ptr<DictionaryWatch> listen(const KeyPattern& pattern) override;
    // Asked of the master that serves the key's slot, over a connection of its own.
    void describeKey(const QString& key, std::function<void(const KeyDetails&)> answer) override;

private:
    void ask();
    void onAnswer(const ClusterTopologyReader::Answer& answer);

    const ConnectOptions options_;
    ClusterTopologyReader reader_;
    ServerAddress reached_;
    ClusterTopology topology_;
    LinkPresence presence_;
    QTimer pollTimer_;
};

} // namespace kavlet::dictionary
