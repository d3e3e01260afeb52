/*
 * Keeps the channels' limits and the alarm events in tables beside the archive's records, in
 * SQLite or PostgreSQL. Calls open the connection when needed; writes go through inTransaction,
 * which rolls back and closes on a failure so that the next call starts anew. Each event is a row
 * written by insert, and a raised row also carries when it was cleared and acknowledged, so the
 * open alarms can be read without their later events. Ids grow in commit order, which lets a
 * reader go on from the last id it saw.
 */
#include "alarm/AlarmStore.h"

#include "archive/RecordArchive.h"
#include "model/Error.h"

#include <QAtomicInteger>
#include <QDir>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <pwd.h>
#include <unistd.h>

namespace
{

// The archive's writers take (0x54764172, 1); the alarms' ids follow their
// commits under a lock of their own.
constexpr const char* PostgresLock = "SELECT pg_advisory_xact_lock(1417036146, 2)";

// A raised row holds its alarm's state (when it cleared, when and by whom it
// was acknowledged; NULL until then) beside the events that told it, so the
// list and the look for a channel's raised alarm read only the open ones.
#define OPEN_ALARM "kind = 'raised' AND (cleared_ms IS NULL OR acknowledged_ms IS NULL)"
// A partial index serves a query only when its WHERE implies the index's own condition. That is
// why the queries for open alarms repeat OPEN_ALARM word for word, even where they then narrow it
// to the uncleared or the unacknowledged ones.
constexpr const char* OpenIndex = "CREATE INDEX telvaro_alarm_event_open ON telvaro_alarm_event "
                                  "(master, module, channel) WHERE " OPEN_ALARM;

// AUTOINCREMENT keeps SQLite from giving out the id of a deleted row again, which After needs from
// its ids. createSchema runs the statements in this order, so an index has to follow its table.
const char* const SqliteSchema[] = {
    "CREATE TABLE telvaro_alarm_schema (version INTEGER NOT NULL)",
    "CREATE TABLE telvaro_alarm_limit (master TEXT NOT NULL, module INTEGER NOT "
    "NULL, channel INTEGER NOT NULL, low_low REAL, low REAL, high REAL, high_high REAL, "
    "deadband REAL NOT NULL, delay_s INTEGER NOT NULL, priority INTEGER NOT NULL, text TEXT NOT "
    "NULL, alarming_state INTEGER, loop_priority INTEGER, stale_priority INTEGER, changed_by "
    "TEXT NOT NULL, changed_ms INTEGER NOT NULL, PRIMARY KEY (master, module, channel))",
    "CREATE TABLE telvaro_alarm_event (id INTEGER PRIMARY KEY AUTOINCREMENT, kind "
    "TEXT NOT NULL, master TEXT NOT NULL, module INTEGER NOT NULL, channel INTEGER NOT NULL, "
    "level TEXT NOT NULL, priority INTEGER NOT NULL, value REAL, alarm_limit REAL, device_time "
    "INTEGER NOT NULL, station_ms INTEGER NOT NULL, text TEXT NOT NULL, who TEXT NOT NULL, "
    "station TEXT NOT NULL, old_limits TEXT NOT NULL, new_limits TEXT NOT NULL, raised_id "
    "INTEGER, cleared_ms INTEGER, acknowledged_ms INTEGER, acknowledged_by TEXT)",
    OpenIndex,
    "CREATE INDEX telvaro_alarm_event_time ON telvaro_alarm_event (station_ms)",
};

// The same tables and column names as for SQLite, because the queries are shared: a column changed
// in one list must change in the other. Times and ids are bigint, since PostgreSQL's integer has
// 32 bits and milliseconds since 1970 do not fit.
const char* const PostgresSchema[] = {
    "CREATE TABLE telvaro_alarm_schema (version integer NOT NULL)",
    "CREATE TABLE telvaro_alarm_limit (master text NOT NULL, module integer NOT "
    "NULL, channel integer NOT NULL, low_low double precision, low double precision, high double "
    "precision, high_high double precision, deadband double precision NOT NULL, delay_s integer "
    "NOT NULL, priority integer NOT NULL, text text NOT NULL, alarming_state integer, "
    "loop_priority integer, stale_priority integer, changed_by text NOT NULL, changed_ms bigint "
    "NOT NULL, PRIMARY KEY (master, module, channel))",
    "CREATE TABLE telvaro_alarm_event (id bigserial PRIMARY KEY, kind text NOT "
    "NULL, master text NOT NULL, module integer NOT NULL, channel integer NOT NULL, level text NOT "
    "NULL, priority integer NOT NULL, value double precision, alarm_limit double precision, "
    "device_time bigint NOT NULL, station_ms bigint NOT NULL, text text NOT NULL, who text NOT "
    "NULL, station text NOT NULL, old_limits text NOT NULL, new_limits text NOT NULL, raised_id "
    "bigint, cleared_ms bigint, acknowledged_ms bigint, acknowledged_by text)",
    OpenIndex,
    "CREATE INDEX telvaro_alarm_event_time ON telvaro_alarm_event (station_ms)",
};

// rows reads these by position, 0 for id to 19 for acknowledged_by, so a change of order has to be
// made there as well.
const QString EventColumns = QStringLiteral(
    "id, kind, master, module, channel, level, priority, value, alarm_limit, device_time, "
    "station_ms, text, who, station, old_limits, new_limits, raised_id, cleared_ms, "
    "acknowledged_ms, acknowledged_by");
// The columns an event is written with (not the id, nor a raised row's state).
const QString WrittenColumns = QStringLiteral(
    "kind, master, module, channel, level, priority, value, alarm_limit, device_time, "
    "station_ms, text, who, station, old_limits, new_limits, raised_id");

// Limits reads these by position and SaveLimits binds its values in the same order, followed by
// changed_by and changed_ms.
const QString LimitColumns =
    QStringLiteral("master, module, channel, low_low, low, high, high_high, deadband, delay_s, "
                   "priority, text, alarming_state, loop_priority, stale_priority");

// NaN, the events' mark for no value, is kept as NULL; NumberOf turns it back on reading.
QVariant Number(double v)
{
    return std::isnan(v) ? QVariant(QMetaType::fromType<double>()) : QVariant(v);
}

QVariant Number(const std::optional<double>& v)
{
    return v ? QVariant(*v) : QVariant(QMetaType::fromType<double>());
}

QVariant Whole(const std::optional<qint32>& v)
{
    return v ? QVariant(*v) : QVariant(QMetaType::fromType<int>());
}

QVariant PriorityValue(const std::optional<AlarmPriority>& p)
{
    return p ? QVariant(int(*p)) : QVariant(QMetaType::fromType<int>());
}

// Qt SQL binds a null QString as NULL; the texts of the tables are never NULL.
QVariant Text(const QString& text)
{
    return text.isNull() ? QVariant(QStringLiteral("")) : QVariant(text);
}

double NumberOf(const QVariant& v)
{
    return v.isNull() ? std::nan("") : v.toDouble();
}

std::optional<double> OptionalNumber(const QVariant& v)
{
    return v.isNull() ? std::nullopt : std::optional<double>(v.toDouble());
}

// A stored number that is no known priority reads as Medium, so the row still shows up.
AlarmPriority PriorityOrMedium(const QVariant& v)
{
    return PriorityOf(v.toInt()).value_or(AlarmPriority::Medium);
}

// For 3 it gives "?,?,?". History does not call it for an empty list, which would make an empty IN
// ().
QString Placeholders(qsizetype n)
{
    QStringList marks;
    for (qsizetype i = 0; i < n; ++i)
        marks.append(QStringLiteral("?"));
    return marks.join(u',');
}

// The codes of the levels of a family, for the SQL that finds a raised alarm.
QString FamilyCodes(AlarmFamily family)
{
    QStringList codes;
    // Runs over the numeric values from LowLow to Stale, so a level added outside that range would
    // not be found when its alarm clears. The codes come from LevelCode and not from input, so
    // they are quoted straight into the SQL.
    for (int l = int(AlarmLevel::LowLow); l <= int(AlarmLevel::Stale); ++l)
        if (FamilyOf(AlarmLevel(l)) == family)
            codes.append(u'\'' + LevelCode(AlarmLevel(l)) + u'\'');
    return codes.join(u',');
}

} // namespace

