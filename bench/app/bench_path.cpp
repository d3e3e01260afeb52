// The path the program really takes, measured end to end: the main window
// TMainForm with its link, command log and record list against telvaro-sim in
// a process of its own on 127.0.0.1. Prints figures beside their goals and
// asserts nothing.
//
//   bench_path                 the default sizes
//   bench_path --quick         small sizes, for a check that it runs (half a minute)
//   bench_path --help          every option
//
// The default run takes about five minutes while the log view lays out all its
// lines for every line added (a discovery with 1,048,576 lines in the log takes
// 45 s); the 10,000,000 records of figure 4 take about two of them.
//
// Offscreen unless QT_QPA_PLATFORM or --platform says otherwise; on a display
// (Xvfb included) run it as `bench_path --platform xcb`. The first line names
// the platform that ran.
//
// 1. Think time per exchange: the program's wall time per exchange beside that
//    of a plain blocking POSIX client (socket, connect, write, read up to LF; no
//    Qt, no event loop) replaying the very command lines the program sent, taken
//    from its command log, against a fresh simulator started with the same
//    options. (a) discovery of 32 modules, connect included on both sides;
//    (b) download passes whose "RND" replies are full lines of about 16 KB.
//    The ratio is what the window, the link's worker and the log add. In (b)
//    each round of the program is followed at once by a replay of the plain
//    client, so that both meet the same load, and the ratio is the median of
//    the rounds' ratios.
// 2. Discovery per exchange with the command log pre-filled to 0, 200,000 and
//    1,048,576 lines, once with the page "Polecenia" shown and once with
//    "Konfiguracja" shown, each beside the 0-line figure of its page.
// 3. Records through the download path per second of the program's own CPU
//    time: getrusage(RUSAGE_SELF) user+sys over the passes of 1(b), so the
//    link's worker thread counts and the simulator does not.
// 4. Memory per record of the record list, its view (page "Pomiary"
//    shown) and the command log together: growth of VmRSS over the download
//    divided by the records listed, at 1,000,000 and 10,000,000 records. Run in
//    a fresh process of this program, so nothing the other figures freed is
//    reused and hides the growth.
// 5. Passes with the page "Polecenia" shown and the log at 1,048,576 lines:
//    layouts of the command log's view per pass (seen as changes of its scroll
//    range, which every item layout that changes the content makes), its
//    paints and layout requests, and the time of one pass over 32 modules, for
//    passes of full replies and for passes that have caught up.

#include "app/MainFrm.h"
#include "archive/ArchiveSettings.h"
#include "common/ResidentMemory.h"
#include "support/MainFormAccess.h"
#include "support/ScratchHome.h"
#include "support/ScriptedPrompter.h"
#include "support/SimProcess.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDialog>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QListView>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cstdio>
#include <malloc.h>
#include <map>
#include <netinet/in.h>
#include <sqlite3.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

struct Options {
    int rounds = 5;        // discovery rounds, and replays of the plain client
    int recordPasses = 14; // full-reply passes of one round of 1(b): about 300,000 records
    int recordRounds = 3;
    std::vector<int> logLines = {0, 200000, 1048576};
    std::vector<qint64> memoryRecords = {1000000, 10000000};
    int repaintPasses = 5;
    int budgetSeconds = 15; // a figure of 2 stops taking rounds after this, one round at least
    QString only;           // the figures to run, e.g. "1,3"; empty: all
    bool memoryChild = false;
    QString platform;
};

void PrintUsage()
{
    std::printf(
        "bench_path [options]\n"
        "  --quick                 small sizes: 2 rounds, 3 passes, log 0,20000,100000 lines,\n"
        "                          100000,300000 records, 3 passes of figure 5\n"
        "  --rounds N              discovery rounds and plain replays (5)\n"
        "  --record-passes N       full-reply passes per round of figure 1(b) (14)\n"
        "  --record-rounds N       rounds of figure 1(b) (3)\n"
        "  --log-lines A,B,C       pre-filled log sizes of figure 2; the last one is figure 5's\n"
        "                          (0,200000,1048576)\n"
        "  --records A,B           record counts of figure 4 (1000000,10000000)\n"
        "  --repaint-passes N      passes of each kind in figure 5 (5)\n"
        "  --budget S              seconds after which a row of figure 2 takes no more rounds\n"
        "                          (15; the program as it is needs about 45 s a round at\n"
        "                          1,048,576 lines)\n"
        "  --only LIST             run only these figures, e.g. 1,3\n"
        "  --platform NAME         offscreen (default) or xcb for a display such as Xvfb\n");
}

