#pragma once

#include "model/Error.h"
#include "model/MeasuredRecord.h"
#include "monitor/RecordList.h"
#include "protocol/Replies.h"

#include <QChar>
#include <QStringView>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct SystemModel;

// Takes apart the replies to "RND": the header moves LastRecord on, and every
// record after it becomes a row at the end of the record list.
//
// A reply of 16384 bytes carries some 700 records, so the records are matched
// by hand rather than by a regular expression per piece, and the texts of a row
// are built in one reused buffer and looked up in the list's pool without a
// QString of their own. The language matched is exactly that of
// "^(\d+)\.(\d+)\.(\d+)\.(\d+)\.(\d+)\.(\d+)\.(\d+)\.(\d+)\." on each piece.
class RecordDecoder
{
public:
    RecordDecoder(SystemModel& model, RecordList& list);

    struct Outcome {
        int rowsAppended = 0;
        int recordsTaken = 0; // records of the reply, listed or not
        // The error of the first record that could not be converted. The other
        // records of the reply are listed all the same.
        std::optional<Error> error;
    };

    // The reply's rows are appended in one insertion. A header that names a
    // module but cannot be converted throws before any record is listed, so
    // the same records are asked for again.
    Outcome TakeApart(QStringView reply);

    // TakeApart in two halves, for a caller that works between them: the
    // reply's header (LastRecord moved on, or the throw of a header that does
    // not convert), then its records. `mayFail` tells before the records are
    // decoded whether one of them might not convert, or the sink might throw:
    // false means that TakeRecords ends with no error.
    struct Header {
        std::optional<RecordReply> parts;
        bool mayFail = false;
    };
    // The reply must outlive the Header.
    Header TakeHeader(QStringView reply);
    Outcome TakeRecords(const Header& header);

    // The records of each reply go to the sink before they are listed. With
    // listOnlyNew, a record the sink already held is not listed again.
    void SetSink(RecordSink* sink, bool listOnlyNew = false)
    {
        sink_ = sink;
        listOnlyNew_ = listOnlyNew;
    }
    // The records of each reply go to the pipeline, and its rows are listed
    // once the pipeline has kept them (TakeApart lists nothing itself); then
    // `listed` is told how many rows that appended. A reply kept after the
    // decoder has gone is still listed, and `listed` is not told.
    void SetPipeline(RecordPipeline* pipeline, bool listOnlyNew,
                     std::function<void(int rows)> listed);

private:
    // The text of every number formatted so far, by the bits of the number.
    // Even random readings repeat their values from one reply to the next,
    // and one probe here spares formatting the number and looking its text up
    // in the pool. Bounded: a table grown past its limit starts afresh.
    class NumberTexts
    {
    public:
        NumberTexts();
        template <typename Make> TextPool::Id Get(quint64 key, Make make);
        void Clear();

    private:
        struct Slot {
            quint64 key = 0;
            TextPool::Id idPlusOne = 0; // 0: free
        };
        void insert(quint64 key, TextPool::Id id);
        void grow();
        std::vector<Slot> slots_;
        size_t count_ = 0;
    };
    using Fields = RecordFields;

    void readHeader(QStringView header);
    void addRecord(const Fields& f, RecordList::Batch& batch, std::optional<Error>& error);
    TextPool::Id dateId(qint32 f4, QStringView day, RecordList::Batch& batch);
    TextPool::Id timeId(const Fields& f, RecordList::Batch& batch);
    TextPool::Id sensorId(qint32 f3, RecordList::Batch& batch);
    TextPool::Id unitId(int module, int channel, RecordList::Batch& batch);
    TextPool::Id valueId(double value, RecordList::Batch& batch);
    TextPool::Id currentId(qint64 reading, RecordList::Batch& batch);
    // The pool's text as a string that copies without its characters.
    const QString& sharedText(TextPool::Id id);
    void startReply();
    using Listed = std::function<void(int rows)>;
    static void listKept(RecordList& list, bool onlyNew,
                         const std::vector<RecordList::TextIds>& rows,
                         const std::vector<char>& isNew, const Listed* listed);

    SystemModel& model_;
    RecordList& list_;
    RecordSink* sink_ = nullptr;
    RecordPipeline* pipeline_ = nullptr;
    // Told by each reply the pipeline keeps, while the decoder is there.
    std::shared_ptr<Listed> listed_;
    bool listOnlyNew_ = false;
    std::vector<MeasuredRecord> records_;   // the reply's records for the sink
    std::vector<RecordList::TextIds> held_; // their rows, listed once the sink has them
    size_t lastRecords_ = 16;
    std::vector<char> isNew_;
    // The texts the sink's records have had, by id (null: none yet): a record
    // then shares them instead of copying three texts for every record.
    std::vector<QString> sharedTexts_;
    qint64 receivedMs_ = 0;
    RecordList::Batch batch_; // kept for its room from one reply to the next
    std::u16string text_;     // the text being built for a cell

    // Texts that repeat from record to record, by what they are made of. The
    // formatted numbers depend on the decimal separator as well, so they are
    // forgotten when it changes; the units are read afresh for every reply.
    QChar separator_;
    NumberTexts values_;
    NumberTexts currents_;
    // The times of the day by the second, an hour a table made when a record
    // of that hour comes: a decoder of a few minutes' records (a collector's
    // station makes its list anew every few thousand texts) holds one or two
    // hours, not the 337 KiB of the whole day.
    static constexpr size_t SecondsAnHour = size_t(60) * 60;
    using HourTimes = std::array<TextPool::Id, SecondsAnHour>;
    std::array<std::unique_ptr<HourTimes>, 24> timesOfDay_;
    std::array<TextPool::Id, 256> sensors_{};
    std::array<TextPool::Id, size_t(32) * 4> units_{};
    TextPool::Id zero_; // "Pomiar" of a contact input or a relay
    qint32 lastF4_ = -1;
    std::u16string lastDay_;
    TextPool::Id lastDate_ = 0;
};