QString OperatorName()
{
    // The user the process acts as, by its effective id; the environment is asked only when the
    // system has no name for that id.
    if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_name && *pw->pw_name)
        return QString::fromLocal8Bit(pw->pw_name);
    return qEnvironmentVariable("USER");
}

AlarmStore::AlarmStore(ArchiveSettings settings, QString station)
    : settings_(std::move(settings)), station_(std::move(station))
{
    static QAtomicInteger<quint64> made;
    // Qt keeps connections in one table by name for the whole process, so each store takes a name
    // of its own. The counter is atomic, as stores may be made on different threads.
    connection_ = QStringLiteral("telvaro-alarms-%1").arg(made.fetchAndAddRelaxed(1));
}

AlarmStore::~AlarmStore()
{
    Close();
}

void AlarmStore::Close()
{
    if (!db_.isValid())
        return;
    db_.close();
    // The handle has to let go of the connection before removeDatabase, which otherwise finds it
    // still in use. An invalid handle also marks the store as closed, so a second Close returns at
    // once.
    db_ = QSqlDatabase();
    QSqlDatabase::removeDatabase(connection_);
}

namespace
{

// What failed, as the operator reads it: the place of the archive and the
// database's own words.
[[noreturn]] void Fail(const ArchiveSettings& settings, const QSqlError& e)
{
    QString text = e.databaseText().trimmed();
    if (text.isEmpty())
        text = e.text().trimmed();
    throw Error(QStringLiteral("Nie można użyć alarmów archiwum %1: %2")
                    .arg(ArchiveDescription(settings), text));
}

// Throws through Fail when the statement cannot be prepared or run, so callers need no check of
// their own. Values are bound by position, and the rows still have to be fetched with next().
void Run(QSqlQuery& q, const ArchiveSettings& settings, const QString& sql,
         const QVariantList& values = {})
{
    // PostgreSQL prepares no schema statements; a statement without values
    // goes as it is.
    if (values.isEmpty()) {
        if (!q.exec(sql))
            Fail(settings, q.lastError());
        return;
    }
    if (!q.prepare(sql))
        Fail(settings, q.lastError());
    for (const QVariant& v : values)
        q.addBindValue(v);
    if (!q.exec())
        Fail(settings, q.lastError());
}

// The archive's writer converts a file of an older version as it opens it,
// in one long transaction: the alarms must not convert it a second time on
// their own thread (the window's), nor wait for the writer's lock. Such a
// file, or one locked now, is refused at once; the next attempt finds it
// converted.
void RefuseOlderOrBusyFile(const QString& file, const QString& connection)
{
    // A missing or empty file holds nothing to convert; Open goes on and lets RecordArchive deal
    // with it.
    if (!QFileInfo(file).isFile() || QFileInfo(file).size() == 0)
        return;
    int version = 0;
    bool read = false, busy = false;
    {
        // The inner block ends the life of db and q before removeDatabase is called for their
        // connection.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(file);
        // Read-only, so that the look at the version cannot create or change the file.
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (db.open()) {
            QSqlQuery q(db);
            read = q.exec(QStringLiteral("PRAGMA user_version")) && q.next();
            version = read ? q.value(0).toInt() : 0;
            // SQLite's extended codes carry the plain code in the low byte: 261, a busy file under
            // recovery, gives 5.
            const int code = q.lastError().nativeErrorCode().toInt() & 0xff;
            busy = !read && (code == 5 || code == 6); // SQLITE_BUSY, SQLITE_LOCKED
        }
    }
    QSqlDatabase::removeDatabase(connection);
    if (busy)
        throw Error(QStringLiteral("Archiwum %1 jest zajęte przez zapis pomiarów; alarmy będą "
                                   "dostępne za chwilę")
                        .arg(QDir::toNativeSeparators(file)));
    if (!read)
        return; // what it is, the archive's own check tells
    // Versions 1 and 2 are the ones still to be converted; another number passes here and is left
    // to RecordArchive.
    if (version == 1 || version == 2)
        throw Error(QStringLiteral("Archiwum %1 czeka na przekształcenie do nowej wersji; alarmy "
                                   "będą dostępne, gdy się zakończy")
                        .arg(QDir::toNativeSeparators(file)));
}

} // namespace

