#pragma once

#include "archive/MasterLease.h"

#include <QDateTime>
#include <QString>
#include <vector>

// What `telvaro-collect --status` prints: a line for each row of the
// collectors' status table, in its order, in aligned columns. Times are told
// as their age at `now`; a row written more than staleSeconds before `now`
// is marked, since its collector has stopped writing (gone, or cut off from
// the archive).
QString FormatStatus(const std::vector<MasterStatus>& rows, const QDateTime& now,
                     qint64 staleSeconds);

// An age as the status shows it: "12 s temu", "5 min temu", "3 h temu",
// "2 d temu"; "brak" for an invalid time.
QString AgeText(const QDateTime& then, const QDateTime& now);
