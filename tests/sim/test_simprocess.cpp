#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#include <csignal>
#include <memory>

namespace
{

constexpr int kWaitMs = 5000;
// "Nothing comes" is judged over this span; the faults under test answer at once.
constexpr int kQuietMs = 300;

// telvaro-sim started on a free loopback port, stopped when the test ends.
class SimProcess
{
public:
    ~SimProcess()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(kWaitMs);
        }
    }

    bool start(const QStringList& arguments)
    {
        process_.start(TELVARO_SIM_EXE, QStringList{"--port", "0"} + arguments);
        if (!process_.waitForStarted(kWaitMs))
            return false;
        static const QRegularExpression listening(R"(listening on 127\.0\.0\.1:(\d+))");
        const QDeadlineTimer deadline(kWaitMs);
        QByteArray out;
        while (!deadline.hasExpired()) {
            out += process_.readAllStandardOutput();
            const QRegularExpressionMatch m = listening.match(QString::fromLatin1(out));
            if (m.hasMatch()) {
                port_ = quint16(m.captured(1).toUInt());
                return true;
            }
            if (!process_.waitForReadyRead(int(deadline.remainingTime())))
                return false;
        }
        return false;
    }

    quint16 port() const { return port_; }
    QProcess& process() { return process_; }

private:
    QProcess process_;
    quint16 port_ = 0;
};

// A blocking client, as the program's link is.
class Client
{
public:
    bool connectTo(quint16 port)
    {
        socket_.connectToHost(QHostAddress::LocalHost, port);
        return socket_.waitForConnected(kWaitMs);
    }

    void send(const QByteArray& bytes)
    {
        socket_.write(bytes);
        socket_.waitForBytesWritten(kWaitMs);
    }

    // One line with its line end, or nothing when none comes in time.
    QByteArray readLine(int ms = kWaitMs)
    {
        const QDeadlineTimer deadline(ms);
        while (!socket_.canReadLine()) {
            if (deadline.hasExpired() || !socket_.waitForReadyRead(int(deadline.remainingTime())))
                return {};
        }
        return socket_.readLine();
    }

    // The reply line to a command, without its line end.
    QByteArray exchange(const QByteArray& command)
    {
        send(command + "\r\n");
        QByteArray line = readLine();
        if (line.endsWith("\r\n"))
            line.chop(2);
        return line;
    }

    // Every byte that comes within ms.
    QByteArray readFor(int ms)
    {
        const QDeadlineTimer deadline(ms);
        QByteArray bytes = socket_.readAll();
        while (!deadline.hasExpired() && socket_.waitForReadyRead(int(deadline.remainingTime())))
            bytes += socket_.readAll();
        return bytes + socket_.readAll();
    }

    bool quiet(int ms = kQuietMs)
    {
        return socket_.bytesAvailable() == 0 && !socket_.waitForReadyRead(ms);
    }

    bool waitClosed()
    {
        return socket_.state() == QAbstractSocket::UnconnectedState ||
               socket_.waitForDisconnected(kWaitMs);
    }

    void close()
    {
        socket_.disconnectFromHost();
        waitClosed();
    }

    QTcpSocket& socket() { return socket_; }

private:
    QTcpSocket socket_;
};

QRegularExpressionMatch Match(const char* form, const QByteArray& reply)
{
    return QRegularExpression(QString::fromLatin1(form)).match(QString::fromLatin1(reply));
}

const char kRegister[] =
    R"(^RM(\d+)\.(\d+)\.(\d+):(\d+),(\d+),(\d+),(\d+),(\d+),(\d+),(\d+),(\d+),)";
const char kRelay[] = R"(^RCR(\d+)\.(\d+)\.(\d+)\.(\d+)-(\d+)-(\d+)\.(\d+)-(\d+)-(\d+))";
const char kAll[] = R"(^RCR(\d+)\.(\d+)\.(\d+)\.(\d+)\.(\d+)\.(\d+)\.(\d+)\.(\d+)\.(\d+)\.)"
                    R"((\d+)\.(\d+)-(\d+)-(\d+)\.(\d+)-(\d+)-(\d+))";