template <typename T> std::vector<T> ParseList(const QString& text)
{
    std::vector<T> out;
    for (const QString& part : text.split(u',', Qt::SkipEmptyParts))
        out.push_back(T(part.trimmed().toLongLong()));
    return out;
}

bool ParseOptions(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        const bool hasValue = i + 1 < argc;
        const QString v = hasValue ? QString::fromLocal8Bit(argv[i + 1]) : QString();
        if (a == u"--quick") {
            o.rounds = 2;
            o.recordPasses = 3;
            o.recordRounds = 2;
            o.logLines = {0, 20000, 100000};
            o.memoryRecords = {100000, 300000};
            o.repaintPasses = 3;
        } else if (a == u"--memory-child") {
            o.memoryChild = true;
        } else if (!hasValue) {
            return false;
        } else if (a == u"--rounds") {
            o.rounds = std::max(1, v.toInt()), ++i;
        } else if (a == u"--record-passes") {
            o.recordPasses = std::max(1, v.toInt()), ++i;
        } else if (a == u"--record-rounds") {
            o.recordRounds = std::max(1, v.toInt()), ++i;
        } else if (a == u"--log-lines") {
            o.logLines = ParseList<int>(v), ++i;
        } else if (a == u"--records") {
            o.memoryRecords = ParseList<qint64>(v), ++i;
        } else if (a == u"--repaint-passes") {
            o.repaintPasses = std::max(1, v.toInt()), ++i;
        } else if (a == u"--budget") {
            o.budgetSeconds = std::max(0, v.toInt()), ++i;
        } else if (a == u"--only") {
            o.only = v, ++i;
        } else if (a == u"--platform") {
            o.platform = v, ++i;
        } else {
            return false;
        }
    }
    return !o.logLines.empty() && !o.memoryRecords.empty();
}

bool Runs(const Options& o, int figure)
{
    return o.only.isEmpty() || o.only.split(u',').contains(QString::number(figure));
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// RUSAGE_SELF: the whole program; RUSAGE_THREAD: the calling thread.
double CpuSeconds(int who = RUSAGE_SELF)
{
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Lets the events that a live window would handle between two handlers run:
// the item layouts the views put off, their repaints. Bounded in time.
void Settle()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
}

// Waits, with events running, for the simulator to notice a closed
// connection before the next one comes, so that no round waits in its listen
// queue.
void Pause(int ms)
{
    QDeadlineTimer until(ms);
    while (!until.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, int(until.remainingTime()));
}

// The floor of an exchange: one blocking socket, the command written with CR
// LF as the program writes it, the reply read up to its LF.
class PlainClient
{
public:
    PlainClient() = default;
    PlainClient(const PlainClient&) = delete;
    PlainClient& operator=(const PlainClient&) = delete;
    ~PlainClient()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    bool Open(quint16 port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0)
            return false;
        // A simulator that stops answering ends the replay instead of hanging it.
        timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    }

    bool Exchange(const std::string& line)
    {
        for (size_t sent = 0; sent < line.size();) {
            const ssize_t n = ::write(fd_, line.data() + sent, line.size() - sent);
            if (n <= 0)
                return false;
            sent += size_t(n);
        }
        for (size_t scanned = 0;;) {
            const size_t lf = buffer_.find('\n', scanned);
            if (lf != std::string::npos) {
                replyBytes_ += lf + 1;
                buffer_.erase(0, lf + 1);
                return true;
            }
            scanned = buffer_.size();
            char chunk[65536];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0)
                return false;
            buffer_.append(chunk, size_t(n));
        }
    }

    size_t ReplyBytes() const { return replyBytes_; }

private:
    int fd_ = -1;
    std::string buffer_;
    size_t replyBytes_ = 0;
};

struct Replay {
    double usPerExchange = 0; // median of the rounds
    double meanReplyBytes = 0;
    bool ok = true;
};

Replay PlainReplay(quint16 port, const QStringList& commands, int rounds, bool timeConnect)
{
    std::vector<std::string> lines;
    for (const QString& c : commands)
        lines.push_back(c.toStdString() + "\r\n");
    Replay out;
    std::vector<double> times;
    for (int r = 0; r < rounds && out.ok && !lines.empty(); ++r) {
        PlainClient client;
        QElapsedTimer clock;
        clock.start();
        if (!client.Open(port)) {
            out.ok = false;
            break;
        }
        if (!timeConnect)
            clock.restart();
        for (const std::string& line : lines) {
            if (!client.Exchange(line)) {
                out.ok = false;
                break;
            }
        }
        times.push_back(double(clock.nsecsElapsed()) / 1e3 / double(lines.size()));
        out.meanReplyBytes = double(client.ReplyBytes()) / double(lines.size());
    }
    out.usPerExchange = Median(times);
    return out;
}

