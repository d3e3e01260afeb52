/*
 * Polls the present modules and puts each reply in two places: its texts in the grid row of the
 * polled module, the numbers behind them in shown_ under the same row. The read methods take their
 * values from shown_, not from the grid's texts, and the listeners run once both are filled. A
 * double-click goes another way: one exchange whose answer reaches the record list and the cell
 * but leaves shown_ as it was.
 */
#include "monitor/Preview.h"

#include "model/Formatters.h"
#include "model/SystemModel.h"
#include "monitor/RecordList.h"
#include "protocol/Commander.h"
#include "protocol/Commands.h"
#include "protocol/Replies.h"

#include <QDateTime>

Preview::Preview(Commander& link, const SystemModel& model, GridModel& grid, RecordList& list)
    : link_(link), model_(model), grid_(grid), list_(list),
      nowMs_([] { return QDateTime::currentMSecsSinceEpoch(); })
{
}

qint64 Preview::ShownMs(int row) const
{
    return row >= 0 && size_t(row) < shown_.size() ? shown_[size_t(row)].ms : -1;
}

std::optional<qint64> Preview::StaleAgeMs(int row, qint64 periodSeconds) const
{
    const qint64 shown = ShownMs(row);
    if (shown < 0 || periodSeconds <= 0)
        return std::nullopt;
    const qint64 age = nowMs_() - shown;
    // Exactly three periods still count as fresh: with a period of 5 s, 15000 ms gives nothing and
    // 15001 ms is returned.
    if (age <= 3 * periodSeconds * 1000)
        return std::nullopt;
    return age;
}

std::optional<qint32> Preview::LoopCurrent(int row, int k) const
{
    // The analog flag is false for a row not yet filled and for a reply naming a module beyond the
    // tables, whose cells are empty.
    if (row < 0 || size_t(row) >= shown_.size() || k < 0 || k >= 4 || !shown_[size_t(row)].analog)
        return std::nullopt;
    return shown_[size_t(row)].current[size_t(k)];
}

void Preview::SetShownListener(const void* owner, std::function<void(int row)> shown)
{
    // The owner's old entry goes first, so registering again replaces the listener instead of
    // adding a second one.
    std::erase_if(shownListeners_, [owner](const auto& l) { return l.first == owner; });
    if (shown)
        shownListeners_.emplace_back(owner, std::move(shown));
}

std::optional<double> Preview::LiveValue(int row, int k) const
{
    // LoopCurrent checks the row, k and the analog flag for this method too.
    if (!LoopCurrent(row, k))
        return std::nullopt;
    return shown_[size_t(row)].value[size_t(k)];
}

std::optional<qint32> Preview::LiveState(int row, int channel) const
{
    const int j = channel - AnalogCount;
    if (row < 0 || size_t(row) >= shown_.size() || j < 0 || j >= 4 ||
        shown_[size_t(row)].state[size_t(j)] < 0)
        return std::nullopt;
    return shown_[size_t(row)].state[size_t(j)];
}

QList<GridColumn> Preview::Columns()
{
    static constexpr int ChannelWidths[ChannelCount] = {85, 85, 85, 85, 40, 40, 30, 30};
    const auto column = [](const QString& header, int width) {
        GridColumn c;
        c.header = header;
        c.width = width;
        return c;
    };
    QList<GridColumn> columns{column(QStringLiteral("Moduł"), 62)};
    for (int k = 0; k < ChannelCount; ++k)
        columns.append(column(ChannelNames[size_t(k)], ChannelWidths[k]));
    return columns;
}

void Preview::RunPreviewPass()
{
    for (const int m : model_.PresentModules()) {
        // Asked again before each module, so a link lost during the pass skips the remaining ones.
        if (!link_.Connected())
            continue;
        const std::optional<AllChannelsReply> reply =
            ParseAllChannels(link_.SendCommand(Cmd::ReadAllChannels(m)));
        // Without a usable reply the row keeps its values and its old time, so its age goes on
        // growing.
        if (reply && m < grid_.RowCount())
            showReply(m, *reply);
    }
}

// The row is the module polled; the label, thresholds and unit are those of
// the module the reply names. A module beyond the tables has no thresholds and
// no unit, so its analog cells are left empty rather than scaled by guesswork.
void Preview::showReply(int row, const AllChannelsReply& reply)
{
    const qint32 n = reply.Module();
    // Rows passed over by this growth keep ms at -1 and read as never shown. The reference below
    // is taken after it, as resizing can move the elements.
    if (shown_.size() <= size_t(row))
        shown_.resize(size_t(row) + 1);
    Shown& shown = shown_[size_t(row)];
    shown.ms = nowMs_();
    grid_.SetText(0, row,
                  reply.module == u"0" ? QStringLiteral("Master")
                                       : QStringLiteral("Slave ") + reply.module);
    for (int k = 0; k < AnalogCount; ++k) {
        const qint32 current = reply.Current(k);
        QString text;
        if (IsModule(n)) {
            const double low = model_.LowThreshold[size_t(n)][size_t(k)];
            const double high = model_.HighThreshold[size_t(n)][size_t(k)];
            shown.value[size_t(k)] = ScaledValue(low, high, double(current));
            text = FixedText(shown.value[size_t(k)], 4, 3) + QStringLiteral("  ") +
                   model_.ChannelUnit[size_t(n)][size_t(k)];
        }
        grid_.SetText(1 + k, row, text);
        shown.current[size_t(k)] = current;
    }
    shown.analog = IsModule(n);
    // Cleared first, so a channel whose text is neither "0" nor "1" does not keep the state of an
    // earlier reply.
    shown.state.fill(-1);
    for (size_t j = 0; j < reply.states.size(); ++j) {
        grid_.SetText(5 + int(j), row, reply.states[j]);
        if (j < shown.state.size() && (reply.states[j] == u"0" || reply.states[j] == u"1"))
            shown.state[j] = qint8(reply.states[j] == u"1");
    }
    // Last, so that a listener reads the complete row.
    for (const auto& [owner, shown] : shownListeners_)
        shown(row);
}

void Preview::ListCellSnapshot(int column, int row)
{
    if (column < 0 || column >= grid_.ColumnCount() || row < 0 || row >= grid_.RowCount())
        return;
    // Column 0 holds the module label, so column 5 (B1) asks for channel 4.
    const std::optional<std::array<QString, 3>> reading =
        ParseSingleReading(link_.ExchangeOnce(Cmd::ReadChannel(row, column - 1)));
    if (!reading)
        return;
    // These rows carry their 0-based index, the download's rows their 1-based
    // position, so such a row has the same number as the row before it.
    const int r = list_.AppendRow();
    list_.SetNumber(r, r);
    list_.SetText(2, r, (*reading)[0]);
    list_.SetText(3, r, (*reading)[1]);
    list_.SetText(5, r, (*reading)[2]);
    // Only the text changes here: LiveValue, LiveState and ShownMs still answer from the last
    // polled reply.
    grid_.SetText(column, row, (*reading)[2]);
}
