#include "link/CommandLog.h"

#include <QDateTime>
#include <algorithm>
#include <limits>
#include <malloc.h>
#include <zstd.h>

namespace
{

qint64 SystemClock()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// A closed block's text at zstd's fastest level; empty when it cannot be
// packed.
QByteArray Pack(const QByteArray& text)
{
    QByteArray packed(qsizetype(ZSTD_compressBound(size_t(text.size()))), Qt::Uninitialized);
    const size_t size = ZSTD_compress(packed.data(), size_t(packed.size()), text.constData(),
                                      size_t(text.size()), 1);
    if (ZSTD_isError(size))
        return {};
    packed.truncate(qsizetype(size));
    return packed;
}

// The text of a packed block (its frame says how long it is); empty when the
// bytes make none, which a block this log packed always does.
QByteArray Unpack(const QByteArray& packed)
{
    const unsigned long long size =
        ZSTD_getFrameContentSize(packed.constData(), size_t(packed.size()));
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR ||
        size > static_cast<unsigned long long>(std::numeric_limits<qsizetype>::max()))
        return {};
    QByteArray text(qsizetype(size), Qt::Uninitialized);
    const size_t made = ZSTD_decompress(text.data(), size_t(text.size()), packed.constData(),
                                        size_t(packed.size()));
    if (ZSTD_isError(made) || made != size)
        return {};
    return text;
}

} // namespace

CommandLog::CommandLog(Limits limits, QObject* parent)
    : QAbstractListModel(parent), limits_(limits), clock_(SystemClock)
{
    limits_.blockLines = std::max(limits_.blockLines, 1);
    limits_.blockBytes = std::max<qsizetype>(limits_.blockBytes, 1);
    limits_.keptBlocks = std::max(limits_.keptBlocks, 1);
    packer_.setMaxThreadCount(1);
    packer_.setObjectName(QStringLiteral("CommandLog packer"));
}

CommandLog::~CommandLog()
{
    // A packing that still runs posts to this object: it ends first.
    packer_.waitForDone();
}

void CommandLog::Add(QStringView text)
{
    const qint64 now = clock_();
    QStringView rest = text;
    for (;;) {
        const qsizetype lf = rest.indexOf(u'\n');
        if (lf < 0) {
            appendLine(rest, now);
            return;
        }
        QStringView line = rest.first(lf);
        if (line.endsWith(u'\r'))
            line.chop(1);
        appendLine(line, now);
        rest = rest.sliced(lf + 1);
    }
}

void CommandLog::appendLine(QStringView line, qint64 time)
{
    if (limits_.longestLine > 0 && line.size() > limits_.longestLine) {
        const QString shortened =
            line.first(limits_.longestLine).toString() +
            QStringLiteral("... (jeszcze %1 znaków)").arg(line.size() - limits_.longestLine);
        appendWhole(shortened, time);
        return;
    }
    appendWhole(line, time);
}

void CommandLog::appendWhole(QStringView line, qint64 time)
{
    if (packedReady_.load(std::memory_order_acquire))
        takePacked();
    makeRoom();
    beginInsertRows(QModelIndex(), lineCount_, lineCount_);
    Block& block = blocks_.back();
    if (block.ends.empty())
        block.firstTime = time;
    // A clock set back gives the block's first time; a block that spans more
    // than 49 days keeps its last lines at that end.
    block.times.push_back(quint32(
        std::clamp<qint64>(time - block.firstTime, 0, std::numeric_limits<quint32>::max())));
    // Log lines are nearly all ASCII; copy those without an encoder.
    const qsizetype at = block.text.size();
    block.text.resize(at + line.size());
    char* out = block.text.data() + at;
    qsizetype i = 0;
    for (; i < line.size() && line[i].unicode() < 0x80; ++i)
        out[i] = char(line[i].unicode());
    if (i < line.size()) {
        block.text.truncate(at);
        block.text += line.toUtf8();
    }
    block.ends.push_back(quint32(block.text.size()));
    ++lineCount_;
    endInsertRows();
}

void CommandLog::makeRoom()
{
    if (!blocks_.empty()) {
        const Block& last = blocks_.back();
        if (int(last.ends.size()) < limits_.blockLines && last.text.size() < limits_.blockBytes)
            return;
        close(blocks_.back());
    }
    if (int(blocks_.size()) > limits_.keptBlocks) {
        const int count = int(blocks_.front().ends.size());
        beginRemoveRows(QModelIndex(), 0, count - 1);
        if (unpackedBlock_ == &blocks_.front()) {
            unpackedBlock_ = nullptr;
            unpacked_.clear();
        }
        blocks_.pop_front();
        lineCount_ -= count;
        dropped_ += count;
        endRemoveRows();
    }
    Block& block = blocks_.emplace_back();
    // A block of record replies holds a hundred lines, one of commands tens
    // of thousands: the line ends grow with what the block holds.
    block.ends.reserve(size_t(std::min(limits_.blockLines, 1024)));
    block.serial = ++nextSerial_;
}

