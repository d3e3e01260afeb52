#pragma once

#include <QTableView>

class QAbstractItemModel;

namespace ui
{

// A table view whose rows all have one height, for lists of millions of rows.
// A QTableView keeps every row as a section of its vertical header (8 bytes a
// row, hidden or not); here a row's place is its number times the height, and
// the vertical header holds no section at all. Everything else is the table
// view's own: the horizontal header and its sort indicator, the selection, the
// keyboard, the delegate, the tooltips and the accessible cells.
//
// Rows scroll one at a time (ScrollPerItem) and cannot be hidden, moved or
// resized one by one; the columns can as in any table view. Left to right only.
class UniformRowsView : public QTableView
{
    Q_OBJECT

public:
    UniformRowsView(int rowHeight, QWidget* parent = nullptr);

    int UniformRowHeight() const { return rowHeight_; }

    void setModel(QAbstractItemModel* model) override;
    QRect visualRect(const QModelIndex& index) const override;
    QModelIndex indexAt(const QPoint& point) const override;
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
    void reset() override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void updateGeometries() override;
    void scrollContentsBy(int dx, int dy) override;
    int verticalOffset() const override;
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    QRegion visualRegionForSelection(const QItemSelection& selection) const override;
    bool isIndexHidden(const QModelIndex& index) const override;
    void rowsInserted(const QModelIndex& parent, int start, int end) override;

private:
    int RowCount() const;
    // The rows' offset in pixels above the viewport's top.
    qint64 Offset() const;
    int RowTop(int row) const;
    // The row at a height of the viewport, -1 past the rows.
    int RowAt(int y) const;
    void DrawCell(QPainter& painter, const QStyleOptionViewItem& option,
                  const QModelIndex& index) const;
    void ScrollToColumn(int column, ScrollHint hint);

    int rowHeight_;
    qint64 shownOffset_ = 0;
    // The vertical header's model: no rows, so that it keeps no sections.
    QAbstractItemModel* noRows_;
};

} // namespace ui
