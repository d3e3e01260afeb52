/*
 * Runs the telvaro-sim executable as a child process and checks its replies, logs and exit codes
 * over loopback TCP. SimProcess starts the program and reads the chosen ports out of its start
 * lines, so a test connects after start() has succeeded. Client then sends text commands and reads
 * replies line by line with blocking waits, and Match picks numbers out of replies by regular
 * expression. A slot builds its own simulator or bare process, so slots share no device state.
 * Slots whose expected values depend on the device clock slow it to 60 s per tick, while others
 * speed it up to see time pass or stop.
 */
#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <memory>

namespace
{

// Upper limit of a single wait. A wait returns as soon as its event comes, so a passing test
// seldom spends this time.
constexpr int kWaitMs = 5000;
// "Nothing comes" is judged over this span; the faults under test answer at once.
constexpr int kQuietMs = 300;

// telvaro-sim started on a free loopback port, stopped when the test ends.
class SimProcess
{
public:
    // A process that already ended, as in stopsOnSignal, is left alone. Otherwise it is killed
    // outright, and the wait keeps it from outliving the test and holding its ports.
    ~SimProcess()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(kWaitMs);
        }
    }

    // Waits for the start line of each of the MASTERs and takes their ports
    // in the order of the lines.
    bool start(const QStringList& arguments, int masters = 1)
    {
        // Port 0 lets the system pick a free port, which is then known only from the start line
        // that started() parses.
        process_.start(TELVARO_SIM_EXE, QStringList{"--port", "0"} + arguments);
        return started(masters);
    }

    // As start(), with the command line as it is: no port is added.
    bool startAs(const QStringList& arguments, int masters)
    {
        process_.start(TELVARO_SIM_EXE, arguments);
        return started(masters);
    }

    // Gives 0 instead of failing when no start line has been read.
    quint16 port() const { return ports_.value(0); }
    // Entry i belongs to startLines()[i], since started() appends to both lists together.
    const QList<quint16>& ports() const { return ports_; }
    const QList<QByteArray>& startLines() const { return lines_; }
    QProcess& process() { return process_; }

private:
    // Reads standard output until the wanted number of start lines has been seen, skipping other
    // lines. The lists are appended to and not cleared, so starting the same object again counts
    // on the failed start having printed no start line.
    bool started(int masters)
    {
        if (!process_.waitForStarted(kWaitMs))
            return false;
        static const QRegularExpression listening(R"(listening on 127\.0\.0\.1:(\d+))");
        // One deadline covers the start lines together, not a fresh limit for each.
        const QDeadlineTimer deadline(kWaitMs);
        while (lines_.size() < masters) {
            // Buffered lines are used up before waiting: several start lines can arrive in one
            // chunk, and waitForReadyRead() reports new data only, so waiting first could time out
            // with the answer already in hand.
            if (process_.canReadLine()) {
                const QByteArray line = process_.readLine().trimmed();
                const QRegularExpressionMatch m = listening.match(QString::fromLatin1(line));
                if (m.hasMatch()) {
                    lines_ << line;
                    ports_ << quint16(m.captured(1).toUInt());
                }
                continue;
            }
            if (deadline.hasExpired() || !process_.waitForReadyRead(int(deadline.remainingTime())))
                return false;
        }
        return true;
    }

    QProcess process_;
    QList<quint16> ports_;
    QList<QByteArray> lines_;
};

// A blocking client, as the program's link is.
class Client
{
public:
    // Success means that the TCP connection stands, not that the simulator serves it yet.
    // oneConnectionAtATime relies on this: its second client connects while the first is still
    // being served.
    bool connectTo(quint16 port)
    {
        socket_.connectToHost(QHostAddress::LocalHost, port);
        return socket_.waitForConnected(kWaitMs);
    }

    void send(const QByteArray& bytes)
    {
        // write() only fills the socket's buffer. With no event loop running, the wait is what
        // pushes the bytes out.
        socket_.write(bytes);
        socket_.waitForBytesWritten(kWaitMs);
    }

