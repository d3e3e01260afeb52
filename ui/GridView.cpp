#include "ui/GridView.h"

#include <QHeaderView>

namespace ui
{

QTableView* MakeGridView(QWidget* parent, const QString& name, QAbstractItemModel* model,
                         const GridLook& look)
{
    auto* view = new QTableView(parent);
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
    rows->setMinimumSectionSize(1);
    rows->setDefaultSectionSize(look.rowHeight);

    QHeaderView* columns = view->horizontalHeader();
    columns->setFixedHeight(18);
    columns->setSectionsMovable(false);
    columns->setHighlightSections(false);
    columns->setStretchLastSection(false);
    columns->setSectionResizeMode(QHeaderView::Interactive);

    view->setModel(model);
    for (int c = 0; c < look.columnWidths.size(); ++c)
        view->setColumnWidth(c, look.columnWidths[c]);
    return view;
}

} // namespace ui
