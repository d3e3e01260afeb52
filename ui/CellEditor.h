#pragma once

#include <QStyledItemDelegate>

// In-place editing of a grid over a GridModel, column by column: a number
// column through a spin editor with a step of 1 within the column's limits (a
// maximum of 0 means no upper limit), a text column through a one-line edit,
// a column the user may not edit through none. A number cell keeps the value
// as typed in full, whatever its mask shows.
class CellEditorDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model,
                      const QModelIndex& index) const override;

protected:
    // A cell changed by the operator and not yet sent shows in bold on a
    // light yellow ground (GridModel::EditedRole).
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};
