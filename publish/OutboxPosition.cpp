/*
 * Keeps the acknowledged positions of publishing in the table telvaro_outbox of the archive's own
 * database, one row for each stream, keyed by the column broker. Load and Save handle the row of
 * the broker itself, LoadRow and SaveRows rows of any name, such as those MasterRow and AlarmsRow
 * build. These calls share one connection, which open() makes on first use, together with the
 * table, and which a failed write closes so that the next call starts afresh. ReadAll and
 * ArchiveMade are apart from that: each opens a short read-only connection of its own and changes
 * nothing.
 */
#include "publish/OutboxPosition.h"

#include "model/Error.h"
#include "publish/MqttPublisher.h"

#include <QDateTime>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimeZone>
#include <QVariant>
#include <atomic>

namespace
{

// Prefers the database's own text and falls back to Qt's general one when the driver gives none.
// Callers that close the connection copy the error first and pass the copy.
[[noreturn]] void Fail(const ArchiveSettings& settings, const QSqlError& e)
{
    const QString db = e.databaseText().trimmed();
    throw Error(QStringLiteral("Nie można odczytać ani zapisać pozycji publikowania MQTT w "
                               "archiwum %1: %2")
                    .arg(ArchiveDescription(settings), db.isEmpty() ? e.text().trimmed() : db));
}

// Qt's connections are named process-wide; each object and call of its own.
QString UniqueConnection(const char* what)
{
    // Atomic because names may be asked for on several threads at once. Adding a connection under
    // a name in use would replace the existing one.
    static std::atomic<int> count{0};
    return QStringLiteral("telvaro-outbox-%1-%2").arg(QLatin1String(what)).arg(++count);
}

} // namespace

// Only picks a connection name; the database is not touched until the first call that needs it. Qt
// ties a connection to the thread that made it, so the object must be used, and closed, on the
// thread of that first call.
OutboxPosition::OutboxPosition(ArchiveSettings settings, QString broker)
    : settings_(std::move(settings)), broker_(std::move(broker))
{
    connection_ = UniqueConnection("position");
}

OutboxPosition::~OutboxPosition()
{
    Close();
}

// The order matters: db_ has to let go of the connection before removeDatabase, which otherwise
// warns that it is still in use. Calling it on a connection that was never opened, or twice, does
// no harm, and a later call of open() makes the connection again under the same name.
void OutboxPosition::Close()
{
    if (db_.isValid())
        db_.close();
    db_ = QSqlDatabase();
    QSqlDatabase::removeDatabase(connection_);
}

void OutboxPosition::open()
{
    // The table is checked once for each new connection, not on each call.
    if (db_.isValid() && db_.isOpen())
        return;
    Close();
    db_ = ArchiveConnection(settings_, connection_, QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    if (!db_.open()) {
        const QSqlError e = db_.lastError();
        Close();
        Fail(settings_, e);
    }
    QSqlQuery q(db_);
    // PostgreSQL tells an existing table by a notice on standard error.
    if (postgres() &&
        (!q.exec(QStringLiteral("SELECT to_regclass('telvaro_outbox') IS NOT NULL")) ||
         !q.next())) {
        const QSqlError e = q.lastError();
        Close();
        Fail(settings_, e);
    }
    // to_regclass gives NULL rather than an error for a table that does not exist, so true here
    // means there is nothing to create. SQLite goes straight to the CREATE below, which does
    // nothing when the table is there.
    if (postgres() && q.value(0).toBool())
        return;
    // The defaults serve the inserts that name only broker, position and updated: such a row
    // starts as not connected, with backlog -1 (not known) and no error.
    if (!q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS telvaro_outbox (broker TEXT PRIMARY "
                               "KEY, position BIGINT NOT NULL, updated BIGINT NOT NULL, "
                               "connected INTEGER NOT NULL DEFAULT 0, backlog BIGINT NOT NULL "
                               "DEFAULT -1, error TEXT NOT NULL DEFAULT '')"))) {
        const QSqlError e = q.lastError();
        Close();
        Fail(settings_, e);
    }
}

