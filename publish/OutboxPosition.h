#pragma once

#include "archive/ArchiveSettings.h"

#include <QSqlDatabase>
#include <QString>
#include <optional>

// Where a publisher stands in the archive: the block (on PostgreSQL the seq)
// up to which the broker has acknowledged every record, one row a broker in
// the archive's own table telvaro_outbox (broker, position, updated), so a
// publisher that starts again, on any machine of the plant that reaches the
// archive, goes on from there. A connection of its own, used on the thread
// that made the object; the archive's schema must exist (RecordArchive::Open
// makes it first: a file that holds only this table would be no archive).
class OutboxPosition final
{
public:
    OutboxPosition(ArchiveSettings settings, QString broker);
    ~OutboxPosition();
    OutboxPosition(const OutboxPosition&) = delete;
    OutboxPosition& operator=(const OutboxPosition&) = delete;

    // Each call opens the connection when it is not open. Throw Error with the
    // operator's sentence when the archive cannot be read or written.
    std::optional<qint64> Load();
    void Save(qint64 position);
    // The newest block (seq) of the archive; 0 when it holds none.
    qint64 Newest();
    // The records stored after `position`.
    qint64 RecordsAfter(qint64 position);

    void Close();

private:
    void open();
    bool postgres() const { return settings_.backend == ArchiveSettings::Backend::Postgres; }

    ArchiveSettings settings_;
    QString broker_;
    QString connection_;
    QSqlDatabase db_;
};
