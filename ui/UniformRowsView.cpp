/*
 * Shows a table whose rows share one fixed height, working out each row's place by arithmetic so
 * that the vertical header never has to hold a section per row. The vertical bar counts rows;
 * Offset() turns its value into pixels, and painting, hit testing, selection and paging start from
 * that number. Changes of the model schedule a delayed layout, and updateGeometries then sets the
 * ranges of both bars from the row count and the viewport. It shares shownOffset_, the pixel
 * offset last handed to the screen, with scrollContentsBy, so that each can tell how far the rows
 * really moved.
 */
#include "ui/UniformRowsView.h"

#include <QHeaderView>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStandardItemModel>
#include <algorithm>

namespace ui
{

// The height is kept at 1 or more because it is a divisor throughout. The empty model is a child
// of the view, which therefore frees it.
UniformRowsView::UniformRowsView(int rowHeight, QWidget* parent)
    : QTableView(parent), rowHeight_(std::max(1, rowHeight)), noRows_(new QStandardItemModel(this))
{
    setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    verticalHeader()->hide();
}

void UniformRowsView::setModel(QAbstractItemModel* model)
{
    // The lambdas connected below have this view as their context, so this drops them too;
    // otherwise a model set earlier would go on scheduling layouts here.
    if (this->model())
        disconnect(this->model(), nullptr, this, nullptr);
    QTableView::setModel(model);
    // The table view gave its vertical header the rows' model; the header gets
    // one without rows instead, so no row ever becomes a section of it.
    verticalHeader()->setModel(noRows_);
    if (model) {
        // The view's own virtual for removal runs before the rows go, when rowCount() still gives
        // the old number. The signal sent afterwards is needed to lay out for the new one.
        connect(model, &QAbstractItemModel::rowsRemoved, this,
                [this] { scheduleDelayedItemsLayout(); });
        connect(model, &QAbstractItemModel::layoutChanged, this,
                [this] { scheduleDelayedItemsLayout(); });
    }
    scheduleDelayedItemsLayout();
}

int UniformRowsView::RowCount() const
{
    // Without a model there are 0 rows, which lets the callers do their arithmetic with no check
    // of their own.
    return model() ? model()->rowCount(rootIndex()) : 0;
}

// As the table view places its rows: the bar's value is the first row shown,
// and at its maximum the last row lies on the viewport's bottom edge.
qint64 UniformRowsView::Offset() const
{
    const QScrollBar* bar = verticalScrollBar();
    // With 100 rows of 20 pixels in a viewport of 210, the bar ends at 90. Value 89 gives 1780,
    // but 90 gives 2000 - 210 = 1790, not 1800, so the last step is a short one. When all rows
    // fit, the maximum is 0 and the offset stays 0. The product is taken in 64 bits, as many rows
    // would overflow an int.
    if (bar->maximum() > 0 && bar->value() == bar->maximum())
        return std::max<qint64>(0, qint64(RowCount()) * rowHeight_ - viewport()->height());
    return qint64(bar->value()) * rowHeight_;
}

int UniformRowsView::RowTop(int row) const
{
    // Negative for a row above the viewport. The subtraction is done in 64 bits and narrowed last,
    // so rows near the viewport come out right however far down the table they are.
    return int(qint64(row) * rowHeight_ - Offset());
}

int UniformRowsView::verticalOffset() const
{
    return int(Offset());
}

QRect UniformRowsView::visualRect(const QModelIndex& index) const
{
    if (!index.isValid() || index.model() != model() || index.parent() != rootIndex() ||
        isColumnHidden(index.column()))
        return {};
    // A layout still pending would leave the bar's range as it was for the old row count, and
    // Offset() reads that range. Running it is not a const operation, hence the cast.
    const_cast<UniformRowsView*>(this)->executeDelayedItemsLayout();
    // The grid takes the last pixel of a cell on the right and at the bottom, where paintEvent
    // draws its lines: a row of 20 leaves a cell 19 high.
    const int grid = showGrid() ? 1 : 0;
    return QRect(columnViewportPosition(index.column()), RowTop(index.row()),
                 columnWidth(index.column()) - grid, rowHeight_ - grid);
}

int UniformRowsView::RowAt(int y) const
{
    // Rows above the viewport count too: a selection from a row scrolled out
    // of sight starts there.
    const qint64 contents = Offset() + y;
    // The sign is tested before dividing, because division rounds toward zero: -5 / 20 is 0 and
    // would pass for the first row.
    if (contents < 0 || contents / rowHeight_ >= RowCount())
        return -1;
    return int(contents / rowHeight_);
}

QModelIndex UniformRowsView::indexAt(const QPoint& point) const
{
    const_cast<UniformRowsView*>(this)->executeDelayedItemsLayout();
    if (!model())
        return {};
    const int row = RowAt(point.y());
    const int column = columnAt(point.x());
    if (row < 0 || column < 0)
        return {};
    return model()->index(row, column, rootIndex());
}

bool UniformRowsView::isIndexHidden(const QModelIndex& index) const
{
    // A row has no header section that could be hidden, so the column alone decides.
    return isColumnHidden(index.column());
}

void UniformRowsView::reset()
{
    // A reset can change the number of rows, so the bars must be set anew.
    QTableView::reset();
    scheduleDelayedItemsLayout();
}

void UniformRowsView::rowsInserted(const QModelIndex& parent, int start, int end)
{
    QTableView::rowsInserted(parent, start, end);
    // Rows under another parent are not shown here and leave RowCount() as it was.
    if (parent == rootIndex())
        scheduleDelayedItemsLayout();
}

void UniformRowsView::updateGeometries()
{
    // The table view lays out its headers and the horizontal bar, and sets the
    // vertical bar for a header without rows: what it did to the vertical bar
    // is undone unseen, so the position is not lost on the way.
    QScrollBar* bar = verticalScrollBar();
    const int value = bar->value();
    const int minimum = bar->minimum();
    const int maximum = bar->maximum();
    {
        const QSignalBlocker unseen(bar);
        QTableView::updateGeometries();
        // The range goes back before the value, since setValue clamps to the range in force.
        bar->setRange(minimum, maximum);
        bar->setValue(value);
    }
    const int rows = RowCount();
    QSize room = viewport()->size();
    // The viewport's size if neither bar were shown. When all columns and rows fit in that, the
    // bars are sized for it; measuring the smaller viewport instead could keep a bar in place
    // merely because it is there now.
    const QSize most = maximumViewportSize();
    if (most.width() >= horizontalHeader()->length() &&
        most.height() >= static_cast<qint64>(rows) * rowHeight_)
        room = most;
    // The table view chose the horizontal bar's range for a viewport without
    // a vertical bar whenever the columns fit beside no rows; it is chosen
    // again here for the room the rows leave, as the table view does with
    // rows of its own.
    QHeaderView* columns = horizontalHeader();
    const int columnCount = columns->count();
    int columnsInRoom = 0;
    // Counts from the right how many columns fit whole, as the bar must end where the last ones
    // fill the viewport. Widths 100, 100 and 150 in a room of 260: 150 + 100 fits, 350 does not,
    // so 2 columns fit and the bar runs from 0 to 1.
    for (int width = 0, column = columnCount - 1; column >= 0; --column) {
        const int logical = columns->logicalIndex(column);
        if (columns->isSectionHidden(logical))
            continue;
        width += columns->sectionSize(logical);
        if (width > room.width())
            break;
        ++columnsInRoom;
    }
    // A last column wider than the viewport must still count as one, or the page step would be 0
    // and the bar could run past the last column.
    columnsInRoom = std::max(columnsInRoom, 1);
    QScrollBar* across = horizontalScrollBar();
    if (horizontalScrollMode() == QAbstractItemView::ScrollPerItem) {
        const int shown = columnCount - columns->hiddenSectionCount();
        across->setRange(0, std::max(0, shown - columnsInRoom));
        across->setPageStep(columnsInRoom);
        // With the bar held at 0 there may be no change of value to move the header, so its offset
        // is cleared directly.
        if (columnsInRoom >= shown)
            columns->setOffset(0);
    } else {
        across->setPageStep(room.width());
        across->setRange(0, std::max(0, columns->length() - room.width()));
    }
    // Whole rows only, and at least one: 210 / 20 gives 10, so 100 rows make a range of 0 to 90.
    // With no rows the range below is 0 to 0.
    const int fit = std::max(1, std::min(rows, room.height() / rowHeight_));
    bar->setSingleStep(1);
    bar->setPageStep(fit);
    // A shrinking range can clamp the value, which reaches scrollContentsBy and updates
    // shownOffset_ there. The comparison below then finds only a move that no scroll reported.
    bar->setRange(0, std::max(0, rows - fit));
    // At the bar's end the rows move as rows come or the viewport's height
    // changes, with no scroll to say so.
    if (Offset() != shownOffset_) {
        shownOffset_ = Offset();
        viewport()->update();
    }
}

void UniformRowsView::scrollContentsBy(int dx, int dy)
{
    if (dx != 0)
        QTableView::scrollContentsBy(dx, 0);
    // dy counts rows here, so it merely tells that the position changed; the distance in pixels
    // comes from the two offsets. In the example at Offset(), going from 89 to 90 moves the
    // picture by 10 pixels, not 20.
    if (dy != 0) {
        const qint64 offset = Offset();
        const qint64 pixels = shownOffset_ - offset;
        shownOffset_ = offset;
        // The table view's own would move its vertical header, which holds
        // no rows here, and scroll by what that header moved: nothing.
        if (pixels > viewport()->height() || -pixels > viewport()->height())
            viewport()->update();
        else
            // NOLINTNEXTLINE(bugprone-parent-virtual-call)
            QAbstractItemView::scrollContentsBy(0, int(pixels));
    }
}

// As the table view scrolls to a cell: the hints, and what "visible" means,
// are its own.
void UniformRowsView::scrollTo(const QModelIndex& index, ScrollHint hint)
{
    if (!index.isValid() || index.model() != model() || index.parent() != rootIndex() ||
        isColumnHidden(index.column()))
        return;
    // The bars need their ranges for the current rows first, or setValue below could be clamped to
    // an outdated maximum.
    executeDelayedItemsLayout();
    ScrollToColumn(index.column(), hint);

    const int height = viewport()->height();
    const int row = index.row();
    const qint64 top = RowTop(row);
    // EnsureVisible becomes a definite position only for a row not wholly in sight; otherwise it
    // stays as it is and the vertical bar is left alone.
    if (top < 0 || rowHeight_ > height) {
        if (hint == EnsureVisible)
            hint = PositionAtTop;
    } else if (top + rowHeight_ > height) {
        if (hint == EnsureVisible)
            hint = PositionAtBottom;
    }
    if (hint != EnsureVisible) {
        int first = row;
        if (hint == PositionAtBottom || hint == PositionAtCenter) {
            const int room = hint == PositionAtCenter ? height / 2 : height;
            // For row 50 of 20 pixels in a height of 210, PositionAtBottom gives 50 - (10 - 1) =
            // 41, and PositionAtCenter 50 - (5 - 1) = 46. The clamp keeps the first row from going
            // below 0, and from passing the row itself when the room is less than one row.
            first = row - std::clamp(room / rowHeight_ - 1, 0, row);
        }
        verticalScrollBar()->setValue(first);
    }
    update(index);
}

void UniformRowsView::ScrollToColumn(int column, ScrollHint hint)
{
    QHeaderView* columns = horizontalHeader();
    QScrollBar* bar = horizontalScrollBar();
    const int width = viewport()->width();
    const int position = columns->sectionPosition(column);
    const int offset = columns->offset();
    const int cellWidth = columnWidth(column);
    // Here the bar's value is a pixel position. A column of 100 at position 500 in a width of 300
    // is centred by 500 - 100 = 400, and brought to the right edge by 500 - 300 + 100 = 300.
    if (horizontalScrollMode() == ScrollPerPixel) {
        if (hint == PositionAtCenter)
            bar->setValue(position - (width - cellWidth) / 2);
        else if (position - offset < 0 || cellWidth > width)
            bar->setValue(position);
        else if (position - offset + cellWidth > width)
            bar->setValue(position - width + cellWidth);
        return;
    }
    // Per column: the bar's value is the number of shown columns scrolled out
    // on the left.
    const bool atLeft = position - offset < 0;
    const bool atRight = position - offset + cellWidth > width;
    int visual = columns->visualIndex(column);
    // Walks left from the column while its neighbours still fit, ending at the one to stand first.
    // With widths 100, 100, 150 and 120 in a width of 300, the last column takes the 150 along
    // (270) but not the next 100, so visual ends at 2. A column cut off on the left alone skips
    // this and stands first itself.
    if (hint == PositionAtCenter || atRight) {
        const int room = hint == PositionAtCenter ? width / 2 : width;
        int x = cellWidth;
        while (visual > 0) {
            x += columnWidth(columns->logicalIndex(visual - 1));
            if (x > room)
                break;
            --visual;
        }
    }
    if (atLeft || atRight || hint == PositionAtCenter) {
        // The bar does not count hidden columns, so those before the first one shown are taken
        // off.
        int hidden = 0;
        for (int v = 0; v < visual; ++v)
            hidden += columns->isSectionHidden(columns->logicalIndex(v)) ? 1 : 0;
        bar->setValue(visual - hidden);
    }
}

QModelIndex UniformRowsView::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers)
{
    QAbstractItemModel* rows = model();
    const int count = RowCount();
    QHeaderView* columns = horizontalHeader();
    int lastVisual = columns->count() - 1;
    while (lastVisual >= 0 && columns->isSectionHidden(columns->logicalIndex(lastVisual)))
        --lastVisual;
    if (!rows || count == 0 || lastVisual < 0)
        return {};
    int firstVisual = 0;
    // Needs no bound: the check above has established that a shown column exists.
    while (columns->isSectionHidden(columns->logicalIndex(firstVisual)))
        ++firstVisual;

    const QModelIndex current = currentIndex();
    if (!current.isValid())
        return rows->index(0, columns->logicalIndex(firstVisual), rootIndex());

    int row = current.row();
    // Movement goes by visual position, so it follows the order on screen even when columns have
    // been rearranged.
    int visual = columns->visualIndex(current.column());
    // The next shown column from `from` in the direction `step`, or `from`
    // itself when there is none.
    const auto nextColumn = [&](int from, int step) {
        for (int v = from + step; v >= firstVisual && v <= lastVisual; v += step)
            if (!columns->isSectionHidden(columns->logicalIndex(v)))
                return v;
        return from;
    };
    switch (action) {
    case MoveUp:
        row = std::max(0, row - 1);
        break;
    case MoveDown:
        row = std::min(count - 1, row + 1);
        break;
    case MovePageUp: {
        // The row a viewport's height above the current one's bottom edge.
        const int above = RowAt(visualRect(current).bottom() - viewport()->height());
        row = above < 0 ? 0 : above;
        break;
    }
    case MovePageDown: {
        // The mirror of paging up, from the top edge: 600 + 210 = 810 is row 40. Here -1 means
        // past the end, hence the last row.
        const int below = RowAt(visualRect(current).top() + viewport()->height());
        row = below < 0 ? count - 1 : below;
        break;
    }
    case MoveLeft:
        visual = nextColumn(visual, -1);
        break;
    case MoveRight:
        visual = nextColumn(visual, 1);
        break;
    case MovePrevious:
        // At the first shown column it goes on to the last one of the row above; in the first row
        // it stays where it is.
        if (visual > firstVisual && nextColumn(visual, -1) != visual) {
            visual = nextColumn(visual, -1);
        } else if (row > 0) {
            --row;
            visual = lastVisual;
        }
        break;
    case MoveNext:
        if (visual < lastVisual && nextColumn(visual, 1) != visual) {
            visual = nextColumn(visual, 1);
        } else if (row < count - 1) {
            ++row;
            visual = firstVisual;
        }
        break;
    case MoveHome:
        visual = firstVisual;
        if (modifiers & Qt::ControlModifier)
            row = 0;
        break;
    case MoveEnd:
        visual = lastVisual;
        if (modifiers & Qt::ControlModifier)
            row = count - 1;
        break;
    }
    return rows->index(row, columns->logicalIndex(visual), rootIndex());
}

