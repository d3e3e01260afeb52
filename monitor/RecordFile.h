#pragma once

#include <QString>
#include <functional>

class RecordList;

// Writes the record list to a text file: one line a row in the order shown,
// the seven columns joined by tabs, CR LF after every line, Windows-1250. The
// file is created or replaced whole, through a new file in the same folder.
// Before the first line, the index of the last row is logged. Throws Error
// naming the file and the system's reason when the new file cannot be created
// (nothing is logged then), a write fails or it cannot take the old one's
// place; a file that was there then stays as it was.
void SaveRecordList(const RecordList& list, const QString& path,
                    const std::function<void(const QString&)>& logLine);

// The name with ".txt" added when its file name has no extension, as the
// file-save dialog does with its default extension.
QString WithDefaultSuffix(const QString& name);
