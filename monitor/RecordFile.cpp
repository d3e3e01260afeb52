#include "monitor/RecordFile.h"

#include "model/Codepage.h"
#include "model/Error.h"
#include "model/Formatters.h"
#include "monitor/RecordList.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

constexpr qsizetype BlockSize = 1 << 18;
constexpr qsizetype ShortField = 32; // bytes copied at once, whatever the field's length
// A line of short fields with a whole number: the number, six fields, the
// over-copy of the last one and CR LF.
constexpr qsizetype LineRoom = 32 + 6 * ShortField + ShortField + 2;

class BlockWriter;

// The system's reason for the call that has just failed on the file: its errno
// where it left one, else the file's own text.
QString reasonOf(int code, const QFileDevice& file)
{
    return code != 0 ? QString::fromLocal8Bit(std::strerror(code)) : file.errorString();
}

[[noreturn]] void cannotSave(const QString& path, const QString& reason)
{
    throw Error(QStringLiteral("Nie można zapisać pliku %1: %2")
                    .arg(QDir::toNativeSeparators(path), reason));
}

// Every text of the pool in the code page, with the tab that goes before it,
// converted once: a list of millions of rows repeats a few thousand texts.
// Converting field by field gives the bytes of converting the line as a whole,
// as the tabs between the fields stand alone. A short field lives in one
// 32-byte entry of its own, so that copying it out costs one memory access.
class EncodedTexts
{
public:
    explicit EncodedTexts(const TextPool& pool);

    // Appends the field at `at`, which has room for a short one; returns its end.
    char* Put(BlockWriter& out, char* at, TextPool::Id id) const;

private:
    static constexpr quint8 Long = 0xFF;
    struct alignas(ShortField) Entry {
        char bytes[ShortField - 1] = {};
        quint8 size = 0;
    };
    static_assert(sizeof(Entry) == ShortField);

    std::vector<Entry> entries_;
    QByteArray long_;
};

// Gathers lines into large blocks and hands each full block to a thread of
// its own that writes it, while the next block is being filled: at millions
// of lines, making the lines and copying them into the system's file cache
// take about as long as each other. The save still runs to its end before it
// returns. A write that fails ends the save at the next block, which throws
// WriteFailed with the system's reason; the file is left to the caller.
class BlockWriter
{
public:
    struct WriteFailed {
        QString reason;
    };

    explicit BlockWriter(QSaveFile& file) : file_(file)
    {
        for (auto& block : blocks_)
            block.resize(size_t(BlockSize + LineRoom));
        writer_ = std::thread([this] { run(); });
    }

    ~BlockWriter()
    {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        writer_.join();
    }

    // Where the next bytes go, with room for at least LineRoom of them.
    char* Begin()
    {
        if (used_ > BlockSize)
            handOver();
        return blocks_[size_t(filling_)].data() + used_;
    }

    // The bytes up to `end` are taken; a full block goes to the writer.
    void End(char* end)
    {
        used_ = end - blocks_[size_t(filling_)].data();
        if (used_ >= BlockSize)
            handOver();
    }

    // Bytes of any length, over as many blocks as they need.
    void Put(const char* data, qsizetype size)
    {
        while (size > 0) {
            if (used_ >= BlockSize)
                handOver();
            const qsizetype piece = std::min(size, BlockSize - used_);
            std::memcpy(blocks_[size_t(filling_)].data() + used_, data, size_t(piece));
            used_ += piece;
            data += piece;
            size -= piece;
        }
    }

    // Writes what is left and waits for every write to end.
    void Finish()
    {
        handOver();
        waitIdle();
    }

private:
    void handOver()
    {
        waitIdle();
        if (used_ == 0)
            return;
        {
            const std::lock_guard lock(mutex_);
            pending_ = used_;
            writing_ = filling_;
        }
        wake_.notify_all();
        filling_ = 1 - filling_;
        used_ = 0;
    }

