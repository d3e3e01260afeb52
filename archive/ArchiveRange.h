#pragma once

#include "archive/ArchiveSettings.h"

#include <QSqlDatabase>
#include <QString>
#include <functional>
#include <memory>

class ListingTexts;
struct sqlite3;

// Reads one sensor's records over a range of device time, for the trends: the
// device time, the reading, the value as a number and the unit as listed, in
// the order of device time. It
// has a connection of its own to the archive's database (a reader beside the
// station's writer: SQLite in WAL mode lets both work at once), opened on the
// first read and again whenever the settings change.
class ArchiveRangeReader
{
public:
    ArchiveRangeReader();
    ~ArchiveRangeReader();
    ArchiveRangeReader(const ArchiveRangeReader&) = delete;
    ArchiveRangeReader& operator=(const ArchiveRangeReader&) = delete;

    // The device time, the reading (f1 * 256 + f2: the state of a contact
    // input or a relay, whose value is always 0), the value (NaN where the
    // list showed none) and the unit of one record.
    using EachRecord =
        std::function<void(qint64 time, qint64 reading, double value, const QString& unit)>;

    // The records of `sensor` (module * 8 + channel) with device times from..to
    // (DeviceTimeKey, both included) from this MASTER ("address:port"), or from
    // every MASTER when it is empty, each given to `each`. Throws Error when
    // the archive cannot be read.
    void Read(const ArchiveSettings& settings, const QString& master, qint32 sensor, qint64 from,
              qint64 to, const EachRecord& each);
    // The same without the reading: the device time, the value and the unit.
    void Read(const ArchiveSettings& settings, const QString& master, qint32 sensor, qint64 from,
              qint64 to, const std::function<void(qint64, double, const QString&)>& each);

private:
    void open(const ArchiveSettings& settings);
    void readBlocks(sqlite3* db, const QString& master, qint32 sensor, qint64 from, qint64 to,
                    const EachRecord& each);

    QString connection_;
    ArchiveSettings settings_;
    QSqlDatabase db_;
    QString numberColumn_; // of a row's listing: a column or an expression
    // The texts of the listings read, while the connection lives.
    std::unique_ptr<ListingTexts> texts_;
};
