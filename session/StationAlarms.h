#pragma once

#include "alarm/AlarmEvaluator.h"
#include "alarm/AlarmStore.h"
#include "model/MeasuredRecord.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

class Station;

// The alarms of the MASTER a station polls, evaluated where its values
// arrive: each reply's records after the archive has them (with what the
// archive held before), and each row the live preview shows, with its
// staleness by the preview's own rule. Only while Evaluating (this program
// holds the MASTER's lease): two programs that evaluated one MASTER would
// raise every alarm twice.
//
// The events go to the alarms' tables beside the station's archive, on a
// connection of this object's own on the station's thread. A write is one
// short transaction only when something happened; when the store cannot be
// reached the events wait here and are tried again at the next poll, and the
// fault is told by StoreState, never by a box: the download goes on either
// way. Every PollMs the store is asked for what other stations changed: a
// change of this MASTER's limits reloads them, so a limit set at any station
// is evaluated here within seconds.
class StationAlarms final : public QObject, public RecordSink
{
    Q_OBJECT
public:
    static constexpr int PollMs = 3000;
    // The events that wait for a store that cannot be reached, at most; the
    // oldest go first beyond that (a store down for days must not fill the
    // memory).
    static constexpr size_t WaitingBound = 100'000;

    // stationName: how the events name this program ("telvaro hala-1").
    StationAlarms(Station& station, QString stationName, QObject* parent = nullptr);
    ~StationAlarms() override;

    // Starts or stops the evaluation. Starting reads this MASTER's limits and
    // its alarms still raised (so none is raised again); stopping forgets
    // what the live values held, with nothing cleared in the archive: the
    // holder that takes over goes on from there.
    void SetEvaluating(bool on);
    bool Evaluating() const { return evaluating_; }

    // The station's records of a reply, after the archive.
    void Store(const std::vector<MeasuredRecord>& records, std::vector<char>* isNew) override;

    // What the poll does: the waiting events written, the other stations'
    // changes of limits read. Tests and the window (after saving limits) call
    // it to see the result at once.
    void Poll();

    // The channel's alarm of the family now (AlarmLevel::None: none, or not
    // evaluating), and its limits (null: none).
    AlarmLevel Active(qint32 sensor, AlarmFamily family) const;
    const ChannelLimits* LimitsOf(qint32 sensor) const;
    // The store's fault as last told; empty while it works.
    const QString& Fault() const { return fault_; }
    size_t Waiting() const { return waiting_.size(); }

    // The station's clock, ms since 1970 (tests give their own).
    void SetClock(std::function<qint64()> nowMs) { nowMs_ = std::move(nowMs); }

Q_SIGNALS:
    // Events kept in the archive (with their ids), in the order they happened.
    void Kept(const std::vector<AlarmEvent>& events);
    // The store's fault changed: its sentence, empty once it works again.
    void StoreState(const QString& fault);
    // The limits in use changed (loaded, reloaded after a change elsewhere).
    void LimitsLoaded();

private:
    void shown(int row);
    void ageTick();
    void start();
    void reload();
    void write(bool retry = false);
    void tell(const QString& fault);
    AlarmStore& store();
    qint64 now() const { return nowMs_(); }

    Station& station_;
    QString stationName_;
    ArchiveSettings storeSettings_;
    std::unique_ptr<AlarmStore> store_;
    std::unique_ptr<AlarmEvaluator> evaluator_;
    std::vector<AlarmEvent> events_;  // made now, not yet handed to the store
    std::vector<AlarmEvent> waiting_; // the store could not take them yet
    std::function<qint64()> nowMs_;
    QTimer poll_;
    QTimer ages_;
    qint64 lastSeenId_ = -1; // -1: limits not loaded yet
    bool evaluating_ = false;
    bool liveSeen_ = false;
    QString fault_;
};
