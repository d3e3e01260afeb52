#pragma once

#include <QDateTime>
#include <QtGlobal>

struct MeasuredRecord;

// A trend's time axis is the device's own clock, as the records carry it:
// seconds since 2000-01-01 00:00:00 of that clock, with no time zone and no
// daylight saving, so that every record sits where its date and time say.
double DeviceSeconds(qint32 yearMonth, qint32 day, qint32 hour, qint32 minute, qint32 second);
double DeviceSeconds(qint64 deviceTimeKey);
double DeviceSeconds(const MeasuredRecord& record);
// The archive's key (DeviceTimeKey) of a time on that axis.
qint64 DeviceTimeKeyOfSeconds(double seconds);
// The time on the axis as a date and time to show (UTC, so nothing shifts it).
QDateTime DeviceDateTime(double seconds);
// A date and time of the device's clock on the axis (its UTC fields are read).
double DeviceSecondsOf(const QDateTime& time);