// The commands the program sent from log line `first` on: the log holds each
// command followed by its final reply.
QStringList CommandsFrom(const CommandLog& log, int first, int end)
{
    QStringList out;
    for (int i = first; i + 1 < end; i += 2)
        out.append(log.Line(i));
    return out;
}

double MeanLength(const CommandLog& log, int first, int end, int step)
{
    qint64 bytes = 0;
    int n = 0;
    for (int i = first; i < end; i += step, ++n)
        bytes += log.Line(i).size();
    return n ? double(bytes) / n : 0;
}

// The window as the operator has it: shown, talking to the simulator, on one
// page, its polling timers stopped (a page change starts them) so that only
// the passes the benchmark runs go out.
struct Window : TestMainForm {
    explicit Window(quint16 port)
    {
        station.SetMaster(QStringLiteral("127.0.0.1"), QString::number(port));
        window.show();
        Settle();
    }
    void ShowPage(int page)
    {
        pages->setCurrentIndex(page);
        downloadTimer.stop();
        previewTimer.stop();
        Settle();
    }
    // The log's own line count, dropped lines included, so that counts taken
    // across a drop stay right.
    qint64 LinesEver() const { return log.LineCount() + log.DroppedLines(); }
};

// Lines of a busy log, as discovery writes them.
QStringList SampleLines(quint16 port)
{
    Window w(port);
    w.connectButton->click();
    QStringList lines = w.log.Lines();
    lines.removeAll(QStringLiteral("Połączony..."));
    return lines;
}

// Fills the log to `lines` lines through CommandLog::Add. The view is taken off the
// log meanwhile and put back after: a view that followed every line would be
// where this one is once it has been put back, scrolled to the bottom and laid
// out, but following a million lines one by one takes the view hours. At
// 20,000 lines, where following them is still affordable, discovery costs the
// same either way.
void Prefill(Window& w, int lines, const QStringList& sample)
{
    if (lines <= w.log.LineCount() || sample.isEmpty())
        return;
    QAbstractItemModel* model = w.commandLog->model();
    w.commandLog->setModel(nullptr);
    for (int i = w.log.LineCount(); i < lines; ++i)
        w.log.Add(sample[i % sample.size()]);
    w.commandLog->setModel(model);
    w.commandLog->scrollToBottom();
    Settle();
}

// One discovery as the button runs it (connect included), per exchange.
struct Discovery {
    double usPerExchange = 0;
    int exchanges = 0;
    QStringList commands; // of the first round
    int rounds = 0;
};

// At most `rounds` rounds, and no round started after `budgetMs`.
Discovery RunDiscovery(Window& w, int rounds, qint64 budgetMs = -1)
{
    Discovery out;
    std::vector<double> times;
    QElapsedTimer spent;
    spent.start();
    for (int r = 0; r < rounds && (r == 0 || budgetMs < 0 || spent.elapsed() < budgetMs); ++r) {
        const qint64 before = w.LinesEver();
        const int firstLine = w.log.LineCount();
        QElapsedTimer clock;
        clock.start();
        w.connectButton->click();
        const double us = double(clock.nsecsElapsed()) / 1e3;
        // "Połączony..." and then command, reply, command, reply, ...
        const int exchanges = int((w.LinesEver() - before - 1) / 2);
        if (r == 0) {
            out.exchanges = exchanges;
            out.commands = CommandsFrom(w.log, firstLine + 1, w.log.LineCount());
        }
        times.push_back(us / std::max(exchanges, 1));
        w.connectButton->click();
        Pause(30);
        out.rounds = r + 1;
    }
    out.usPerExchange = Median(times);
    return out;
}

const char* PageName(int page)
{
    return page == Polecenia ? "Polecenia" : page == Pomiary ? "Pomiary" : "Konfiguracja";
}

// Records per module and device second with the factory periods: A1 every 5 s,
// A2 10 s, A3 15 s, A4 30 s, B1, B2 and C1 60 s.
constexpr double RecordsPerModuleSecond = (12 + 6 + 4 + 2 + 3) / 60.0;

// Simulator options that hold `perModule` records in each of the 32 modules.
QStringList RecordSim(qint64 perModule)
{
    const qint64 history =
        std::min<qint64>(1000000, qint64(double(perModule) / RecordsPerModuleSecond * 1.02) + 120);
    return {QStringLiteral("--modules"), QStringLiteral("all"),
            QStringLiteral("--history"), QString::number(history),
            QStringLiteral("--memory"),  QString::number(perModule + perModule / 20 + 1000)};
}

