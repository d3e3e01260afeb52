#pragma once

#include "alarm/AlarmEvent.h"
#include "archive/ArchiveExport.h"

#include <vector>

// Writes the events (AlarmStore::History) to `path` as CSV by the rules of
// the archive's export (UTF-8, a header line, CR LF, quoted where needed, the
// numbers in the spreadsheet's form, ArchiveExport.h), through a temporary
// file that replaces it only when everything is written. Fields: "Nr" (the
// event's id), "Zdarzenie", "MASTER", "Moduł", "Kanał", "Poziom",
// "Priorytet", "Wartość", "Próg", "Data" and "Godzina" (the device's clock;
// empty for an event without a record), "Czas stacji", "Opis", "Kto",
// "Stacja", "Poprzednie progi", "Nowe progi", "Wystąpienie" (the id of the
// raised event a cleared or acknowledged one answers). Returns the number of
// events written; throws Error when the file cannot be written.
qint64 ExportAlarmEvents(const std::vector<AlarmEvent>& events, const QString& path,
                         CsvNumbers numbers);