QRegion UniformRowsView::visualRegionForSelection(const QItemSelection& selection) const
{
    QRegion region;
    const int first = int(Offset() / rowHeight_);
    // One row more than fit whole, since a row can be cut at both edges: at offset 1790 the rows
    // start with a part of row 89. Limiting ranges to these rows keeps the region small however
    // many rows are selected.
    const int last = first + viewport()->height() / rowHeight_ + 1;
    for (const QItemSelectionRange& range : selection) {
        if (!range.isValid() || range.parent() != rootIndex() || range.model() != model())
            continue;
        const int top = std::max(range.top(), first);
        const int bottom = std::min(range.bottom(), last);
        if (top > bottom)
            continue;
        const int left = columnViewportPosition(range.left());
        const int right = columnViewportPosition(range.right()) + columnWidth(range.right());
        region += QRect(left, RowTop(top), right - left, (bottom - top + 1) * rowHeight_);
    }
    return region;
}

void UniformRowsView::DrawCell(QPainter& painter, const QStyleOptionViewItem& option,
                               const QModelIndex& index) const
{
    // A copy, because paintEvent passes the same option for cell after cell and the states set
    // here must not carry over to the next.
    QStyleOptionViewItem cell = option;
    if (selectionModel() && selectionModel()->isSelected(index))
        cell.state |= QStyle::State_Selected;
    // A disabled view keeps its look for all cells; only in an enabled one does the item's own
    // flag decide.
    if (cell.state & QStyle::State_Enabled) {
        if (index.flags() & Qt::ItemIsEnabled) {
            cell.palette.setCurrentColorGroup(QPalette::Normal);
        } else {
            cell.state &= ~QStyle::State_Enabled;
            cell.palette.setCurrentColorGroup(QPalette::Disabled);
        }
    }
    if (index == currentIndex() && (hasFocus() || viewport()->hasFocus()))
        cell.state |= QStyle::State_HasFocus;
    style()->drawPrimitive(QStyle::PE_PanelItemViewRow, &cell, &painter, this);
    itemDelegateForIndex(index)->paint(&painter, cell, index);
}