// A reply of the record download names the last record it holds; a full one
// holds this many, give or take.
constexpr int RecordsPerFullReply = 640;

struct PassFigures {
    double passMs = 0;   // median time of the handler
    double settleMs = 0; // median time of the events after it
    double layouts = 0;  // per pass, over the handler and the events after it
    double paints = 0;
    double requests = 0;
    double rowsPerPass = 0;
};

// What the log view does: its paints and layout requests, and its item
// layouts, seen as changes of its scroll range.
class LogLayoutWatch : public QObject
{
public:
    explicit LogLayoutWatch(QListView& view) : view_(view)
    {
        view_.installEventFilter(this);
        view_.viewport()->installEventFilter(this);
        connect(view_.verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { ++layouts; });
    }
    ~LogLayoutWatch() override
    {
        view_.removeEventFilter(this);
        view_.viewport()->removeEventFilter(this);
    }
    void Reset() { layouts = paints = requests = 0; }

    int layouts = 0;
    int paints = 0;
    int requests = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && watched == view_.viewport())
            ++paints;
        else if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::UpdateRequest)
            ++requests;
        return false;
    }

private:
    QListView& view_;
};

// Runs passes as the download timer would, the window's events after each, and measures
// the first `count` passes whose number of new rows satisfies `take`; at most
// `limit` passes in all.
template <typename Take>
PassFigures MeasurePasses(Window& w, LogLayoutWatch& watch, int count, int limit, Take take)
{
    std::vector<double> pass, settle, layouts, paints, requests, rows;
    for (int i = 0; i < limit && int(pass.size()) < count; ++i) {
        watch.Reset();
        const int before = w.records.RowCount();
        QElapsedTimer clock;
        clock.start();
        w.RunDownloadPass();
        const double handler = double(clock.nsecsElapsed()) / 1e6;
        clock.restart();
        Settle();
        const double events = double(clock.nsecsElapsed()) / 1e6;
        const int added = w.records.RowCount() - before;
        if (!take(added))
            continue;
        pass.push_back(handler);
        settle.push_back(events);
        layouts.push_back(watch.layouts);
        paints.push_back(watch.paints);
        requests.push_back(watch.requests);
        rows.push_back(added);
    }
    return {Median(pass),   Median(settle),   Median(layouts),
            Median(paints), Median(requests), Median(rows)};
}

void PrintBoxes(const ui::ScriptedPrompter& prompter)
{
    if (!prompter.boxes.isEmpty())
        std::printf("   boxes: %s\n", qPrintable(prompter.texts().join(u'|')));
}

void FigureDiscovery(const Options& o)
{
    const QStringList options = {QStringLiteral("--modules"), QStringLiteral("all")};
    Discovery program;
    {
        SimProcess sim(options);
        Window w(sim.port());
        program = RunDiscovery(w, o.rounds);
    }
    SimProcess fresh(options);
    const Replay plain = PlainReplay(fresh.port(), program.commands, o.rounds, true);
    std::printf("1a. Discovery of 32 modules (%d exchanges, connect included), median of %d:\n"
                "    program %.1f us per exchange, plain client %.1f us, ratio %.2fx"
                " (goal: at most 1.5x)%s\n",
                program.exchanges, o.rounds, program.usPerExchange, plain.usPerExchange,
                program.usPerExchange / std::max(plain.usPerExchange, 1e-9),
                plain.ok ? "" : "  [plain replay failed]");
}

struct RecordFigures {
    double programUs = 0; // median of the rounds
    Replay plain;         // its time: the median of the replays
    // The median of the rounds' ratios to the replay that followed each, and
    // their range.
    double ratio = 0, ratioLow = 0, ratioHigh = 0;
    double cpu = 0; // seconds over the passes
    double wall = 0;
    qint64 records = 0;
    int exchanges = 0;
    int replies = 0; // of the first round
    int fullReplies = 0;
    double meanReply = 0;
    // Paint events during the passes and between them, by what was painted.
    std::map<QString, int> paintsInPasses, paintsBetween;
    int passes = 0;
    // SQLite's own cost of the archive's rule for the rows the passes stored.
    struct Floor {
        bool ok = false;
        qint64 rows = 0;
        int commits = 0;
        double cpu = 0; // seconds, this thread
        double wall = 0;
    } floor;
};