std::optional<qint64> OutboxPosition::Load()
{
    return LoadRow(broker_);
}

// For MASTER M at broker B the row is "master M@B", and AlarmsRow turns that into "alarms master
// M@B". ReadAll filters by these two prefixes, so they must change together, and rows already
// stored under an old prefix would no longer be found.
QString OutboxPosition::MasterRow(const QString& broker, const QString& master)
{
    return QStringLiteral("master ") + master + u'@' + broker;
}

QString OutboxPosition::AlarmsRow(const QString& row)
{
    return QStringLiteral("alarms ") + row;
}

// No row gives nullopt, which a caller can tell from a stored position of 0.
std::optional<qint64> OutboxPosition::LoadRow(const QString& row)
{
    open();
    QSqlQuery q(db_);
    q.prepare(QStringLiteral("SELECT position FROM telvaro_outbox WHERE broker = ?"));
    q.addBindValue(row);
    if (!q.exec())
        Fail(settings_, q.lastError());
    if (!q.next())
        return std::nullopt;
    return q.value(0).toLongLong();
}

// Inserts the broker's row or overwrites it. The position is stored as given, even when it is
// lower than the one there. Without a status an existing row keeps its connected, backlog and
// error.
void OutboxPosition::Save(qint64 position, const PublisherStatus* status)
{
    open();
    QSqlQuery q(db_);
    if (status) {
        q.prepare(QStringLiteral(
            "INSERT INTO telvaro_outbox (broker, position, updated, connected, backlog, error) "
            "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (broker) DO UPDATE SET position = "
            "excluded.position, updated = excluded.updated, connected = excluded.connected, "
            "backlog = excluded.backlog, error = excluded.error"));
    } else {
        q.prepare(QStringLiteral("INSERT INTO telvaro_outbox (broker, position, updated) VALUES "
                                 "(?, ?, ?) ON CONFLICT (broker) DO UPDATE SET position = "
                                 "excluded.position, updated = excluded.updated"));
    }
    // Values are bound in the order of the placeholders: three that both statements share, then
    // three that only the longer one has.
    q.addBindValue(broker_);
    q.addBindValue(position);
    q.addBindValue(QDateTime::currentMSecsSinceEpoch());
    if (status) {
        q.addBindValue(status->connected ? 1 : 0);
        q.addBindValue(status->backlog);
        // Qt binds a null QString as SQL NULL, which the NOT NULL column would refuse.
        q.addBindValue(status->lastError.isNull() ? QStringLiteral("") : status->lastError);
    }
    if (!q.exec()) {
        const QSqlError e = q.lastError();
        Close();
        Fail(settings_, e);
    }
}

// Writes all rows in one transaction, so a failure at any of them leaves every stored position as
// it was. The rows share one time stamp. An empty list returns before the database is opened.
void OutboxPosition::SaveRows(const std::vector<std::pair<QString, qint64>>& rows)
{
    if (rows.empty())
        return;
    open();
    db_.transaction();
    QSqlQuery q(db_);
    q.prepare(QStringLiteral("INSERT INTO telvaro_outbox (broker, position, updated) VALUES "
                             "(?, ?, ?) ON CONFLICT (broker) DO UPDATE SET position = "
                             "excluded.position, updated = excluded.updated"));
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (const auto& [row, position] : rows) {
        q.bindValue(0, row);
        q.bindValue(1, position);
        q.bindValue(2, now);
        if (!q.exec()) {
            const QSqlError e = q.lastError();
            db_.rollback();
            Close();
            Fail(settings_, e);
        }
    }
    if (!db_.commit()) {
        const QSqlError e = db_.lastError();
        Close();
        Fail(settings_, e);
    }
}

