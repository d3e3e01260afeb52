#pragma once

#include "collect/CollectSettings.h"

#include <QDateTime>
#include <QObject>
#include <QThread>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class ArchiveWriter;
class PollerWorker;
struct ModuleHealth;
struct LiveValue;

// What a MASTER's poller has to tell, read from any thread.
struct PollerStatus {
    bool connected = false;
    QDateTime lastGoodExchange; // UTC, a pass that ended without a fault; invalid: none yet
    qint64 recordsLastMinute = 0;
};

// One MASTER of the collector: its Station on a thread of its own, connected
// at the start and again after every loss (with the station's pauses), with
// discovery each time, its download pass and preview at the periods of its
// settings, its records into the collector's one archive writer. The object
// itself belongs to the collector's thread; the station never leaves its own.
class MasterPoller final : public QObject
{
    Q_OBJECT
public:
    // Where the bus health of the MASTER's modules goes (the MQTT
    // publisher), every HealthEveryMs after a pass; called on the station's
    // thread.
    using HealthSink = std::function<void(const ModuleHealth&)>;
    static constexpr qint64 HealthEveryMs = 10'000;
    // Where the preview's live values go (the MQTT publisher), each row as it
    // is shown; called on the station's thread.
    using ValueSink = std::function<void(const LiveValue&)>;

    MasterPoller(MasterSettings settings, ArchiveWriter& writer, int logLines,
                 HealthSink health = {}, ValueSink value = {}, QObject* parent = nullptr);
    // Stops the poller (RequestStop(0)) and waits for its thread.
    ~MasterPoller() override;
    MasterPoller(const MasterPoller&) = delete;
    MasterPoller& operator=(const MasterPoller&) = delete;

    const MasterSettings& Settings() const { return settings_; }

    // No pass starts any more; the wait for a reply under way goes on for at
    // most graceMs, then ends; the station closes its connection and goes.
    // Returns at once: WaitStopped waits for that.
    void RequestStop(int graceMs);
    bool WaitStopped(int ms);
    bool Stopped() const;

    PollerStatus Status() const;
    // The command log into the journal, on the station's thread.
    void DumpLog(const QString& why);

private:
    friend class PollerWorker;

    MasterSettings settings_;
    HealthSink health_;
    ValueSink value_;
    QThread thread_;
    PollerWorker* worker_; // lives on thread_, deleted there
    mutable std::mutex statusMutex_;
    PollerStatus status_;
};