    // Waits until the writer holds no block; throws its failure, if any.
    void waitIdle()
    {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return pending_ == 0; });
        if (failed_)
            throw WriteFailed{error_};
    }

    void run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return pending_ != 0 || stop_; });
            if (pending_ == 0)
                return;
            const qsizetype size = pending_;
            const char* data = blocks_[size_t(writing_)].data();
            lock.unlock();
            // A write cut short (a full disk, the file size limit) sets no
            // error of the file's own: its text would be "Unknown error".
            errno = 0;
            const bool ok = failed_ || file_.write(data, size) == size;
            const int code = errno;
            lock.lock();
            if (!ok && !failed_) {
                failed_ = true;
                error_ = reasonOf(code, file_);
            }
            pending_ = 0;
            idle_.notify_all();
        }
    }

    QSaveFile& file_;
    std::array<std::vector<char>, 2> blocks_;
    int filling_ = 0; // the block being filled; the writer's is the other one
    qsizetype used_ = 0;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    qsizetype pending_ = 0; // bytes of the writer's block still to write
    int writing_ = 1;
    bool stop_ = false;
    bool failed_ = false;
    QString error_;
    std::thread writer_;
};

EncodedTexts::EncodedTexts(const TextPool& pool) : entries_(size_t(pool.Size()))
{
    QByteArray field;
    for (TextPool::Id id = 0; id < TextPool::Id(pool.Size()); ++id) {
        const QStringView text = pool.Text(id);
        const bool ascii =
            std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 128; });
        field.resize(0);
        field += '\t';
        if (ascii) {
            for (QChar c : text)
                field += char(c.unicode());
        } else {
            field += ToCp1250(text);
        }
        Entry& e = entries_[id];
        if (field.size() <= qsizetype(sizeof e.bytes)) {
            std::memcpy(e.bytes, field.constData(), size_t(field.size()));
            e.size = quint8(field.size());
        } else {
            const qsizetype at = long_.size();
            const qsizetype size = field.size();
            long_ += field;
            std::memcpy(e.bytes, &at, sizeof at);
            std::memcpy(e.bytes + sizeof at, &size, sizeof size);
            e.size = Long;
        }
    }
}

char* EncodedTexts::Put(BlockWriter& out, char* at, TextPool::Id id) const
{
    const Entry& e = entries_[id];
    if (e.size != Long) {
        std::memcpy(at, e.bytes, ShortField);
        return at + e.size;
    }
    qsizetype from = 0;
    qsizetype size = 0;
    std::memcpy(&from, e.bytes, sizeof from);
    std::memcpy(&size, e.bytes + sizeof from, sizeof size);
    out.End(at);
    out.Put(long_.constData() + from, size);
    return out.Begin();
}

// GeneralText of the number. The whole numbers the list holds come out as
// their digits, which needs neither the separator nor any rounding.
char* putNumber(BlockWriter& out, char* at, double v)
{
    if (v == std::floor(v) && std::fabs(v) < 1e15)
        return std::to_chars(at, at + 32, qint64(v)).ptr;
    const QByteArray text = ToCp1250(GeneralText(v));
    out.End(at);
    out.Put(text.constData(), text.size());
    return out.Begin();
}

} // namespace

void SaveRecordList(const RecordList& list, const QString& path,
                    const std::function<void(const QString&)>& logLine)
{
    // The lines go to a new file beside the old one, which takes its place only
    // once every line is written: a save that fails leaves the old file as it
    // was, and a file that cannot be replaced that way is never written over.
    // A device or a folder cannot take a new file's place (a rename would
    // put a plain file where /dev/full or a folder was).
    if (const QFileInfo target(path); target.exists() && !target.isFile())
        cannotSave(path, QStringLiteral("to nie jest zwykły plik"));
    QSaveFile file(path);
    file.setDirectWriteFallback(false);
    errno = 0;
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        cannotSave(path, reasonOf(errno, file));
    const int n = list.RowCount();
    logLine(QString::number(n - 1));
    try {
        const EncodedTexts texts(list.Pool());
        BlockWriter out(file);
        for (int r = 0; r < n; ++r) {
            const RecordRow& row = list.Row(r);
            char* at = putNumber(out, out.Begin(), list.number(row));
            for (TextPool::Id id : list.TextIdsOf(row))
                at = texts.Put(out, at, id);
            *at++ = '\r';
            *at++ = '\n';
            out.End(at);
        }
        out.Finish();
    } catch (const BlockWriter::WriteFailed& failed) {
        file.cancelWriting();
        cannotSave(path, failed.reason);
    }
    errno = 0;
    if (!file.commit())
        cannotSave(path, reasonOf(errno, file));
}

QString WithDefaultSuffix(const QString& name)
{
    if (name.isEmpty())
        return name;
    const qsizetype fileName = name.lastIndexOf(u'/') + 1;
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot < fileName)
        return name + QStringLiteral(".txt");
    // A name that ends in "." has its dot already: only "txt" is added.
    if (dot + 1 == name.size())
        return name + QStringLiteral("txt");
    return name;
}
