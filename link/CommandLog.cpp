#include "link/CommandLog.h"

#include <algorithm>

CommandLog::CommandLog(Limits limits, QObject* parent) : QAbstractListModel(parent), limits_(limits)
{
    limits_.blockLines = std::max(limits_.blockLines, 1);
    limits_.blockBytes = std::max<qsizetype>(limits_.blockBytes, 1);
    limits_.keptBlocks = std::max(limits_.keptBlocks, 1);
}

void CommandLog::Add(QStringView text)
{
    QStringView rest = text;
    for (;;) {
        const qsizetype lf = rest.indexOf(u'\n');
        if (lf < 0) {
            appendLine(rest);
            return;
        }
        QStringView line = rest.first(lf);
        if (line.endsWith(u'\r'))
            line.chop(1);
        appendLine(line);
        rest = rest.sliced(lf + 1);
    }
}

void CommandLog::appendLine(QStringView line)
{
    makeRoom();
    beginInsertRows(QModelIndex(), lineCount_, lineCount_);
    Block& block = blocks_.back();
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
}

void CommandLog::close(Block& block)
{
    block.ends.shrink_to_fit();
    QByteArray packed = qCompress(block.text, 1);
    if (packed.size() < block.text.size() - block.text.size() / 4) {
        block.text = std::move(packed);
        block.compressed = true;
    }
    block.text.squeeze();
}

const QByteArray& CommandLog::textOf(const Block& block) const
{
    if (!block.compressed)
        return block.text;
    if (unpackedBlock_ != &block) {
        unpacked_ = qUncompress(block.text);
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

qsizetype CommandLog::StorageBytes() const
{
    qsizetype bytes = 0;
    for (const Block& block : blocks_)
        bytes += block.text.capacity() + qsizetype(block.ends.capacity() * sizeof(quint32));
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
    return {};
}
