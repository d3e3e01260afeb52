#include "monitor/MemoryRead.h"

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

bool MemoryRead::Step()
{
    const QString reply = link_.SendCommand(Cmd::ReadRecords(module_, next_));
    std::optional<qint32> newest;
    if (const auto parts = SplitRecordReply(reply))
        if (const auto header = ParseRecordHeader(parts->header))
            newest = header->Newest();
    const RecordDecoder::Outcome outcome = decoder_.TakeApart(reply);
    read_ += outcome.recordsTaken;
    listed_ += outcome.rowsAppended;
    if (outcome.rowsAppended > 0 && scrollTo_)
        scrollTo_(list_.RowCount() - 1);
    const bool advanced = newest && *newest > next_;
    if (newest) {
        headerSeen_ = true;
        next_ = std::max(next_, *newest);
    }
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
