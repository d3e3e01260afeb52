#pragma once

#include "collect/CollectSettings.h"
#include "collect/MasterPoller.h"

#include <QElapsedTimer>
#include <QObject>
#include <QSet>
#include <QTimer>
#include <map>
#include <memory>

class ArchiveWriter;
class CollectorStatusTable;
class MasterLeases;
class MqttPublisher;
struct PublisherFeed;

// The collector without a window: a poller for each enabled MASTER of its
// settings whose lease it holds, one archive writer for all of them, the
// leases and the status table. Lives on the program's main thread.
//
// A MASTER is polled only while its lease is held: every LeaseSeconds the
// collector checks the leases it holds (a lost one stops its poller at
// once) and tries those it does not, so a second collector given the same
// MASTERs stands by and takes each over soon after its owner has gone.
class Collector final : public QObject
{
    Q_OBJECT
public:
    static constexpr int LeaseSeconds = 2;

    Collector(QString settingsPath, CollectSettings settings, QObject* parent = nullptr);
    ~Collector() override;

    // Opens the writer, the leases and the status table and starts polling.
    void Start();
    // SIGHUP: the settings file again; only the MASTERs whose section was
    // added, removed or changed start or stop. A file that cannot be read
    // leaves everything as it was.
    void Reload();
    // SIGTERM: no pass starts any more, the replies under way end (within
    // budgetMs), everything handed to the writer is committed, the leases are
    // released. False when something did not end in time.
    bool Stop(int budgetMs);
    // SIGUSR1: every poller's command log into the journal.
    void DumpLogs();

    // "12/12 MASTERów odpytywanych, 65536 rekordów/min": for systemd's status.
    QString StatusLine() const;
    // How the leases and the status table name this collector.
    const QString& Owner() const { return owner_; }

private:
    void leaseTick();
    void writeStatus();
    // The section [MQTT] of the settings file: a publisher of the archive's
    // records when it names a broker.
    void startPublisher();
    // The publisher publishes the records of the MASTERs polled here only:
    // a standby's archive holds its holder's records too.
    void publishHeld();
    void stopPollers(const std::vector<QString>& names, int graceMs, int waitMs);

    QString settingsPath_;
    CollectSettings settings_;
    QString owner_;
    std::unique_ptr<ArchiveWriter> writer_;
    std::unique_ptr<MasterLeases> leases_;
    std::unique_ptr<CollectorStatusTable> status_;
    std::unique_ptr<MqttPublisher> publisher_;
    // The publisher as the pollers' threads reach it: it may go or change
    // while they run.
    std::shared_ptr<PublisherFeed> feed_;
    std::map<QString, std::unique_ptr<MasterPoller>> pollers_; // by the MASTER's name
    QSet<QString> standby_;                                    // told once each time
    QTimer leaseTimer_;
    QTimer statusTimer_;
    QString statusFault_;  // told once each time
    QString archiveFault_; // as last told
    bool stopping_ = false;
    size_t nextToTry_ = 0; // where the next lease tick begins
};