// The order matters: the version check comes before RecordArchive opens the file, since opening is
// what converts it, and the alarms' own connection follows once the archive exists. On a failure
// the store is left closed.
void AlarmStore::Open()
{
    Close();
    if (!postgres())
        RefuseOlderOrBusyFile(settings_.file, connection_ + QStringLiteral("-version"));
    {
        // The file or database becomes an archive first, so that the archive
        // never takes the alarms' tables for another program's.
        RecordArchive archive(settings_);
        if (!archive.Open())
            throw Error(archive.Fault());
    }
    // The timeout is in milliseconds: a statement waits up to 5 s for another writer's lock in
    // SQLite before it fails.
    db_ = ArchiveConnection(settings_, connection_, QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    if (!db_.open()) {
        // Copied before Close, which drops the handle the error is read from.
        const QSqlError e = db_.lastError();
        Close();
        Fail(settings_, e);
    }
    try {
        if (!postgres()) {
            // An acknowledgement survives a power cut as a listed record does.
            QSqlQuery q(db_);
            // SQLite does not change this setting inside a transaction, so it has to come before
            // createSchema, which begins one.
            Run(q, settings_, QStringLiteral("PRAGMA synchronous=FULL"));
        }
        createSchema();
    } catch (...) {
        Close();
        throw;
    }
}

void AlarmStore::ensureOpen()
{
    if (!db_.isValid() || !db_.isOpen())
        Open();
}

// Takes the write lock at the start, so what a transaction reads, such as the old limits or the
// open alarm, cannot be changed by another writer before it writes.
void AlarmStore::begin()
{
    QSqlQuery q(db_);
    if (!q.exec(postgres() ? QStringLiteral("BEGIN") : QStringLiteral("BEGIN IMMEDIATE")))
        Fail(settings_, q.lastError());
    // Held until the transaction ends. PostgreSQL hands out ids before the commit, so without the
    // lock id 11 could be committed ahead of id 10, and a reader that went on with After(11) would
    // miss 10.
    if (postgres() && !q.exec(QString::fromLatin1(PostgresLock)))
        Fail(settings_, q.lastError());
}

void AlarmStore::commit()
{
    QSqlQuery q(db_);
    if (!q.exec(QStringLiteral("COMMIT")))
        Fail(settings_, q.lastError());
}

void AlarmStore::rollback()
{
    QSqlQuery q(db_);
    // The result is not looked at: another error is already on its way to the caller, and the
    // connection is closed next.
    q.exec(QStringLiteral("ROLLBACK"));
}

// Runs the work in one write transaction; a failure rolls it back and closes
// the connection, so the next call opens the archive anew.
template <typename Work> auto AlarmStore::inTransaction(Work&& work)
{
    // The work may call reading methods such as limitsOf and events, which find the connection
    // open, but not a method that starts a transaction itself, since SQLite refuses a BEGIN inside
    // another.
    ensureOpen();
    try {
        begin();
        if constexpr (std::is_void_v<decltype(work())>) {
            work();
            commit();
        } else {
            // The result reaches the caller only after the commit, so a returned event or count
            // stands for rows that are kept.
            auto result = work();
            commit();
            return result;
        }
    } catch (...) {
        // Limits and rows close the connection themselves when their query fails, and then there
        // is nothing left to roll back.
        if (db_.isValid() && db_.isOpen())
            rollback();
        Close();
        throw;
    }
}

void AlarmStore::createSchema()
{
    // Looking for the tables and making them happen under one write lock, so of two programs that
    // start together the second finds them made. Open calls this with the connection open, so
    // ensureOpen does not lead back into Open.
    inTransaction([&] {
        QSqlQuery q(db_);
        Run(q, settings_,
            postgres() ? QStringLiteral("SELECT to_regclass('telvaro_alarm_schema') IS NOT NULL")
                       : QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name = "
                                        "'telvaro_alarm_schema'"));
        const bool made = q.next() && q.value(0).toBool();
        const auto& schema = postgres() ? PostgresSchema : SqliteSchema;
        if (!made)
            for (const char* sql : schema)
                Run(q, settings_, QString::fromLatin1(sql));
        Run(q, settings_, QStringLiteral("SELECT max(version) FROM telvaro_alarm_schema"));
        const QVariant version = q.next() ? q.value(0) : QVariant();
        // max() over an empty table gives one row with NULL, which is the case right after the
        // tables are made. A version already there must be equal: both an older and a newer one
        // are refused, and the transaction is rolled back.
        if (version.isNull())
            Run(q, settings_, QStringLiteral("INSERT INTO telvaro_alarm_schema VALUES (?)"),
                {SchemaVersion});
        else if (version.toInt() != SchemaVersion)
            throw Error(QStringLiteral("Alarmy archiwum %1 mają nieznaną wersję %2")
                            .arg(ArchiveDescription(settings_), version.toString()));
    });
}

