#include "monitor/RecordDownload.h"

#include "model/SystemModel.h"
#include "protocol/Commander.h"
#include "protocol/Commands.h"

#include <QScopeGuard>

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
    const std::vector<int> modules = model_.PresentModules();
    const auto command = [this](int m) {
        return Cmd::ReadRecords(m, model_.LastRecord[size_t(m)]);
    };
    bool nextStarted = false; // the command of the next module is on its way
    // Whatever leaves the loop with a command started finishes it first, so
    // that its reply is in the log and nothing is left for the next pass.
    const auto finishStarted = qScopeGuard([&] {
        if (!nextStarted)
            return;
        try {
            link_.FinishCommand();
        } catch (...) {
        }
    });
    for (size_t i = 0; i < modules.size(); ++i) {
        QString reply;
        if (nextStarted) {
            nextStarted = false;
            reply = link_.FinishCommand();
        } else {
            if (!link_.Connected())
                continue;
            reply = link_.SendCommand(command(modules[i]));
        }
        const RecordDecoder::Header header = decoder_.TakeHeader(reply);
        // The next module's command depends on nothing but the header, so the
        // MASTER works on it while this reply's records are decoded; never when
        // they might end the pass, which must then end before that command.
        if (!header.mayFail && i + 1 < modules.size() && link_.Connected()) {
            link_.StartCommand(command(modules[i + 1]));
            nextStarted = true;
        }
        const RecordDecoder::Outcome outcome = decoder_.TakeRecords(header);
        // Nothing repaints while the pass runs, so one scroll to the last new
        // row shows what scrolling to each new row would.
        if (outcome.rowsAppended > 0 && scrollTo_)
            scrollTo_(list_.RowCount() - 1);
        if (outcome.error)
            throw *outcome.error;
    }
}
