#pragma once

#include "alarm/AlarmEvent.h"
#include "alarm/ChannelLimits.h"
#include "archive/ArchiveSettings.h"

#include <QList>
#include <QSqlDatabase>
#include <limits>
#include <optional>
#include <vector>

// Which events of the history to read: station time from..to (ms since
// 1970, both included), and when not empty only these MASTERs, modules,
// channels, priorities and kinds.
struct AlarmFilter {
    qint64 fromMs = 0;
    qint64 toMs = std::numeric_limits<qint64>::max();
    QList<QString> masters;
    QList<int> modules;
    QList<int> channels;
    QList<AlarmPriority> priorities;
    QList<AlarmEventKind> kinds;
    // At most this many events, the oldest of the range first: a window reads
    // a range in bounded pieces.
    int limit = std::numeric_limits<int>::max();
};

// An alarm of the list: its raised event, and whether and when it cleared
// and who acknowledged it.
struct AlarmState {
    AlarmEvent raised;
    qint64 clearedMs = 0;      // 0: still active
    qint64 acknowledgedMs = 0; // 0: not acknowledged
    QString acknowledgedBy;

    bool Active() const { return clearedMs == 0; }
    bool Acknowledged() const { return acknowledgedMs != 0; }
};

// The operator's name for acknowledgements and changes of limits: the
// system's user of the program.
QString OperatorName();

// The alarms' limits and events, in tables of their own beside the archive's
// records (the same SQLite file or PostgreSQL database, so every station and
// collector of a plant sees the same): telvaro_alarm_limit,
// telvaro_alarm_event and telvaro_alarm_schema (their own version, 1). On a
// connection of its own; every call from the thread that made the object.
// Every call throws Error with the operator's sentence when the archive
// cannot be reached.
class AlarmStore final
{
public:
    static constexpr int SchemaVersion = 1;

    // station: how the events name the program that kept them
    // ("telvaro hala-1", "telvaro-collect hala-1").
    AlarmStore(ArchiveSettings settings, QString station);
    ~AlarmStore();
    AlarmStore(const AlarmStore&) = delete;
    AlarmStore& operator=(const AlarmStore&) = delete;

    // Opens the archive as RecordArchive does (an empty file or database
    // becomes an archive first, a foreign one is refused) and makes the
    // alarms' tables where they are missing. Called by every other call when
    // the connection is not open.
    void Open();
    void Close();

    // Every MASTER's limits (or this MASTER's), by MASTER, module, channel.
    std::vector<ChannelLimits> Limits(const QString& master = QString());
    // Sets the channel's limits (ValidateLimits) and records the change as
    // an event with who, when, the old and the new, in one transaction.
    // Returns that event; nothing changes (and no event) when the limits are
    // what the archive holds.
    std::optional<AlarmEvent> SaveLimits(const ChannelLimits& limits, const QString& who,
                                         qint64 stationMs);
    // Takes the channel's limits away, with the event of the change.
    std::optional<AlarmEvent> RemoveLimits(const QString& master, qint32 module, qint32 channel,
                                           const QString& who, qint64 stationMs);

    // Keeps the evaluator's events in one transaction and gives each its id
    // (and a cleared one the id of the raised event it ends).
    void Append(std::vector<AlarmEvent>& events);

    // Acknowledges the alarm of the raised event `raisedId`: false when it was
    // acknowledged before (by this or another station) or is no alarm.
    bool Acknowledge(qint64 raisedId, const QString& who, qint64 stationMs);
    // Acknowledges every alarm not yet acknowledged (of this MASTER, when
    // given); returns how many.
    int AcknowledgeAll(const QString& who, qint64 stationMs, const QString& master = QString());

    // The alarms of the list: every raised one that is still active or not
    // yet acknowledged, the active first, then by priority (the most urgent
    // first), then the newest first.
    std::vector<AlarmState> Current(const QString& master = QString());
    // The raised events not yet cleared, for AlarmEvaluator::Resume.
    std::vector<AlarmEvent> Raised(const QString& master);
    // The events of the filter in the order of their ids.
    std::vector<AlarmEvent> History(const AlarmFilter& filter);
    // The events after `afterId`, at most `limit`, in the order of their ids:
    // the outbox of a publisher that goes on where it stopped.
    std::vector<AlarmEvent> After(qint64 afterId, int limit = 1000);
    // The id of the newest event (0: none yet), where a reader of After
    // starts when it wants only what comes from now on.
    qint64 LastId();

private:
    bool postgres() const { return settings_.backend == ArchiveSettings::Backend::Postgres; }
    void ensureOpen();
    void createSchema();
    void begin();
    void commit();
    void rollback();
    void insert(AlarmEvent& e);
    std::optional<ChannelLimits> limitsOf(const QString& master, qint32 module, qint32 channel);
    std::vector<AlarmState> rows(const QString& where, const QVariantList& values);
    std::vector<AlarmEvent> events(const QString& where, const QVariantList& values);
    bool acknowledge(AlarmEvent raised, const QString& who, qint64 stationMs);
    std::optional<AlarmEvent> recordChange(const std::optional<ChannelLimits>& old,
                                           const std::optional<ChannelLimits>& now,
                                           const QString& master, qint32 module, qint32 channel,
                                           const QString& who, qint64 stationMs);
    template <typename Work> auto inTransaction(Work&& work);

    ArchiveSettings settings_;
    QString station_;
    QString connection_;
    QSqlDatabase db_;
};
