// The cost of one exchange on loopback next to the plainest blocking socket
// loop doing the same, and of the command log over a day's worth of lines.

#include "common/ResidentMemory.h"
#include "support/LoopbackServer.h"

#include "link/CommandLog.h"
#include "link/MasterLink.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>

namespace
{

const QByteArray Command = "CR5.255.";

// Answers every line at once with a reply of the live preview's size.
void EchoMaster(QTcpSocket& socket)
{
    for (;;) {
        const QByteArray line = LoopbackServer::ReadLine(socket, 10000);
        if (line.isEmpty())
            return;
        LoopbackServer::Send(socket, "RCR5.0.400.812.1200.2000.0.1.1.0.1-1-1.2-2-2\r\n");
    }
}

double PlainLoop(QTcpSocket& socket, int count)
{
    const QByteArray line = Command + "\r\n";
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < count; ++i) {
        socket.write(line);
        while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(5000)) {
        }
        while (!socket.canReadLine() && socket.waitForReadyRead(5000)) {
        }
        socket.readLine();
    }
    return double(clock.nsecsElapsed());
}

double LinkLoop(MasterLink& link, int count)
{
    const QString command = QString::fromLatin1(Command);
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < count; ++i)
        link.Exchange(command);
    return double(clock.nsecsElapsed());
}

void BenchExchange()
{
    LoopbackServer plainServer(EchoMaster);
    LoopbackServer linkServer(EchoMaster);

    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, plainServer.Port());
    socket.waitForConnected(5000);
    CommandLog log;
    MasterLink link(log);
    link.Open(QStringLiteral("127.0.0.1"), linkServer.Port());

    // Alternate rounds so that both loops see the same machine load.
    constexpr int RoundSize = 2000;
    double plainNs = 0;
    double linkNs = 0;
    int rounds = 0;
    QElapsedTimer total;
    total.start();
    PlainLoop(socket, 200);
    LinkLoop(link, 200);
    while (total.elapsed() < 3000 && rounds < 50) {
        plainNs += PlainLoop(socket, RoundSize);
        linkNs += LinkLoop(link, RoundSize);
        ++rounds;
    }
    const double count = double(rounds) * RoundSize;
    std::printf("Exchange round trip on 127.0.0.1, %d exchanges each:\n", int(count));
    std::printf("  plain blocking socket loop: %8.2f us\n", plainNs / count / 1000);
    std::printf("  MasterLink::Exchange:       %8.2f us\n", linkNs / count / 1000);
    std::printf("  ratio: %.3fx (goal: within 1.25x)\n", linkNs / plainNs);
    socket.disconnectFromHost();
    link.Close();
}

void BenchLog()
{
    constexpr int Lines = 5'000'000;
    const QString command = QStringLiteral("CR17.255.");
    const QString reply = QStringLiteral("RCR17.0.400.812.1200.2000.0.1.1.0.1-1-1.2-2-2");
    const long before = long(ResidentBytes() / 1024);
    CommandLog log;
    qint64 rowsSeen = 0;
    QObject::connect(
        &log, &QAbstractItemModel::rowsInserted, &log,
        [&](const QModelIndex&, int first, int last) { rowsSeen += last - first + 1; });
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < Lines; i += 2) {
        log.Add(command);
        log.Add(reply);
    }
    const double ns = double(clock.nsecsElapsed());
    // The blocks closed last may still be packing; the figures are the log's at rest.
    log.WaitForPacking();
    const long after = long(ResidentBytes() / 1024);
    std::printf("Command log, %d lines added (%lld announced to views):\n", Lines,
                static_cast<long long>(rowsSeen));
    std::printf("  append: %.1f ns per line\n", ns / Lines);
    std::printf("  kept: %d lines, dropped: %lld\n", log.LineCount(),
                static_cast<long long>(log.DroppedLines()));
    std::printf("  storage: %.1f MiB; resident memory grew by %.1f MiB\n",
                double(log.StorageBytes()) / (1024 * 1024), double(after - before) / 1024);
    clock.restart();
    qsizetype chars = 0;
    for (int i = 0; i < 100000; ++i)
        chars += log.data(log.index((i * 7919) % log.LineCount())).toString().size();
    std::printf("  reading a line for the view, lines far apart: %.1f ns (%lld chars read)\n",
                double(clock.nsecsElapsed()) / 100000, static_cast<long long>(chars));
    // What a view does: the 40 lines of a page, at a place the scroll bar
    // jumped to (each jump may unpack a closed block once).
    constexpr int Pages = 200;
    constexpr int PageLines = 40;
    clock.restart();
    for (int p = 0; p < Pages; ++p) {
        const int first = int((qint64(p) * 104729) % (log.LineCount() - PageLines));
        for (int i = first; i < first + PageLines; ++i)
            chars += log.data(log.index(i)).toString().size();
    }
    const double pageNs = double(clock.nsecsElapsed()) / Pages;
    std::printf("  a page of %d lines after a jump: %.1f us (%.1f ns a line)\n", PageLines,
                pageNs / 1000, pageNs / PageLines);
    // The view's "Zaznacz wszystko" and "Kopiuj" (or "Zapisz dziennik...")
    // take every kept line as text; "Znajdź..." of a text that is nowhere
    // reads every line once.
    clock.restart();
    const QString all = log.Text(0, log.LineCount() - 1);
    const double copyMs = double(clock.nsecsElapsed()) / 1e6;
    std::printf(
        "  copying all %d kept lines: %.0f ms, %.1f MiB of text (goal: well inside 1000 ms)\n",
        log.LineCount(), copyMs, double(all.size()) * 2 / (1024 * 1024));
    clock.restart();
    const int found = log.Find(u"RSM31.", log.LineCount() / 2);
    std::printf("  searching all kept lines for a text that is nowhere: %.0f ms (found %d; goal: "
                "well inside 1000 ms)\n",
                double(clock.nsecsElapsed()) / 1e6, found);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    BenchExchange();
    BenchLog();
    return 0;
}