void CommandLog::close(Block& block)
{
    block.ends.shrink_to_fit();
    block.times.shrink_to_fit();
    if (!limits_.pack) {
        block.text.squeeze();
        return;
    }
    // The packer reads a shared copy; here the text is only read and, once
    // packed, replaced, never changed in place. Its room is cut only where
    // the packed text does not replace it: cutting it first would copy 2 MiB
    // on the log's thread for nothing.
    packer_.start([this, serial = block.serial, text = block.text]() mutable {
        QByteArray packed = Pack(text);
        if (packed.isEmpty() || packed.size() >= text.size() - text.size() / 4)
            packed = {};
        else
            packed.squeeze();
        // What the packing freed (its buffer of the text's size) goes back
        // to the system here, off the log's thread; the block's own text
        // once the log has the packed one.
        text = {};
        malloc_trim(0);
        {
            const QMutexLocker lock(&packedMutex_);
            packed_.emplace_back(serial, std::move(packed));
            packedReady_.store(true, std::memory_order_release);
        }
        QMetaObject::invokeMethod(this, &CommandLog::takePacked, Qt::QueuedConnection);
    });
}

void CommandLog::takePacked()
{
    std::vector<std::pair<quint64, QByteArray>> done;
    {
        const QMutexLocker lock(&packedMutex_);
        done.swap(packed_);
        packedReady_.store(false, std::memory_order_relaxed);
    }
    for (auto& [serial, packed] : done) {
        // Blocks close in order, and the oldest are dropped: a serial is found
        // from the front, or its block is gone.
        for (Block& block : blocks_) {
            if (block.serial != serial)
                continue;
            if (packed.isEmpty()) {
                block.text.squeeze();
            } else {
                block.text = std::move(packed);
                block.compressed = true;
            }
            break;
        }
    }
}

void CommandLog::WaitForPacking()
{
    packer_.waitForDone();
    takePacked();
}

const QByteArray& CommandLog::textOf(const Block& block) const
{
    if (!block.compressed)
        return block.text;
    if (unpackedBlock_ != &block) {
        unpacked_ = Unpack(block.text);
        unpackedBlock_ = &block;
    }
    return unpacked_;
}

const CommandLog::Block* CommandLog::find(int& line) const
{
    if (line < 0 || line >= lineCount_)
        return nullptr;
    for (const Block& block : blocks_) {
        if (line < int(block.ends.size()))
            return &block;
        line -= int(block.ends.size());
    }
    return nullptr;
}

QString CommandLog::Line(int i) const
{
    const Block* block = find(i);
    if (!block)
        return {};
    const quint32 begin = i == 0 ? 0 : block->ends[size_t(i - 1)];
    return QString::fromUtf8(textOf(*block).constData() + begin, block->ends[size_t(i)] - begin);
}

QStringList CommandLog::Lines() const
{
    QStringList lines;
    lines.reserve(lineCount_);
    for (int i = 0; i < lineCount_; ++i)
        lines.append(Line(i));
    return lines;
}

qint64 CommandLog::LineTime(int i) const
{
    const Block* block = find(i);
    return block ? block->firstTime + block->times[size_t(i)] : 0;
}

QString CommandLog::Text(int first, int last) const
{
    first = std::max(first, 0);
    last = std::min(last, lineCount_ - 1);
    QString text;
    // Block by block, so that a packed block is unpacked once.
    int blockFirst = 0;
    for (const Block& block : blocks_) {
        const int count = int(block.ends.size());
        if (first > last)
            break;
        if (first < blockFirst + count) {
            const QByteArray& bytes = textOf(block);
            for (int line = first - blockFirst; line < count && first <= last; ++line, ++first) {
                const quint32 begin = line == 0 ? 0 : block.ends[size_t(line - 1)];
                text +=
                    QString::fromUtf8(bytes.constData() + begin, block.ends[size_t(line)] - begin);
                text += u'\n';
            }
        }
        blockFirst += count;
    }
    return text;
}

int CommandLog::Find(QStringView text, int from, bool forward) const
{
    if (lineCount_ == 0)
        return -1;
    from = std::clamp(from, 0, lineCount_ - 1);
    for (int n = 0; n < lineCount_; ++n) {
        const int i = forward ? (from + n) % lineCount_ : (from - n + lineCount_) % lineCount_;
        if (Line(i).contains(text, Qt::CaseInsensitive))
            return i;
    }
    return -1;
}

qsizetype CommandLog::StorageBytes() const
{
    qsizetype bytes = 0;
    for (const Block& block : blocks_)
        bytes += block.text.capacity() + qsizetype(block.ends.capacity() * sizeof(quint32)) +
                 qsizetype(block.times.capacity() * sizeof(quint32));
    return bytes;
}

int CommandLog::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : lineCount_;
}

QVariant CommandLog::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.column() != 0)
        return {};
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
        return Line(index.row());
    if (role == Qt::ToolTipRole)
        return QStringLiteral("Czas nadejścia: ") +
               QDateTime::fromMSecsSinceEpoch(LineTime(index.row()))
                   .toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
    return {};
}
