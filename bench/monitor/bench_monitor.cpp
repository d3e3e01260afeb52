// Prints the speed and memory figures of the record list, its download and
// its save, each beside a plain baseline measured in the same run. No
// assertions: the figures are for reading. Timings are the best of a few runs,
// as other work on the machine only ever slows a run down.
//
//   bench_monitor            everything (about a minute)
//   bench_monitor decode|1m|10m   one section

#include "common/ResidentMemory.h"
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
#include <functional>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr qsizetype LineLimit = 16384;

double seconds(const QElapsedTimer& t)
{
    return double(t.nsecsElapsed()) / 1e9;
}

double bestOf(int runs, const std::function<void()>& run)
{
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        run();
        best = std::min(best, seconds(t));
    }
    return best;
}

// For a figure where smaller is better.
void verdict(const char* what, double value, double goal)
{
    std::printf("    goal %s <= %g: %s (%.2f, %.0f%% of the goal)\n", what, goal,
                value <= goal ? "met" : "MISSED", value, 100 * value / goal);
}

// Replies to "RND" as a system of eight modules gives them: a record every
// second from one of 64 sensors, readings anywhere in 4-20 mA, the clock
// running on from one reply to the next over the days.
class ReplyMaker
{
public:
    QString Next(int module)
    {
        QString reply = QStringLiteral("RRND%1.%2-%3:").arg(module).arg(index_).arg(index_ + 700);
        for (;;) {
            const QString record = this->record();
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
        const int reading = sensor % 8 < 4 ? 400 + int(rng_() % 1601) : int(rng_() % 2);
        const qint64 day = second_ / 86400;
        const qint64 year = 5 + day / 336, month = 1 + day / 28 % 12, dayOfMonth = 1 + day % 28;
        const qint64 s = second_ % 86400;
        char text[96];
        const int size = std::snprintf(text, sizeof text, "%d.%d.%d.%lld.%lld.%lld.%lld.%lld.,",
                                       reading / 256, reading % 256, sensor, year * 16 + month,
                                       dayOfMonth, s / 3600, s / 60 % 60, s % 60);
        return QString::fromLatin1(text, size);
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
    // All replies differ, and each run lists them into a new list, so every
    // text is met for the first time somewhere in the run.
    std::vector<QString> replies;
    for (int i = 0; i < 2400; ++i)
        replies.push_back(maker.Next(i % 8));
    const auto records = double(maker.Records());
    std::printf("    %.0f records in %zu replies of about %lld characters\n", records,
                replies.size(), qlonglong(replies[0].size()));

    const double decode = bestOf(3, [&] {
        RecordList list;
        RecordDecoder decoder(model, list);
        for (const QString& reply : replies)
            decoder.TakeApart(reply);
    });
    qint64 sink = 0;
    const double split = bestOf(3, [&] {
        for (const QString& reply : replies)
            for (const QString& piece : reply.split(u','))
                sink += piece.size();
    });
    const double walk = bestOf(3, [&] {
        for (const QString& reply : replies)
            for (qsizetype pos = 0, comma; (comma = reply.indexOf(u',', pos)) >= 0; pos = comma + 1)
                sink += comma - pos;
    });
    // The record expression on each piece. A match within the whole reply
    // from an offset would have the engine check the rest of the reply again
    // for every record, so each piece is matched as a view of its own.
    static const QRegularExpression expr(QStringLiteral(
        "^(\\d+)\\.(\\d+)\\.(\\d+)\\.(\\d+)\\.(\\d+)\\.(\\d+)\\.(\\d+)\\.(\\d+)\\."));
    const double regex = bestOf(1, [&] {
        for (const QString& reply : replies)
            for (qsizetype pos = reply.indexOf(u':') + 1, comma;
                 (comma = reply.indexOf(u',', pos)) >= 0; pos = comma + 1)
                sink += expr.match(QStringView(reply).sliced(pos, comma + 1 - pos))
                            .capturedView(8)
                            .size();
    });

    std::printf("    decode and append rows:        %7.2f M records/s\n", records / decode / 1e6);
    std::printf("    QString::split on \",\":         %7.2f M pieces/s\n", records / split / 1e6);
    std::printf("    indexOf(\",\") walk, no copies:  %7.2f M pieces/s\n", records / walk / 1e6);
    std::printf("    QRegularExpression, match only: %6.2f M records/s\n", records / regex / 1e6);
    verdict("decode / split", decode / split, 3.0);
    std::printf("    (decode / bare walk %.1f; %lld)\n", decode / walk, qlonglong(sink % 2));
}

// The ranks of a text column's texts in the present row order: the keys that
// sorting the column comes down to.
std::vector<quint32> textRanks(const RecordList& list, int column)
{
    const TextPool& pool = list.Pool();
    std::vector<TextPool::Id> ids(size_t(pool.Size()));
    for (size_t i = 0; i < ids.size(); ++i)
        ids[i] = TextPool::Id(i);
    pool.SortByText(ids);
    std::vector<quint32> rank(ids.size());
    for (size_t i = 0; i < ids.size(); ++i)
        rank[ids[i]] = quint32(i);
    std::vector<quint32> keys(size_t(list.RowCount()));
    for (int r = 0; r < list.RowCount(); ++r)
        keys[size_t(r)] = rank[list.TextId(column, r)];
    return keys;
}

// Two clicks on the header, each against std::stable_sort of the column's
// keys alone, taken as the list stands before that click.
void clickFigures(RecordList& list, int column)
{
    const QByteArray name = RecordList::Headers()[size_t(column)].toUtf8();
    double worst = 0;
    for (int trial = 0; trial < 2; ++trial) {
        const bool descending = list.SortedColumn() == column
                                    ? list.SortOrder() == Qt::AscendingOrder
                                    : column == RecordList::NumberColumn;
        const auto stableSort = [descending](auto& keys) {
            if (descending)
                std::stable_sort(keys.begin(), keys.end(), std::greater<>());
            else
                std::stable_sort(keys.begin(), keys.end());
        };
        double plain = 0;
        if (column == RecordList::NumberColumn) {
            std::vector<double> keys(size_t(list.RowCount()));
            for (int r = 0; r < list.RowCount(); ++r)
                keys[size_t(r)] = list.Number(r);
            plain = bestOf(1, [&] { stableSort(keys); });
        } else {
            std::vector<quint32> keys = textRanks(list, column);
            plain = bestOf(1, [&] { stableSort(keys); });
        }
        const double click = bestOf(1, [&] { list.HeaderClick(column); });
        std::printf("    click %d on \"%s\" (%s): %.3f s; std::stable_sort of its keys alone "
                    "%.3f s; %.2f\n",
                    trial + 1, name.constData(), descending ? "descending" : "ascending", click,
                    plain, click / plain);
        worst = std::max(worst, click / plain);
    }
    verdict("click / stable_sort", worst, 2.0);
}

void saveFigures(const RecordList& list)
{
    const QString path = QStringLiteral("/tmp/telvaro_bench_records.txt");
    const double save = bestOf(2, [&] {
        QFile::remove(path);
        SaveRecordList(list, path, [](const QString&) {});
    });
    QFile saved(path);
    saved.open(QIODevice::ReadOnly);
    const QByteArray bytes = saved.readAll();
    saved.close();
    const double plain = bestOf(2, [&] {
        QFile::remove(path);
        std::FILE* f = std::fopen(path.toLocal8Bit().constData(), "wb");
        constexpr qsizetype Chunk = 64 * 1024;
        for (qsizetype pos = 0; pos < bytes.size(); pos += Chunk)
            std::fwrite(bytes.constData() + pos, 1, size_t(std::min(Chunk, bytes.size() - pos)), f);
        std::fclose(f);
    });
    QFile::remove(path);
    std::printf("    save: %.3f s for %.1f MB; one fwrite loop of the same bytes %.3f s\n", save,
                double(bytes.size()) / 1e6, plain);
    verdict("save / fwrite", save / plain, 2.0);
}

void listFigures(qint64 rows)
{
    std::printf("(b) the record list at %lld rows\n", qlonglong(rows));
    SystemModel model;
    fillModel(model);
    ReplyMaker maker;
    const qint64 before = ResidentBytes();
    RecordList list;
    RecordDecoder decoder(model, list);
    double append = 0;
    QElapsedTimer t;
    while (list.RowCount() < rows) {
        const QString reply = maker.Next(list.RowCount() % 8);
        t.start();
        decoder.TakeApart(reply);
        append += seconds(t);
    }
    const double perRow = double(ResidentBytes() - before) / double(list.RowCount());
    std::printf("    %d rows, %lld distinct texts\n", list.RowCount(),
                qlonglong(list.Pool().Size()));
    std::printf("    memory growth %.1f bytes per row\n", perRow);
    verdict("bytes per row", perRow, 100);
    std::printf("    appending through the decoder: %.2f M rows/s\n",
                double(list.RowCount()) / append / 1e6);
    clickFigures(list, 3);                        // "Czujnik": 64 texts
    clickFigures(list, 2);                        // "Godzina": a text for every second
    clickFigures(list, RecordList::NumberColumn); // "Lp."
    saveFigures(list);
}

// Each section runs in a process of its own, so that the memory figures do
// not count on room that an earlier section gave back to the allocator.
void runSection(const std::function<void()>& section)
{
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        section();
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::printf("    (the section ended abnormally)\n");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QElapsedTimer total;
    total.start();
    const QString only = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (only.isEmpty() || only == u"decode")
        runSection(decodingFigures);
    if (only.isEmpty() || only == u"1m")
        runSection([] { listFigures(1'000'000); });
    if (only.isEmpty() || only == u"10m")
        runSection([] { listFigures(10'000'000); });
    std::printf("total run time %.1f s\n", seconds(total));
    return 0;
}
