#pragma once

#include "model/GridModel.h"

#include <QList>

class Commander;
struct AllChannelsReply;
class RecordList;
struct SystemModel;

// The live preview of the page "Podgląd czujników" (GridView1): row m shows
// module m. Each tick of Timer2 asks every present module for all its channels;
// a double-click reads one channel once and lists the answer as well.
class Preview
{
public:
    Preview(Commander& link, const SystemModel& model, GridModel& grid, RecordList& list);

    // "Moduł", "A1".."A4", "B1", "B2", "C1", "C2": text columns, not editable.
    static QList<GridColumn> Columns();

    void Timer2Timer();

    // The focused cell of the grid. A cell outside the grid sends nothing.
    void GridView1DblClick(int column, int row);

private:
    void showReply(int row, const AllChannelsReply& reply);

    Commander& link_;
    const SystemModel& model_;
    GridModel& grid_;
    RecordList& list_;
};
