#pragma once

#include <QByteArray>
#include <QStringView>

struct AlarmEvent;

// <prefix>/<master>/<module>/<channel>/alarm, the channel by its name.
QByteArray AlarmTopic(const QByteArray& prefix, QStringView master, int module, int channel);

// One event of the alarms as a subscriber gets it (not retained: events are
// history, the list of alarms is the window's):
// {"id":812,"master":"hala-1","module":2,"channel":"A3","event":"raised",
//  "level":"HH","priority":1,"value":96.5,"limit":95,"unit":null,
//  "text":"Temperatura pieca","device_time":"2025-06-14T12:30:05",
//  "station_time":"2025-06-14T10:30:07.125Z","operator":null,
//  "station":"telvaro-collect hala-1","old_limits":null,"new_limits":null,
//  "raised_id":null}
// event is the archive's code of the kind (raised, cleared, acknowledged,
// limits), level its code of the level (null for a change of limits); value
// and limit the shortest digits of the number (null where the event has
// none); unit "mA" for a loop fault's current, "s" for the age of stale
// values, null where the value is in the channel's unit or is a state;
// device_time the module's clock of the record that caused it (null for a
// live value, the operator, a date no calendar has); operator who
// acknowledged or changed the limits; old_limits and new_limits the limits'
// lines of a change; raised_id the raised event a cleared or acknowledged
// one answers.
QByteArray AlarmPayload(const AlarmEvent& event, QStringView master);
