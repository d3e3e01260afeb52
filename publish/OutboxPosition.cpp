#include "publish/OutboxPosition.h"

#include "model/Error.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <atomic>

namespace
{

[[noreturn]] void Fail(const ArchiveSettings& settings, const QSqlError& e)
{
    const QString db = e.databaseText().trimmed();
    throw Error(QStringLiteral("Nie można odczytać ani zapisać pozycji publikowania MQTT w "
                               "archiwum %1: %2")
                    .arg(ArchiveDescription(settings), db.isEmpty() ? e.text().trimmed() : db));
}

} // namespace

OutboxPosition::OutboxPosition(ArchiveSettings settings, QString broker)
    : settings_(std::move(settings)), broker_(std::move(broker))
{
    static std::atomic<int> count{0};
    connection_ = QStringLiteral("telvaro-outbox-%1").arg(++count);
}

OutboxPosition::~OutboxPosition()
{
    Close();
}

void OutboxPosition::Close()
{
    if (db_.isValid())
        db_.close();
    db_ = QSqlDatabase();
    QSqlDatabase::removeDatabase(connection_);
}

void OutboxPosition::open()
{
    if (db_.isValid() && db_.isOpen())
        return;
    Close();
    db_ = QSqlDatabase::addDatabase(
        postgres() ? QStringLiteral("QPSQL") : QStringLiteral("QSQLITE"), connection_);
    if (postgres()) {
        ConnectTo(db_, settings_);
    } else {
        db_.setDatabaseName(settings_.file);
        db_.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    }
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
    if (postgres() && q.value(0).toBool())
        return;
    if (!q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS telvaro_outbox (broker TEXT PRIMARY "
                               "KEY, position BIGINT NOT NULL, updated BIGINT NOT NULL)"))) {
        const QSqlError e = q.lastError();
        Close();
        Fail(settings_, e);
    }
}

std::optional<qint64> OutboxPosition::Load()
{
    open();
    QSqlQuery q(db_);
    q.prepare(QStringLiteral("SELECT position FROM telvaro_outbox WHERE broker = ?"));
    q.addBindValue(broker_);
    if (!q.exec())
        Fail(settings_, q.lastError());
    if (!q.next())
        return std::nullopt;
    return q.value(0).toLongLong();
}

void OutboxPosition::Save(qint64 position)
{
    open();
    QSqlQuery q(db_);
    q.prepare(QStringLiteral("INSERT INTO telvaro_outbox (broker, position, updated) VALUES (?, ?, "
                             "?) ON CONFLICT (broker) DO UPDATE SET position = excluded.position, "
                             "updated = excluded.updated"));
    q.addBindValue(broker_);
    q.addBindValue(position);
    q.addBindValue(QDateTime::currentMSecsSinceEpoch());
    if (!q.exec()) {
        const QSqlError e = q.lastError();
        Close();
        Fail(settings_, e);
    }
}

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
