#pragma once

#include "archive/ArchiveSettings.h"
#include "link/CommandLog.h"

#include <QString>
#include <QStringList>
#include <vector>

// One MASTER of the collector: a section "[Master <name>]" of its settings
// file.
struct MasterSettings {
    QString name; // the section's name after "Master "
    QString address;
    int port = 1001;
    qint64 downloadSeconds = 1; // the download pass's period, 0: none
    qint64 previewSeconds = 0;  // the live preview's period, 0: none
    bool enabled = true;

    // The MASTER as the archive and the leases name it.
    QString Key() const { return address + u':' + QString::number(port); }
    bool operator==(const MasterSettings&) const = default;
};

// The collector's settings file (/etc/telvaro/collect.ini when installed):
// [Archiwum] with the keys of Archiwum.ini, [Collector] (Name,
// StatusSeconds, LogLines) and a section "[Master <name>]" for each MASTER
// (Address, Port, DownloadSeconds, PreviewSeconds, Enabled). Read with the
// rules of the program's other settings files (IniFile); a blank followed by
// ";" starts a comment at the end of a value.
struct CollectSettings {
    ArchiveSettings archive;
    QString name; // this collector's name; the host name when the file names none
    int statusSeconds = 5;
    int logLines = 4096;
    std::vector<MasterSettings> masters; // in the order of the file
    // Sections left out, each with why: one sentence each for the journal.
    QStringList warnings;
};

inline constexpr const char* DefaultCollectSettingsPath = "/etc/telvaro/collect.ini";

// defaultArchiveFile: the SQLite file when [Archiwum] names none. Throws
// Error when the file cannot be read. A MASTER section that cannot be used
// (no address, a port or period that is no number, an address and port
// another section has already) is left out with a warning.
CollectSettings LoadCollectSettings(const QString& path, const QString& defaultArchiveFile);

// Where a collector's SQLite archive lies when its settings name no file:
// in the service's state folder ($STATE_DIRECTORY) when there is one.
QString CollectorArchiveFile();

// The command log of a MASTER in a collector, for the journal's dump after a
// fault: a ring of `lines` lines in four blocks, the oldest dropped whole,
// never more than RingBlockBytes a block, a line of more than
// RingLongestLine characters (a record reply, up to 16 KiB) kept as its
// beginning and the count of the rest, and the blocks not packed. So a
// MASTER's log holds at most 4 * RingBlockBytes = 64 KiB, some 300 lines
// (the commands and replies of the last passes), 16 MiB for 256 MASTERs; the
// window's bound would be 8 GiB. Whole replies in the ring cost a collector
// of 256 MASTERs 128 MiB a second of copying and packing and a quarter of a
// MiB a MASTER, for texts the journal does not need: what a reply held is in
// the archive.
inline constexpr qsizetype RingBlockBytes = qsizetype(16) * 1024;
inline constexpr qsizetype RingLongestLine = 160;
inline constexpr int RingBlocks = 4;
CommandLog::Limits RingLimits(int lines);
