#pragma once

#include "model/GridModel.h"

#include <QList>
#include <array>
#include <functional>
#include <optional>
#include <vector>

class Commander;
struct AllChannelsReply;
class RecordList;
struct SystemModel;

// The live preview of the page "Podgląd czujników", shown in the preview grid:
// row m shows module m. Each tick of the preview timer asks every present
// module for all its channels; a double-click reads one channel once and lists
// the answer as well.
class Preview
{
public:
    Preview(Commander& link, const SystemModel& model, GridModel& grid, RecordList& list);

    // "Moduł", "A1".."A4", "B1", "B2", "C1", "C2": text columns, not editable.
    static QList<GridColumn> Columns();

    void RunPreviewPass();

    // The preview's double-click on the focused cell: one exchange without
    // repeat for the channel of the column of the row's module, its reading
    // added to the record list and shown in the cell. A cell outside the grid
    // sends nothing.
    void ListCellSnapshot(int column, int row);

    // The clock of the rows' ages, ms (tests give their own).
    void SetClock(std::function<qint64()> nowMs) { nowMs_ = std::move(nowMs); }
    // When the row last showed a reply, ms of the clock; -1: never.
    qint64 ShownMs(int row) const;
    // How old the row's values are when they are older than three refresh
    // periods, so that they no longer pass for live; nothing while they are
    // fresh, never shown, or the preview is not refreshed (period 0).
    std::optional<qint64> StaleAgeMs(int row, qint64 periodSeconds) const;
    // The loop current the row's analog cell k (0..3) shows, in hundredths of
    // a mA; nothing for an empty cell.
    std::optional<qint32> LoopCurrent(int row, int k) const;
    // The value the row's analog cell k (0..3) shows, in the channel's unit,
    // before it is rounded to its text; nothing for an empty cell.
    std::optional<double> LiveValue(int row, int k) const;
    // The state (0, 1) the row's cell of channel 4..7 shows; nothing when the
    // reply gave none or another text.
    std::optional<qint32> LiveState(int row, int channel) const;
    // Told after each row the preview shows from a reply (the alarms evaluate
    // the live values there, the MQTT publisher publishes them), one listener
    // an owner; an empty function takes the owner's away.
    void SetShownListener(const void* owner, std::function<void(int row)> shown);
    // The listeners of a preview this one takes the place of.
    void TakeShownListeners(Preview& other) { shownListeners_ = std::move(other.shownListeners_); }

private:
    void showReply(int row, const AllChannelsReply& reply);

    Commander& link_;
    const SystemModel& model_;
    GridModel& grid_;
    RecordList& list_;
    std::function<qint64()> nowMs_;
    std::vector<std::pair<const void*, std::function<void(int)>>> shownListeners_;
    struct Shown {
        qint64 ms = -1;
        std::array<qint32, 4> current{};
        std::array<double, 4> value{};
        std::array<qint8, 4> state{-1, -1, -1, -1};
        bool analog = false;
    };
    std::vector<Shown> shown_;
};
