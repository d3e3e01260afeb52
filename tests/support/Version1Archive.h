#pragma once

#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>

// The records of tests/archive/data/archive-v1.sqlite.
inline constexpr qint64 Version1FixtureRecords = 374;

// An archive of schema version 1 (a row a record) at `file`: a copy of
// `fixture` (tests/archive/data/archive-v1.sqlite) with `more` rows of its
// first MASTER added straight into the version's table, eight sensors each at
// times of their own, as that version's program would have kept them. Empty
// when made, otherwise why not.
inline QString MakeVersion1Archive(const QString& fixture, const QString& file, qint64 more)
{
    if (!QFile::copy(fixture, file))
        return QStringLiteral("cannot copy %1 to %2").arg(fixture, file);
    if (!QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return QStringLiteral("cannot make %1 writable").arg(file);
    if (more == 0)
        return {};
    QString why;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "version1");
        db.setDatabaseName(file);
        if (!db.open()) {
            why = db.lastError().text();
        } else {
            QSqlQuery q(db);
            if (!q.exec(
                    QStringLiteral(
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                        "%1) "
                        "INSERT INTO telvaro_record SELECT 1, 100 + i % 8, 7000000000 + i, i, 1, "
                        "1750000000000 FROM n")
                        .arg(more)))
                why = q.lastError().text();
            q = QSqlQuery();
            db.close();
        }
    }
    QSqlDatabase::removeDatabase("version1");
    return why;
}
