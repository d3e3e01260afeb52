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
    // A list of up to millions of rows: a UniformRowsView, whose rows are not
    // sections of a header.
    bool uniformRows = false;
};

QTableView* MakeGridView(QWidget* parent, const QString& name, QAbstractItemModel* model,
                         const GridLook& look);

// The width a column of the view needs to show `text` whole in the view's
// font: the text's advance, the cell's margins on both sides and the grid line.
int ColumnWidthFor(const QTableView& view, const QString& text);

// Widens a column of the view whenever its model shows a text wider than the
// column, and never narrows one: a cell's text is never cut short, and the
// columns do not jump back and forth as the values change. For small grids:
// each changed cell is measured.
void WidenColumnsToTexts(QTableView& view);

} // namespace ui