void UniformRowsView::paintEvent(QPaintEvent* event)
{
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    QPainter painter(viewport());
    const QHeaderView* columns = horizontalHeader();
    const int count = RowCount();
    if (columns->count() == 0 || count == 0 || !itemDelegate())
        return;

    const int grid = showGrid() ? 1 : 0;
    const qint64 offset = Offset();
    // The last pixel the columns cover, in viewport coordinates. Dirty areas are cut to it and to
    // contentBottom, so nothing is drawn beyond the cells.
    const int contentRight = columns->length() - columns->offset() - 1;
    const int contentBottom =
        int(std::min<qint64>(qint64(count) * rowHeight_ - offset - 1, viewport()->height()));
    const QPen gridPen(QColor::fromRgba(static_cast<QRgb>(
                           style()->styleHint(QStyle::SH_Table_GridLineColor, &option, this))),
                       1, gridStyle());

    for (QRect dirty : event->region()) {
        dirty.setRight(std::min(dirty.right(), contentRight));
        dirty.setBottom(std::min(dirty.bottom(), contentBottom));
        if (!dirty.isValid())
            continue;
        int left = columns->visualIndexAt(dirty.left());
        int right = columns->visualIndexAt(dirty.right());
        // The header answers -1 where it has no section; the outermost column on that side is
        // taken instead.
        if (left == -1)
            left = 0;
        if (right == -1)
            right = columns->count() - 1;
        // Only rows touching the dirty area are visited: at offset 1790, pixels 0 to 30 give 1790
        // / 20 = 89 to 1820 / 20 = 91.
        const int top = int((offset + std::max(0, dirty.top())) / rowHeight_);
        const int bottom = std::min(count - 1, int((offset + dirty.bottom()) / rowHeight_));

        for (int row = top; row <= bottom; ++row) {
            const int y = RowTop(row);
            for (int v = left; v <= right; ++v) {
                const int column = columns->logicalIndex(v);
                if (columns->isSectionHidden(column))
                    continue;
                const QModelIndex index = model()->index(row, column, rootIndex());
                if (!index.isValid())
                    continue;
                option.rect = QRect(columnViewportPosition(column), y, columnWidth(column) - grid,
                                    rowHeight_ - grid);
                DrawCell(painter, option, index);
            }
        }
        if (grid == 0)
            continue;
        const QPen old = painter.pen();
        painter.setPen(gridPen);
        for (int row = top; row <= bottom; ++row) {
            // The pixel row the cells left free. Shifting by half a pixel puts the line through
            // the middle of that pixel.
            const int y = RowTop(row) + rowHeight_ - grid;
            painter.drawLine(QLineF(dirty.left(), y, dirty.right(), y).translated(0.5, 0.5));
        }
        for (int v = left; v <= right; ++v) {
            const int column = columns->logicalIndex(v);
            if (columns->isSectionHidden(column))
                continue;
            const int x = columnViewportPosition(column) + columnWidth(column) - grid;
            painter.drawLine(QLineF(x, dirty.top(), x, dirty.bottom()).translated(0.5, 0.5));
        }
        // The delegates painting the next dirty area should not inherit the grid's pen.
        painter.setPen(old);
    }
}

} // namespace ui
