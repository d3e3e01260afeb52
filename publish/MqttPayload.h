#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>
#include <QtGlobal>
#include <optional>

struct ArchivedRecord;
class BusHealth;

// What a subscriber is told of a value, by the window's own rules: stale as
// the preview greys a row (Preview::StaleAgeMs), a loop open below 3.60 mA and
// over range above 21.00 mA as the cells are coloured (model/LoopCheck.h).
enum class Quality { Good, Stale, LoopOpen, LoopOverRange };
// "good", "stale", "loop_open", "loop_over_range".
const char* QualityName(Quality quality);
// A record's quality, by its "Prąd pętli [mA]" text; a record without a loop
// current (a contact input, a relay) is good. A record is never stale.
Quality RecordQuality(QStringView currentText);
// A live value's: stale when the preview says its row is (staleAgeMs), else by
// its loop current in hundredths of a mA, when it has one.
Quality LiveQuality(std::optional<qint64> staleAgeMs, std::optional<qint32> currentHundredths);

// A topic level made of a name: "/", "+" and "#" would split it or make a
// wildcard of it, and become "_".
QByteArray TopicLevel(QStringView name);
// <prefix>/<master>/<module>/<channel>/record and .../value, the channel by
// its name ("A1".."C2"); <prefix>/<master>/<module>/health;
// <prefix>/<station>/status.
QByteArray RecordTopic(const QByteArray& prefix, QStringView master, int module, int channel);
QByteArray ValueTopic(const QByteArray& prefix, QStringView master, int module, int channel);
QByteArray HealthTopic(const QByteArray& prefix, QStringView master, int module);
QByteArray StatusTopic(const QByteArray& prefix, QStringView station);

// One record as a subscriber gets it:
// {"master":"hala-1","module":2,"channel":"A3","device_time":"2025-06-14T12:30:05",
//  "received":"2025-06-14T10:30:07.125Z","reading":800,"value":25.000,"unit":"°C",
//  "current":8.00,"quality":"good"}
// device_time is the module's clock as it keeps it (no zone; null for a date
// no calendar has), received the station's clock in UTC. value and current
// are numbers with the digits the list shows (null where it shows none).
void AppendRecordPayload(QByteArray& out, const ArchivedRecord& record, QStringView master);
QByteArray RecordPayload(const ArchivedRecord& record, QStringView master);

// A live value of the preview, as the window shows it.
struct LiveValue {
    QString master; // the MASTER's name
    int module = 0;
    int channel = 0;
    QString value; // the digits the preview shows ("25.000"); empty: none
    QString unit;
    std::optional<qint32> current; // hundredths of a mA
    Quality quality = Quality::Good;
    qint64 receivedMs = 0;
    qint64 deviceTime = 0; // DeviceTimeKey of the module's clock; 0: not known
};
QByteArray ValuePayload(const LiveValue& value);

// A module's bus health, as "Widok / Stan magistrali" shows it.
struct ModuleHealth {
    QString master;
    int module = 0;
    qint64 lastGoodMs = -1; // -1: never
    qint64 medianUs = -1;   // -1: no reply timed yet
    qint64 worstUs = 0;
    qint64 exchanges = 0, repeats = 0, failures = 0;
    qint64 receivedMs = 0; // when it was taken
};
ModuleHealth HealthOf(const BusHealth& health, const QString& master, int module);
QByteArray HealthPayload(const ModuleHealth& health);

// The parts of the payloads, for whoever builds one of its own.
// "2025-06-14T12:30:05" of a DeviceTimeKey; empty for a date no calendar has.
QByteArray DeviceTimeText(qint64 key);
// "2025-06-14T10:30:07.125Z" of ms since 1970.
QByteArray UtcText(qint64 ms);
// A DeviceTimeText as a JSON string; null for 0 (not known) or a date no
// calendar has.
void AppendDeviceTime(QByteArray& out, qint64 key);
// The text as a JSON string, its quotes included.
void AppendJsonString(QByteArray& out, QStringView text);
// A list's number text ("25.000", "25,000", "1.235E004") as a JSON number
// with the same digits; "null" for a text that holds no number.
QByteArray JsonNumber(QStringView text);