    // One line with its line end, or nothing when none comes in time.
    QByteArray readLine(int ms = kWaitMs)
    {
        const QDeadlineTimer deadline(ms);
        // Looks at the buffer before waiting, because an earlier read may have brought in more
        // than one line. A part of a line stays in the buffer when the time runs out.
        while (!socket_.canReadLine()) {
            if (deadline.hasExpired() || !socket_.waitForReadyRead(int(deadline.remainingTime())))
                return {};
        }
        return socket_.readLine();
    }

    // The reply line to a command, without its line end.
    QByteArray exchange(const QByteArray& command)
    {
        // Takes the next line as the reply, so lines left over from earlier commands must be read
        // first. An empty result stands for a timeout and for a blank line alike.
        send(command + "\r\n");
        QByteArray line = readLine();
        // A reply that ends in a bare LF keeps it, so a comparison with the expected text fails.
        if (line.endsWith("\r\n"))
            line.chop(2);
        return line;
    }

    // Every byte that comes within ms.
    QByteArray readFor(int ms)
    {
        // With ms = 0 the deadline has expired at once and just the bytes already received are
        // returned; closeMidReply uses this after the connection has ended.
        const QDeadlineTimer deadline(ms);
        QByteArray bytes = socket_.readAll();
        while (!deadline.hasExpired() && socket_.waitForReadyRead(int(deadline.remainingTime())))
            bytes += socket_.readAll();
        return bytes + socket_.readAll();
    }

    // Bytes already buffered count as noise, so earlier replies must have been read.
    // waitForReadyRead() also returns false when the peer closes, so a true result does not prove
    // that the connection still stands; silentAfter checks the state separately.
    bool quiet(int ms = kQuietMs)
    {
        return socket_.bytesAvailable() == 0 && !socket_.waitForReadyRead(ms);
    }

    bool waitClosed()
    {
        // The state is checked first because waitForDisconnected() returns false on a socket that
        // is already unconnected, which would turn a finished close into a failure.
        return socket_.state() == QAbstractSocket::UnconnectedState ||
               socket_.waitForDisconnected(kWaitMs);
    }

    // Waits for the end of the connection, since the simulator serves the next client of a port
    // after the one before has gone.
    void close()
    {
        socket_.disconnectFromHost();
        waitClosed();
    }

    QTcpSocket& socket() { return socket_; }

private:
    QTcpSocket socket_;
};

// The forms are anchored at the front but not at the end, so text after the last group is
// accepted. Group 0 is the whole match; the numbers start at group 1.
QRegularExpressionMatch Match(const char* form, const QByteArray& reply)
{
    return QRegularExpression(QString::fromLatin1(form)).match(QString::fromLatin1(reply));
}

// Groups 1 to 3 are the address and 4 to 11 the eight values, each value followed by a comma, as
// in "RM1.5.1:49,50,46,53,0,0,0,0,".
const char kRegister[] =
    R"(^RM(\d+)\.(\d+)\.(\d+):(\d+),(\d+),(\d+),(\d+),(\d+),(\d+),(\d+),(\d+),)";
// Group 3 is the state that QS sets: after "QS1.7.1." the reply to "CR1.7." has 1 there.
const char kRelay[] = R"(^RCR(\d+)\.(\d+)\.(\d+)\.(\d+)-(\d+)-(\d+)\.(\d+)-(\d+)-(\d+))";
// The reply to relay number 255 carries eight states in groups 3 to 10. The tests find relay 6 in
// group 3 + 6 = 9 and relay 7 in group 3 + 7 = 10.
const char kAll[] = R"(^RCR(\d+)\.(\d+)\.(\d+)\.(\d+)\.(\d+)\.(\d+)\.(\d+)\.(\d+)\.(\d+)\.)"
                    R"((\d+)\.(\d+)-(\d+)-(\d+)\.(\d+)-(\d+)-(\d+))";
// Checks digits and separators, not whether the date or time exists.
const char kClock[] = R"(^RTGC(\d+)-(\d+)-(\d+)\.(\d+):(\d+):(\d+))";

// A clock that stands still for the length of a test.
const QStringList kSlowClock{"--tick-ms", "60000"};

