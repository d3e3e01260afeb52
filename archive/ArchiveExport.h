#pragma once

#include "archive/RecordArchive.h"

#include <QString>

class QLocale;

enum class ExportFormat {
    // The lines of "Zapisz dane": "Lp." counted from 1, "Data", "Godzina",
    // "Czujnik", "Pomiar", "Jednostka", "Prąd pętli [mA]", tabs, CR LF,
    // Windows-1250.
    RecordList,
    // UTF-8 with a header line, fields quoted where they hold the separator,
    // a quote or a line break; CR LF; no blanks around a field (a unit the
    // module pads comes out bare). Its numbers as CsvNumbers says.
    Csv,
};

// How the CSV writes its numbers and parts its fields. A spreadsheet takes a
// field for a number only in the form of its own locale: LibreOffice Calc in
// Polish reads "56.560" as a text and "13.05" as the 13th of May.
enum class CsvNumbers {
    // The numbers as the list showed them, ";" between the fields.
    AsListed,
    // 56,560 and ";" between the fields: Polish, as most of Europe.
    DecimalComma,
    // 56.560 and "," between the fields: English.
    DecimalPoint,
};

// The form a spreadsheet in `locale` reads as numbers.
CsvNumbers CsvNumbersOf(const QLocale& locale);

// The pieces of the CSV, for every export of the program that writes one.
// ";" between the fields, or "," with the decimal point.
QChar CsvSeparator(CsvNumbers numbers);
// The field, quoted when it holds the separator, a quote or a line break.
QString CsvField(const QString& text, QChar separator);
// A number as the list showed it ("25.750", "-1.235E004", "0") in the
// spreadsheet's form: the same digits, its decimal mark. The list writes no
// thousands separators, so the one "." or "," is the decimal mark; a text
// that is no such number stays as it is.
QString CsvNumber(const QString& listed, CsvNumbers numbers);
// The full date of a spreadsheet, 20rr-mm-dd, where the device's fields make
// one; otherwise the list's "rr-mm-dd".
QString CsvDate(qint64 deviceTime);
// The station's time with its milliseconds after the decimal mark, or Calc
// in Polish reads it as a text (QDateTime::toString's form).
QString CsvReceivedFormat(CsvNumbers numbers);

// The texts of the list's cells for an archived record.
QString ArchivedDate(qint64 deviceTime); // "rr-mm-dd"
QString ArchivedTime(qint64 deviceTime); // "gg:mm:ss"
QString ArchivedSensor(qint32 sensor);   // "Master A1", "Slave 3 B2"

// Writes the records of the query to `path` through a temporary file that
// replaces it only when everything is written, so a failed export leaves an
// existing file as it was. Returns the number of records written; throws
// Error when the file cannot be written.
qint64 ExportArchive(RecordArchive& archive, const ArchiveQuery& query, const QString& path,
                     ExportFormat format, CsvNumbers numbers = CsvNumbers::AsListed);