// An empty master asks for the limits of all MASTERs.
std::vector<ChannelLimits> AlarmStore::Limits(const QString& master)
{
    ensureOpen();
    QSqlQuery q(db_);
    q.setForwardOnly(true);
    try {
        Run(q, settings_,
            QStringLiteral("SELECT ") + LimitColumns + QStringLiteral(" FROM telvaro_alarm_limit") +
                (master.isEmpty() ? QString() : QStringLiteral(" WHERE master = ?")) +
                QStringLiteral(" ORDER BY master, module, channel"),
            master.isEmpty() ? QVariantList() : QVariantList{master});
    } catch (...) {
        Close();
        throw;
    }
    std::vector<ChannelLimits> all;
    while (q.next()) {
        ChannelLimits l;
        l.master = q.value(0).toString();
        l.module = q.value(1).toInt();
        l.channel = q.value(2).toInt();
        l.lowLow = OptionalNumber(q.value(3));
        l.low = OptionalNumber(q.value(4));
        l.high = OptionalNumber(q.value(5));
        l.highHigh = OptionalNumber(q.value(6));
        l.deadband = q.value(7).toDouble();
        l.delaySeconds = q.value(8).toInt();
        l.priority = PriorityOrMedium(q.value(9));
        l.text = q.value(10).toString();
        if (!q.value(11).isNull())
            l.alarmingState = q.value(11).toInt();
        // NULL means the channel has no alarm of this kind, so there is no fallback to Medium here
        // as there is for the level's priority.
        l.loopPriority = q.value(12).isNull() ? std::nullopt : PriorityOf(q.value(12).toInt());
        l.stalePriority = q.value(13).isNull() ? std::nullopt : PriorityOf(q.value(13).toInt());
        all.push_back(std::move(l));
    }
    return all;
}