// A port p on 127.0.0.1 with p + 1 .. p + count - 1 free beside it, for a
// test that needs consecutive ports; 0 when none was found. Another program
// may still take one of them before the simulator does.
quint16 FreePortRun(int count)
{
    // The system picks the first port and the ones after it are probed. If one is taken, another
    // start is tried, up to 20 times.
    for (int attempt = 0; attempt < 20; ++attempt) {
        QTcpServer first;
        // Keeps the run inside 16 bits: with count 3 the first port is at most 65532, so the last
        // one is at most 65534.
        if (!first.listen(QHostAddress::LocalHost, 0) || first.serverPort() > 65535 - count)
            continue;
        bool free = true;
        for (int i = 1; i < count && free; ++i) {
            // Closed again at the end of each round, so the port is merely probed. The first
            // server stays open until the function returns, when the whole run is free for the
            // caller.
            QTcpServer next;
            free = next.listen(QHostAddress::LocalHost, quint16(first.serverPort() + i));
        }
        if (free)
            return first.serverPort();
    }
    return 0;
}

} // namespace

// Qt Test runs the private slots in the order of declaration. stopsOnSignal_data is not a test but
// supplies the rows for stopsOnSignal.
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
    void mastersOfTheirOwn();
    void mastersOnConsecutivePorts();
    void faultsOnEveryMaster();
    void laterMastersPortTaken();
    void measureForStopsTheClocks();
    void passLogOfEveryMaster();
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
    // The number in the reply is a bit mask of the modules: 0 and 2 give 1 + 4 = 5. The default
    // modules 0, 1 and 2 give the 7 seen in other tests, and 0 and 3 give 1 + 8 = 9.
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
    // Module 1 is not among "0,2", so a well-formed command to it gets TIMEOUT, while text that is
    // no command gets ERROR.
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
    // The text comes back as character codes: 49,50,46,53 is "12.5", filled up with zeros to eight
    // values.
    QCOMPARE(client.exchange("M1.5.1."), QByteArray("RM1.5.1:49,50,46,53,0,0,0,0,"));
    QCOMPARE(client.exchange("TJ1.0.m3/h.   ."), QByteArray("RTJ1.0.OK"));
    // The eight characters "m3/h.   " include a dot and three spaces (46 and 32), so a dot inside
    // the text does not end it; the last dot of the command does.
    QCOMPARE(client.exchange("M1.9.1."), QByteArray("RM1.9.1:109,51,47,104,46,32,32,32,"));
    QCOMPARE(client.exchange("TA1.3.300."), QByteArray("RTA1.3.300.OK"));
    // A number takes two values, high byte first: 300 = 1 * 256 + 44. Number 3, counted from 0, is
    // the fourth and last pair of the eight values.
    QVERIFY(client.exchange("M1.13.1.").endsWith(",1,44,"));
    QCOMPARE(client.exchange("QS1.7.1."), QByteArray("RQS1.7.1.OK"));
    QCOMPARE(Match(kRelay, client.exchange("CR1.7.")).captured(3), "1");
    QCOMPARE(Match(kAll, client.exchange("CR1.255.")).captured(10), "1");
    QCOMPARE(client.exchange("TC05-06-01.12:30:00."), QByteArray("RTC05-06-01.12:30:00.OK"));
    // Equal to the second because the slow clock does not tick between the two commands.
    QCOMPARE(client.exchange("TGC0."), QByteArray("RTGC05-06-01.12:30:00"));
    // June has 30 days, so the date is refused although its form is right.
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
    // Reads the memory in steps: each request names the last index known, and the reply's header
    // gives that index and the new last one. A reply whose two indexes are equal has no records
    // and ends the loop.
    for (; replies < 50; ++replies) {
        client.send("RND1." + QByteArray::number(known) + ".\r\n");
        const QByteArray line = client.readLine();
        QVERIFY(line.endsWith("\r\n"));
        // size() counts the LF, which the limit does not, hence the 1 taken off.
        QVERIFY(line.size() - 1 <= 16384); // the client's limit before the LF
        const QRegularExpressionMatch header = Match(R"(^RRND1\.(\d+)-(\d+):)", line);
        QVERIFY2(header.hasMatch(), line.left(40).constData());
        QCOMPARE(header.captured(1).toInt(), known);
        const int last = header.captured(2).toInt();
        // Each record brings one comma, so the commas must equal the advance of the index.
        const int count = int(line.count(','));
        if (last == known) {
            QCOMPARE(count, 0);
            break;
        }
        QCOMPARE(count, last - known);
        records += count;
        known = last;
    }
    // At the break, replies is the number of replies that carried records. At least two are
    // needed, or continuing from an index would not have been tested.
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
    // At 10 ms per device second, 300 ms make about 30 device seconds. Just a change is checked,
    // since the exact number depends on scheduling.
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
    // Held by pointer so that a fresh Client can take its place for the third connection.
    auto first = std::make_unique<Client>();
    QVERIFY(first->connectTo(sim.port()));
    QCOMPARE(first->exchange("SM0."), QByteArray("RSM7.OK"));
    Client second;
    QVERIFY(second.connectTo(sim.port()));
    second.send("SM0.\r\n");
    // The command has been sent but must not be answered while the first client is connected. The
    // next line shows that the first is still served meanwhile.
    QVERIFY(second.quiet());
    QCOMPARE(first->exchange("TGC0.").left(4), QByteArray("RTGC"));
    first->close();
    // The command sent while waiting is answered once the first client has gone, without being
    // sent again.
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
        // abort() drops the connection at once, without the orderly close of Client::close().
        gone.socket().abort();
    }
    QTest::qWait(100);
    first.close();
    Client next;
    QVERIFY(next.connectTo(sim.port()));
    // Just the form is checked, so either relay state passes: the test does not settle whether the
    // abandoned QS command was carried out.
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
    // "SM0.\r" is 5 bytes, so 16379 spaces fill the line to 16384. The CR counts towards the
    // limit, and the leading spaces do not spoil the command.
    const QByteArray longest = QByteArray(16384 - 5, ' ') + "SM0.\r";
    QCOMPARE(longest.size(), 16384);
    client.send(longest + "\n");
    QCOMPARE(client.readLine(), QByteArray("RSM7.OK\r\n"));
    // One more space makes 16385 bytes. The command after it is a different one, so an answer to
    // the dropped line would show up as RSM7.
    client.send(" " + longest + "\nTGC0.\r\n");
    QVERIFY(client.readLine().startsWith("RTGC"));
    client.send(QByteArray(100000, 'A'));
    QVERIFY(client.quiet());
    client.send("SM0.\r\nSM0.\r\n"); // the first ends the flood's line
    QCOMPARE(client.readLine(), QByteArray("RSM7.OK\r\n"));
    QVERIFY(client.quiet());
    // The last command ends in a bare LF, which is accepted as a line end too.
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
    // Commands are counted from 1: 2 and 4 time out, 3 is an error, and 6, which both options hit,
    // gives ERROR.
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
    // One command reads both relays because the fourth would be refused again. Relay 6 is on,
    // which shows that QS works, and relay 7, whose command got ERROR, is still off.
    const QRegularExpressionMatch all = Match(kAll, client.exchange("CR0.255."));
    QCOMPARE(all.captured(9), "1");
    QCOMPARE(all.captured(10), "0");
}

