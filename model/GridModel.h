#pragma once

#include <QAbstractTableModel>
#include <QList>
#include <QString>
#include <QVariant>
#include <functional>
#include <vector>

// One column of a small grid: a text column holds text, a number column holds
// a double shown through its mask ("0.000": exactly three decimals) or, without
// one, as plain decimal text. The editor limits apply to the in-place editor; a
// maximum of 0 means no upper limit.
struct GridColumn {
    enum Kind { Text, Number };
    QString header;
    Kind kind = Text;
    int width = 64;
    bool editable = false;
    double minimum = 0;
    double maximum = 0;
    QString mask;
};

// The cells of a small grid (the live preview, the grids of the settings page),
// addressed by (column, row) from 0. A new row holds 0 in a number column and
// the empty text in a text column. The record list has a model of its own.
//
// A cell the user changed through setData (the in-place editor) is marked
// as edited until the program sets it again or ClearEdits is called: it reads
// true in EditedRole, and its tooltip and accessible description say so.
class GridModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    static constexpr int EditedRole = Qt::UserRole + 1;

    explicit GridModel(QList<GridColumn> columns, QObject* parent = nullptr);

    const GridColumn& Column(int column) const { return columns_[column]; }
    int ColumnCount() const { return int(columns_.size()); }
    int RowCount() const { return int(cells_.size()); }

    void AppendRows(int count);

    // The text of a cell as shown; a number cell gives its display text.
    QString Text(int column, int row) const;
    void SetText(int column, int row, const QString& text);

    // The number a cell holds in full, whatever the mask shows. A text cell
    // reads as 0.
    double Number(int column, int row) const;
    void SetNumber(int column, int row, double value);

    bool HasEdits() const { return editedCount_ > 0; }
    bool IsEdited(int column, int row) const;
    void ClearEdits();
    // The roles beyond the text (colour, tooltip, accessible description)
    // come from here when it is set; the cells' texts never do.
    using RoleSource = std::function<QVariant(int column, int row, int role)>;
    void SetRoleSource(RoleSource source) { roleSource_ = std::move(source); }
    // The views read those roles of every cell again.
    void RolesChanged();

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    QString displayText(int column, const QVariant& cell) const;
    void changed(int column, int row);
    void mark(int column, int row, bool edited);

    QList<GridColumn> columns_;
    std::vector<std::vector<QVariant>> cells_; // [row][column]
    std::vector<std::vector<bool>> edited_;    // [row][column]
    int editedCount_ = 0;
    RoleSource roleSource_;
};
