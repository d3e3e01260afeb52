#pragma once

#include "archive/RecordArchive.h"

#include <QString>

enum class ExportFormat {
    // The lines of "Zapisz dane": "Lp." counted from 1, "Data", "Godzina",
    // "Czujnik", "Pomiar", "Jednostka", "Prąd pętli [mA]", tabs, CR LF,
    // Windows-1250.
    RecordList,
    // UTF-8 with a header line, fields separated by ";" and quoted where they
    // hold ";", a quote or a line break; CR LF.
    Csv,
};

// The texts of the list's cells for an archived record.
QString ArchivedDate(qint64 deviceTime); // "rr-mm-dd"
QString ArchivedTime(qint64 deviceTime); // "gg:mm:ss"
QString ArchivedSensor(qint32 sensor);   // "Master A1", "Slave 3 B2"

// Writes the records of the query to `path` through a temporary file that
// replaces it only when everything is written, so a failed export leaves an
// existing file as it was. Returns the number of records written; throws
// Error when the file cannot be written.
qint64 ExportArchive(RecordArchive& archive, const ArchiveQuery& query, const QString& path,
                     ExportFormat format);
