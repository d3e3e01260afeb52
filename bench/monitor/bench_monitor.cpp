// Prints the speed and memory figures of the record list and its download and
// save, each beside a plain baseline measured in the same run. No assertions:
// the figures are for reading.

#include "model/Codepage.h"
#include "model/SystemModel.h"
#include "monitor/RecordDecoder.h"
#include "monitor/RecordFile.h"
#include "monitor/RecordList.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace
{

constexpr qsizetype LineLimit = 16384;

qint64 residentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoll(line.substr(6)) * 1024;
    return 0;
}

double seconds(const QElapsedTimer& t)
{
    return double(t.nsecsElapsed()) / 1e9;
}

// "goal: ... met/missed" with the margin, for a figure where smaller is better.
void verdict(const char* what, double value, double goal, const char* unit)
{
    std::printf("    goal %s %s %.4g %s: %s (%.2f of the goal)\n", what, "<=", goal, unit,
                value <= goal ? "met" : "MISSED", value / goal);
}

// Replies to "RND" as eight modules would give them: readings every second,
// the clock running on from one reply to the next.
class ReplyMaker
{
public:
    QString Next(int module)
    {
        QString reply = QStringLiteral("RRND%1.%2-%3:").arg(module).arg(index_).arg(index_ + 700);
        QString record;
        for (;;) {
            record = this->record();
            if (reply.size() + record.size() + 2 > LineLimit)
                break;
            reply += record;
            ++second_;
            ++records_;
        }
        index_ += 700;
        return reply + QStringLiteral("\r\n");
    }
    qint64 Records() const { return records_; }

private:
    QString record()
    {
        const int sensor = int(rng_() % 64);
        const int channel = sensor % 8;
        const int reading = channel < 4 ? 400 + int(rng_() % 1601) : int(rng_() % 2);
        const qint64 day = second_ / 86400;
        const int year = 5 + int(day / 336), month = 1 + int(day / 28 % 12),
                  dayOfMonth = 1 + int(day % 28);
        const qint64 s = second_ % 86400;
        return QStringLiteral("%1.%2.%3.%4.%5.%6.%7.%8.,")
            .arg(reading / 256)
            .arg(reading % 256)
            .arg(sensor)
            .arg(year * 16 + month)
            .arg(dayOfMonth)
            .arg(s / 3600)
            .arg(s / 60 % 60)
            .arg(s % 60);
    }

    std::mt19937 rng_{42};
    qint64 second_ = 0;
    qint64 records_ = 0;
    qint64 index_ = 0;
};

void fillModel(SystemModel& model)
{
    const QString units[] = {"mA", "°C", "bar", "%"};
    for (int m = 0; m < 8; ++m) {
        model.ModulePresent[m] = 1;
        for (int k = 0; k < AnalogCount; ++k) {
            model.LowThreshold[m][k] = -10.0 * k;
            model.HighThreshold[m][k] = 100.0 * (m + 1) + 12.5 * k;
            model.ChannelUnit[m][k] = units[k];
        }
    }
}

void decodingFigures()
{
    std::printf("(a) taking apart maximal replies to RND (%lld bytes)\n", qlonglong(LineLimit));
    SystemModel model;
    fillModel(model);
    ReplyMaker maker;
    // Every reply is a new one, so that no text is known before its first reply.
    std::vector<QString> replies;
    for (int i = 0; i < 2400; ++i)
        replies.push_back(maker.Next(i % 8));
    const qint64 records = maker.Records();
    std::printf("    %lld records in %zu replies of about %lld characters\n", qlonglong(records),
                replies.size(), qlonglong(replies[0].size()));

    RecordList list;
    RecordDecoder decoder(model, list);
    QElapsedTimer t;
    t.start();
    for (const QString& reply : replies)
        decoder.TakeApart(reply);
    const double decode = seconds(t);

    qint64 sink = 0;
    t.restart();
    for (const QString& reply : replies)
        for (const QString& piece : reply.split(u','))
            sink += piece.size();
    const double split = seconds(t);

    t.restart();
    for (const QString& reply : replies)
        for (qsizetype pos = 0, comma; (comma = reply.indexOf(u',', pos)) >= 0; pos = comma + 1)
            sink += comma - pos;
    const double scan = seconds(t);

    // The record expression on each piece, as a view: matching within the
    // whole reply from an offset has the engine check the rest of the reply
    // again for every record.
    static const QRegularExpression expr(QStringLiteral(
        "^(\\d+)\\.(\\d+)\\.(\\d+)\\.(\\d+)\\.(\\d+)\\.(\\d+)\\.(\\d+)\\.(\\d+)\\."));
    t.restart();
    for (const QString& reply : replies)
        for (qsizetype pos = reply.indexOf(u':') + 1, comma;
             (comma = reply.indexOf(u',', pos)) >= 0; pos = comma + 1) {
            const auto m = expr.match(QStringView(reply).sliced(pos, comma + 1 - pos));
            sink += m.capturedView(8).size();
        }
    const double regex = seconds(t);

    std::printf("    decode and append:            %8.2f M records/s (%zu rows listed)\n",
                double(records) / decode / 1e6, size_t(list.RowCount()));
    std::printf("    QString::split on \",\":        %8.2f M pieces/s\n",
                double(records) / split / 1e6);
    std::printf("    indexOf(\",\") walk, no copies: %8.2f M pieces/s\n",
                double(records) / scan / 1e6);
    std::printf("    QRegularExpression per piece: %8.2f M records/s (matching alone)\n",
                double(records) / regex / 1e6);
    std::printf("    decode / split = %.2f\n", decode / split);
    verdict("decode / split", decode / split, 3.0, "x");
    std::printf("    (decode / bare walk = %.2f; sink %lld)\n", decode / scan,
                qlonglong(sink % 10));
}

