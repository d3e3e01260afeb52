#include "monitor/RecordDownload.h"

#include "protocol/Commander.h"
#include "model/SystemModel.h"

RecordDownload::RecordDownload(Commander& link, SystemModel& model, RecordList& list,
                               std::function<void(int row)> scrollTo)
    : link_(link), model_(model), list_(list), scrollTo_(std::move(scrollTo)), decoder_(model, list)
{
}

void RecordDownload::Timer1Timer()
{
    for (int m = 0; m < ModuleCount; ++m) {
        if (model_.ModulePresent[m] != 1 || !link_.Connected())
            continue;
        const QString reply =
            link_.SendCommand(QStringLiteral("RND%1.%2.").arg(m).arg(model_.LastRecord[m]));
        const RecordDecoder::Outcome outcome = decoder_.TakeApart(reply);
        // Nothing repaints while the pass runs, so one scroll to the last new
        // row shows what scrolling to each new row would.
        if (outcome.rowsAppended > 0 && scrollTo_)
            scrollTo_(list_.RowCount() - 1);
        if (outcome.error)
            throw *outcome.error;
    }
}
