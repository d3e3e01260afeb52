#include "monitor/Preview.h"

#include "link/Commander.h"
#include "model/Convert.h"
#include "model/Formatters.h"
#include "model/SystemModel.h"
#include "monitor/RecordList.h"

#include <QRegularExpression>

Preview::Preview(Commander& link, SystemModel& model, GridModel& grid, RecordList& list)
    : link_(link), model_(model), grid_(grid), list_(list)
{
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

void Preview::Timer2Timer()
{
    static const QRegularExpression expr(
        QStringLiteral("^RCR(\\d+)\\.(\\d+)\\.(\\d+)\\.(\\d+)\\.(\\d+)\\.(\\d+)\\."
                       "(\\d+)\\.(\\d+)\\.(\\d+)\\.(\\d+)\\."
                       "(\\d+)-(\\d+)-(\\d+)\\.(\\d+)-(\\d+)-(\\d+)"));
    for (int m = 0; m < ModuleCount; ++m) {
        if (model_.ModulePresent[m] != 1 || !link_.Connected())
            continue;
        const QString reply = link_.SendCommand(QStringLiteral("CR%1.255.").arg(m));
        const QRegularExpressionMatch match = expr.match(reply);
        if (match.hasMatch() && m < grid_.RowCount())
            showReply(m, match);
    }
}

// The row is the module polled; the label, thresholds and unit are those of
// the module the reply names. A module beyond the tables has no thresholds and
// no unit, so its analog cells are left empty rather than scaled by guesswork.
void Preview::showReply(int row, const QRegularExpressionMatch& match)
{
    const QString named = match.captured(1);
    const qint32 n = StrToInt(named);
    grid_.SetText(0, row,
                  named == u"0" ? QStringLiteral("Master") : QStringLiteral("Slave ") + named);
    for (int k = 0; k < AnalogCount; ++k) {
        const qint32 current = StrToInt(match.captured(3 + k));
        QString text;
        if (IsModule(n)) {
            const double low = model_.LowThreshold[n][k];
            const double high = model_.HighThreshold[n][k];
            text = FixedText(ScaledValue(low, high, double(current)), 4, 3) + QStringLiteral("  ") +
                   model_.ChannelUnit[n][k];
        }
        grid_.SetText(1 + k, row, text);
    }
    for (int j = 0; j < 4; ++j)
        grid_.SetText(5 + j, row, match.captured(7 + j));
}

void Preview::GridView1DblClick(int column, int row)
{
    static const QRegularExpression expr(QStringLiteral("^RRI(\\d+)N(\\d+)V(\\d+)"));
    if (column < 0 || column >= grid_.ColumnCount() || row < 0 || row >= grid_.RowCount())
        return;
    const QString reply = link_.ExchangeOnce(QStringLiteral("CR%1.%2.").arg(row).arg(column - 1));
    const QRegularExpressionMatch match = expr.match(reply);
    if (!match.hasMatch())
        return;
    // These rows carry their 0-based index, the download's rows their 1-based
    // position, so such a row has the same number as the row before it.
    const int r = list_.AppendRow();
    list_.SetNumber(r, r);
    list_.SetText(2, r, match.captured(1));
    list_.SetText(3, r, match.captured(2));
    list_.SetText(5, r, match.captured(3));
    grid_.SetText(column, row, match.captured(3));
}
