#pragma once

#include "archive/ArchiveSettings.h"
#include "publish/MqttPayload.h"
#include "publish/MqttSettings.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

// What a publisher tells of itself, for `telvaro-collect --status` and the
// window's status bar.
struct PublisherStatus {
    QString broker; // host:port
    bool connected = false;
    bool caughtUp = false;         // every record of the archive has been sent
    qint64 backlog = -1;           // records of the archive not yet acknowledged; -1: not known yet
    qint64 position = 0;           // the acknowledged block (seq)
    qint64 acknowledged = 0;       // records the broker acknowledged since the start
    qint64 alarmPosition = 0;      // the id of the alarms' event up to which all are acknowledged
    qint64 alarmsAcknowledged = 0; // alarms' events the broker acknowledged since the start
    QString lastError;             // one Polish line; empty while all is well
};

// The records of the archive, the alarms' events, the live values and the
// bus health, published to one MQTT broker at QoS 1, on a thread of its own.
//
// The archive is the outbox: the publisher follows it (RecordArchive::Follow
// on a reader connection of its own) from the block up to which the broker
// acknowledged every record (OutboxPosition), in the order the blocks were
// stored, one message a record, at most MaxInflight of them unacknowledged
// and at most Rate a second. The position moves past a block only once every
// message of it and before it is acknowledged, so a publisher killed at any
// moment sends, when it starts again, every record the broker had not
// acknowledged: a subscriber may get a record twice, never miss one. While
// the broker is away nothing is read, so the backlog grows in the archive and
// not in memory. After a lost connection it reconnects after 1, 2, 5, 10 and
// then every 30 s and goes on from the acknowledged position.
//
// The alarms' events (AlarmStore::After, the archive's table of events) are
// a stream of their own beside the records, by the same rules: from the id
// up to which the broker acknowledged every event (a row of telvaro_outbox
// of their own, OutboxPosition::AlarmsRow), in the order of the ids, at
// least once, not retained, only the MASTERs held.
//
// Live values and health are retained, and only the newest of each topic is
// kept (and sent again after each reconnection). The broker's last will is
// "offline" on <prefix>/<station>/status, "online" once connected.
//
// No call waits for the broker: PublishValue, PublishHealth and Notify take
// a lock for a few stores; Stop waits for the thread, at most a second or so
// for the broker's acknowledgement of "offline".
class MqttPublisher final
{
public:
    // masterNames: "address:port" -> the MASTER's name (its topic level). A
    // record of another MASTER is not published; with no names at all every
    // MASTER's records are, each named by its address.
    MqttPublisher(MqttSettings settings, ArchiveSettings archive,
                  QHash<QString, QString> masterNames = {});
    ~MqttPublisher();
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // The lines for the journal, called on the publisher's thread: a new
    // fault once (fault true), a connection made (false). Set before Start.
    using Log = std::function<void(const QString& line, bool fault)>;
    void SetLog(Log log);
    // The waits before each attempt to connect, ms: 1, 2, 5, 10 and then
    // 30 s; tests give shorter ones. Set before Start.
    void SetRetryDelays(std::vector<int> ms);

    void Start();
    void Stop();

    // The archive holds new records: look now rather than at the next look
    // (every 100 ms while caught up).
    void Notify();
    // Only the records of these MASTERs ("address:port") are published: the
    // collector and the window give the MASTERs whose lease they hold, so a
    // standby publishes nothing of a MASTER its holder publishes. A MASTER
    // newly held is published from its own acknowledged position at this
    // broker (OutboxPosition::MasterRow), written by whichever publisher held
    // it last, and the publisher goes back in the archive when that stands
    // behind it. Never called: every MASTER the names allow is published.
    // The alarms' events follow the same MASTERs, from rows of their own.
    void SetHeld(const QSet<QString>& masters);
    void PublishValue(const LiveValue& value);
    void PublishHealth(const ModuleHealth& health);

    PublisherStatus Status() const;
    const MqttSettings& Settings() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One line of a status for people: "broker 127.0.0.1:1883: połączony,
// zaległe 0" or "... rozłączony, zaległe 1200; <last error>".
QString PublisherStatusText(const PublisherStatus& status);
