#pragma once

#include <QAbstractListModel>
#include <QByteArray>
#include <QMutex>
#include <QStringList>
#include <QThreadPool>
#include <atomic>
#include <deque>
#include <vector>

// The command log: every command of SendCommand, every final reply and the
// connection events, one row per line, for a list view with uniform rows.
//
// A day of polling is millions of lines, so the log keeps only the newest
// ones: lines are stored in blocks (UTF-8 text and line ends), and once
// `keptBlocks` full blocks lie behind the one being filled, the oldest block is
// dropped whole. What that keeps with the default limits is in link/README.md.
// A block that is closed is packed (zlib at its fastest level, where that
// saves at least a quarter: record replies pack about four to one) on a
// thread of the log's own, so that the exchange that closed it does not wait;
// the packed text takes the block's place at the next line or event-loop
// turn. A view that reads an older line unpacks its block once for as long
// as it reads it.
//
// Each line keeps the time it came into the log (its tooltip), to the
// millisecond: four bytes beside its end.
class CommandLog : public QAbstractListModel
{
    Q_OBJECT
public:
    struct Limits {
        int blockLines = 65536;
        qsizetype blockBytes = qsizetype(2) * 1024 * 1024;
        int keptBlocks = 16;
        // A line longer than this is kept as its first longestLine
        // characters and the count of the rest (0: every line whole).
        qsizetype longestLine = 0;
        // Closed blocks are packed; a log of a few small blocks that are
        // dropped within seconds (a collector's, of hundreds) keeps them
        // as they are rather than pack each on its way out.
        bool pack = true;
    };

    explicit CommandLog(QObject* parent = nullptr) : CommandLog(Limits{}, parent) {}
    CommandLog(Limits limits, QObject* parent = nullptr);
    ~CommandLog() override;

    // Appends the text as a multi-line text box takes it: split at CR LF (and
    // at a lone LF) into lines; a text that ends with CR LF leaves an empty
    // line after it.
    void Add(QStringView text);

    int LineCount() const { return lineCount_; }
    QString Line(int i) const;
    QStringList Lines() const;
    // When the line came into the log, in milliseconds since the epoch (UTC).
    qint64 LineTime(int i) const;
    // The lines first..last (inclusive, clamped to the log), each followed by LF.
    QString Text(int first, int last) const;
    // The first line at or after `from` (going forward) or at or before it
    // (going back) that holds the text, regardless of case, wrapping around
    // the log once; -1 when no line holds it.
    int Find(QStringView text, int from, bool forward = true) const;

    // The clock the lines' times come from (milliseconds since the epoch);
    // the system clock unless a test sets its own.
    void SetClock(qint64 (*clock)()) { clock_ = clock; }

    // Lines dropped from the start since the log began.
    qint64 DroppedLines() const { return dropped_; }
    // The memory the stored lines take.
    qsizetype StorageBytes() const;
    // Returns once every closed block is packed and has taken its place.
    void WaitForPacking();

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    struct Block {
        QByteArray text;            // the lines' UTF-8, one after another
        std::vector<quint32> ends;  // end of each line in text
        qint64 firstTime = 0;       // the first line's time
        std::vector<quint32> times; // each line's time after firstTime, in ms
        bool compressed = false;    // a closed block's text, packed by zstd
        quint64 serial = 0;         // tells a packed text its block
    };

    void appendLine(QStringView line, qint64 time);
    void appendWhole(QStringView line, qint64 time);
    void makeRoom();
    void close(Block& block);
    // Puts the packed texts in place of their blocks' (those still kept).
    void takePacked();
    const Block* find(int& line) const;
    // The text of a block, unpacked once for as long as it is read.
    const QByteArray& textOf(const Block& block) const;

    Limits limits_;
    std::deque<Block> blocks_;
    int lineCount_ = 0;
    qint64 dropped_ = 0;
    qint64 (*clock_)();
    mutable const Block* unpackedBlock_ = nullptr;
    mutable QByteArray unpacked_;
    quint64 nextSerial_ = 0;
    // Packed texts, handed from the packing thread, which ends before the log.
    QMutex packedMutex_;
    std::vector<std::pair<quint64, QByteArray>> packed_;
    std::atomic<bool> packedReady_{false};
    QThreadPool packer_; // one thread, the blocks in the order they close
};