const char kClock[] = R"(^RTGC(\d+)-(\d+)-(\d+)\.(\d+):(\d+):(\d+))";

// A clock that stands still for the length of a test.
const QStringList kSlowClock{"--tick-ms", "60000"};

} // namespace

class SimProcessTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void discoveryAndPolling();
    void settingsRoundTrip();
    void recordsContinueFromIndex();
    void clockRuns();
    void oneConnectionAtATime();
    void abandonedWaitingConnection();
    void lineLengthLimit();
    void errorAndTimeoutEvery();
    void refusedCommandNotCarriedOut();
    void replyDelay();
    void silentAfter();
    void closeAfter();
    void closeMidReply();
    void blankLines();
    void multiline();
    void help();
    void invalidOption();
    void takenPort();
    void stopsOnSignal_data();
    void stopsOnSignal();
};

void SimProcessTest::discoveryAndPolling()
{
    SimProcess sim;
    QVERIFY(sim.start(QStringList{"--modules", "0,2", "--history", "120"} + kSlowClock));
    Client client;
    QVERIFY(client.connectTo(sim.port()));
    QCOMPARE(client.exchange("SM0."), QByteArray("RSM5.OK"));
    for (int m : {0, 2}) {
        const QByteArray mm = QByteArray::number(m);
        for (int r = 1; r <= 14; ++r) {
            const QByteArray reply =
                client.exchange("M" + mm + '.' + QByteArray::number(r) + ".1.");
            QVERIFY2(Match(kRegister, reply).hasMatch(), reply.constData());
        }
        QVERIFY(Match(kRelay, client.exchange("CR" + mm + ".6.")).hasMatch());
        QVERIFY(Match(kRelay, client.exchange("CR" + mm + ".7.")).hasMatch());
        QVERIFY(Match(kAll, client.exchange("CR" + mm + ".255.")).hasMatch());
        QVERIFY(client.exchange("RND" + mm + ".0.").startsWith("RRND" + mm + ".0-"));
    }
    QCOMPARE(client.exchange("M1.1.1."), QByteArray("TIMEOUT"));
    QVERIFY(Match(kClock, client.exchange("TGC0.")).hasMatch());
    QCOMPARE(client.exchange("HELLO"), QByteArray("ERROR"));
}

void SimProcessTest::settingsRoundTrip()
{
    SimProcess sim;
    QVERIFY(sim.start(kSlowClock));
    Client client;
    QVERIFY(client.connectTo(sim.port()));
    QCOMPARE(client.exchange("TP1.0.1.12.5."), QByteArray("RTP1.0.1.OK"));
    QCOMPARE(client.exchange("M1.5.1."), QByteArray("RM1.5.1:49,50,46,53,0,0,0,0,"));
    QCOMPARE(client.exchange("TJ1.0.m3/h.   ."), QByteArray("RTJ1.0.OK"));
    QCOMPARE(client.exchange("M1.9.1."), QByteArray("RM1.9.1:109,51,47,104,46,32,32,32,"));
    QCOMPARE(client.exchange("TA1.3.300."), QByteArray("RTA1.3.300.OK"));
    QVERIFY(client.exchange("M1.13.1.").endsWith(",1,44,"));
    QCOMPARE(client.exchange("QS1.7.1."), QByteArray("RQS1.7.1.OK"));
    QCOMPARE(Match(kRelay, client.exchange("CR1.7.")).captured(3), "1");
    QCOMPARE(Match(kAll, client.exchange("CR1.255.")).captured(10), "1");
    QCOMPARE(client.exchange("TC05-06-01.12:30:00."), QByteArray("RTC05-06-01.12:30:00.OK"));
    QCOMPARE(client.exchange("TGC0."), QByteArray("RTGC05-06-01.12:30:00"));
    QCOMPARE(client.exchange("TC05-06-31.12:30:00."), QByteArray("ERROR"));

    // Settings live in the device, not in the connection.
    client.close();
    Client again;
    QVERIFY(again.connectTo(sim.port()));
    QCOMPARE(again.exchange("M1.5.1."), QByteArray("RM1.5.1:49,50,46,53,0,0,0,0,"));
    QCOMPARE(Match(kRelay, again.exchange("CR1.7.")).captured(3), "1");
}

