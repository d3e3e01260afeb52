/*
 * Lays out the status table in two steps: each cell, header included, is first made as text, then
 * the widest cell of each column sets the padding of the lines. The ages in the cells come from
 * AgeText.
 */
#include "collect/StatusReport.h"

#include <QStringList>
#include <array>

QString AgeText(const QDateTime& then, const QDateTime& now)
{
    if (!then.isValid())
        return QStringLiteral("brak");
    // A time ahead of now, as another machine's clock may give, counts as 0 s.
    const qint64 s = std::max<qint64>(then.secsTo(now), 0);
    if (s < 120)
        return QStringLiteral("%1 s temu").arg(s);
    // A unit lasts until two of the next are full, and division drops the rest: 119 s stays "119 s
    // temu", 120 s is "2 min temu", 7199 s is "119 min temu", 7200 s is "2 h temu".
    if (s < qint64(2) * 3600)
        return QStringLiteral("%1 min temu").arg(s / 60);
    if (s < qint64(2) * 86400)
        return QStringLiteral("%1 h temu").arg(s / 3600);
    return QStringLiteral("%1 d temu").arg(s / 86400);
}

QString FormatStatus(const std::vector<MasterStatus>& rows, const QDateTime& now,
                     qint64 staleSeconds)
{
    constexpr size_t Columns = 9;
    using Row = std::array<QString, Columns>;
    std::vector<Row> table;
    table.push_back({QStringLiteral("MASTER"), QStringLiteral("Nazwa"), QStringLiteral("Kolektor"),
                     QStringLiteral("Stan"), QStringLiteral("Połączony"),
                     QStringLiteral("Ostatnia wymiana"), QStringLiteral("Rekordy/min"),
                     QStringLiteral("Zaległe"), QStringLiteral("Zapis stanu")});
    for (const MasterStatus& r : rows) {
        QString written = AgeText(r.updated, now);
        // An age of exactly staleSeconds is not marked yet; a row without a valid time is, as
        // "brak (nieaktualny)".
        if (!r.updated.isValid() || r.updated.secsTo(now) > staleSeconds)
            written += QStringLiteral(" (nieaktualny)");
        table.push_back({r.master, r.name, r.owner,
                         r.holder ? QStringLiteral("odpytuje") : QStringLiteral("rezerwa"),
                         r.connected ? QStringLiteral("tak") : QStringLiteral("nie"),
                         AgeText(r.lastGoodExchange, now), QString::number(r.recordsLastMinute),
                         QString::number(r.backlog), written});
    }
    std::array<qsizetype, Columns> widths{};
    for (const Row& row : table)
        for (size_t c = 0; c < Columns; ++c)
            widths[c] = std::max(widths[c], row[c].size());
    QString out;
    for (const Row& row : table) {
        QString line;
        // Two blanks part the columns; the last cell stays unpadded.
        for (size_t c = 0; c < Columns; ++c)
            line += c + 1 < Columns ? row[c].leftJustified(widths[c] + 2) : row[c];
        out += line + u'\n';
    }
    return out;
}
