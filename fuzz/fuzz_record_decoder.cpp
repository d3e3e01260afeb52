// The record decoder: whole "RND" replies become rows of the record list.
// Checked against the record form read piece by piece with the regular
// expression of the form, so that no row is lost or invented, each row holds
// the texts its record makes, the header moves LastRecord as it says, and with
// a sink every record reaches it and exactly the new ones are listed.
//
// Input: a byte of options, then replies separated by NUL bytes, each the
// reply string of one "RND" exchange (Windows-1250).

#include "FuzzCheck.h"
#include "model/Codepage.h"
#include "model/Convert.h"
#include "model/Error.h"
#include "model/Formatters.h"
#include "model/SystemModel.h"
#include "monitor/RecordDecoder.h"
#include "monitor/RecordList.h"

#include <QRegularExpression>
#include <set>
#include <tuple>

namespace
{

// The cells by column. Column 0 stays empty, since the row number depends on the place in the list
// and is checked apart.
struct Row {
    QString texts[RecordList::ColumnCount];
};

// What one reply has to lead to. rows and records run in parallel: the same index means the same
// record in both.
struct Expected {
    bool throws = false;
    QString error; // of the header, when it throws
    // The module and its new number; none when there is no header or its module is out of range.
    std::optional<std::pair<int, qint32>> lastRecord;
    std::vector<Row> rows; // every record of the reply, in order
    std::vector<MeasuredRecord> records;
    bool recordError = false;
};

std::optional<qint32> Converted(const QString& digits)
{
    try {
        return StrToInt(digits);
    } catch (const Error&) {
        return std::nullopt;
    }
}

// Limits a date or time field instead of failing: "00007" gives 7, "123456" gives FieldLimit.
// Taking five significant digits as above the limit holds only while FieldLimit is at most 10000.
qint32 Field(const QString& digits)
{
    // Digits only: past its leading zeros, a long run is above the limit.
    qsizetype zeros = 0;
    while (zeros < digits.size() - 1 && digits[zeros] == u'0')
        ++zeros;
    const QString significant = digits.mid(zeros);
    const qint64 v =
        significant.size() > 4 ? MeasuredRecord::FieldLimit + 1 : significant.toLongLong();
    return v > MeasuredRecord::FieldLimit ? MeasuredRecord::FieldLimit : qint32(v);
}

// Works out the expected result from the text and the thresholds and units of the model, which it
// leaves unchanged; the caller applies lastRecord in its comparison. A reply without a colon gives
// an empty result.
Expected Decode(const QString& reply, const SystemModel& model, QChar separator)
{
    static const QRegularExpression header(QStringLiteral(R"(RRND(\d+)\.(\d+)-(\d+))"));
    static const QRegularExpression record(
        QStringLiteral(R"(^(\d+)\.(\d+)\.(\d+)\.(\d+)\.(\d+)\.(\d+)\.(\d+)\.(\d+)\.)"));
    Expected e;
    const qsizetype colon = reply.indexOf(u':');
    if (colon < 0)
        return e;
    // Only the text up to the first colon is searched, so a header among the records does not
    // count.
    const QRegularExpressionMatch h = header.match(reply.left(colon + 1));
    if (h.hasMatch()) {
        try {
            const qint32 m = StrToInt(h.captured(1));
            // The third group is converted only for a module in range: with any other module, even
            // an oversized number there is no error.
            if (m >= 0 && m < ModuleCount)
                e.lastRecord = {{m, StrToInt(h.captured(3))}};
        } catch (const Error& error) {
            e.throws = true;
            e.error = error.message();
            return e;
        }
    }
    QStringList pieces = reply.mid(colon + 1).split(u',');
    pieces.removeLast(); // the text after the last "," is no piece
    for (const QString& piece : pieces) {
        // Anchored at the start only: text after the eighth "." is ignored, and a piece of another
        // form is passed over without an error.
        const QRegularExpressionMatch r = record.match(piece);
        if (!r.hasMatch())
            continue;
        qint32 n[4];
        bool converts = true;
        for (int i = 0; i < 4; ++i) {
            const auto v = Converted(r.captured(1 + i));
            converts = converts && v;
            n[i] = v.value_or(0);
        }
        // One failing number among the first four drops this record alone; the rest of the reply
        // still counts.
        if (!converts) {
            e.recordError = true;
            continue;
        }
        // High and low byte, 1 and 44 giving 300. The high part is not limited to 255, so the
        // product needs 64 bits.
        const qint64 reading = qint64(n[0]) * 256 + n[1];
        // Eight channels to a module: sensor 19 is channel 3 of module 2.
        const int module = n[2] / 8, channel = n[2] % 8;
        Row row;
        // The fourth number packs two parts by 16: 149 gives 9 and 5. Day and time come from the
        // captured text, so the row shows them without the limit that Field sets in the record.
        row.texts[1] = TwoDigits(QString::number(n[3] / 16)) + u'-' +
                       TwoDigits(QString::number(n[3] % 16)) + u'-' + TwoDigits(r.captured(5));
        row.texts[2] = TwoDigits(r.captured(6)) + u':' + TwoDigits(r.captured(7)) + u':' +
                       TwoDigits(r.captured(8));
        row.texts[3] =
            (module == 0 ? QStringLiteral("Master ") : QStringLiteral("Slave %1 ").arg(module)) +
            ChannelNames[size_t(channel)];
        // Channels from AnalogCount on show a plain "0", with unit and current left empty.
        if (channel >= AnalogCount) {
            row.texts[4] = QStringLiteral("0");
        } else {
            // The sensor number can name a module the model has no place for. Value and unit then
            // stay empty, while the current, which needs no thresholds, is still shown.
            if (module < ModuleCount) {
                const double low = model.LowThreshold[size_t(module)][size_t(channel)];
                const double high = model.HighThreshold[size_t(module)][size_t(channel)];
                row.texts[4] = FixedText(ScaledValue(low, high, double(reading)), 4, 3, separator);
                row.texts[5] = model.ChannelUnit[size_t(module)][size_t(channel)];
            }
            row.texts[6] = FixedText(double(reading) / 100, 4, 2, separator);
        }
        e.rows.push_back(row);
        MeasuredRecord m;
        m.sensor = n[2];
        m.yearMonth = n[3];
        m.day = Field(r.captured(5));
        m.hour = Field(r.captured(6));
        m.minute = Field(r.captured(7));
        m.second = Field(r.captured(8));
        m.reading = reading;
        m.value = row.texts[4];
        m.unit = row.texts[5];
        m.current = row.texts[6];
        e.records.push_back(m);
    }
    return e;
}

// Holds every record once, by what identifies it; says which were new.
class SetSink : public RecordSink
{
public:
    using Key = std::tuple<qint32, qint32, qint32, qint32, qint32, qint32, qint64>;
    // Value, unit and current are left out of the key: they are texts made from the reading and
    // the model, so the same measurement stays known if they change. Same compares them
    // separately.
    static Key KeyOf(const MeasuredRecord& r)
    {
        return {r.sensor, r.yearMonth, r.day, r.hour, r.minute, r.second, r.reading};
    }

