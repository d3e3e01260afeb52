#pragma once

#include "monitor/TextPool.h"

#include <QAbstractTableModel>
#include <QString>
#include <array>
#include <vector>

// One row of the record list as it is stored: 32 bytes.
struct RecordRow {
    double number = 0;
    std::array<TextPool::Id, 6> text{}; // columns 1..6
};

// The rows of the list in chunks of a fixed size. The list grows without
// ever moving the rows it holds, so at millions of rows it neither stops to
// copy them all nor needs room for them twice while it grows.
class RowStore
{
public:
    static constexpr size_t ChunkBits = 16; // 65536 rows, 2 MiB
    static constexpr size_t ChunkSize = size_t(1) << ChunkBits;

    RowStore() = default;
    RowStore(const RowStore&) = delete;
    RowStore& operator=(const RowStore&) = delete;
    ~RowStore();

    size_t size() const { return size_; }
    RecordRow& operator[](size_t i) { return chunks_[i >> ChunkBits][i & (ChunkSize - 1)]; }
    const RecordRow& operator[](size_t i) const
    {
        return chunks_[i >> ChunkBits][i & (ChunkSize - 1)];
    }
    RecordRow& at(size_t i);
    const RecordRow& at(size_t i) const;
    void push_back(const RecordRow& row)
    {
        if (size_ == chunks_.size() * ChunkSize)
            addChunk();
        (*this)[size_++] = row;
    }
    void swap(RowStore& other) noexcept
    {
        chunks_.swap(other.chunks_);
        std::swap(size_, other.size_);
    }

private:
    void addChunk();

    std::vector<RecordRow*> chunks_;
    size_t size_ = 0;
};

// The record list of the page "Pomiary" (GridView2): "Lp." holds a number, the
// other six columns hold texts. The list only ever grows and lives as long as
// the program, which an operator leaves running for weeks, so a row is a small
// fixed record of the number and six ids into a pool of the texts.
//
// The rows are sorted by the model itself (HeaderClick, sort): a stable sort of
// row indices by typed keys, after which the rows themselves are moved, so row
// numbers, the save and every later access see the order shown.
class RecordList : public QAbstractTableModel
{
    Q_OBJECT
public:
    static constexpr int ColumnCount = 7;
    static constexpr int NumberColumn = 0; // "Lp."
    static constexpr int ValueColumn = 4;  // "Pomiar": the sorted column before any click
    static constexpr int TextColumnCount = ColumnCount - 1;
    static constexpr std::array<int, ColumnCount> ColumnWidths{43, 73, 77, 81, 93, 60, 90};
    static const std::array<QString, ColumnCount>& Headers();

    using TextIds = decltype(RecordRow::text);

    // Rows gathered for one insertion: a reply of the record download becomes
    // one batch, so the views hear of one insertion instead of hundreds. Texts
    // go into the list's pool at once; the rows appear on Append.
    class Batch
    {
    public:
        explicit Batch(RecordList& list) : list_(list) {}
        // The index the next added row will have in the list.
        int NextRow() const { return list_.RowCount() + int(rows_.size()); }
        int Size() const { return int(rows_.size()); }
        void Add(double number, const TextIds& texts) { rows_.push_back({number, texts}); }
        TextPool::Id Intern(QStringView text) { return list_.Intern(text); }

    private:
        friend class RecordList;
        RecordList& list_;
        std::vector<RecordRow> rows_;
    };

    explicit RecordList(QObject* parent = nullptr);

    int RowCount() const { return int(rows_.size()); }
    // A row with the number 0 and empty texts at the end; returns its index.
    int AppendRow();
    // Appends the batch's rows in one insertion and empties the batch.
    void Append(Batch& batch);

    void SetNumber(int row, double value);
    double Number(int row) const { return rows_.at(size_t(row)).number; }
    // Column 0 is the number: its text is GeneralText of the number, and a text
    // set there is read as a number (0 when it is none), as a number column does.
    void SetText(int column, int row, const QString& text);
    QString Text(int column, int row) const;

    const RecordRow& Row(int row) const { return rows_[size_t(row)]; }
    TextPool::Id Intern(QStringView text) { return pool_.Intern(text); }
    TextPool::Id TextId(int column, int row) const;
    const TextPool& Pool() const { return pool_; }

    // A click on a column's header: the clicked column becomes the sorted one.
    // Clicking the sorted column reverses the direction; another column sorts
    // "Lp." descending and the texts ascending at its first click.
    void HeaderClick(int column);
    int SortedColumn() const { return sortedColumn_; }
    Qt::SortOrder SortOrder() const { return sortOrder_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

private:
    std::vector<quint32> orderByNumber(Qt::SortOrder order) const;
    std::vector<quint32> orderByText(int column, Qt::SortOrder order);
    void moveRows(const std::vector<quint32>& order);
    void changed(int column, int row);

    RowStore rows_;
    TextPool pool_;
    int sortedColumn_ = ValueColumn;
    Qt::SortOrder sortOrder_ = Qt::AscendingOrder;
};
