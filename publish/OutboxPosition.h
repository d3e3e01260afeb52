#pragma once

#include "archive/ArchiveSettings.h"

#include <QDateTime>
#include <QSqlDatabase>
#include <QString>
#include <optional>
#include <vector>

struct PublisherStatus;

// A row of telvaro_outbox as `telvaro-collect --status` shows it.
struct OutboxRow {
    QString broker; // "host:port/client id"
    qint64 position = 0;
    QDateTime updated; // UTC
    bool connected = false;
    qint64 backlog = -1;
    QString error;
};

// "127.0.0.1:1883/telvaro-hala-1: połączony, zaległe 0, pozycja 1234": a
// row of the status, with its last error after "; ".
QString OutboxRowText(const OutboxRow& row);

// Where a publisher stands in the archive: the block (on PostgreSQL the seq)
// up to which the broker has acknowledged every record, one row a broker in
// the archive's own table telvaro_outbox (broker, position, updated,
// connected, backlog, error: the last three its status), so a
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
    // With the publisher's status, when given, for `telvaro-collect --status`.
    void Save(qint64 position, const PublisherStatus* status = nullptr);
    // The acknowledged position of one MASTER's records at a broker, shared
    // by every publisher that reaches the archive: the one that holds the
    // MASTER's lease publishes it from there, so a standby that takes a
    // MASTER over goes on where its former holder's broker acknowledged.
    // Rows of their own ("master <address:port>@<host:port>"), not shown by
    // ReadAll.
    static QString MasterRow(const QString& broker, const QString& master);
    // The alarms' events have positions of their own beside the records':
    // the id of the newest event up to which the broker acknowledged them
    // all, in the row "alarms <row>" of the publisher's row or of a MASTER's
    // (not shown by ReadAll either).
    static QString AlarmsRow(const QString& row);
    std::optional<qint64> LoadRow(const QString& row);
    void SaveRows(const std::vector<std::pair<QString, qint64>>& rows);
    // The newest block (seq) of the archive; 0 when it holds none.
    qint64 Newest();
    // The records stored after `position`.
    qint64 RecordsAfter(qint64 position);

    void Close();

    // Whether the archive's own schema is there: a SQLite file that its
    // writer has not made yet is left to the writer (an archive that two
    // connections make at the same moment can be taken for a foreign file).
    // Always true on PostgreSQL.
    static bool ArchiveMade(const ArchiveSettings& settings);

    // Every row, by broker; none when the archive has no such table yet.
    // Throws Error.
    static std::vector<OutboxRow> ReadAll(const ArchiveSettings& settings);

private:
    void open();
    bool postgres() const { return settings_.backend == ArchiveSettings::Backend::Postgres; }

    ArchiveSettings settings_;
    QString broker_;
    QString connection_;
    QSqlDatabase db_;
};
