#pragma once

#include <QString>

// The clock of the measuring system as the clock dialog shows it.
struct ClockFields {
    QString time; // "gg:mm:ss"
    QString date; // "rr-mm-dd"
};

// The command that reads the clock from the MASTER.
QString ReadClockCommand();

// The fields of a reply to the clock read. A reply that does not carry the
// clock gives empty fields; anything after the seconds is ignored.
ClockFields ClockFieldsOfReply(const QString& reply);

// The command that sets the clock. The fields go out unchecked, empty ones
// included: the module is the judge of what it accepts.
QString SetClockCommand(const QString& date, const QString& time);