// Reads the limits of the whole MASTER and picks one channel. The callers run it inside their
// transaction, so the old limits it gives are those being replaced.
std::optional<ChannelLimits> AlarmStore::limitsOf(const QString& master, qint32 module,
                                                  qint32 channel)
{
    for (ChannelLimits& l : Limits(master))
        if (l.module == module && l.channel == channel)
            return std::move(l);
    return std::nullopt;
}

std::optional<AlarmEvent> AlarmStore::recordChange(const std::optional<ChannelLimits>& old,
                                                   const std::optional<ChannelLimits>& now,
                                                   const QString& master, qint32 module,
                                                   qint32 channel, const QString& who,
                                                   qint64 stationMs)
{
    AlarmEvent e;
    e.kind = AlarmEventKind::LimitsChanged;
    e.master = master;
    e.module = module;
    e.channel = channel;
    // One of the two must be set: a removal has no new limits and shows the priority and text of
    // the old ones.
    const ChannelLimits& shown = now ? *now : *old;
    e.priority = shown.priority;
    e.text = shown.text;
    e.stationMs = stationMs;
    e.who = who;
    e.oldLimits = LimitsText(old);
    e.newLimits = LimitsText(now);
    // Runs in the caller's transaction, so the change of limits and the event that tells of it are
    // kept together or not at all.
    insert(e);
    return e;
}

std::optional<AlarmEvent> AlarmStore::SaveLimits(const ChannelLimits& limits, const QString& who,
                                                 qint64 stationMs)
{
    // Done before the transaction, so refused limits cost neither a lock nor the connection, which
    // a failure inside would close.
    ValidateLimits(limits);
    return inTransaction([&]() -> std::optional<AlarmEvent> {
        const std::optional<ChannelLimits> old =
            limitsOf(limits.master, limits.module, limits.channel);
        // Saving the same limits again writes nothing and gives no event, so the time and author
        // of the last real change remain.
        if (old == limits)
            return std::nullopt;
        QSqlQuery q(db_);
        // The primary key lets a channel have one row: the first save inserts it, and later ones
        // overwrite it with the values of the row just offered, which SQL calls excluded.
        Run(q, settings_,
            QStringLiteral("INSERT INTO telvaro_alarm_limit (") + LimitColumns +
                QStringLiteral(", changed_by, changed_ms) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
                               "ON CONFLICT (master, module, channel) DO UPDATE SET "
                               "low_low = excluded.low_low, low = excluded.low, high = "
                               "excluded.high, high_high = excluded.high_high, deadband = "
                               "excluded.deadband, delay_s = excluded.delay_s, priority = "
                               "excluded.priority, text = excluded.text, alarming_state = "
                               "excluded.alarming_state, loop_priority = excluded.loop_priority, "
                               "stale_priority = excluded.stale_priority, changed_by = "
                               "excluded.changed_by, changed_ms = excluded.changed_ms"),
            {limits.master, limits.module, limits.channel, Number(limits.lowLow),
             Number(limits.low), Number(limits.high), Number(limits.highHigh), limits.deadband,
             limits.delaySeconds, int(limits.priority), Text(limits.text),
             Whole(limits.alarmingState), PriorityValue(limits.loopPriority),
             PriorityValue(limits.stalePriority), Text(who), stationMs});
        return recordChange(old, limits, limits.master, limits.module, limits.channel, who,
                            stationMs);
    });
}

