/*
 * Builds table views with one common look and sizes their columns to text. MakeGridView sets up
 * the view and attaches the model; WidenColumnsToTexts may then be called on the result, and
 * measures through ColumnWidthFor.
 */
#include "ui/GridView.h"

#include "ui/UniformRowsView.h"

#include <QHeaderView>
#include <QStyle>
#include <algorithm>

namespace ui
{

QTableView* MakeGridView(QWidget* parent, const QString& name, QAbstractItemModel* model,
                         const GridLook& look)
{
    QTableView* view =
        look.uniformRows ? new UniformRowsView(look.rowHeight, parent) : new QTableView(parent);
    view->setObjectName(name);
    view->setAccessibleName(name);
    view->setShowGrid(true);
    view->setWordWrap(false);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setSelectionBehavior(QAbstractItemView::SelectItems);
    view->setEditTriggers(look.editable ? QAbstractItemView::DoubleClicked |
                                              QAbstractItemView::EditKeyPressed |
                                              QAbstractItemView::AnyKeyPressed
                                        : QAbstractItemView::NoEditTriggers);
    view->setTabKeyNavigation(false);
    view->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);

    QHeaderView* rows = view->verticalHeader();
    rows->hide();
    rows->setSectionResizeMode(QHeaderView::Fixed);
    // Lifts the style's own minimum, which could otherwise stand in the way of rows as low as 14
    // pixels.
    rows->setMinimumSectionSize(1);
    rows->setDefaultSectionSize(look.rowHeight);

    QHeaderView* columns = view->horizontalHeader();
    columns->setFixedHeight(18);
    columns->setSectionsMovable(false);
    columns->setHighlightSections(false);
    columns->setStretchLastSection(false);
    columns->setSectionResizeMode(QHeaderView::Interactive);

    // The model goes in before the widths, because the header has no columns to resize until then.
    // Columns beyond the end of the width list keep the default width.
    view->setModel(model);
    for (int c = 0; c < look.columnWidths.size(); ++c)
        view->setColumnWidth(c, look.columnWidths[c]);
    return view;
}

int ColumnWidthFor(const QTableView& view, const QString& text)
{
    // The margin the style's item delegate leaves on each side of a cell's text.
    const int margin = view.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &view) + 1;
    // A text of 40 pixels with a margin of 3 needs 40 + 6 + 1 = 47 pixels when the grid is shown.
    return view.fontMetrics().horizontalAdvance(text) + 2 * margin + (view.showGrid() ? 1 : 0);
}

void WidenColumnsToTexts(QTableView& view)
{
    QAbstractItemModel* model = view.model();
    // The view must already have its model, and a model set later is not followed. Naming the view
    // as context ends the connection when the view is destroyed.
    QObject::connect(model, &QAbstractItemModel::dataChanged, &view,
                     [&view, model](const QModelIndex& first, const QModelIndex& last) {
                         for (int c = first.column(); c <= last.column(); ++c) {
                             int widest = view.columnWidth(c);
                             for (int r = first.row(); r <= last.row(); ++r)
                                 widest = std::max(
                                     widest,
                                     ColumnWidthFor(view, model->index(r, c).data().toString()));
                             if (widest > view.columnWidth(c))
                                 view.setColumnWidth(c, widest);
                         }
                     });
}

} // namespace ui
