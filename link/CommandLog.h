#pragma once

#include <QAbstractListModel>
#include <QByteArray>
#include <QStringList>
#include <deque>
#include <vector>

// The command log: every command of SendCommand, every final reply and the
// connection events, one row per line, for a list view with uniform rows.
//
// A day of polling is millions of lines, so the log keeps only the newest
// ones: lines are stored in blocks (UTF-8 text and line ends), and once
// `keptBlocks` full blocks lie behind the one being filled, the oldest block is
// dropped whole. What that keeps with the default limits is in link/README.md.
class CommandLog : public QAbstractListModel
{
    Q_OBJECT
public:
    struct Limits {
        int blockLines = 65536;
        qsizetype blockBytes = 2 * 1024 * 1024;
        int keptBlocks = 16;
    };

    explicit CommandLog(QObject* parent = nullptr) : CommandLog(Limits{}, parent) {}
    CommandLog(Limits limits, QObject* parent = nullptr);

    // Appends the text as a memo takes it: split at CR LF (and at a lone LF)
    // into lines; a text that ends with CR LF leaves an empty line after it.
    void Add(const QString& text);

    int LineCount() const { return lineCount_; }
    QString Line(int i) const;
    QStringList Lines() const;

    // Lines dropped from the start since the log began.
    qint64 DroppedLines() const { return dropped_; }
    // The memory the stored lines take.
    qsizetype StorageBytes() const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    struct Block {
        QByteArray text;
        std::vector<quint32> ends; // end of each line in text
    };

    void appendLine(QStringView line);
    void makeRoom();
    const Block* find(int& line) const;

    Limits limits_;
    std::deque<Block> blocks_;
    int lineCount_ = 0;
    qint64 dropped_ = 0;
};