void SimProcessTest::replyDelay()
{
    SimProcess sim;
    // Must be longer than kQuietMs, or the check for silence would meet the first reply. Both
    // commands are sent at once to show that the replies keep their order.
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
    // quiet() would also be true on a closed connection, so the state tells silence from closing.
    QCOMPARE(client.socket().state(), QAbstractSocket::ConnectedState);
    client.close();
    Client again; // silent commands were not carried out
    QVERIFY(again.connectTo(sim.port()));
    // The values 0,7 are the 7 set before the silence, high byte first; 0,9 would mean that the
    // silent command took effect. That this client is answered at all shows that the count starts
    // anew.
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
    // The bytes arrived while waitClosed() was waiting and stay readable after the close, so no
    // further waiting is needed.
    const QByteArray part = client.readFor(0);
    QVERIFY2(!part.isEmpty() && !part.contains('\n'), part.constData());
    // Turned round on purpose: the full reply must begin with the part received, wherever it was
    // cut.
    QVERIFY(QByteArray("RM0.1.1:48,0,0,0,0,0,0,0,").startsWith(part));
}

void SimProcessTest::blankLines()
{
    SimProcess sim;
    QVERIFY(sim.start(QStringList{"--blank-lines", "2"} + kSlowClock));
    Client client;
    QVERIFY(client.connectTo(sim.port()));
    client.send("SM0.\r\n");
    // With 2, an empty line comes first, then one of two spaces, then the reply.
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
    // The second command's reply is split: a hyphen after "RM0" marks the first line and "RM0 END"
    // closes it. The third command gets a plain reply again.
    QCOMPARE(client.readLine(), QByteArray("RM0-.1.1:48,0,0,0,0,0,0,0,\r\n"));
    QCOMPARE(client.readLine(), QByteArray("RM0 END\r\n"));
    QCOMPARE(client.exchange("SM0."), QByteArray("RSM7.OK"));
}

