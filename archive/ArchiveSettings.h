#pragma once

#include <QString>

class QSqlDatabase;

// Where the archive lives. Kept in a file of its own in the user's config
// folder (Telvaro.ini stays as it is). A password is never part of it: libpq
// takes it from its password file (~/.pgpass) or a service of its service
// file (~/.pg_service.conf), named here.
struct ArchiveSettings {
    enum class Backend { Sqlite, Postgres };

    Backend backend = Backend::Sqlite;
    QString file; // SQLite: the database file
    QString host; // PostgreSQL: empty with a service that names it
    int port = 5432;
    QString database;
    QString user;
    QString service; // a service of the service file; may stand for all of the above

    bool operator==(const ArchiveSettings&) const = default;
};

// The archive's settings file: <config folder>/Telvaro/Archiwum.ini.
QString ArchiveSettingsPath();
// The default database file: <data folder>/Telvaro/archiwum.sqlite.
QString DefaultArchiveFile();

// A missing file or key gives the default: SQLite in the default file.
ArchiveSettings LoadArchiveSettings(const QString& path);
// Throws Error when the file cannot be written.
void SaveArchiveSettings(const QString& path, const ArchiveSettings& settings);

// The place the settings name, for messages: the file, or user@host:port/db.
QString ArchiveDescription(const ArchiveSettings& settings);

// A connection to a PostgreSQL server gives up after this long.
constexpr int PostgresConnectSeconds = 5;

// Points a connection of Qt's PostgreSQL driver at the server the settings
// name (host and port, database, user, service; PostgresConnectSeconds).
void ConnectTo(QSqlDatabase& db, const ArchiveSettings& settings);

// A connection of Qt's driver, named `name`, to the archive's database, not
// yet opened: PostgreSQL as ConnectTo points it, SQLite at the file with the
// connect options given (a busy timeout, read-only).
QSqlDatabase ArchiveConnection(const ArchiveSettings& settings, const QString& name,
                               const QString& sqliteOptions);