std::vector<OutboxRow> OutboxPosition::ReadAll(const ArchiveSettings& settings)
{
    const QString connection = UniqueConnection("read");
    std::vector<OutboxRow> rows;
    QString fault;
    {
        QSqlDatabase db =
            ArchiveConnection(settings, connection,
                              QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=1000"));
        if (!db.open()) {
            fault = db.lastError().databaseText().trimmed();
        } else if (db.tables().contains(QStringLiteral("telvaro_outbox"))) {
            QSqlQuery q(db);
            if (q.exec(QStringLiteral("SELECT broker, position, updated, connected, backlog, "
                                      "error FROM telvaro_outbox WHERE broker NOT LIKE "
                                      "'master %' AND broker NOT LIKE 'alarms %' ORDER BY "
                                      "broker"))) {
                while (q.next())
                    rows.push_back(
                        {q.value(0).toString(), q.value(1).toLongLong(),
                         QDateTime::fromMSecsSinceEpoch(q.value(2).toLongLong(), Qt::UTC),
                         q.value(3).toInt() != 0, q.value(4).toLongLong(), q.value(5).toString()});
            } else {
                fault = q.lastError().databaseText().trimmed();
            }
        }
        // The block ends here so that db and its query are gone before removeDatabase. A fault is
        // only noted inside and thrown after the removal, so the error path does not leave the
        // connection registered.
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    if (!fault.isEmpty())
        throw Error(QStringLiteral("Nie można odczytać stanu publikowania MQTT z archiwum %1: %2")
                        .arg(ArchiveDescription(settings), fault));
    return rows;
}

// Positions count differently by backend: seq of a record on PostgreSQL, id of a block on SQLite.
// An empty archive gives 0, since max over no rows is NULL.
qint64 OutboxPosition::Newest()
{
    open();
    QSqlQuery q(db_);
    if (!q.exec(postgres() ? QStringLiteral("SELECT coalesce(max(seq), 0) FROM telvaro_record")
                           : QStringLiteral("SELECT coalesce(max(id), 0) FROM telvaro_block")) ||
        !q.next())
        Fail(settings_, q.lastError());
    return q.value(0).toLongLong();
}

// On SQLite it adds up n, the number of records in each later block: with blocks 7, 8 and 9
// holding 50, 50 and 20 records, position 7 gives 70. On PostgreSQL the records are rows of their
// own and are counted.
qint64 OutboxPosition::RecordsAfter(qint64 position)
{
    open();
    QSqlQuery q(db_);
    q.prepare(postgres()
                  ? QStringLiteral("SELECT count(*) FROM telvaro_record WHERE seq > ?")
                  : QStringLiteral("SELECT coalesce(sum(n), 0) FROM telvaro_block WHERE id > ?"));
    q.addBindValue(position);
    if (!q.exec() || !q.next())
        Fail(settings_, q.lastError());
    return q.value(0).toLongLong();
}

QString OutboxRowText(const OutboxRow& row)
{
    // All four values go into one arg call, so a percent sign in the broker's name is not taken
    // for a placeholder. A negative backlog, one not known yet, shows as "?".
    QString text =
        QStringLiteral("%1: %2, zaległe %3, pozycja %4")
            .arg(row.broker,
                 row.connected ? QStringLiteral("połączony") : QStringLiteral("rozłączony"),
                 row.backlog < 0 ? QStringLiteral("?") : QString::number(row.backlog),
                 QString::number(row.position));
    if (!row.error.isEmpty())
        text += QStringLiteral("; ") + row.error;
    return text;
}

// Answers true for PostgreSQL without connecting. For SQLite the file must exist and carry an
// application_id other than 0, the value SQLite gives a database in which none was set. A file
// that cannot be opened or queried counts as not made; nothing is thrown.
bool OutboxPosition::ArchiveMade(const ArchiveSettings& settings)
{
    if (settings.backend == ArchiveSettings::Backend::Postgres)
        return true;
    if (!QFileInfo::exists(settings.file))
        return false;
    const QString connection = UniqueConnection("made");
    bool made = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(settings.file);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=1000"));
        if (db.open()) {
            QSqlQuery q(db);
            made = q.exec(QStringLiteral("PRAGMA application_id")) && q.next() &&
                   q.value(0).toLongLong() != 0;
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    return made;
}