// Each MASTER of one process is a system of its own: its clock, its relays
// and its records (other noise on the readings), served at the same time.
void SimProcessTest::mastersOfTheirOwn()
{
    SimProcess sim;
    QVERIFY(sim.start(
        {"--masters", "2", "--modules", "0,3", "--history", "120", "--tick-ms", "60000"}, 2));
    QCOMPARE(sim.ports().size(), 2);
    QVERIFY(sim.ports()[0] != sim.ports()[1]);
    for (int i = 0; i < 2; ++i)
        QCOMPARE(sim.startLines()[i],
                 "telvaro-sim listening on 127.0.0.1:" + QByteArray::number(sim.ports()[i]) +
                     " (MASTER " + QByteArray::number(i + 1) +
                     " of 2, modules 0,3, 60000 ms per device second)");

    Client first;
    Client second;
    QVERIFY(first.connectTo(sim.ports()[0]));
    QVERIFY(second.connectTo(sim.ports()[1]));
    QCOMPARE(first.exchange("SM0."), QByteArray("RSM9.OK"));
    QCOMPARE(second.exchange("SM0."), QByteArray("RSM9.OK"));

    // Taken before the first MASTER's clock is set, to show afterwards that the second one did not
    // follow. This works because neither clock ticks during the test.
    const QByteArray clock = second.exchange("TGC0.");
    QCOMPARE(first.exchange("TC01-02-03.04:05:06."), QByteArray("RTC01-02-03.04:05:06.OK"));
    QCOMPARE(first.exchange("TGC0."), QByteArray("RTGC01-02-03.04:05:06"));
    QCOMPARE(second.exchange("TGC0."), clock);
    QCOMPARE(first.exchange("QS3.6.1."), QByteArray("RQS3.6.1.OK"));
    QVERIFY(first.exchange("CR3.6.").startsWith("RCR3.6.1."));
    QVERIFY(second.exchange("CR3.6.").startsWith("RCR3.6.0."));

    // The same history, so the same records, but readings of their own.
    const QByteArray records = first.exchange("RND3.0.");
    const QByteArray others = second.exchange("RND3.0.");
    QVERIFY2(records.startsWith("RRND3.0-54:"), records.constData());
    // Equal up to the colon means the same index range; the readings after it must differ.
    QCOMPARE(others.left(others.indexOf(':')), records.left(records.indexOf(':')));
    QVERIFY(others != records);
}