std::vector<quint32> textKeys(RecordList& list, int column)
{
    // The ranks a text column sorts by, in the present row order.
    const auto& pool = list.Pool();
    std::vector<QString> texts(size_t(pool.Size()));
    std::vector<quint32> order(texts.size());
    for (size_t i = 0; i < texts.size(); ++i)
        order[i] = quint32(i);
    std::sort(order.begin(), order.end(), [&](quint32 a, quint32 b) {
        const QString& x = pool.Text(a);
        const QString& y = pool.Text(b);
        return std::lexicographical_compare(x.utf16(), x.utf16() + x.size(), y.utf16(),
                                            y.utf16() + y.size());
    });
    std::vector<quint32> rank(order.size());
    for (size_t i = 0; i < order.size(); ++i)
        rank[order[i]] = quint32(i);
    std::vector<quint32> keys(size_t(list.RowCount()));
    for (int r = 0; r < list.RowCount(); ++r)
        keys[size_t(r)] = rank[list.TextId(column, r)];
    return keys;
}

void sortFigures(RecordList& list)
{
    constexpr int Column = 3; // "Czujnik"
    std::vector<quint32> ranks = textKeys(list, Column);
    QElapsedTimer t;
    t.start();
    std::stable_sort(ranks.begin(), ranks.end());
    const double textBase = seconds(t);
    t.restart();
    list.HeaderClick(Column);
    const double textSort = seconds(t);
    std::printf("    click on \"Czujnik\":  %.3f s; std::stable_sort of its ranks alone %.3f s\n",
                textSort, textBase);
    verdict("click / stable_sort", textSort / textBase, 2.0, "x");

    std::vector<double> numbers(size_t(list.RowCount()));
    for (int r = 0; r < list.RowCount(); ++r)
        numbers[size_t(r)] = list.Number(r);
    t.restart();
    std::stable_sort(numbers.begin(), numbers.end(), std::greater<>());
    const double numberBase = seconds(t);
    t.restart();
    list.HeaderClick(RecordList::NumberColumn);
    const double numberSort = seconds(t);
    std::printf("    click on \"Lp.\":      %.3f s; std::stable_sort of its numbers alone %.3f s\n",
                numberSort, numberBase);
    verdict("click / stable_sort", numberSort / numberBase, 2.0, "x");
    if (list.Number(0) < list.Number(list.RowCount() - 1))
        std::printf("    (unexpected order after the click)\n");
}

void saveFigures(const RecordList& list)
{
    const QString path = QStringLiteral("/tmp/telvaro_bench_records.txt");
    QFile::remove(path);
    QElapsedTimer t;
    t.start();
    SaveRecordList(list, path, [](const QString&) {});
    const double save = seconds(t);

    QFile saved(path);
    saved.open(QIODevice::ReadOnly);
    const QByteArray bytes = saved.readAll();
    saved.close();
    QFile::remove(path);
    t.restart();
    std::FILE* f = std::fopen(path.toLocal8Bit().constData(), "wb");
    constexpr qsizetype Chunk = 64 * 1024;
    for (qsizetype pos = 0; pos < bytes.size(); pos += Chunk)
        std::fwrite(bytes.constData() + pos, 1, size_t(std::min(Chunk, bytes.size() - pos)), f);
    std::fclose(f);
    const double plain = seconds(t);
    QFile::remove(path);
    std::printf("    save: %.3f s for %.1f MB; fwrite loop of the same bytes %.3f s\n", save,
                double(bytes.size()) / 1e6, plain);
    verdict("save / fwrite", save / plain, 2.0, "x");
}

void listFigures(qint64 rows)
{
    std::printf("(b) the record list at %lld rows\n", qlonglong(rows));
    SystemModel model;
    fillModel(model);
    ReplyMaker maker;
    double generate = 0;
    double append = 0;
    const qint64 before = residentBytes();
    {
        RecordList list;
        RecordDecoder decoder(model, list);
        QElapsedTimer t;
        while (list.RowCount() < rows) {
            t.start();
            const QString reply = maker.Next(list.RowCount() % 8);
            generate += seconds(t);
            t.restart();
            decoder.TakeApart(reply.left(reply.size()));
            append += seconds(t);
        }
        const qint64 after = residentBytes();
        const double perRow = double(after - before) / double(list.RowCount());
        std::printf("    %d rows, %lld distinct texts; memory growth %.1f bytes per row\n",
                    list.RowCount(), qlonglong(list.Pool().Size()), perRow);
        verdict("bytes per row", perRow, 100, "B");
        std::printf("    append through the decoder: %.2f M rows/s (making the replies took "
                    "%.1f s more)\n",
                    double(list.RowCount()) / append / 1e6, generate);
        sortFigures(list);
        saveFigures(list);
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QElapsedTimer total;
    total.start();
    // One section may be named: decode, 1m or 10m.
    const QString only = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (only.isEmpty() || only == u"decode")
        decodingFigures();
    if (only.isEmpty() || only == u"1m")
        listFigures(1'000'000);
    if (only.isEmpty() || only == u"10m")
        listFigures(10'000'000);
    std::printf("total run time %.1f s\n", seconds(total));
    return 0;
}