// The floor that the archive's rule sets under figures 1b and 3: every record
// a keyed row of SQLite's, each reply's rows committed (WAL, synchronous
// FULL) before the next command. The rows the passes archived since
// `sinceMs`, in the order they came, go into a fresh file of the same table
// through SQLite's own C API, `perCommit` rows a transaction, with nothing of
// the program around it.
RecordFigures::Floor ArchiveFloor(const QString& archiveFile, qint64 sinceMs, int perCommit)
{
    RecordFigures::Floor out;
    sqlite3* source = nullptr;
    if (sqlite3_open_v2(archiveFile.toUtf8().constData(), &source, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(source);
        return out;
    }
    std::string schema;
    std::vector<std::array<sqlite3_int64, 6>> rows;
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(source, "SELECT sql FROM sqlite_master WHERE name = 'telvaro_record'",
                           -1, &q, nullptr) == SQLITE_OK &&
        sqlite3_step(q) == SQLITE_ROW)
        schema = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
    sqlite3_finalize(q);
    if (sqlite3_prepare_v2(source,
                           "SELECT master, sensor, device_time, reading, listing, received FROM "
                           "telvaro_record WHERE received >= ? ORDER BY received, master, sensor, "
                           "device_time, reading",
                           -1, &q, nullptr) == SQLITE_OK) {
        sqlite3_bind_int64(q, 1, sinceMs);
        while (sqlite3_step(q) == SQLITE_ROW) {
            std::array<sqlite3_int64, 6> row{};
            for (int c = 0; c < 6; ++c)
                row[size_t(c)] = sqlite3_column_int64(q, c);
            rows.push_back(row);
        }
    }
    sqlite3_finalize(q);
    sqlite3_close(source);
    if (schema.empty() || rows.empty())
        return out;

    QTemporaryDir dir;
    sqlite3* db = nullptr;
    if (sqlite3_open(QFile::encodeName(dir.filePath(QStringLiteral("floor.sqlite"))).constData(),
                     &db) != SQLITE_OK) {
        sqlite3_close(db);
        return out;
    }
    const std::string setup =
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA cache_size=-2048; " + schema +
        ";";
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db,
                           "INSERT INTO telvaro_record (master, sensor, device_time, reading, "
                           "listing, received) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
                           -1, &insert, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return out;
    }
    bool ok = true;
    const double cpu0 = CpuSeconds(RUSAGE_THREAD);
    QElapsedTimer clock;
    clock.start();
    for (size_t begin = 0; begin < rows.size() && ok; begin += size_t(perCommit)) {
        ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
        const size_t end = std::min(rows.size(), begin + size_t(perCommit));
        for (size_t i = begin; i < end && ok; ++i) {
            for (int c = 0; c < 6; ++c)
                sqlite3_bind_int64(insert, c + 1, rows[i][size_t(c)]);
            ok = sqlite3_step(insert) == SQLITE_DONE;
            sqlite3_reset(insert);
        }
        ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        ++out.commits;
    }
    out.wall = double(clock.nsecsElapsed()) / 1e9;
    out.cpu = CpuSeconds(RUSAGE_THREAD) - cpu0;
    sqlite3_finalize(insert);
    sqlite3_close(db);
    out.ok = ok;
    out.rows = qint64(rows.size());
    return out;
}

// Download passes whose replies are full lines, rounds of them over the same
// records (each round starts again from the indexes discovery left), and the
// plain client replaying the first round's commands.
// Counts the paint events of every widget, by the view or class they belong
// to, while `counts` points somewhere.
class PaintCount : public QObject
{
public:
    PaintCount() { qApp->installEventFilter(this); }
    ~PaintCount() override { qApp->removeEventFilter(this); }
    std::map<QString, int>* counts = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (counts && event->type() == QEvent::Paint && watched->isWidgetType()) {
            // A view's viewport is named by its view.
            const QObject* owner =
                watched->objectName() == u"qt_scrollarea_viewport" ? watched->parent() : watched;
            const QString name = owner->objectName().isEmpty()
                                     ? QString::fromLatin1(owner->metaObject()->className())
                                     : owner->objectName();
            ++(*counts)[name];
        }
        return false;
    }
};

QString PaintList(const std::map<QString, int>& counts, int passes)
{
    QStringList out;
    for (const auto& [name, n] : counts)
        out << QStringLiteral("%1 %2").arg(name).arg(double(n) / std::max(passes, 1), 0, 'f', 1);
    return out.isEmpty() ? QStringLiteral("none") : out.join(QStringLiteral(", "));
}