std::optional<AlarmEvent> AlarmStore::RemoveLimits(const QString& master, qint32 module,
                                                   qint32 channel, const QString& who,
                                                   qint64 stationMs)
{
    return inTransaction([&]() -> std::optional<AlarmEvent> {
        const std::optional<ChannelLimits> old = limitsOf(master, module, channel);
        // Removing limits that are not there is no change, so it leaves no event.
        if (!old)
            return std::nullopt;
        QSqlQuery q(db_);
        Run(q, settings_,
            QStringLiteral("DELETE FROM telvaro_alarm_limit WHERE master = ? AND module = ? AND "
                           "channel = ?"),
            {master, module, channel});
        return recordChange(old, std::nullopt, master, module, channel, who, stationMs);
    });
}

// Needs a transaction around it, because a clear takes three statements that belong together.
// Example: a clear finds the open raised row 41, is written as row 42 with raised_id 41, and row
// 41 then gets its cleared_ms.
void AlarmStore::insert(AlarmEvent& e)
{
    QSqlQuery q(db_);
    if (e.kind == AlarmEventKind::Cleared && e.raisedId == 0) {
        // max() gives a row even when no alarm is open; its NULL becomes 0, and the clear is then
        // kept without a raised_id.
        Run(q, settings_,
            QStringLiteral("SELECT max(id) FROM telvaro_alarm_event WHERE " OPEN_ALARM
                           " AND cleared_ms IS NULL AND master = ? AND module = ? AND channel = "
                           "? AND level IN (") +
                FamilyCodes(FamilyOf(e.level)) + u')',
            {e.master, e.module, e.channel});
        if (q.next())
            e.raisedId = q.value(0).toLongLong();
    }
    // An event that already names a station keeps it; the others get this store's.
    if (e.station.isEmpty())
        e.station = station_;
    Run(q, settings_,
        QStringLiteral("INSERT INTO telvaro_alarm_event (") + WrittenColumns +
            QStringLiteral(") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) RETURNING id"),
        {KindCode(e.kind), e.master, e.module, e.channel, LevelCode(e.level), int(e.priority),
         Number(e.value), Number(e.limit), e.deviceTime, e.stationMs, Text(e.text), Text(e.who),
         Text(e.station), Text(e.oldLimits), Text(e.newLimits),
         e.raisedId ? QVariant(e.raisedId) : QVariant(QMetaType::fromType<qlonglong>())});
    // The id comes back as a row of the INSERT, so no row means that the event has no id to go on
    // with.
    if (!q.next())
        Fail(settings_, q.lastError());
    e.id = q.value(0).toLongLong();
    // The test for NULL keeps the time of the first clear, should a second one name the same row.
    if (e.kind == AlarmEventKind::Cleared && e.raisedId != 0)
        Run(q, settings_,
            QStringLiteral("UPDATE telvaro_alarm_event SET cleared_ms = ? WHERE id = ? AND "
                           "cleared_ms IS NULL"),
            {e.stationMs, e.raisedId});
}

void AlarmStore::Append(std::vector<AlarmEvent>& events)
{
    if (events.empty())
        return;
    // Kept whole or not at all: a failed attempt leaves the events without
    // ids, to be appended again.
    std::vector<AlarmEvent> kept = events;
    inTransaction([&] {
        // The order given is kept, and the ids follow it. When H clears and HH is raised, the
        // clear must come first: the other way round the newest open row of the family would be
        // HH, and the clear would close that one.
        for (AlarmEvent& e : kept)
            insert(e);
    });
    events = std::move(kept);
}

