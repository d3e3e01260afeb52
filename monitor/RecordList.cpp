#include "monitor/RecordList.h"

#include "model/Formatters.h"

#ifdef __linux__
#include <sys/mman.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <numeric>
#include <stdexcept>
#include <type_traits>

static_assert(sizeof(RecordRow) == 24);
static_assert(std::is_trivially_copyable_v<RecordRow>);
static_assert(std::tuple_size_v<RecordList::TextIds> == RecordList::TextColumnCount);

namespace
{

// Doubles as unsigned keys in the same order: flip the sign bit of a positive
// value, every bit of a negative one. -0 counts as 0, as comparing values does.
quint64 orderedBits(double v)
{
    const auto bits = std::bit_cast<quint64>(v == 0 ? 0.0 : v);
    return (bits >> 63) != 0 ? ~bits : bits | (quint64(1) << 63);
}

// A stable least-significant-digit radix sort of the positions 0..n-1 by
// their keys. Digits that are the same in every key are passed over: numbers
// of one magnitude share their exponent, whole ones their low mantissa bits.
std::vector<quint32> radixOrder(std::vector<quint64> keys)
{
    constexpr int DigitBits = 11;
    constexpr int Digits = (64 + DigitBits - 1) / DigitBits;
    constexpr quint64 DigitMask = (quint64(1) << DigitBits) - 1;
    const size_t n = keys.size();
    std::vector<std::array<quint32, DigitMask + 1>> counts(Digits);
    for (auto& c : counts)
        c.fill(0);
    for (quint64 k : keys)
        for (int d = 0; d < Digits; ++d)
            ++counts[size_t(d)][(k >> (d * DigitBits)) & DigitMask];

    std::vector<quint32> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::vector<quint64> keysOut(n);
    std::vector<quint32> orderOut(n);
    for (int d = 0; d < Digits; ++d) {
        auto& count = counts[size_t(d)];
        const int shift = d * DigitBits;
        if (count[(keys[0] >> shift) & DigitMask] == n)
            continue;
        quint32 start = 0;
        for (quint32& c : count)
            start += std::exchange(c, start);
        for (size_t i = 0; i < n; ++i) {
            const quint32 to = count[(keys[i] >> shift) & DigitMask]++;
            keysOut[to] = keys[i];
            orderOut[to] = order[i];
        }
        keys.swap(keysOut);
        order.swap(orderOut);
    }
    return order;
}

// A stable counting sort of the positions 0..n-1 by their keys, which are
// below `range`.
std::vector<quint32> countingOrder(const std::vector<quint32>& keys, size_t range)
{
    std::vector<quint32> start(range + 1, 0);
    for (quint32 key : keys)
        ++start[key + 1];
    std::partial_sum(start.begin(), start.end(), start.begin());
    std::vector<quint32> order(keys.size());
    for (size_t i = 0; i < keys.size(); ++i)
        order[start[keys[i]]++] = quint32(i);
    return order;
}

} // namespace

