/*
 * Holds the cells of a table for Qt's views, one variant per cell plus a parallel flag that marks
 * changes made through a view. Program code writes with SetText and SetNumber, which clear the
 * flag; a view writes through setData, which sets it when the value differs. These writes update
 * cell and flag first and then emit dataChanged, so a view that reads back at once sees the new
 * state. Colours and tooltips can come from an optional callback, whose changes RolesChanged
 * announces.
 */
#include "model/GridModel.h"

#include "model/Formatters.h"

GridModel::GridModel(QList<GridColumn> columns, QObject* parent)
    : QAbstractTableModel(parent), columns_(std::move(columns))
{
}

void GridModel::AppendRows(int count)
{
    if (count <= 0)
        return;
    const int first = RowCount();
    // Views must be told before the row count changes, so cells_ and edited_ grow together between
    // the begin and end calls.
    beginInsertRows({}, first, first + count - 1);
    for (int r = 0; r < count; ++r) {
        std::vector<QVariant> row;
        row.reserve(columns_.size());
        for (const GridColumn& c : columns_)
            row.push_back(c.kind == GridColumn::Number ? QVariant(0.0) : QVariant(QString()));
        cells_.push_back(std::move(row));
        edited_.emplace_back(columns_.size(), false);
    }
    endInsertRows();
}

QString GridModel::displayText(int column, const QVariant& cell) const
{
    const GridColumn& c = columns_[column];
    if (c.kind == GridColumn::Text)
        return cell.toString();
    const double v = cell.toDouble();
    if (c.mask == QLatin1String("0.000"))
        // Three decimals however large the number: a double has at most 309
        // integer digits.
        return FixedText(v, 400, 3);
    return GeneralText(v);
}

QString GridModel::Text(int column, int row) const
{
    // at() throws std::out_of_range for a position outside the grid; a negative one fails as well,
    // since it turns into a huge size_t.
    return displayText(column, cells_.at(size_t(row)).at(size_t(column)));
}

void GridModel::SetText(int column, int row, const QString& text)
{
    QVariant& cell = cells_.at(size_t(row)).at(size_t(column));
    if (columns_[column].kind == GridColumn::Number) {
        bool ok = false;
        const double v = text.toDouble(&ok);
        cell = ok ? v : 0.0;
    } else {
        cell = text;
    }
    mark(column, row, false);
    changed(column, row);
}

double GridModel::Number(int column, int row) const
{
    const QVariant& cell = cells_.at(size_t(row)).at(size_t(column));
    return columns_[column].kind == GridColumn::Number ? cell.toDouble() : 0.0;
}

void GridModel::SetNumber(int column, int row, double value)
{
    QVariant& cell = cells_.at(size_t(row)).at(size_t(column));
    if (columns_[column].kind == GridColumn::Number)
        cell = value;
    else
        cell = GeneralText(value);
    mark(column, row, false);
    changed(column, row);
}

bool GridModel::IsEdited(int column, int row) const
{
    return edited_.at(size_t(row)).at(size_t(column));
}

void GridModel::mark(int column, int row, bool edited)
{
    std::vector<bool>::reference flag = edited_.at(size_t(row)).at(size_t(column));
    // editedCount_ moves only when the flag really flips, so marking one cell repeatedly counts
    // once.
    if (flag == edited)
        return;
    flag = edited;
    editedCount_ += edited ? 1 : -1;
}

void GridModel::ClearEdits()
{
    // Only the marks go; the cells keep their edited values.
    for (int r = 0; r < RowCount(); ++r)
        for (int c = 0; c < ColumnCount(); ++c)
            if (IsEdited(c, r)) {
                mark(c, r, false);
                changed(c, r);
            }
}

void GridModel::changed(int column, int row)
{
    const QModelIndex i = index(row, column);
    Q_EMIT dataChanged(i, i);
}

int GridModel::rowCount(const QModelIndex& parent) const
{
    // A cell has no children: without this a view could take the table for a tree whose cells each
    // hold the table again.
    return parent.isValid() ? 0 : RowCount();
}

int GridModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount();
}

QVariant GridModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    const QVariant& cell = cells_[size_t(index.row())][size_t(index.column())];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return displayText(index.column(), cell);
    case Qt::EditRole:
        return cell;
    case EditedRole:
        return IsEdited(index.column(), index.row());
    case Qt::TextAlignmentRole:
        if (columns_[index.column()].kind == GridColumn::Number)
            return int(Qt::AlignRight | Qt::AlignVCenter);
        return int(Qt::AlignLeft | Qt::AlignVCenter);
    case Qt::ToolTipRole:
    case Qt::AccessibleDescriptionRole:
        // An unsent change is told before anything the role source says.
        if (IsEdited(index.column(), index.row()))
            return QStringLiteral("Zmieniono, nie przesłano do modułu");
        [[fallthrough]];
    case Qt::ForegroundRole:
    case Qt::BackgroundRole:
        // The callback takes column before row, the reverse of index().
        return roleSource_ ? roleSource_(index.column(), index.row(), role) : QVariant();
    default:
        return {};
    }
}

void GridModel::RolesChanged()
{
    // An empty grid has no corner cells to name in the signal.
    if (cells_.empty() || columns_.isEmpty())
        return;
    Q_EMIT dataChanged(
        index(0, 0), index(RowCount() - 1, ColumnCount() - 1),
        {Qt::ForegroundRole, Qt::BackgroundRole, Qt::ToolTipRole, Qt::AccessibleDescriptionRole});
}

bool GridModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!index.isValid() || role != Qt::EditRole || !columns_[index.column()].editable)
        return false;
    QVariant& cell = cells_[size_t(index.row())][size_t(index.column())];
    const QVariant before = cell;
    if (columns_[index.column()].kind == GridColumn::Number) {
        bool ok = false;
        const double v = value.toDouble(&ok);
        // Unreadable input leaves both the value and the mark as they were.
        if (!ok)
            return false;
        cell = v;
    } else {
        cell = value.toString();
    }
    // Writing the same value does not set the mark, nor does it clear one: changing 1 to 2 and
    // back to 1 leaves the cell edited.
    if (cell != before)
        mark(index.column(), index.row(), true);
    changed(index.column(), index.row());
    return true;
}

Qt::ItemFlags GridModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // setData tests the same column flag itself, so a read-only column also refuses a direct call.
    if (columns_[index.column()].editable)
        f |= Qt::ItemIsEditable;
    return f;
}

QVariant GridModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= ColumnCount())
        return {};
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
        return columns_[section].header;
    return {};
}
