#include "monitor/RecordFile.h"

#include "model/Codepage.h"
#include "model/Error.h"
#include "model/Formatters.h"
#include "monitor/RecordList.h"

#include <QFile>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr qsizetype BlockSize = 1 << 20;
constexpr qsizetype ShortField = 32; // bytes copied at once, whatever the field's length

// Every text of the pool in the code page, with the tab that goes before it,
// converted once: a list of millions of rows repeats a few thousand texts.
// Converting field by field gives the bytes of converting the line as a whole,
// as the tabs between the fields stand alone.
class EncodedTexts {
public:
    explicit EncodedTexts(const TextPool& pool)
    {
        offsets_.reserve(size_t(pool.Size()) + 1);
        for (TextPool::Id id = 0; id < TextPool::Id(pool.Size()); ++id) {
            offsets_.push_back(bytes_.size());
            bytes_ += '\t';
            bytes_ += ToCp1250(pool.Text(id));
        }
        offsets_.push_back(bytes_.size());
        // A short field is copied as ShortField bytes: let the last one have them.
        bytes_.append(ShortField, '\0');
    }

    const char* Data(TextPool::Id id) const { return bytes_.constData() + offsets_[id]; }
    qsizetype Size(TextPool::Id id) const { return offsets_[id + 1] - offsets_[id]; }

private:
    QByteArray bytes_;
    std::vector<qsizetype> offsets_;
};

// Gathers lines into large blocks. A write that fails closes the file with
// the blocks written before it and throws the I/O error.
class BlockWriter {
public:
    explicit BlockWriter(QFile& file) : file_(file), block_(size_t(BlockSize + Slack)) {}

    // Room for `size` more bytes plus the over-copy of a short field.
    char* Reserve(qsizetype size)
    {
        if (used_ + size + ShortField > qsizetype(block_.size())) {
            Flush();
            if (size + ShortField > qsizetype(block_.size()))
                block_.resize(size_t(size + ShortField));
        }
        return block_.data() + used_;
    }
    void Commit(qsizetype size) { used_ += size; }

    // `data` must be readable for ShortField bytes.
    void Put(const char* data, qsizetype size)
    {
        char* out = Reserve(size);
        if (size <= ShortField)
            std::memcpy(out, data, ShortField);
        else
            std::memcpy(out, data, size_t(size));
        used_ += size;
    }

    void FlushIfFull()
    {
        if (used_ >= BlockSize)
            Flush();
    }

    void Flush()
    {
        if (used_ == 0)
            return;
        if (file_.write(block_.data(), used_) != used_) {
            const QString error = file_.errorString();
            file_.close();
            throw Error(error);
        }
        used_ = 0;
    }

private:
    static constexpr qsizetype Slack = 4096;
    QFile& file_;
    std::vector<char> block_;
    qsizetype used_ = 0;
};

// GeneralText of the number. The whole numbers the list holds come out as
// their digits, which needs neither the separator nor any rounding.
void putNumber(BlockWriter& out, double v)
{
    if (v == std::floor(v) && std::fabs(v) < 1e15) {
        char* at = out.Reserve(24);
        out.Commit(std::to_chars(at, at + 24, qint64(v)).ptr - at);
        return;
    }
    const QByteArray text = ToCp1250(GeneralText(v)) + QByteArray(ShortField, '\0');
    out.Put(text.constData(), text.size() - ShortField);
}

} // namespace

void SaveRecordList(const RecordList& list, const QString& path,
                    const std::function<void(const QString&)>& logLine)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        throw Error(file.errorString());
    const int n = list.RowCount();
    logLine(QString::number(n - 1));
    const EncodedTexts texts(list.Pool());
    BlockWriter out(file);
    for (int r = 0; r < n; ++r) {
        const RecordRow& row = list.Row(r);
        putNumber(out, row.number);
        for (TextPool::Id id : row.text)
            out.Put(texts.Data(id), texts.Size(id));
        char* end = out.Reserve(2);
        end[0] = '\r';
        end[1] = '\n';
        out.Commit(2);
        out.FlushIfFull();
    }
    out.Flush();
    file.close();
    if (file.error() != QFileDevice::NoError)
        throw Error(file.errorString());
}

QString WithDefaultSuffix(const QString& name)
{
    if (name.isEmpty())
        return name;
    const qsizetype fileName = name.lastIndexOf(u'/') + 1;
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot < fileName)
        return name + QStringLiteral(".txt");
    // A name that ends in "." asks for no extension of its own.
    if (dot + 1 == name.size())
        return name + QStringLiteral("txt");
    return name;
}