// The MASTERs take the ports from --port on, one after the other, in the order
// of their start lines; the first line is the single MASTER's form but for
// its place.
void SimProcessTest::mastersOnConsecutivePorts()
{
    quint16 port = 0;
    SimProcess sim;
    bool started = false;
    // Another program may grab a port between FreePortRun() and the start, so a new run is tried.
    // Reusing the same SimProcess works because a start that fails on a port prints no start line,
    // as laterMastersPortTaken checks.
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        port = FreePortRun(3);
        QVERIFY(port != 0);
        started = sim.startAs({"--port", QString::number(port), "--masters", "3"}, 3);
    }
    QVERIFY(started);
    QCOMPARE(sim.ports(), (QList<quint16>{port, quint16(port + 1), quint16(port + 2)}));
    for (quint16 p : sim.ports()) {
        Client client;
        QVERIFY(client.connectTo(p));
        QCOMPARE(client.exchange("SM0."), QByteArray("RSM7.OK"));
    }
}

// A fault of the command line is every MASTER's, counted on each connection.
void SimProcessTest::faultsOnEveryMaster()
{
    SimProcess sim;
    QVERIFY(sim.start({"--masters", "3", "--error-every", "2", "--blank-lines", "1"}, 3));
    for (quint16 port : sim.ports()) {
        Client client;
        QVERIFY(client.connectTo(port));
        client.send("SM0.\r\n");
        QCOMPARE(client.readLine(), QByteArray("\r\n"));
        QCOMPARE(client.readLine(), QByteArray("RSM7.OK\r\n"));
        client.send("SM0.\r\n");
        QCOMPARE(client.readLine(), QByteArray("\r\n"));
        // The blank line comes before an ERROR as well as before a normal reply.
        QCOMPARE(client.readLine(), QByteArray("ERROR\r\n"));
    }
}

// One port that cannot be had ends the whole program before any line says
// it listens.
void SimProcessTest::laterMastersPortTaken()
{
    const quint16 port = FreePortRun(2);
    QVERIFY(port != 0);
    QTcpServer taken;
    // FreePortRun() has released both ports, so this takes back the second and leaves the first
    // free. The failure is thus the second MASTER's.
    QVERIFY(taken.listen(QHostAddress::LocalHost, quint16(port + 1)));
    QProcess process;
    process.start(TELVARO_SIM_EXE, {"--port", QString::number(port), "--masters", "2"});
    QVERIFY(process.waitForFinished(kWaitMs));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    // A port that cannot be had ends with 1, a bad option value with 2, as in invalidOption.
    QCOMPARE(process.exitCode(), 1);
    const QByteArray complaint = process.readAllStandardError();
    QVERIFY2(complaint.contains("cannot listen on 127.0.0.1:" + QByteArray::number(port + 1)),
             complaint.constData());
    QVERIFY(!process.readAllStandardOutput().contains("listening"));
}

// After --measure-for the clocks stand still and the memories stay as they
// are, while every command is still answered.
void SimProcessTest::measureForStopsTheClocks()
{
    SimProcess sim;
    QVERIFY(sim.start({"--masters", "2", "--modules", "0", "--periods", "1", "--tick-ms", "5",
                       "--measure-for", "20"},
                      2));
    for (quint16 port : sim.ports()) {
        Client client;
        QVERIFY(client.connectTo(port));
        QByteArray records;
        const QDeadlineTimer deadline(kWaitMs);
        // 20 device seconds of 8 channels of one module make 160 records. At 5 ms per second that
        // takes about 100 ms, so the reply is polled until the memory is complete or the time is
        // up.
        while (!records.startsWith("RRND0.0-160:") && !deadline.hasExpired()) {
            QTest::qWait(20);
            records = client.exchange("RND0.0.");
        }
        QVERIFY2(records.startsWith("RRND0.0-160:"), records.constData());
        const QByteArray clock = client.exchange("TGC0.");
        QTest::qWait(100); // 20 device seconds more, were the clock running
        QCOMPARE(client.exchange("TGC0."), clock);
        // Asking from the last index gives an empty range, so no record was added after the stop.
        QCOMPARE(client.exchange("RND0.160."), QByteArray("RRND0.160-160:"));
    }
}