// The program's rounds and the plain client's replays take turns, each
// replay right after a round of the program, so that both meet the same load
// of a shared machine; the ratio is the median of the rounds' ratios.
RecordFigures MeasureRecords(const Options& o)
{
    const qint64 perModule = qint64(o.recordPasses + 2) * RecordsPerFullReply * 11 / 10;
    const QStringList options = RecordSim(perModule);
    RecordFigures out;
    QStringList commands;
    std::vector<double> times, plainTimes, ratios;
    const qint64 startMs = QDateTime::currentMSecsSinceEpoch();
    {
        SimProcess sim(options);
        SimProcess fresh(options);
        Window w(sim.port());
        w.connectButton->click();
        w.ShowPage(Pomiary);
        PaintCount paints;
        const auto start = w.model.LastRecord;
        for (int r = 0; r < o.recordRounds; ++r) {
            w.model.LastRecord = start;
            const int firstLine = w.log.LineCount();
            const qint64 linesBefore = w.LinesEver();
            const int rowsBefore = w.records.RowCount();
            double roundNs = 0;
            for (int p = 0; p < o.recordPasses; ++p) {
                const double cpu0 = CpuSeconds();
                QElapsedTimer clock;
                clock.start();
                paints.counts = &out.paintsInPasses;
                w.RunDownloadPass();
                paints.counts = nullptr;
                roundNs += double(clock.nsecsElapsed());
                out.cpu += CpuSeconds() - cpu0;
                paints.counts = &out.paintsBetween;
                Settle();
                paints.counts = nullptr;
                ++out.passes;
            }
            const int exchanges = int((w.LinesEver() - linesBefore) / 2);
            times.push_back(roundNs / 1e3 / std::max(exchanges, 1));
            out.wall += roundNs / 1e9;
            out.records += w.records.RowCount() - rowsBefore;
            out.exchanges += exchanges;
            if (r == 0) {
                commands = CommandsFrom(w.log, firstLine, w.log.LineCount());
                out.replies = int(commands.size());
                out.meanReply = MeanLength(w.log, firstLine + 1, w.log.LineCount(), 2);
                for (int i = firstLine + 1; i < w.log.LineCount(); i += 2)
                    out.fullReplies += w.log.Line(i).size() >= 15000 ? 1 : 0;
            }
            const Replay plain = PlainReplay(fresh.port(), commands, 1, false);
            out.plain.ok = out.plain.ok && plain.ok;
            out.plain.meanReplyBytes = plain.meanReplyBytes;
            plainTimes.push_back(plain.usPerExchange);
            ratios.push_back(times.back() / std::max(plain.usPerExchange, 1e-9));
        }
    }
    out.plain.usPerExchange = Median(plainTimes);
    out.programUs = Median(times);
    out.ratio = Median(ratios);
    out.ratioLow = *std::min_element(ratios.begin(), ratios.end());
    out.ratioHigh = *std::max_element(ratios.begin(), ratios.end());
    out.floor = ArchiveFloor(DefaultArchiveFile(), startMs, RecordsPerFullReply);
    return out;
}

void PrintRecordExchanges(const Options& o, const RecordFigures& f)
{
    std::printf("1b. Download passes, %d rounds of %d passes (%lld records, %d exchanges;"
                " %d of %d replies at least 15,000 bytes, mean %.0f), each round followed by a"
                " replay of the plain client, medians of rounds:\n"
                "    program %.1f us per exchange, plain client %.1f us (%.0f bytes a"
                " reply), ratio %.2fx (rounds %.2f-%.2fx) (goal: at most 1.5x, aim 1.1x)%s\n",
                o.recordRounds, o.recordPasses, f.records, f.exchanges, f.fullReplies, f.replies,
                f.meanReply, f.programUs, f.plain.usPerExchange, f.plain.meanReplyBytes, f.ratio,
                f.ratioLow, f.ratioHigh, f.plain.ok ? "" : "  [plain replay failed]");
    const RecordFigures::Floor& a = f.floor;
    if (!a.ok) {
        std::printf("    [the archive's floor could not be measured]\n");
        return;
    }
    const double perReplyUs = a.wall / std::max(a.commits, 1) * 1e6;
    std::printf("    archive floor: SQLite alone stores the %lld rows of the first round, %d a"
                " commit as the archive does before each next command, in %.0f us a commit;"
                " the plain client plus that: %.1f us, %.2fx of the plain client\n",
                a.rows, RecordsPerFullReply, perReplyUs, f.plain.usPerExchange + perReplyUs,
                (f.plain.usPerExchange + perReplyUs) / std::max(f.plain.usPerExchange, 1e-9));
}

void PrintRecordCpu(const RecordFigures& f)
{
    std::printf("3.  Records through the download path: %.0f per second of the program's CPU"
                " (RUSAGE_SELF user+sys over the passes of 1b, %lld records, %.2f s CPU in %.2f s"
                " wall) (goal: at least 1,000,000)\n",
                double(f.records) / std::max(f.cpu, 1e-9), f.records, f.cpu, f.wall);
    std::printf("    paints a pass, during the passes: %s; between them: %s\n",
                qPrintable(PaintList(f.paintsInPasses, f.passes)),
                qPrintable(PaintList(f.paintsBetween, f.passes)));
    const RecordFigures::Floor& a = f.floor;
    if (a.ok)
        std::printf("    archive floor: SQLite alone, a keyed row a record and a commit a reply,"
                    " %.0f records per CPU second (%lld rows, %.2f s CPU in %.2f s): above this"
                    " no program that keeps the archive's rule can go\n",
                    double(a.rows) / std::max(a.cpu, 1e-9), a.rows, a.cpu, a.wall);
}

