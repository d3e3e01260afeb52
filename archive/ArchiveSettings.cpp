/*
 * Turns the archive's settings between an INI file, a line of text for messages and a Qt database
 * connection. LoadArchiveSettings and SaveArchiveSettings share the group and key names, so a key
 * renamed in one must be renamed in the other. ArchiveConnection registers the connection and
 * leaves the PostgreSQL parameters to ConnectTo; opening it is left to the caller. No state is
 * kept between calls.
 */
#include "archive/ArchiveSettings.h"

#include "model/Error.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QSqlDatabase>
#include <QStandardPaths>

namespace
{

// LoadArchiveSettings compares with the same word "postgresql": changed here alone, a saved
// PostgreSQL choice would load as SQLite.
QString BackendName(ArchiveSettings::Backend backend)
{
    return backend == ArchiveSettings::Backend::Postgres ? QStringLiteral("postgresql")
                                                         : QStringLiteral("sqlite");
}

} // namespace

QString ArchiveSettingsPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Telvaro/Archiwum.ini");
}

QString DefaultArchiveFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/Telvaro/archiwum.sqlite");
}

ArchiveSettings LoadArchiveSettings(const QString& path)
{
    ArchiveSettings s;
    s.file = DefaultArchiveFile();
    if (!QFileInfo::exists(path))
        return s;
    QSettings ini(path, QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("Archiwum"));
    // Trimmed and in lower case, so " PostgreSQL " counts too; any other word, or none, means
    // SQLite.
    const QString backend = ini.value(QStringLiteral("Backend")).toString().trimmed().toLower();
    s.backend = backend == QStringLiteral("postgresql") ? ArchiveSettings::Backend::Postgres
                                                        : ArchiveSettings::Backend::Sqlite;
    const QString file = ini.value(QStringLiteral("File")).toString();
    if (!file.isEmpty())
        s.file = file;
    s.host = ini.value(QStringLiteral("Host")).toString();
    bool ok = false;
    const int port = ini.value(QStringLiteral("Port")).toInt(&ok);
    // Text that is no number, 0 or 70000 leaves the port at 5432.
    if (ok && port > 0 && port < 65536)
        s.port = port;
    s.database = ini.value(QStringLiteral("Database")).toString();
    s.user = ini.value(QStringLiteral("User")).toString();
    s.service = ini.value(QStringLiteral("Service")).toString();
    return s;
}

void SaveArchiveSettings(const QString& path, const ArchiveSettings& s)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    {
        QSettings ini(path, QSettings::IniFormat);
        ini.beginGroup(QStringLiteral("Archiwum"));
        ini.setValue(QStringLiteral("Backend"), BackendName(s.backend));
        ini.setValue(QStringLiteral("File"), s.file);
        ini.setValue(QStringLiteral("Host"), s.host);
        ini.setValue(QStringLiteral("Port"), s.port);
        ini.setValue(QStringLiteral("Database"), s.database);
        ini.setValue(QStringLiteral("User"), s.user);
        ini.setValue(QStringLiteral("Service"), s.service);
        ini.endGroup();
        // Writes the file now, so that status() can tell of a failure; left to the destructor, the
        // error would go unseen.
        ini.sync();
        if (ini.status() != QSettings::NoError)
            throw Error(QStringLiteral("Nie można zapisać ustawień archiwum do pliku %1")
                            .arg(QDir::toNativeSeparators(path)));
    }
}

QString ArchiveDescription(const ArchiveSettings& s)
{
    if (s.backend == ArchiveSettings::Backend::Sqlite)
        return QDir::toNativeSeparators(s.file);
    // A service is shown only without a host; with both, the text gives the host and omits the
    // service.
    if (!s.service.isEmpty() && s.host.isEmpty())
        return QStringLiteral("service=%1").arg(s.service);
    QString where = s.host.isEmpty() ? QStringLiteral("localhost") : s.host;
    where += u':' + QString::number(s.port);
    if (!s.database.isEmpty())
        where += u'/' + s.database;
    // With no host or service, user "anna" and database "plant" give "anna@localhost:5432/plant".
    return s.user.isEmpty() ? where : s.user + u'@' + where;
}

void ConnectTo(QSqlDatabase& db, const ArchiveSettings& settings)
{
    // The port goes only with a host: set alone, the default 5432 would override the port of a
    // service.
    if (!settings.host.isEmpty()) {
        db.setHostName(settings.host);
        db.setPort(settings.port);
    }
    if (!settings.database.isEmpty())
        db.setDatabaseName(settings.database);
    if (!settings.user.isEmpty())
        db.setUserName(settings.user);
    QString options = QStringLiteral("connect_timeout=%1").arg(PostgresConnectSeconds);
    // Qt separates connect options by semicolons: "connect_timeout=5;service=plant".
    if (!settings.service.isEmpty())
        options += QStringLiteral(";service=") + settings.service;
    db.setConnectOptions(options);
}

QSqlDatabase ArchiveConnection(const ArchiveSettings& settings, const QString& name,
                               const QString& sqliteOptions)
{
    const bool postgres = settings.backend == ArchiveSettings::Backend::Postgres;
    // A name already in use would replace the connection registered under it, so each live
    // connection needs its own.
    QSqlDatabase db = QSqlDatabase::addDatabase(
        postgres ? QStringLiteral("QPSQL") : QStringLiteral("QSQLITE"), name);
    if (postgres) {
        ConnectTo(db, settings);
    } else {
        db.setDatabaseName(settings.file);
        db.setConnectOptions(sqliteOptions);
    }
    return db;
}
