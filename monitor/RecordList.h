#pragma once

#include "monitor/TextPool.h"

#include <QAbstractTableModel>
#include <QString>
#include <array>
#include <functional>
#include <vector>

// One row of the record list as it is stored: 24 bytes. "Lp." is a whole
// number on every row the program makes (the download's position, the
// double-click's index), kept as it is; any other number is kept beside the
// rows and the row holds its place there (RecordList::Number reads both).
// The six texts' ids take three bytes each; a row with an id beyond them (a
// pool of more than 16,777,215 texts) keeps its ids beside the rows in the
// same way (RecordList::TextIdsOf reads both).
struct RecordRow {
    static constexpr quint32 Elsewhere = 0x80000000u;   // the rest: index of the number
    static constexpr TextPool::Id NarrowIds = 1u << 24; // the ids a row holds itself
    quint32 number = 0;
    std::array<quint8, 18> ids{}; // columns 1..6; or the index of the ids kept beside
    quint16 wide = 0;             // 0: the row holds its ids; else 1 + the index's bits 24..

    TextPool::Id NarrowId(size_t column) const
    {
        const quint8* at = &ids[3 * column];
        return TextPool::Id(at[0]) | TextPool::Id(at[1]) << 8 | TextPool::Id(at[2]) << 16;
    }
    void SetNarrowId(size_t column, TextPool::Id id)
    {
        quint8* at = &ids[3 * column];
        at[0] = quint8(id);
        at[1] = quint8(id >> 8);
        at[2] = quint8(id >> 16);
    }
    size_t WideIndex() const { return size_t(NarrowId(0)) | size_t(wide - 1) << 24; }
};

// The rows of the list in chunks of a fixed size. The list grows without
// ever moving the rows it holds, so at millions of rows it neither stops to
// copy them all nor needs room for them twice while it grows.
class RowStore
{
public:
    // A chunk is a huge page of the system (2 MiB) full of rows.
    static constexpr size_t ChunkBytes = size_t(2) << 20;
    static constexpr size_t ChunkSize = ChunkBytes / sizeof(RecordRow);

    RowStore() = default;
    RowStore(const RowStore&) = delete;
    RowStore& operator=(const RowStore&) = delete;
    ~RowStore();

    size_t size() const { return size_; }
    RecordRow& operator[](size_t i) { return chunks_[i / ChunkSize][i % ChunkSize]; }
    const RecordRow& operator[](size_t i) const { return chunks_[i / ChunkSize][i % ChunkSize]; }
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

// The record list of the page "Pomiary": "Lp." holds a number, the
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

    using TextIds = std::array<TextPool::Id, TextColumnCount>;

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
        void Add(double number, const TextIds& texts)
        {
            rows_.push_back(list_.makeRow(list_.keep(number), texts));
        }
        TextPool::Id Intern(QStringView text) { return list_.Intern(text); }

    private:
        friend class RecordList;
        RecordList& list_;
        std::vector<RecordRow> rows_;
    };

    // `narrowIds`: the ids a row holds itself, fewer only in tests of the
    // rows whose ids are kept beside them.
    explicit RecordList(QObject* parent = nullptr, TextPool::Id narrowIds = RecordRow::NarrowIds);

    int RowCount() const { return int(rows_.size()); }
    // A row with the number 0 and empty texts at the end; returns its index.
    int AppendRow();
    // Appends the batch's rows in one insertion and empties the batch.
    void Append(Batch& batch);

    void SetNumber(int row, double value);
    double Number(int row) const { return number(rows_.at(size_t(row))); }
    double number(const RecordRow& row) const
    {
        return row.number & RecordRow::Elsewhere ? otherNumbers_[row.number & ~RecordRow::Elsewhere]
                                                 : double(row.number);
    }
    // Column 0 is the number: its text is GeneralText of the number, and a text
    // set there is read as a number (0 when it is none), as a number column does.
    void SetText(int column, int row, const QString& text);
    QString Text(int column, int row) const;

    const RecordRow& Row(int row) const { return rows_[size_t(row)]; }
    TextIds TextIdsOf(const RecordRow& row) const;
    TextPool::Id Intern(QStringView text) { return pool_.Intern(text); }
    TextPool::Id TextId(int column, int row) const;
    const TextPool& Pool() const { return pool_; }

    // A click on a column's header: the clicked column becomes the sorted one.
    // Clicking the sorted column reverses the direction; another column sorts
    // "Lp." descending and the texts ascending at its first click.
    void HeaderClick(int column);
    int SortedColumn() const { return sortedColumn_; }
    Qt::SortOrder SortOrder() const { return sortOrder_; }

    // The roles beyond the text (colour, tooltip, accessible description)
    // come from here when it is set; the cells' texts never do.
    using RoleSource = std::function<QVariant(int column, int row, int role)>;
    void SetRoleSource(RoleSource source) { roleSource_ = std::move(source); }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

private:
    // The form in which a row holds the number.
    quint32 keep(double value);
    RecordRow makeRow(quint32 number, const TextIds& texts);
    TextPool::Id idOf(const RecordRow& row, size_t column) const
    {
        return row.wide ? wideIds_[row.WideIndex()][column] : row.NarrowId(column);
    }
    void setId(RecordRow& row, size_t column, TextPool::Id id);
    std::vector<quint32> orderByNumber(Qt::SortOrder order) const;
    std::vector<quint32> orderByText(int column, Qt::SortOrder order);
    void reorderRows(const std::vector<quint32>& order);
    void changed(int column, int row);

    RowStore rows_;
    TextPool pool_;
    // Numbers that are not whole or not within 0..2^31-1; they only grow, as
    // the list does.
    std::vector<double> otherNumbers_;
    // The ids of the rows that do not hold theirs; they only grow, as the
    // list does.
    std::vector<TextIds> wideIds_;
    TextPool::Id narrowIds_;
    int sortedColumn_ = ValueColumn;
    Qt::SortOrder sortOrder_ = Qt::AscendingOrder;
    RoleSource roleSource_;
};