void SimProcessTest::recordsContinueFromIndex()
{
    SimProcess sim;
    QVERIFY(sim.start(QStringList{"--history", "3600"} + kSlowClock));
    Client client;
    QVERIFY(client.connectTo(sim.port()));
    int known = 0;
    int records = 0;
    int replies = 0;
    for (; replies < 50; ++replies) {
        client.send("RND1." + QByteArray::number(known) + ".\r\n");
        const QByteArray line = client.readLine();
        QVERIFY(line.endsWith("\r\n"));
        QVERIFY(line.size() - 1 <= 16384); // the client's limit before the LF
        const QRegularExpressionMatch header = Match(R"(^RRND1\.(\d+)-(\d+):)", line);
        QVERIFY2(header.hasMatch(), line.left(40).constData());
        QCOMPARE(header.captured(1).toInt(), known);
        const int last = header.captured(2).toInt();
        const int count = int(line.count(','));
        if (last == known) {
            QCOMPARE(count, 0);
            break;
        }
        QCOMPARE(count, last - known);
        records += count;
        known = last;
    }
    QVERIFY(replies > 1);
    QCOMPARE(records, known); // from index 1 on, nothing missed or repeated
}

void SimProcessTest::clockRuns()
{
    SimProcess sim;
    QVERIFY(sim.start({"--tick-ms", "10"}));
    Client client;
    QVERIFY(client.connectTo(sim.port()));
    const QByteArray before = client.exchange("TGC0.");
    QTest::qWait(kQuietMs);
    const QByteArray after = client.exchange("TGC0.");
    QVERIFY(Match(kClock, after).hasMatch());
    QVERIFY2(before != after, after.constData());
}

// The next connection waits until the one before ends, then is served.
void SimProcessTest::oneConnectionAtATime()
{
    SimProcess sim;
    QVERIFY(sim.start(kSlowClock));
    auto first = std::make_unique<Client>();
    QVERIFY(first->connectTo(sim.port()));
    QCOMPARE(first->exchange("SM0."), QByteArray("RSM7.OK"));
    Client second;
    QVERIFY(second.connectTo(sim.port()));
    second.send("SM0.\r\n");
    QVERIFY(second.quiet());
    QCOMPARE(first->exchange("TGC0.").left(4), QByteArray("RTGC"));
    first->close();
    QCOMPARE(second.readLine(), QByteArray("RSM7.OK\r\n"));
    second.close();
    first = std::make_unique<Client>();
    QVERIFY(first->connectTo(sim.port()));
    QCOMPARE(first->exchange("SM0."), QByteArray("RSM7.OK"));
}

// A waiting client that gives up before its turn must not hold up the ones after it.
void SimProcessTest::abandonedWaitingConnection()
{
    SimProcess sim;
    QVERIFY(sim.start(kSlowClock));
    Client first;
    QVERIFY(first.connectTo(sim.port()));
    QCOMPARE(first.exchange("SM0."), QByteArray("RSM7.OK"));
    {
        Client gone;
        QVERIFY(gone.connectTo(sim.port()));
        gone.send("QS0.6.1.\r\n");
        gone.socket().abort();
    }
    QTest::qWait(100);
    first.close();
    Client next;
    QVERIFY(next.connectTo(sim.port()));
    QVERIFY(Match(kRelay, next.exchange("CR0.6.")).hasMatch());
}

// A line of 16384 bytes before its LF is taken, a longer one is dropped unanswered,
// and so is a flood without any LF; the connection goes on.
void SimProcessTest::lineLengthLimit()
{
    SimProcess sim;
    QVERIFY(sim.start(kSlowClock));
    Client client;
    QVERIFY(client.connectTo(sim.port()));
    const QByteArray longest = QByteArray(16384 - 5, ' ') + "SM0.\r";
    QCOMPARE(longest.size(), 16384);
    client.send(longest + "\n");
    QCOMPARE(client.readLine(), QByteArray("RSM7.OK\r\n"));
    client.send(" " + longest + "\nTGC0.\r\n");
    QVERIFY(client.readLine().startsWith("RTGC"));
    client.send(QByteArray(100000, 'A'));
    QVERIFY(client.quiet());
    client.send("SM0.\r\nSM0.\r\n"); // the first ends the flood's line
    QCOMPARE(client.readLine(), QByteArray("RSM7.OK\r\n"));
    QVERIFY(client.quiet());
    client.send("\r\n   \r\nSM0.\n"); // empty lines are no commands
    QCOMPARE(client.readLine(), QByteArray("RSM7.OK\r\n"));
}