// A chunk is one huge page where the system offers them: a new chunk then
// costs one page fault instead of 512, which is most of the cost of moving
// millions of rows into new chunks on a sort. Fresh pages are zero, which is
// a row of 0 and empty texts.
namespace
{

constexpr size_t ChunkBytes = RowStore::ChunkBytes;
static_assert(std::has_single_bit(ChunkBytes));

RecordRow* allocateChunk()
{
#ifdef __linux__
    void* mapped =
        mmap(nullptr, 2 * ChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        throw std::bad_alloc();
    // The chunk is the aligned part of twice its size; the rest goes back.
    const auto first = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t start = (first + ChunkBytes - 1) & ~std::uintptr_t(ChunkBytes - 1);
    char* const base = static_cast<char*>(mapped);
    char* const chunk = base + (start - first);
    if (chunk > base)
        munmap(base, size_t(chunk - base));
    if (base + 2 * ChunkBytes > chunk + ChunkBytes)
        munmap(chunk + ChunkBytes, size_t(base + 2 * ChunkBytes - (chunk + ChunkBytes)));
    madvise(chunk, ChunkBytes, MADV_HUGEPAGE);
    return reinterpret_cast<RecordRow*>(chunk);
#else
    return new RecordRow[RowStore::ChunkSize];
#endif
}

void freeChunk(RecordRow* chunk)
{
#ifdef __linux__
    munmap(chunk, ChunkBytes);
#else
    delete[] chunk;
#endif
}

} // namespace

RowStore::~RowStore()
{
    for (RecordRow* chunk : chunks_)
        freeChunk(chunk);
}

void RowStore::addChunk()
{
    // Room first, so that a chunk is never allocated without a place to keep it.
    if (chunks_.size() == chunks_.capacity())
        chunks_.reserve(std::max<size_t>(16, chunks_.size() * 2));
    chunks_.push_back(allocateChunk());
}

RecordRow& RowStore::at(size_t i)
{
    if (i >= size_)
        throw std::out_of_range("record list row");
    return (*this)[i];
}

const RecordRow& RowStore::at(size_t i) const
{
    if (i >= size_)
        throw std::out_of_range("record list row");
    return (*this)[i];
}

const std::array<QString, RecordList::ColumnCount>& RecordList::Headers()
{
    static const std::array<QString, ColumnCount> headers = {
        QStringLiteral("Lp."),
        QStringLiteral("Data"),
        QStringLiteral("Godzina"),
        QStringLiteral("Czujnik"),
        QStringLiteral("Pomiar"),
        QStringLiteral("Jednostka"),
        QStringLiteral("Prąd pętli [mA]"),
    };
    return headers;
}

RecordList::RecordList(QObject* parent, TextPool::Id narrowIds)
    : QAbstractTableModel(parent), narrowIds_(std::min(narrowIds, RecordRow::NarrowIds))
{
}

// A row whose ids do not fit keeps the index of its ids beside the rows: the
// low 24 bits in its first id's place, the rest in `wide`.
RecordRow RecordList::makeRow(quint32 number, const TextIds& texts)
{
    RecordRow row;
    row.number = number;
    if (*std::max_element(texts.begin(), texts.end()) < narrowIds_) {
        for (size_t c = 0; c < texts.size(); ++c)
            row.SetNarrowId(c, texts[c]);
        return row;
    }
    const size_t index = wideIds_.size();
    row.SetNarrowId(0, TextPool::Id(index & (RecordRow::NarrowIds - 1)));
    row.wide = quint16(1 + (index >> 24));
    wideIds_.push_back(texts);
    return row;
}

RecordList::TextIds RecordList::TextIdsOf(const RecordRow& row) const
{
    if (row.wide)
        return wideIds_[row.WideIndex()];
    TextIds ids;
    for (size_t c = 0; c < ids.size(); ++c)
        ids[c] = row.NarrowId(c);
    return ids;
}

void RecordList::setId(RecordRow& row, size_t column, TextPool::Id id)
{
    if (row.wide) {
        wideIds_[row.WideIndex()][column] = id;
        return;
    }
    TextIds ids = TextIdsOf(row);
    ids[column] = id;
    row = makeRow(row.number, ids);
}

int RecordList::AppendRow()
{
    const int row = RowCount();
    beginInsertRows({}, row, row);
    rows_.push_back({});
    endInsertRows();
    return row;
}

void RecordList::Append(Batch& batch)
{
    if (batch.rows_.empty())
        return;
    const int first = RowCount();
    beginInsertRows({}, first, first + batch.Size() - 1);
    for (const RecordRow& row : batch.rows_)
        rows_.push_back(row);
    endInsertRows();
    batch.rows_.clear();
}

quint32 RecordList::keep(double value)
{
    if (value >= 0 && value < double(RecordRow::Elsewhere) && value == std::floor(value) &&
        !(value == 0 && std::signbit(value)))
        return quint32(value);
    otherNumbers_.push_back(value);
    return RecordRow::Elsewhere | quint32(otherNumbers_.size() - 1);
}

void RecordList::SetNumber(int row, double value)
{
    RecordRow& r = rows_.at(size_t(row));
    r.number = keep(value);
    changed(NumberColumn, row);
}

void RecordList::SetText(int column, int row, const QString& text)
{
    if (column == NumberColumn) {
        bool ok = false;
        const double v = text.toDouble(&ok);
        SetNumber(row, ok ? v : 0.0);
        return;
    }
    const TextPool::Id id = pool_.Intern(text);
    setId(rows_.at(size_t(row)), size_t(column - 1), id);
    changed(column, row);
}

QString RecordList::Text(int column, int row) const
{
    if (column == NumberColumn)
        return GeneralText(Number(row));
    return pool_.Text(TextId(column, row)).toString();
}

TextPool::Id RecordList::TextId(int column, int row) const
{
    if (column < 1 || column > TextColumnCount)
        throw std::out_of_range("RecordList::TextId");
    return idOf(rows_.at(size_t(row)), size_t(column - 1));
}

void RecordList::changed(int column, int row)
{
    const QModelIndex i = index(row, column);
    Q_EMIT dataChanged(i, i);
}

void RecordList::HeaderClick(int column)
{
    if (column < 0 || column >= ColumnCount)
        return;
    Qt::SortOrder order = column == NumberColumn ? Qt::DescendingOrder : Qt::AscendingOrder;
    if (column == sortedColumn_)
        order = sortOrder_ == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
    sort(column, order);
}

void RecordList::sort(int column, Qt::SortOrder order)
{
    if (column < 0 || column >= ColumnCount)
        return;
    sortedColumn_ = column;
    sortOrder_ = order;
    if (rows_.size() < 2)
        return;
    Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    reorderRows(column == NumberColumn ? orderByNumber(order) : orderByText(column, order));
    Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

// Whole numbers within a range about the size of the list, as the download
// and the double-click number their rows, are counted by value; any other
// numbers go through the radix sort.
std::vector<quint32> RecordList::orderByNumber(Qt::SortOrder order) const
{
    const size_t n = rows_.size();
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    bool counted = true;
    for (size_t i = 0; i < n && counted; ++i) {
        const double v = number(rows_[i]);
        counted = v == std::floor(v);
        low = std::min(low, v);
        high = std::max(high, v);
    }
    const bool descending = order == Qt::DescendingOrder;
    if (counted && high - low <= double(n) + 65536) {
        std::vector<quint32> keys(n);
        for (size_t i = 0; i < n; ++i) {
            const double v = number(rows_[i]);
            keys[i] = quint32(descending ? high - v : v - low);
        }
        return countingOrder(keys, size_t(high - low) + 1);
    }
    std::vector<quint64> keys(n);
    const quint64 flip = descending ? ~quint64(0) : 0;
    for (size_t i = 0; i < n; ++i)
        keys[i] = orderedBits(number(rows_[i])) ^ flip;
    return radixOrder(std::move(keys));
}

// A counting sort by the rank of each row's text among the texts of the
// column, in two passes over the rows whatever their number. The ranks come
// from the pool's sorted texts when those are mostly sorted already, and
// otherwise from sorting the column's texts alone, which are few in most
// columns ("Czujnik", "Jednostka", "Data").
std::vector<quint32> RecordList::orderByText(int column, Qt::SortOrder order)
{
    constexpr quint32 Unused = std::numeric_limits<quint32>::max();
    const size_t c = size_t(column - 1);
    const size_t n = rows_.size();
    std::vector<quint32> keys(n);
    std::vector<quint32> rank(size_t(pool_.Size()), Unused);
    std::vector<TextPool::Id> used;
    for (size_t i = 0; i < n; ++i) {
        const TextPool::Id id = idOf(rows_[i], c);
        keys[i] = id;
        if (rank[id] == Unused) {
            rank[id] = 0;
            used.push_back(id);
        }
    }
    if (qsizetype(used.size()) * 2 >= pool_.UnsortedCount()) {
        quint32 next = 0;
        for (TextPool::Id id : pool_.Sorted())
            if (rank[id] != Unused)
                rank[id] = next++;
    } else {
        pool_.SortByText(used);
        for (size_t r = 0; r < used.size(); ++r)
            rank[used[r]] = quint32(r);
    }
    const auto top = quint32(used.size() - 1);
    const bool descending = order == Qt::DescendingOrder;
    for (quint32& key : keys)
        key = descending ? top - rank[key] : rank[key];
    return countingOrder(keys, used.size());
}

// Puts the row that was at order[j] at position j. The rows are gathered into
// new chunks: those loads do not wait for one another, where following the
// cycles of the permutation in place makes every move wait on a cache miss.
void RecordList::reorderRows(const std::vector<quint32>& order)
{
    const QModelIndexList before = persistentIndexList();
    if (!before.isEmpty()) {
        std::vector<quint32> newPosition(order.size());
        for (size_t j = 0; j < order.size(); ++j)
            newPosition[order[j]] = quint32(j);
        QModelIndexList after;
        after.reserve(before.size());
        for (const QModelIndex& i : before)
            after.append(index(int(newPosition[size_t(i.row())]), i.column()));
        changePersistentIndexList(before, after);
    }
    RowStore moved;
    for (quint32 from : order)
        moved.push_back(rows_[from]);
    rows_.swap(moved);
}

int RecordList::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : RowCount();
}

int RecordList::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant RecordList::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= RowCount() || index.column() >= ColumnCount)
        return {};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return Text(index.column(), index.row());
    case Qt::TextAlignmentRole:
        if (index.column() == NumberColumn)
            return int(Qt::AlignRight | Qt::AlignVCenter);
        return int(Qt::AlignLeft | Qt::AlignVCenter);
    case Qt::ForegroundRole:
    case Qt::BackgroundRole:
    case Qt::ToolTipRole:
    case Qt::AccessibleDescriptionRole:
        return roleSource_ ? roleSource_(index.column(), index.row(), role) : QVariant();
    default:
        return {};
    }
}

QVariant RecordList::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= ColumnCount)
        return {};
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
        return Headers()[size_t(section)];
    return {};
}

Qt::ItemFlags RecordList::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}