// `where` is put into the SQL as it stands and may end with ORDER BY and LIMIT; what varies goes
// through `values`, in the order of its question marks.
std::vector<AlarmState> AlarmStore::rows(const QString& where, const QVariantList& values)
{
    ensureOpen();
    QSqlQuery q(db_);
    q.setForwardOnly(true);
    try {
        Run(q, settings_,
            QStringLiteral("SELECT ") + EventColumns +
                QStringLiteral(" FROM telvaro_alarm_event ") + where,
            values);
    } catch (...) {
        Close();
        throw;
    }
    std::vector<AlarmState> all;
    while (q.next()) {
        AlarmState row;
        AlarmEvent& e = row.raised;
        e.id = q.value(0).toLongLong();
        // A kind with an unknown code reads as Raised.
        e.kind = KindOfCode(q.value(1).toString()).value_or(AlarmEventKind::Raised);
        e.master = q.value(2).toString();
        e.module = q.value(3).toInt();
        e.channel = q.value(4).toInt();
        e.level = LevelOfCode(q.value(5).toString());
        e.priority = PriorityOrMedium(q.value(6));
        e.value = NumberOf(q.value(7));
        e.limit = NumberOf(q.value(8));
        e.deviceTime = q.value(9).toLongLong();
        e.stationMs = q.value(10).toLongLong();
        e.text = q.value(11).toString();
        e.who = q.value(12).toString();
        e.station = q.value(13).toString();
        e.oldLimits = q.value(14).toString();
        e.newLimits = q.value(15).toString();
        e.raisedId = q.value(16).toLongLong();
        // In AlarmState 0 means not yet, so a stored time of 0 or less is lifted to 1 and the
        // alarm still counts as cleared. The acknowledgement below follows the same rule.
        row.clearedMs = q.value(17).isNull() ? 0 : std::max<qint64>(q.value(17).toLongLong(), 1);
        row.acknowledgedMs =
            q.value(18).isNull() ? 0 : std::max<qint64>(q.value(18).toLongLong(), 1);
        row.acknowledgedBy = q.value(19).toString();
        all.push_back(std::move(row));
    }
    return all;
}

std::vector<AlarmEvent> AlarmStore::events(const QString& where, const QVariantList& values)
{
    std::vector<AlarmEvent> all;
    for (AlarmState& row : rows(where, values))
        all.push_back(std::move(row.raised));
    return all;
}

// The raised row takes the acknowledgement first: of two stations that
// acknowledge at once, the one whose update found it unacknowledged keeps its
// event, the other changes nothing.
bool AlarmStore::acknowledge(AlarmEvent raised, const QString& who, qint64 stationMs)
{
    QSqlQuery q(db_);
    Run(q, settings_,
        QStringLiteral("UPDATE telvaro_alarm_event SET acknowledged_ms = ?, acknowledged_by = ? "
                       "WHERE id = ? AND kind = 'raised' AND acknowledged_ms IS NULL"),
        {stationMs, Text(who), raised.id});
    // No row changed means that the alarm is acknowledged already or is no raised event; then no
    // event is written.
    if (q.numRowsAffected() != 1)
        return false;
    AlarmEvent& e = raised;
    // The copy of the raised event becomes the acknowledgement and keeps its channel, level,
    // priority, limit and text. The id is saved first, because insert overwrites it with the new
    // row's.
    e.raisedId = e.id;
    e.kind = AlarmEventKind::Acknowledged;
    e.value = std::nan("");
    e.deviceTime = 0;
    e.stationMs = stationMs;
    e.who = who;
    // Emptied so that insert puts in the station that acknowledges, not the one that raised the
    // alarm.
    e.station.clear();
    insert(e);
    return true;
}

bool AlarmStore::Acknowledge(qint64 raisedId, const QString& who, qint64 stationMs)
{
    return inTransaction([&] {
        const std::vector<AlarmEvent> raised =
            events(QStringLiteral("WHERE id = ? AND kind = 'raised'"), {raisedId});
        // False both for an id that is no raised event and for an alarm acknowledged before.
        return !raised.empty() && acknowledge(raised.front(), who, stationMs);
    });
}