void FigureLogGrowth(const Options& o)
{
    const QStringList options = {QStringLiteral("--modules"), QStringLiteral("all")};
    SimProcess sim(options);
    const QStringList sample = SampleLines(sim.port());
    std::printf(
        "2.  Discovery per exchange with the log pre-filled (lines of discovery, mean"
        " %.0f characters), median of at most %d rounds:\n",
        [&] {
            qint64 n = 0;
            for (const QString& s : sample)
                n += s.size();
            return sample.isEmpty() ? 0.0 : double(n) / double(sample.size());
        }(),
        o.rounds);
    for (const int page : {int(Polecenia), int(Konfiguracja)}) {
        double base = 0;
        for (const int lines : o.logLines) {
            Window w(sim.port());
            w.ShowPage(page);
            Prefill(w, lines, sample);
            const int held = w.log.LineCount();
            QElapsedTimer clock;
            clock.start();
            const Discovery d = RunDiscovery(w, o.rounds, qint64(o.budgetSeconds) * 1000);
            if (base == 0)
                base = d.usPerExchange;
            std::printf("    page %-12s log %9d lines: %7.1f us per exchange, %.2fx the first"
                        " (goal at the largest: within 1.1x) [%d rounds, %.1f s]\n",
                        PageName(page), held, d.usPerExchange,
                        d.usPerExchange / std::max(base, 1e-9), d.rounds,
                        double(clock.elapsed()) / 1000);
            std::fflush(stdout);
        }
    }
}

void FigureRepaint(const Options& o)
{
    const int logLines = o.logLines.back();
    // Enough for the full passes measured and at most one more, so that few
    // passes go unmeasured before the download has caught up.
    const qint64 perModule = qint64(o.repaintPasses) * 700 + 300;
    SimProcess sim(RecordSim(perModule));
    const QStringList sample = SampleLines(sim.port());
    Window w(sim.port());
    w.connectButton->click();
    w.ShowPage(Polecenia);
    Prefill(w, logLines, sample);
    const int held = w.log.LineCount();
    LogLayoutWatch watch(*w.commandLog);
    const int fullRows = 32 * RecordsPerFullReply * 9 / 10;
    const PassFigures full = MeasurePasses(w, watch, o.repaintPasses, o.repaintPasses + 10,
                                           [&](int rows) { return rows >= fullRows; });
    // Past the full replies: a pass that lists next to nothing, as at a 1 s period.
    const PassFigures small = MeasurePasses(w, watch, o.repaintPasses, o.repaintPasses * 4 + 100,
                                            [](int rows) { return rows < 32 * 8; });
    std::printf("5.  Passes over 32 modules, page \"Polecenia\" shown, log at %d lines at the"
                " start (%d at the end), medians of %d:\n",
                held, w.log.LineCount(), o.repaintPasses);
    for (const auto& [name, f] : {std::pair{"full replies", full}, std::pair{"caught up", small}}) {
        std::printf("    %-12s (%.0f records a pass): %.0f layouts of the log view a pass (goal: "
                    "at most 1),"
                    " %.0f paints, %.0f layout/update requests; pass %.1f ms (goal: well inside"
                    " 1000 ms), events after it %.1f ms\n",
                    name, f.rowsPerPass, f.layouts, f.paints, f.requests, f.passMs, f.settleMs);
    }
}

