#pragma once

#include "alarm/AlarmEvaluator.h"
#include "alarm/AlarmStore.h"
#include "alarm/StoreLane.h"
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
// The evaluation runs on the station's thread; the events go to the alarms'
// tables beside the station's archive through a StoreLane, a thread of its
// own with the store's connection, so that an archive out of reach (or a
// server that never answers) holds that thread, never the station's (the
// window's, in the window). The calls go one at a time, in order, so the
// events are kept in the order they happened. A write is one short
// transaction only when something happened; when the store cannot be reached
// the events wait here and are tried again at the next poll, and the fault is
// told by StoreState, never by a box: the download goes on either way. Every
// PollMs the store is asked for what other stations changed: a change of this
// MASTER's limits reloads them, so a limit set at any station is evaluated
// here within seconds.
//
// Until the limits and the raised alarms are loaded (SetEvaluating(true), a
// new MASTER or archive) the records of the replies are held, at most
// HeldBound, the oldest going first beyond it, and evaluated once loaded, so
// that none is passed over by limits not yet known; the live values of that
// time are not, since the preview shows each row again at its next period.
class StationAlarms final : public QObject, public RecordSink
{
    Q_OBJECT
public:
    static constexpr int PollMs = 3000;
    // The events that wait for a store that cannot be reached, at most; the
    // oldest go first beyond that (a store down for days must not fill the
    // memory).
    static constexpr size_t WaitingBound = 100'000;
    // The records held while the limits are loading, at most.
    static constexpr size_t HeldBound = 100'000;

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
    // it to see the result soon: it asks and returns, and the answer comes
    // through the station's event loop (LimitsLoaded, Kept, StoreState). A
    // poll asked while a call is under way follows it.
    void Poll();
    // A call of the store is under way (or follows one at once).
    bool Busy() const { return busy_; }
    // The limits and raised alarms of the MASTER are loaded.
    bool Loaded() const { return evaluator_ && lastSeenId_ >= 0; }

    // The channel's alarm of the family now (AlarmLevel::None: none, or not
    // evaluating), and its limits (null: none).
    AlarmLevel Active(qint32 sensor, AlarmFamily family) const;
    const ChannelLimits* LimitsOf(qint32 sensor) const;
    // The store's fault as last told; empty while it works.
    const QString& Fault() const { return fault_; }
    // The events not yet kept, those under way included.
    size_t Waiting() const { return waiting_.size() + sending_.size(); }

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
    struct Answer;
    struct Held {
        std::vector<MeasuredRecord> records;
        std::vector<char> isNew; // empty: every record new
    };
    void shown(int row);
    void ageTick();
    void start();
    void write();
    void next();
    void answered(quint64 generation, const Answer& answer, const QString& fault);
    void bound();
    void tell(const QString& fault);
    qint64 now() const { return nowMs_(); }

    Station& station_;
    QString stationName_;
    ArchiveSettings storeSettings_; // the archive the evaluation started for
    std::unique_ptr<StoreLane> lane_;
    std::unique_ptr<AlarmEvaluator> evaluator_;
    std::vector<AlarmEvent> events_;  // made now, not yet handed to the store
    std::vector<AlarmEvent> waiting_; // the store could not take them yet
    std::vector<AlarmEvent> sending_; // under way to the store
    std::vector<Held> held_;          // records of the replies while loading
    size_t heldCount_ = 0;
    std::function<qint64()> nowMs_;
    QTimer poll_;
    QTimer ages_;
    qint64 lastSeenId_ = -1; // -1: limits not loaded yet
    // Answers of a call asked before the last start or stop are not the
    // evaluator's any more (their events kept are).
    quint64 generation_ = 0;
    bool busy_ = false;
    bool loadDue_ = false;
    bool pollDue_ = false;
    bool evaluating_ = false;
    bool liveSeen_ = false;
    QString fault_;
};
