#include "monitor/RecordDownload.h"

#include "model/SystemModel.h"
#include "protocol/Commander.h"
#include "protocol/Commands.h"

RecordDownload::RecordDownload(Commander& link, SystemModel& model, RecordList& list,
                               std::function<void(int row)> scrollTo)
    : link_(link), model_(model), list_(list), scrollTo_(std::move(scrollTo)), decoder_(model, list)
{
}

void RecordDownload::SetPipeline(RecordPipeline* pipeline)
{
    decoder_.SetPipeline(pipeline, false, [this](int rows) {
        if (rows > 0 && scrollTo_)
            scrollTo_(list_.RowCount() - 1);
    });
}

void RecordDownload::RunDownloadPass()
{
    for (const int m : model_.PresentModules()) {
        if (!link_.Connected())
            continue;
        const QString reply = link_.SendCommand(Cmd::ReadRecords(m, model_.LastRecord[size_t(m)]));
        const RecordDecoder::Outcome outcome = decoder_.TakeApart(reply);
        // Nothing repaints while the pass runs, so one scroll to the last new
        // row shows what scrolling to each new row would.
        if (outcome.rowsAppended > 0 && scrollTo_)
            scrollTo_(list_.RowCount() - 1);
        if (outcome.error)
            throw *outcome.error;
    }
}
