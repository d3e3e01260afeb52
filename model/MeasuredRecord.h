#pragma once

#include <QString>
#include <QtGlobal>
#include <functional>
#include <limits>
#include <vector>

// One measurement record as the record download lists it, typed: what the
// archive keeps of it. The date and time fields are the device's, as received
// (f4 = year * 16 + month, f5..f8); a field too large for its place is held
// at MeasuredRecord::FieldLimit. The texts are those of the list's cells.
struct MeasuredRecord {
    static constexpr qint32 FieldLimit = 63;

    qint32 sensor = 0;    // module * 8 + channel
    qint32 yearMonth = 0; // f4
    qint32 day = 0;
    qint32 hour = 0;
    qint32 minute = 0;
    qint32 second = 0;
    qint64 reading = 0;    // f1 * 256 + f2
    QString value;         // "Pomiar"
    QString unit;          // "Jednostka"
    QString current;       // "Prąd pętli [mA]"
    qint64 receivedMs = 0; // when the client took the reply apart, ms since the epoch
    // "Pomiar" as a number, for what plots or compares it: the scaled value of
    // an analog channel as computed before the list rounds it to its text, 0
    // for a contact input or a relay (the list shows "0"), NaN where the list
    // shows no value (a module beyond the tables).
    double scaled = std::numeric_limits<double>::quiet_NaN();

    int Module() const { return sensor / 8; }
    int Channel() const { return sensor % 8; }
};

// Where the records of one reply go before they are listed. Store returns
// only when the records are kept (or, when they cannot be, queued to be kept);
// it never throws. With `isNew`, it says for each record whether it was not
// held before (true for all when that cannot be told).
class RecordSink
{
public:
    virtual ~RecordSink() = default;
    virtual void Store(const std::vector<MeasuredRecord>& records, std::vector<char>* isNew) = 0;
};

// Where the records of one reply go when they are kept off the exchange's
// path: Submit hands them over and returns at once; `kept` runs later, on the
// submitting thread and in the order of Submit, once the records are kept (or,
// when they cannot be, queued to be kept), with whether each one was not held
// before (true for all when that cannot be told).
class RecordPipeline
{
public:
    using Kept = std::function<void(const std::vector<char>& isNew)>;
    virtual ~RecordPipeline() = default;
    virtual void Submit(std::vector<MeasuredRecord> records, Kept kept) = 0;
};
