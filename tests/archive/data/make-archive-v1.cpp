// make-archive-v1 <file>: made archive-v1.sqlite beside it with RecordArchive
// as it was at schema version 1 (commit 45e1e4e), linked against that
// commit's telvaro_archive and telvaro_model. Kept to show what the file
// holds; RecordArchive of version 2 would write blocks, so it is not built.
#include "archive/RecordArchive.h"
#include <QCoreApplication>
#include <QFile>
#include <cstdio>

namespace
{
MeasuredRecord Rec(qint32 sensor, qint32 yearMonth, qint32 day, qint32 hour, qint32 minute,
                   qint32 second, qint64 reading, QString value, QString unit, QString current,
                   qint64 receivedMs)
{
    MeasuredRecord r;
    r.sensor = sensor;
    r.yearMonth = yearMonth;
    r.day = day;
    r.hour = hour;
    r.minute = minute;
    r.second = second;
    r.reading = reading;
    r.value = std::move(value);
    r.unit = std::move(unit);
    r.current = std::move(current);
    r.receivedMs = receivedMs;
    return r;
}
} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QString path = QString::fromLocal8Bit(argv[1]);
    QFile::remove(path);
    ArchiveSettings s;
    s.file = path;
    RecordArchive archive(s);
    if (!archive.Open()) {
        std::printf("%s\n", qPrintable(archive.Fault()));
        return 1;
    }
    const QStringList units = {QStringLiteral("°C"), QStringLiteral("m³/h"), QStringLiteral("%"),
                               QStringLiteral("ąęółśżźćń ĄĘÓŁŚŻŹĆŃ"), QString()};
    const qint32 june = 25 * 16 + 6;
    // MASTER A: module 0 channels 0..2 and module 3 channel 2, replies of a
    // module's records a second apart, each reply one received time.
    archive.SetMaster(QStringLiteral("192.168.1.20:4001"));
    qint64 received = 1'750'000'000'000;
    for (int reply = 0; reply < 6; ++reply) {
        std::vector<MeasuredRecord> rows;
        for (int i = 0; i < 30; ++i) {
            const int t = reply * 10 + i / 3; // seconds since 12:00:00
            const qint32 sensor = i % 3 == 2 ? 3 * 8 + 2 : i % 3;
            const qint64 reading = 400 + (t * 37 + sensor * 11) % 1601;
            rows.push_back(
                Rec(sensor, june, 14, 12, t / 60, t % 60, reading,
                    QString::number(double(reading - 400) / 16, 'f', 3).replace(u'.', u','),
                    units[sensor % 4],
                    QString::number(double(reading) / 100, 'f', 2).replace(u'.', u','), received));
        }
        archive.Store(rows, nullptr);
        received += 60'000;
    }
    // A restart: the module sends everything again from index 0, then two new ones.
    {
        std::vector<MeasuredRecord> rows;
        for (int t = 0; t < 20; ++t) {
            const qint64 reading = 400 + (t * 37) % 1601;
            rows.push_back(Rec(
                0, june, 14, 12, t / 60, t % 60, reading,
                QString::number(double(reading - 400) / 16, 'f', 3).replace(u'.', u','), units[0],
                QString::number(double(reading) / 100, 'f', 2).replace(u'.', u','), received));
        }
        rows.push_back(Rec(0, june, 14, 12, 1, 0, 999, QStringLiteral("37,437"), units[0],
                           QStringLiteral("9,99"), received));
        rows.push_back(Rec(0, june, 14, 12, 1, 1, 998, QStringLiteral("37,375"), units[0],
                           QStringLiteral("9,98"), received));
        archive.Store(rows, nullptr);
        received += 60'000;
    }
    // Records that look alike: the same time with another reading, the same
    // reading and time on another channel, a digital channel with no unit, a
    // clock set back (older times after newer ones), fields held at the limit.
    {
        std::vector<MeasuredRecord> rows;
        rows.push_back(Rec(1, june, 14, 12, 0, 5, 1234, QStringLiteral("wyłączony"), QString(),
                           QString(), received));
        rows.push_back(Rec(1, june, 14, 12, 0, 5, 1235, QStringLiteral("wyłączony"), QString(),
                           QString(), received));
        rows.push_back(Rec(2, june, 14, 12, 0, 5, 1234, QStringLiteral("wyłączony"), QString(),
                           QString(), received + 3));
        for (int i = 0; i < 24; ++i)
            rows.push_back(Rec(13, june, 14, 11, 59 - i, 7, i % 2, QStringLiteral("%1").arg(i % 2),
                               QString(), QString(), received + i));
        rows.push_back(Rec(254, 99 * 16 + 12, 31, 23, 59, 59, 65535,
                           QStringLiteral("błąd czujnika"), QStringLiteral("Pa"),
                           QStringLiteral("20,00"), received));
        rows.push_back(Rec(254, 0, 0, 0, 0, 0, 0, QStringLiteral("żółć"), QStringLiteral("Pa"),
                           QStringLiteral("0,00"), received));
        rows.push_back(Rec(254, june, 63, 63, 63, 63, -5, QStringLiteral("-0,5"),
                           QStringLiteral("Pa"), QStringLiteral("3,96"), received));
        rows.push_back(Rec(254, june, 15, 0, 0, 1, qint64(1) << 40, QStringLiteral("∞"),
                           QStringLiteral("Pa"), QStringLiteral("—"), received));
        archive.Store(rows, nullptr);
        received += 60'000;
    }
    // MASTER B: the same sensors and times as A, other readings, a clock an
    // hour off, and a reply whose received times differ record by record.
    archive.SetMaster(QStringLiteral("10.0.0.7:4001"));
    for (int reply = 0; reply < 5; ++reply) {
        std::vector<MeasuredRecord> rows;
        for (int i = 0; i < 32; ++i) {
            const int t = reply * 8 + i / 4;
            const qint32 sensor = 8 + i % 4;
            const qint64 reading = 100 * sensor + t;
            rows.push_back(Rec(sensor, june, 14, 13, t / 60, t % 60, reading,
                               QStringLiteral("%1,%2").arg(reading / 10).arg(reading % 10),
                               units[(sensor + t) % 5], QStringLiteral("12,00"),
                               reply == 2 ? received + i * 7 : received));
        }
        // The same records as A at the same times: another MASTER, so kept.
        rows.push_back(Rec(0, june, 14, 12, 0, 0, 400, QStringLiteral("0,000"), units[0],
                           QStringLiteral("4,00"), received));
        archive.Store(rows, nullptr);
        // A reply sent twice (the answer was late, the request repeated).
        if (reply == 3)
            archive.Store(rows, nullptr);
        received += 60'000;
    }
    std::printf("%lld records in %s\n", archive.Count(), qPrintable(path));
    return 0;
}
