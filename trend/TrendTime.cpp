/*
 * Converts between three forms of the device's clock: separate date and time fields, the packed
 * archive key, and seconds since the start of 2000. UTC serves only as a calendar without shifts.
 */
#include "trend/TrendTime.h"

#include "model/MeasuredRecord.h"

#include <algorithm>

namespace
{

// Days from 2000-01-01 to y-m-d of the proleptic Gregorian calendar.
qint64 DaysSince2000(qint64 y, qint64 m, qint64 d)
{
    // The year is counted from March, which puts the leap day last. 2000-01-01 becomes year 1999
    // with era 4, yoe 399, doy 306 and doe 146037, and 584388 + 146037 - 730425 gives 0.
    y -= m <= 2;
    const qint64 era = (y >= 0 ? y : y - 399) / 400;
    const qint64 yoe = y - era * 400;
    const qint64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const qint64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 730425; // 730425: 2000-01-01 counted from 0000-03-01
}

constexpr qint64 SecondsOf2000 = 946684800; // 2000-01-01T00:00:00Z since the epoch

} // namespace

double DeviceSeconds(qint32 yearMonth, qint32 day, qint32 hour, qint32 minute, qint32 second)
{
    // yearMonth is (year - 2000) * 16 + month: 387 gives 24 and 3, March 2024. A month or day of 0
    // counts as 1.
    const qint64 year = 2000 + std::max(yearMonth, 0) / 16;
    const qint64 month = std::clamp(yearMonth % 16, 1, 12);
    return double(DaysSince2000(year, month, std::max(day, 1)) * 86400 + qint64(hour) * 3600 +
                  qint64(minute) * 60 + second);
}

double DeviceSeconds(qint64 key)
{
    return DeviceSeconds(qint32(key >> 24), qint32((key >> 18) & 63), qint32((key >> 12) & 63),
                         qint32((key >> 6) & 63), qint32(key & 63));
}

double DeviceSeconds(const MeasuredRecord& r)
{
    return DeviceSeconds(r.yearMonth, r.day, r.hour, r.minute, r.second);
}

QDateTime DeviceDateTime(double seconds)
{
    return QDateTime::fromSecsSinceEpoch(qint64(seconds) + SecondsOf2000, Qt::UTC);
}

double DeviceSecondsOf(const QDateTime& time)
{
    const QDateTime naive(time.date(), time.time(), Qt::UTC);
    return double(naive.toSecsSinceEpoch() - SecondsOf2000);
}

qint64 DeviceTimeKeyOfSeconds(double seconds)
{
    // The upper bound is 2099-12-31 23:59:59.
    const QDateTime t = DeviceDateTime(std::clamp(seconds, 0.0, 3155759999.0));
    const QDate d = t.date();
    const QTime c = t.time();
    const qint64 yearMonth = qint64(d.year() - 2000) * 16 + d.month();
    return (yearMonth << 24) | (qint64(d.day()) << 18) | (qint64(c.hour()) << 12) |
           (qint64(c.minute()) << 6) | c.second();
}