int AlarmStore::AcknowledgeAll(const QString& who, qint64 stationMs, const QString& master)
{
    return inTransaction([&] {
        QVariantList values;
        // Alarms that have cleared but were not acknowledged are included. The narrower condition
        // leaves out those acknowledged and still active, which OPEN_ALARM alone would let in.
        QString where = QStringLiteral("WHERE " OPEN_ALARM " AND acknowledged_ms IS NULL");
        if (!master.isEmpty()) {
            where += QStringLiteral(" AND master = ?");
            values.append(master);
        }
        int n = 0;
        // events reads the whole list before the first update, so the loop does not change rows
        // under a running query. All of them share one transaction: a failure midway leaves none
        // acknowledged.
        for (const AlarmEvent& e : events(where + QStringLiteral(" ORDER BY id"), values))
            n += acknowledge(e, who, stationMs);
        return n;
    });
}

std::vector<AlarmState> AlarmStore::Current(const QString& master)
{
    QVariantList values;
    // An alarm leaves this list once it is both cleared and acknowledged.
    QString where = QStringLiteral("WHERE " OPEN_ALARM);
    if (!master.isEmpty()) {
        where += QStringLiteral(" AND master = ?");
        values.append(master);
    }
    std::vector<AlarmState> states = rows(where, values);
    // Active alarms come first, then the lower priority value, then the later raise: of two active
    // ones with equal priority, raised at 5000 and 7000, the one of 7000 leads. The id settles
    // equal times, so the order is the same on each call.
    std::stable_sort(states.begin(), states.end(), [](const AlarmState& a, const AlarmState& b) {
        if (a.Active() != b.Active())
            return a.Active();
        if (a.raised.priority != b.raised.priority)
            return a.raised.priority < b.raised.priority;
        if (a.raised.stationMs != b.raised.stationMs)
            return a.raised.stationMs > b.raised.stationMs;
        return a.raised.id > b.raised.id;
    });
    return states;
}

// Acknowledged alarms are included as long as they have not cleared. The order by id matters to
// AlarmEvaluator::Resume, where a later event of the same channel and family replaces an earlier
// one.
std::vector<AlarmEvent> AlarmStore::Raised(const QString& master)
{
    return events(
        QStringLiteral("WHERE " OPEN_ALARM " AND cleared_ms IS NULL AND master = ? ORDER BY id"),
        {master});
}

std::vector<AlarmEvent> AlarmStore::History(const AlarmFilter& filter)
{
    // BETWEEN includes both ends.
    QString where = QStringLiteral("WHERE station_ms BETWEEN ? AND ?");
    QVariantList values{filter.fromMs, filter.toMs};
    // Adds a condition together with its values, so the question marks and values stay in step:
    // one master and modules 1 and 2 add "master IN (?)" and "module IN (?,?)" with three values.
    // An empty list sets no condition. The column name goes in as text and has to be a literal.
    const auto any = [&](const char* column, const QVariantList& of) {
        if (of.isEmpty())
            return;
        where += QStringLiteral(" AND %1 IN (%2)")
                     .arg(QString::fromLatin1(column), Placeholders(of.size()));
        values += of;
    };
    QVariantList masters, modules, channels, priorities, kinds;
    for (const QString& m : filter.masters)
        masters.append(m);
    for (int m : filter.modules)
        modules.append(m);
    for (int c : filter.channels)
        channels.append(c);
    for (AlarmPriority p : filter.priorities)
        priorities.append(int(p));
    for (AlarmEventKind k : filter.kinds)
        kinds.append(KindCode(k));
    any("master", masters);
    any("module", modules);
    any("channel", channels);
    any("priority", priorities);
    any("kind", kinds);
    // The largest int means no limit. With a smaller one the oldest events of the range are
    // returned, since the order is by rising id.
    if (filter.limit == std::numeric_limits<int>::max())
        return events(where + QStringLiteral(" ORDER BY id"), values);
    values.append(filter.limit);
    return events(where + QStringLiteral(" ORDER BY id LIMIT ?"), values);
}

// afterId itself is not returned. A reader passes the last id it got and goes on until the result
// is empty; the order of commits that begin ensures keeps late rows from turning up below that id.
std::vector<AlarmEvent> AlarmStore::After(qint64 afterId, int limit)
{
    return events(QStringLiteral("WHERE id > ? ORDER BY id LIMIT ?"), {afterId, limit});
}

qint64 AlarmStore::LastId()
{
    ensureOpen();
    QSqlQuery q(db_);
    q.setForwardOnly(true);
    // COALESCE turns the NULL of an empty table into 0, from which After returns the events from
    // the first one on.
    Run(q, settings_, QStringLiteral("SELECT COALESCE(MAX(id), 0) FROM telvaro_alarm_event"));
    return q.next() ? q.value(0).toLongLong() : 0;
}