    // Keeps the batch for the target to inspect, then marks what is new. When one batch holds the
    // same record twice, the first is new and the second is not.
    void Store(const std::vector<MeasuredRecord>& records, std::vector<char>* isNew) override
    {
        last = records;
        if (isNew)
            isNew->assign(records.size(), 0);
        for (size_t i = 0; i < records.size(); ++i) {
            const bool added = held.insert(KeyOf(records[i])).second;
            if (isNew)
                (*isNew)[i] = added;
        }
    }

    std::set<Key> held;
    std::vector<MeasuredRecord> last;
};

bool Same(const MeasuredRecord& a, const MeasuredRecord& b)
{
    return SetSink::KeyOf(a) == SetSink::KeyOf(b) && a.value == b.value && a.unit == b.unit &&
           a.current == b.current;
}

// Gives each channel a unit text of its own, so a mix-up of channels shows in the row. The seed
// varies the thresholds, and when it is a multiple of 4 the high ones go up to 1e301, to try the
// scaling with huge values.
void Fill(SystemModel& model, quint8 seed)
{
    // Built once, since the unit texts do not depend on the seed and making them for every input
    // would be slow.
    static const PerAnalog<QString> units = [] {
        PerAnalog<QString> u;
        for (int m = 0; m < ModuleCount; ++m)
            for (int k = 0; k < AnalogCount; ++k)
                u[size_t(m)][size_t(k)] = QStringLiteral("u%1.%2").arg(m).arg(k);
        return u;
    }();
    model.ChannelUnit = units;
    for (int m = 0; m < ModuleCount; ++m) {
        for (int k = 0; k < AnalogCount; ++k) {
            const int v = (m * 7 + k * 3 + seed) % 11;
            model.LowThreshold[size_t(m)][size_t(k)] = v - 5.5;
            model.HighThreshold[size_t(m)][size_t(k)] = v * (seed % 4 == 0 ? 1e300 : 37.25);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // Bit 0 attaches the sink, bit 1 asks for new records only and has an effect only with a sink,
    // and the upper six bits seed the thresholds.
    const quint8 options = data[0];
    const bool withSink = options & 1;
    const bool listOnlyNew = options & 2;
    SystemModel model;
    Fill(model, options >> 2);
    RecordList list;
    RecordDecoder decoder(model, list);
    SetSink sink;
    if (withSink)
        decoder.SetSink(&sink, listOnlyNew);
    // A second set beside the one in the sink, so that which records are new is worked out without
    // relying on what the sink reported.
    std::set<SetSink::Key> held;

    // Decoder, list, model and sink live on from reply to reply, so repeats across replies are
    // tried as well.
    for (const QByteArray& bytes : Input(data + 1, size - 1).split('\0')) {
        const QString reply = FromCp1250(bytes);
        const Expected e = Decode(reply, model, DecimalSeparator());
        // Kept to check that a reply moves the number of no module but the one its header names.
        const SystemModel before = model;
        const int rowsBefore = list.RowCount();
        RecordDecoder::Outcome outcome;
        // Without this, the batch of an earlier reply could pass for one the decoder failed to
        // hand over.
        sink.last.clear();
        try {
            outcome = decoder.TakeApart(reply);
        } catch (const Error& error) {
            // Only a header that does not convert may throw; a failing record is reported in the
            // outcome instead. Such a reply must add no rows, and the next one goes on with the
            // same decoder.
            CHECK(e.throws, "the decoder threw where the header converts",
                  Shown(reply.left(300)) + u'\n' + error.message());
            CHECK(error.message() == e.error, "another error for the header", error.message());
            CHECK(list.RowCount() == rowsBefore, "rows listed from a reply whose header failed");
            continue;
        }
        CHECK(!e.throws, "a header that does not convert was taken", Shown(reply.left(300)));
        for (int m = 0; m < ModuleCount; ++m) {
            const qint32 want = e.lastRecord && e.lastRecord->first == m
                                    ? e.lastRecord->second
                                    : before.LastRecord[size_t(m)];
            CHECK(model.LastRecord[size_t(m)] == want, "LastRecord not as the header says",
                  QStringLiteral("module %1: %2, expected %3")
                      .arg(m)
                      .arg(model.LastRecord[size_t(m)])
                      .arg(want));
        }
        CHECK(outcome.recordsTaken == int(e.rows.size()), "records lost or invented",
              QStringLiteral("%1 taken, %2 in the reply: %3")
                  .arg(outcome.recordsTaken)
                  .arg(e.rows.size())
                  .arg(Shown(reply.left(300))));
        // Only whether an error is reported is compared, not its text.
        CHECK(outcome.error.has_value() == e.recordError,
              "a record that does not convert reported otherwise", Shown(reply.left(300)));

        // Points into the rows of e, which stay unchanged until the end of this round.
        std::vector<const Row*> listed;
        if (withSink) {
            // Checked before the loop, which indexes both lists by the same i.
            CHECK(sink.last.size() == e.records.size(), "the sink did not get every record");
            for (size_t i = 0; i < e.records.size(); ++i) {
                CHECK(Same(sink.last[i], e.records[i]), "the sink got another record",
                      QStringLiteral("record %1 of %2").arg(i).arg(Shown(reply.left(300))));
                // Inserted for every record, even when all are listed, so that this set keeps step
                // with the one in the sink.
                const bool isNew = held.insert(SetSink::KeyOf(e.records[i])).second;
                if (!listOnlyNew || isNew)
                    listed.push_back(&e.rows[i]);
            }
        } else {
            for (const Row& row : e.rows)
                listed.push_back(&row);
        }
        CHECK(outcome.rowsAppended == int(listed.size()) &&
                  list.RowCount() == rowsBefore + int(listed.size()),
              "rows lost or invented in the list",
              QStringLiteral("%1 appended, %2 expected")
                  .arg(outcome.rowsAppended)
                  .arg(listed.size()));
        for (size_t i = 0; i < listed.size(); ++i) {
            const int r = rowsBefore + int(i);
            // Numbers start at 1 and run on over all replies: row 0 shows 1.
            CHECK(list.Number(r) == r + 1, "a row not numbered by its place");
            for (int c = 1; c < RecordList::ColumnCount; ++c)
                CHECK(list.Text(c, r) == listed[i]->texts[c], "a cell of a row differs",
                      QStringLiteral("row %1 column %2: '%3', expected '%4'")
                          .arg(r)
                          .arg(c)
                          .arg(Shown(list.Text(c, r)), Shown(listed[i]->texts[c])));
        }
    }
    return 0;
}
