#pragma once

#include "model/SystemModel.h"

#include <QString>
#include <QStringView>
#include <array>
#include <limits>
#include <optional>

// Every reply form the client reads, matched on the reply string as the
// MASTER's forms are written: a search, capital and small letters distinct,
// anchored at the start where the form begins with "^", text after the match
// ignored. A reply that is not of the form gives nothing (std::nullopt, or an
// empty text where a text is read); a group that does not convert to its
// integer throws the conversion's Error when it is read.

// "RSM(\d+)\.OK": which of the slaves 1..31 are present (bit i of the number
// for module i). The MASTER's own entry [0] is always true; bit 0 is not read.
std::optional<PerModule<bool>> ScanReply(const QString& reply);

// The eight bytes of a register reply, "^RM(\d+)\.(\d+)\.(\d+):" and eight
// "(\d+),", as the text they hold: one character of the code page per byte, up
// to the first byte 0. Empty when the reply is not a register reply.
QString RegisterText(const QString& reply);

// The four 16-bit periods of a register reply (high byte first).
std::optional<std::array<qint32, 4>> RegisterPeriods(const QString& reply);

// "^RCR(\d+)\.(\d+)\.(\d+)\.(\d+)-(\d+)-(\d+)\.(\d+)-(\d+)-(\d+)", the reply
// to one channel read by discovery: the channel's state (group 3).
std::optional<qint32> ChannelStateReply(const QString& reply);

// The reply to "CR" m ".255.": the module it names, the loop currents of A1..A4
// in hundredths of a milliampere, and the states of B1, B2, C1, C2 as they
// came. Numbers are converted when they are read, in the order the caller
// reads them.
struct AllChannelsReply {
    QString module; // group 1, as it came
    std::array<QString, AnalogCount> currents;
    std::array<QString, ChannelCount - AnalogCount> states;

    qint32 Module() const;
    qint32 Current(int channel) const;
};
std::optional<AllChannelsReply> ParseAllChannels(const QString& reply);

// "^RRI(\d+)N(\d+)V(\d+)", the reply to one channel read from the preview: three
// numbers shown as they came.
std::optional<std::array<QString, 3>> ParseSingleReading(const QString& reply);

// The reply to "RND": the header is the text up to and including the first
// ":", the records follow it, each ended by ",".
struct RecordReply {
    QStringView header;
    QStringView records; // from after the ":" to the end
};
std::optional<RecordReply> SplitRecordReply(QStringView reply);

// The largest record index a request can carry: "RND" sends it as a 32-bit
// signed integer, while a header's index is a run of digits of any length.
constexpr qint32 LargestRecordIndex = std::numeric_limits<qint32>::max();

// "RRND(\d+)\.(\d+)-(\d+)" in the header: the module it names (group 1) and the
// index of its newest record (group 3), converted when read.
struct RecordHeader {
    QString module;
    QString newest;

    qint32 Module() const;
    qint32 Newest() const;
    // The index is past LargestRecordIndex, however many digits it has: exactly
    // when Newest() cannot convert it.
    bool NewestPastLargest() const;
};
std::optional<RecordHeader> ParseRecordHeader(QStringView header);

// One record, "^(\d+)\.(\d+)\.(\d+)\.(\d+)\.(\d+)\.(\d+)\.(\d+)\.(\d+)\." on a
// piece between two ",": f1 * 256 + f2 the reading, f3 the sensor code
// (module * 8 + channel), f4 year * 16 + month, f5 the day, f6..f8 hour,
// minute and second. Matched by hand (a reply carries some 700 records): the
// piece runs from `pos` to `end`, the position of its ",".
using RecordFields = std::array<QStringView, 8>;
bool MatchRecord(QStringView text, qsizetype pos, qsizetype end, RecordFields& fields);

// "^RTGC(\d+)-(\d+)-(\d+)\.(\d+):(\d+):(\d+)", the clock, as the clock dialog
// shows it: "gg:mm:ss" and "rr-mm-dd", each field with TwoDigits. A reply
// without the clock gives empty fields.
struct ClockFields {
    QString time;
    QString date;
};
ClockFields ClockFieldsOfReply(const QString& reply);