// Each MASTER writes the passes of its clients into the one file, a line at
// a time while it runs; a pass still open goes out when its connection ends.
void SimProcessTest::passLogOfEveryMaster()
{
    // Declared before the simulator, so it is destroyed after it and the directory is removed when
    // the process no longer writes there.
    QTemporaryDir dir;
    const QString path = dir.filePath("passes.txt");
    SimProcess sim;
    QVERIFY(sim.start({"--masters", "2", "--history", "10", "--periods", "1", "--pass-log", path,
                       "--tick-ms", "60000"},
                      2));
    for (quint16 port : sim.ports()) {
        Client client;
        QVERIFY(client.connectTo(port));
        for (int pass = 0; pass < 2; ++pass) {
            for (const char* command : {"RND0.0.", "RND1.0.", "TGC0.", "RND2.0."})
                QVERIFY(client.exchange(command).startsWith('R'));
        }
        // Ends the second pass, which is still open; without it, its line would not be written
        // yet.
        client.close();
    }
    QList<QByteArray> lines;
    const QDeadlineTimer deadline(kWaitMs);
    // Another process writes the file, so it is read again until four lines are there or the time
    // is up.
    while (lines.size() < 4 && !deadline.hasExpired()) {
        QTest::qWait(20);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        lines = file.readAll().split('\n');
        // The LF at the end of the file leaves an empty piece after the split.
        lines.removeAll(QByteArray());
    }
    QCOMPARE(lines.size(), 4);
    for (int i = 0; i < 4; ++i) {
        const QList<QByteArray> f = lines[i].split(' ');
        QCOMPARE(f.size(), 4);
        QCOMPARE(f[0].toUInt(), uint(sim.ports()[i / 2]));
        QVERIFY(f[1].toLongLong() <= f[2].toLongLong());
        // Each pass asks for every record: 10 s of 8 channels of 3 modules.
        QCOMPARE(f[3], QByteArray("240"));
    }
}

void SimProcessTest::help()
{
    QProcess process;
    process.start(TELVARO_SIM_EXE, {"--help"});
    QVERIFY(process.waitForFinished(kWaitMs));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    const QByteArray text = process.readAllStandardOutput();
    for (const char* option : {"--address",
                               "--port",
                               "--modules",
                               "--tick-ms",
                               "--history",
                               "--memory",
                               "--seed",
                               "--delay-ms",
                               "--error-every",
                               "--timeout-every",
                               "--silent-after",
                               "--close-after",
                               "--close-mid-reply",
                               "--blank-lines",
                               "--multiline-every",
                               "--verbose",
                               "--masters",
                               "--periods",
                               "--measure-for",
                               "--pass-log"})
        QVERIFY2(text.contains(option), option);
}

void SimProcessTest::invalidOption()
{
    QProcess process;
    process.start(TELVARO_SIM_EXE, {"--modules", "40"});
    // The process must end by itself; a simulator that accepted the value would go on running and
    // fail here.
    QVERIFY(process.waitForFinished(kWaitMs));
    QCOMPARE(process.exitCode(), 2);
    QVERIFY(process.readAllStandardError().contains("--modules"));
}

void SimProcessTest::takenPort()
{
    QTcpServer taken;
    // Held open to the end of the test, so the simulator finds the port in use.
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
    // The delay of 10 s is longer than kWaitMs, so a program that waited for the pending reply
    // before stopping would fail the test.
    QVERIFY(sim.start(QStringList{"--delay-ms", "10000"}));
    Client client;
    QVERIFY(client.connectTo(sim.port()));
    client.send("SM0.\r\n");
    // Gives the command time to arrive and shows that its reply is still pending when the signal
    // is sent.
    QVERIFY(client.quiet(100));
    ::kill(pid_t(sim.process().processId()), signal);
    QVERIFY(sim.process().waitForFinished(kWaitMs));
    // A process ended by the signal itself would report CrashExit, so this shows that the program
    // catches the signal and leaves in its own way.
    QCOMPARE(sim.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.process().exitCode(), 0);
    QVERIFY(sim.process().readAllStandardOutput().contains("stopped"));
    QVERIFY(client.waitClosed());
}

// Needs no display, as it sets up a QCoreApplication. The moc file is included because the
// Q_OBJECT class is defined in this source and not in a header.
QTEST_GUILESS_MAIN(SimProcessTest)
#include "test_simprocess.moc"
