#include "monitor/MemoryRead.h"

#include "model/Error.h"
#include "model/SystemModel.h"
#include "protocol/Commander.h"
#include "protocol/Commands.h"
#include "protocol/Replies.h"

#include <algorithm>

MemoryRead::MemoryRead(Commander& link, SystemModel& model, RecordList& list, RecordSink* sink,
                       int module, std::function<void(int row)> scrollTo)
    : link_(link), model_(model), list_(list), scrollTo_(std::move(scrollTo)),
      decoder_(model, list), module_(module), before_(model.LastRecord[size_t(module)])
{
    decoder_.SetSink(sink, true);
}

MemoryRead::MemoryRead(Commander& link, SystemModel& model, RecordList& list,
                       RecordPipeline& pipeline, int module, std::function<void(int row)> scrollTo)
    : MemoryRead(link, model, list, nullptr, module, std::move(scrollTo))
{
    decoder_.SetPipeline(&pipeline, true, [this](int rows) {
        listed_ += rows;
        if (rows > 0 && scrollTo_)
            scrollTo_(list_.RowCount() - 1);
    });
}

bool MemoryRead::Step()
{
    const QString reply = link_.SendCommand(Cmd::ReadRecords(module_, next_));
    const std::optional<RecordReply> parts = SplitRecordReply(reply);
    std::optional<RecordHeader> header;
    if (parts)
        header = ParseRecordHeader(parts->header);
    // An index that no request can carry ends the read, but the records that
    // came with it are taken first. The decoder is then given the reply from
    // its ":" on, as it would fail on the header before any record.
    const bool pastLargest = header && header->NewestPastLargest();
    std::optional<qint32> newest;
    if (header && !pastLargest)
        newest = header->Newest();
    const QStringView taken =
        pastLargest ? QStringView(reply).sliced(parts->header.size() - 1) : QStringView(reply);
    const RecordDecoder::Outcome outcome = decoder_.TakeApart(taken);
    read_ += outcome.recordsTaken;
    listed_ += outcome.rowsAppended;
    if (outcome.rowsAppended > 0 && scrollTo_)
        scrollTo_(list_.RowCount() - 1);
    const bool advanced = newest && *newest > next_;
    if (newest) {
        headerSeen_ = true;
        next_ = std::max(next_, *newest);
    }
    // The end of the read says more than a record of its last reply that did
    // not convert, which is passed over as always.
    if (pastLargest)
        throw Error(QStringLiteral("Odczyt całej pamięci modułu %1 zakończony: indeks rekordu "
                                   "przekroczyłby największy indeks, jaki przenosi protokół (%2). "
                                   "Odczytano rekordów: %3, ostatni indeks: %4.")
                        .arg(module_)
                        .arg(LargestRecordIndex)
                        .arg(read_)
                        .arg(next_));
    if (outcome.error)
        throw *outcome.error;
    return advanced;
}

void MemoryRead::Finish(bool complete)
{
    qint32& last = model_.LastRecord[size_t(module_)];
    if (!headerSeen_)
        last = before_;
    else
        last = complete ? next_ : std::max(before_, next_);
}
