#pragma once

#include "archive/ArchiveSettings.h"

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

// What a viewer of the archive needs besides its records: the MASTERs the
// archive holds records of, and where its insert order stands now, so that a
// reader that follows new records (RecordArchive::Follow) starts after what
// it has read. A read-only connection of its own, opened on the first call
// and again whenever the settings change; from the thread that made it.
class ArchiveCatalog
{
public:
    ArchiveCatalog();
    ~ArchiveCatalog();
    ArchiveCatalog(const ArchiveCatalog&) = delete;
    ArchiveCatalog& operator=(const ArchiveCatalog&) = delete;

    // The addresses ("address:port") of telvaro_master, sorted. An archive
    // file that is not there yet holds none. Throws Error with the operator's
    // sentence when the archive cannot be read.
    QStringList Masters(const ArchiveSettings& settings);
    // The block (SQLite) or seq (PostgreSQL) stored last, as
    // ArchivedRecord::block counts them; 0 for an empty archive. Throws Error.
    qint64 LastBlock(const ArchiveSettings& settings);

private:
    bool open(const ArchiveSettings& settings);
    QStringList masters(const ArchiveSettings& settings);
    qint64 lastBlock(const ArchiveSettings& settings);

    QString connection_;
    ArchiveSettings settings_;
    QSqlDatabase db_;
};