// Figure 4, in a process of its own.
void FigureMemory(const Options& o)
{
    const qint64 largest = *std::max_element(o.memoryRecords.begin(), o.memoryRecords.end());
    const qint64 perModule = largest / 32 + 2 * RecordsPerFullReply;
    QElapsedTimer total;
    total.start();
    SimProcess sim(RecordSim(perModule));
    const double simStart = double(total.elapsed()) / 1000;
    Window w(sim.port());
    w.connectButton->click();
    w.ShowPage(Pomiary);
    const qint64 rss0 = ResidentBytes();
    const ResidentParts parts0 = ResidentByKind();
    const struct mallinfo2 heap0 = mallinfo2();
    const int rows0 = w.records.RowCount();
    std::vector<qint64> marks = o.memoryRecords;
    std::sort(marks.begin(), marks.end());
    size_t next = 0;
    QElapsedTimer clock;
    clock.start();
    const double cpu0 = CpuSeconds();
    const qint64 passLimit = largest / (32 * 50) + 100;
    for (qint64 pass = 0; pass < passLimit && next < marks.size(); ++pass) {
        const int before = w.records.RowCount();
        w.RunDownloadPass();
        Settle();
        const qint64 listed = w.records.RowCount() - rows0;
        while (next < marks.size() && listed >= marks[next]) {
            // A block the log closed last may still be packing.
            w.log.WaitForPacking();
            const qint64 grown = ResidentBytes() - rss0;
            // 48 bytes with the view, the log and the archive, from a million on.
            std::printf("4.  %lld records listed (goal %lld): %.1f bytes of RSS a record (goal:"
                        " at most %d) [RSS +%.0f MiB; rows %.0f MiB, log %.0f MiB, %lld texts;"
                        " %.1f s download, %.0f records per CPU second]\n",
                        listed, marks[next], double(grown) / double(listed), 48,
                        double(grown) / 1048576.0,
                        double(listed) * double(sizeof(RecordRow)) / 1048576.0,
                        double(w.log.StorageBytes()) / 1048576.0, qint64(w.records.Pool().Size()),
                        double(clock.elapsed()) / 1000,
                        double(listed) / std::max(CpuSeconds() - cpu0, 1e-9));
            const ResidentParts parts = ResidentByKind();
            const struct mallinfo2 heap = mallinfo2();
            std::printf(
                "    the growth by kind: main heap %+.1f MiB, other anonymous memory (the"
                " threads' arenas, large blocks) %+.1f MiB, mapped files %+.1f MiB;"
                " malloc's blocks in use %+.1f MiB, free inside its arenas %+.1f MiB\n",
                double(parts.heap - parts0.heap) / 1048576.0,
                double(parts.anonymous - parts0.anonymous) / 1048576.0,
                double(parts.files - parts0.files) / 1048576.0,
                (double(heap.uordblks + heap.hblkhd) - double(heap0.uordblks + heap0.hblkhd)) /
                    1048576.0,
                (double(heap.fordblks) - double(heap0.fordblks)) / 1048576.0);
            std::fflush(stdout);
            ++next;
        }
        if (w.records.RowCount() == before)
            break;
    }
    for (; next < marks.size(); ++next)
        std::printf("4.  %lld records: not reached, %d listed\n", marks[next],
                    w.records.RowCount() - rows0);
    std::printf("    (simulator start %.1f s, figure 4 in all %.1f s)\n", simStart,
                double(total.elapsed()) / 1000);
}

} // namespace

int main(int argc, char** argv)
{
    const ScratchHome home;
    Options o;
    if (!ParseOptions(argc, argv, o)) {
        PrintUsage();
        return 2;
    }
    if (!o.platform.isEmpty())
        qputenv("QT_QPA_PLATFORM", o.platform.toLocal8Bit());
    else if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // As the program's main does.
    SetUpMemoryForRecords();
    QApplication app(argc, argv);
    ui::ScriptedPrompter prompter;
    prompter.onDialog = [](QDialog& d) { d.reject(); };

    if (o.memoryChild) {
        FigureMemory(o);
        PrintBoxes(prompter);
        return 0;
    }
    std::printf("bench_path on platform \"%s\", %d cores\n", qPrintable(app.platformName()),
                QThread::idealThreadCount());
    std::fflush(stdout);
    QElapsedTimer total;
    total.start();
    if (Runs(o, 1))
        FigureDiscovery(o);
    RecordFigures records;
    if (Runs(o, 1) || Runs(o, 3))
        records = MeasureRecords(o);
    if (Runs(o, 1))
        PrintRecordExchanges(o, records);
    std::fflush(stdout);
    if (Runs(o, 2))
        FigureLogGrowth(o);
    if (Runs(o, 3))
        PrintRecordCpu(records);
    std::fflush(stdout);
    if (Runs(o, 4)) {
        QStringList args = {QStringLiteral("--memory-child"), QStringLiteral("--platform"),
                            app.platformName(), QStringLiteral("--records")};
        QStringList counts;
        for (const qint64 n : o.memoryRecords)
            counts.append(QString::number(n));
        args.append(counts.join(u','));
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(), args);
        if (!child.waitForFinished(30 * 60 * 1000))
            child.kill();
        child.waitForFinished(5000);
    }
    if (Runs(o, 5))
        FigureRepaint(o);
    PrintBoxes(prompter);
    std::printf("(all figures in %.1f s)\n", double(total.elapsed()) / 1000);
    return 0;
}