void SimProcessTest::errorAndTimeoutEvery()
{
    SimProcess sim;
    QVERIFY(sim.start(QStringList{"--error-every", "3", "--timeout-every", "2"} + kSlowClock));
    Client client;
    QVERIFY(client.connectTo(sim.port()));
    QByteArrayList replies;
    for (int i = 0; i < 6; ++i)
        replies << client.exchange("SM0.");
    QCOMPARE(replies,
             (QByteArrayList{"RSM7.OK", "TIMEOUT", "ERROR", "TIMEOUT", "RSM7.OK", "ERROR"}));
    client.close();
    Client again; // counted anew on each connection
    QVERIFY(again.connectTo(sim.port()));
    QCOMPARE(again.exchange("SM0."), QByteArray("RSM7.OK"));
    QCOMPARE(again.exchange("SM0."), QByteArray("TIMEOUT"));
}

void SimProcessTest::refusedCommandNotCarriedOut()
{
    SimProcess sim;
    QVERIFY(sim.start(QStringList{"--error-every", "2"} + kSlowClock));
    Client client;
    QVERIFY(client.connectTo(sim.port()));
    QCOMPARE(client.exchange("QS0.6.1."), QByteArray("RQS0.6.1.OK"));
    QCOMPARE(client.exchange("QS0.7.1."), QByteArray("ERROR"));
    const QRegularExpressionMatch all = Match(kAll, client.exchange("CR0.255."));
    QCOMPARE(all.captured(9), "1");
    QCOMPARE(all.captured(10), "0");
}

void SimProcessTest::replyDelay()
{
    SimProcess sim;
    QVERIFY(sim.start(QStringList{"--delay-ms", "800"} + kSlowClock));
    Client client;
    QVERIFY(client.connectTo(sim.port()));
    client.send("SM0.\r\nTGC0.\r\n");
    QVERIFY(client.quiet());
    QCOMPARE(client.readLine(), QByteArray("RSM7.OK\r\n"));
    QVERIFY(client.readLine().startsWith("RTGC"));
}

void SimProcessTest::silentAfter()
{
    SimProcess sim;
    QVERIFY(sim.start(QStringList{"--silent-after", "2"} + kSlowClock));
    Client client;
    QVERIFY(client.connectTo(sim.port()));
    QCOMPARE(client.exchange("SM0."), QByteArray("RSM7.OK"));
    QCOMPARE(client.exchange("TA0.0.7."), QByteArray("RTA0.0.7.OK"));
    client.send("TA0.0.9.\r\n");
    QVERIFY(client.quiet());
    QCOMPARE(client.socket().state(), QAbstractSocket::ConnectedState);
    client.close();
    Client again; // silent commands were not carried out
    QVERIFY(again.connectTo(sim.port()));
    QVERIFY(again.exchange("M0.13.1.").startsWith("RM0.13.1:0,7,"));
}

void SimProcessTest::closeAfter()
{
    SimProcess sim;
    QVERIFY(sim.start(QStringList{"--close-after", "2"} + kSlowClock));
    Client client;
    QVERIFY(client.connectTo(sim.port()));
    QCOMPARE(client.exchange("SM0."), QByteArray("RSM7.OK"));
    QCOMPARE(client.exchange("SM0."), QByteArray("RSM7.OK"));
    QVERIFY(client.waitClosed());
    Client again;
    QVERIFY(again.connectTo(sim.port()));
    QCOMPARE(again.exchange("SM0."), QByteArray("RSM7.OK"));
}

