#include "ui/CellEditor.h"

#include "model/GridModel.h"

#include <QDoubleSpinBox>
#include <QLineEdit>
#include <limits>

namespace
{

// Enough decimals for any threshold an operator types; the text shows only
// the digits the value needs, never a tail of zeros.
constexpr int EditorDecimals = 15;

class NumberEditor final : public QDoubleSpinBox
{
public:
    NumberEditor(QWidget* parent, const GridColumn& column) : QDoubleSpinBox(parent)
    {
        setDecimals(EditorDecimals);
        const double top =
            column.maximum == 0 ? std::numeric_limits<double>::max() : column.maximum;
        setRange(column.minimum, top);
        setSingleStep(1);
        setFrame(false);
        setAccessibleName(column.header);
    }

    // The spin box rounds what it holds to its decimals; the cell's value is
    // kept as it is unless the operator changes the number shown.
    void Load(double value)
    {
        setValue(value);
        held_ = value;
        shown_ = this->value();
    }

    double Value()
    {
        interpretText();
        return value() == shown_ ? held_ : value();
    }

    QString textFromValue(double value) const override
    {
        QString text = locale().toString(value, 'f', QLocale::FloatingPointShortest);
        if (!isGroupSeparatorShown())
            text.remove(locale().groupSeparator());
        return text;
    }

private:
    double held_ = 0;
    double shown_ = 0;
};

const GridColumn* editableColumn(const QModelIndex& index)
{
    const auto* grid = qobject_cast<const GridModel*>(index.model());
    if (!grid || !index.isValid() || index.column() >= grid->ColumnCount())
        return nullptr;
    const GridColumn& column = grid->Column(index.column());
    return column.editable ? &column : nullptr;
}

} // namespace

QWidget* CellEditorDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                          const QModelIndex& index) const
{
    const GridColumn* column = editableColumn(index);
    if (!column)
        return nullptr;
    // A frameless editor paints no ground of its own: the cell's old text
    // would show through beside the new one.
    if (column->kind == GridColumn::Number) {
        auto* number = new NumberEditor(parent, *column);
        number->setAutoFillBackground(true);
        return number;
    }
    auto* edit = new QLineEdit(parent);
    edit->setFrame(false);
    edit->setAutoFillBackground(true);
    edit->setAccessibleName(column->header);
    return edit;
}

void CellEditorDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const
{
    const QVariant cell = index.data(Qt::EditRole);
    if (auto* number = dynamic_cast<NumberEditor*>(editor))
        number->Load(cell.toDouble());
    else if (auto* edit = qobject_cast<QLineEdit*>(editor))
        edit->setText(cell.toString());
}

void CellEditorDelegate::setModelData(QWidget* editor, QAbstractItemModel* model,
                                      const QModelIndex& index) const
{
    if (auto* number = dynamic_cast<NumberEditor*>(editor))
        model->setData(index, number->Value(), Qt::EditRole);
    else if (auto* edit = qobject_cast<QLineEdit*>(editor))
        model->setData(index, edit->text(), Qt::EditRole);
}

void CellEditorDelegate::initStyleOption(QStyleOptionViewItem* option,
                                         const QModelIndex& index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    if (index.data(GridModel::EditedRole).toBool()) {
        option->font.setBold(true);
        option->backgroundBrush = QColor(255, 244, 179);
    }
}
