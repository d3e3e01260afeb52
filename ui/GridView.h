#pragma once

#include <QTableView>

namespace ui
{

// A grid as the program lays them out: a header row 18 pixels high, rows of a
// fixed height, grid lines, the given column widths, columns that stay where
// they are. Fixed heights keep a view over millions of rows cheap.
struct GridLook {
    int rowHeight = 14;
    QList<int> columnWidths;
    bool editable = false;
};

QTableView* MakeGridView(QWidget* parent, const QString& name, QAbstractItemModel* model,
                         const GridLook& look);

} // namespace ui