void SimProcessTest::closeMidReply()
{
    SimProcess sim;
    QVERIFY(sim.start(QStringList{"--close-mid-reply", "2"} + kSlowClock));
    Client client;
    QVERIFY(client.connectTo(sim.port()));
    QCOMPARE(client.exchange("SM0."), QByteArray("RSM7.OK"));
    client.send("M0.1.1.\r\n");
    QVERIFY(client.waitClosed());
    const QByteArray part = client.readFor(0);
    QVERIFY2(!part.isEmpty() && !part.contains('\n'), part.constData());
    QVERIFY(QByteArray("RM0.1.1:48,0,0,0,0,0,0,0,").startsWith(part));
}

void SimProcessTest::blankLines()
{
    SimProcess sim;
    QVERIFY(sim.start(QStringList{"--blank-lines", "2"} + kSlowClock));
    Client client;
    QVERIFY(client.connectTo(sim.port()));
    client.send("SM0.\r\n");
    QCOMPARE(client.readLine(), QByteArray("\r\n"));
    QCOMPARE(client.readLine(), QByteArray("  \r\n"));
    QCOMPARE(client.readLine(), QByteArray("RSM7.OK\r\n"));
    QVERIFY(client.quiet());
}

void SimProcessTest::multiline()
{
    SimProcess sim;
    QVERIFY(sim.start(QStringList{"--multiline-every", "2"} + kSlowClock));
    Client client;
    QVERIFY(client.connectTo(sim.port()));
    QCOMPARE(client.exchange("SM0."), QByteArray("RSM7.OK"));
    client.send("M0.1.1.\r\n");
    QCOMPARE(client.readLine(), QByteArray("RM0-.1.1:48,0,0,0,0,0,0,0,\r\n"));
    QCOMPARE(client.readLine(), QByteArray("RM0 END\r\n"));
    QCOMPARE(client.exchange("SM0."), QByteArray("RSM7.OK"));
}

void SimProcessTest::help()
{
    QProcess process;
    process.start(TELVARO_SIM_EXE, {"--help"});
    QVERIFY(process.waitForFinished(kWaitMs));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    const QByteArray text = process.readAllStandardOutput();
    for (const char* option :
         {"--address", "--port", "--modules", "--tick-ms", "--history", "--memory", "--seed",
          "--delay-ms", "--error-every", "--timeout-every", "--silent-after", "--close-after",
          "--close-mid-reply", "--blank-lines", "--multiline-every", "--verbose"})
        QVERIFY2(text.contains(option), option);
}

void SimProcessTest::invalidOption()
{
    QProcess process;
    process.start(TELVARO_SIM_EXE, {"--modules", "40"});
    QVERIFY(process.waitForFinished(kWaitMs));
    QCOMPARE(process.exitCode(), 2);
    QVERIFY(process.readAllStandardError().contains("--modules"));
}

void SimProcessTest::takenPort()
{
    QTcpServer taken;
    QVERIFY(taken.listen(QHostAddress::LocalHost, 0));
    QProcess process;
    process.start(TELVARO_SIM_EXE, {"--port", QString::number(taken.serverPort())});
    QVERIFY(process.waitForFinished(kWaitMs));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 1);
    const QByteArray complaint = process.readAllStandardError();
    QVERIFY2(
        complaint.contains("cannot listen on 127.0.0.1:" + QByteArray::number(taken.serverPort())),
        complaint.constData());
}

void SimProcessTest::stopsOnSignal_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGTERM") << int(SIGTERM);
}

// Stopping while a client is connected and a delayed reply is pending.
void SimProcessTest::stopsOnSignal()
{
    QFETCH(int, signal);
    SimProcess sim;
    QVERIFY(sim.start(QStringList{"--delay-ms", "10000"}));
    Client client;
    QVERIFY(client.connectTo(sim.port()));
    client.send("SM0.\r\n");
    QVERIFY(client.quiet(100));
    ::kill(pid_t(sim.process().processId()), signal);
    QVERIFY(sim.process().waitForFinished(kWaitMs));
    QCOMPARE(sim.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.process().exitCode(), 0);
    QVERIFY(sim.process().readAllStandardOutput().contains("stopped"));
    QVERIFY(client.waitClosed());
}

QTEST_GUILESS_MAIN(SimProcessTest)
#include "test_simprocess.moc"
