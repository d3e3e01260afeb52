/*
 * Tests MasterLink, which turns a command into a reply over a connection, and CommandLog, the list
 * of lines the link writes to. Fixture joins both to a scripted connection: a test queues answers,
 * issues commands, then compares the reply or failure text, the bytes written and the log.
 * Exchange is the bare round trip; SendCommand adds logging and repeats on ERROR or TIMEOUT;
 * ExchangeOnce logs its reply and does not repeat. The last tests use a log alone, some with small
 * limits to make it drop or pack blocks of lines.
 */
#include "link/CommandLog.h"
#include "link/MasterLink.h"
#include "model/Error.h"
#include "protocol/Wire.h"
#include "support/Failure.h"
#include "support/ScriptedConnection.h"

#include <QRandomGenerator>
#include <QSignalSpy>
#include <QtTest>

namespace
{

// A line of x whose length before the LF is exactly the given number. A CR counts towards it:
// Line(16384, true) is 16383 x, CR, LF. With a CR the number must be at least 1.
QByteArray Line(qsizetype bytesBeforeLf, bool withCr)
{
    return QByteArray(bytesBeforeLf - (withCr ? 1 : 0), 'x') + (withCr ? "\r\n" : "\n");
}

// A link on a scripted connection, opened.
struct Fixture {
    // The order of the members matters, since they are built from top to bottom: link takes log
    // and connector, and master refers into the connector. They are destroyed in reverse, so link
    // goes before the log it writes to.
    CommandLog log;
    // The link owns the connector through the unique_ptr; this raw pointer, like master, is for
    // use only while link lives.
    ScriptedConnector* connector = new ScriptedConnector;
    MasterLink link{log, std::unique_ptr<Connector>(connector)};
    ScriptedConnection& master = connector->connection;

    explicit Fixture(bool open = true)
    {
        if (open)
            link.Open(QStringLiteral("127.0.0.1"), 1001);
    }
};

} // namespace

Q_DECLARE_METATYPE(ScriptedConnection::Answer)

class ExchangeTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void replyString_data();
    void replyString();
    void commandOnTheWire();
    void failures_data();
    void failures();
    void notConnectedTexts();
    void overLongLineIsDroppedOnce_data();
    void overLongLineIsDroppedOnce();
    void overLongLineThenClose();
    void lateReplyIsNotTakenForTheNext();
    void lossNoticedWhileReading_data();
    void lossNoticedWhileReading();
    void lossNoticedWhileIdle();
    void repeatOnErrorOrTimeout_data();
    void repeatOnErrorOrTimeout();
    void repeatBound();
    void sendCommandLog();
    void exchangeOnceLog();
    void openAndClose();
    void openFailure_data();
    void openFailure();
    void logAdd_data();
    void logAdd();
    void logModel();
    void logDropsOldestBlocks();
    void logPacksClosedBlocks();
    void logRangesTimesAndSearch();
};

// A reply starts at the first line that is not blank. If its fourth character is a dash, more
// lines follow until one repeats the first three characters followed by a blank, or has only three
// characters. The first line loses a blank or dash in fourth place; later lines lose their first
// four characters, so 123-first and 123 last give 123first and last.
void ExchangeTest::replyString_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reply");
    QTest::newRow("one line") << QByteArray("RSM6.OK\r\n") << "RSM6.OK\r\n";
    QTest::newRow("LF alone") << QByteArray("RSM6.OK\n") << "RSM6.OK\r\n";
    QTest::newRow("empty lines first") << QByteArray("\r\n\n\r\nRSM6.OK\r\n") << "RSM6.OK\r\n";
    QTest::newRow("blank lines first")
        << QByteArray("  \r\n\t \n\x01\r\nRSM6.OK\n") << "RSM6.OK\r\n";
    QTest::newRow("blanks around") << QByteArray("  RCR0.6.1\t \r\n") << "RCR0.6.1\r\n";
    QTest::newRow("blanks end the code") << QByteArray("AB  CD\r\n") << "ABCD\r\n";
    QTest::newRow("one char") << QByteArray("X\n") << "X\r\n";
    QTest::newRow("three chars") << QByteArray("ABC\r\n") << "ABC\r\n";
    QTest::newRow("three chars ending in dash") << QByteArray("AB-\r\n") << "AB-\r\n";
    QTest::newRow("four chars") << QByteArray("ABCD\r\n") << "ABCD\r\n";
    QTest::newRow("two lines") << QByteArray("123-first\r\n123 last\r\n") << "123first\r\nlast\r\n";
    QTest::newRow("three lines, LF alone")
        << QByteArray("123-first\nmiddle one\n\n123 last\n") << "123first\r\nle one\r\nlast\r\n";
    QTest::newRow("last line by letter case")
        << QByteArray("abc-one\r\nABC two\r\n") << "abcone\r\ntwo\r\n";
    // xyz does not match ABC, yet a line of three characters ends the reply. Nothing is left once
    // its first four places are taken off, which gives the empty second line.
    QTest::newRow("ended by a short line") << QByteArray("ABC-one\r\nxyz\r\n") << "ABCone\r\n\r\n";
    QTest::newRow("code page bytes")
        << QByteArray("R\xb9\xe6\x9c\xb0\r\n") << QString::fromUtf8("Rąćś°\r\n");
    QTest::newRow("16384 before LF, CR counts")
        << Line(16384, true) << QString(16383, u'x') + QStringLiteral("\r\n");
    QTest::newRow("16384 before LF")
        << Line(16384, false) << QString(16384, u'x') + QStringLiteral("\r\n");
}

void ExchangeTest::replyString()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reply);
    // The same bytes come whole, one by one and in sevens, because a stream may split a reply
    // anywhere, even between CR and LF. Each pass takes a new Fixture so that nothing carries
    // over.
    for (const qsizetype piece : {bytes.size(), qsizetype(1), qsizetype(7)}) {
        Fixture f;
        f.master.Drip(bytes, piece);
        QCOMPARE(f.link.Exchange(QStringLiteral("SM0.")), reply);
    }
}

void ExchangeTest::commandOnTheWire()
{
    Fixture f;
    f.master.Reply("RM5.1.1:0,0,0,0,0,0,0,0,\r\n").Reply("OK\r\n");
    f.link.Exchange(QStringLiteral("M5.1.1."));
    f.link.Exchange(QString::fromUtf8("TJ0.0.°C ąę   ."));
    // The link adds CR LF and sends one byte per character. The literal is split after the b0
    // escape because a hex escape takes in every hex digit that follows, and C is one.
    QCOMPARE(f.master.written, (QList<QByteArray>{"M5.1.1.\r\n", "TJ0.0.\xb0"
                                                                 "C \xb9\xea   .\r\n"}));
}

// The last column tells what the failure does to the connection: a timeout or a line too long
// leaves it open, a close or a socket error ends it.
void ExchangeTest::failures_data()
{
    QTest::addColumn<ScriptedConnection::Answer>("answer");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("staysOpen");
    using A = ScriptedConnection::Answer;
    using Then = ScriptedConnection::Then;
    const QString socketError = SocketErrorText(QAbstractSocket::NetworkError);
    QTest::newRow("no reply") << A{} << "Read Timeout" << true;
    QTest::newRow("partial line") << A{{"RSM6"}} << "Read Timeout" << true;
    // The dash in fourth place promises another line, so one complete line is not yet a reply.
    QTest::newRow("second line never comes") << A{{"123-first\r\n"}} << "Read Timeout" << true;
    QTest::newRow("close mid-reply")
        << A{{"RSM", "6.O"}, Then::Close} << "Connection Closed Gracefully." << false;
    QTest::newRow("close before a byte")
        << A{{}, Then::Close} << "Connection Closed Gracefully." << false;
    QTest::newRow("socket error mid-reply") << A{{"RSM"}, Then::Fail} << socketError << false;
    QTest::newRow("write finds the connection closed")
        << A{{}, Then::Silence, IoResult::Closed} << "Connection Closed Gracefully." << false;
    QTest::newRow("write fails") << A{{}, Then::Silence, IoResult::Failed} << socketError << false;
    QTest::newRow("16385 before LF")
        << A{{Line(16385, true)}} << "Max line length exceeded." << true;
    QTest::newRow("16385 without LF")
        << A{{QByteArray(16385, 'x')}} << "Max line length exceeded." << true;
}

void ExchangeTest::failures()
{
    QFETCH(ScriptedConnection::Answer, answer);
    QFETCH(QString, message);
    QFETCH(bool, staysOpen);
    Fixture f;
    f.master.Push(answer);
    QCOMPARE(Failure([&] { f.link.Exchange(QStringLiteral("SM0.")); }), message);
    QCOMPARE(f.link.Connected(), staysOpen);
}

// The text depends on how the link came to be down: Not Connected if it was never opened or was
// closed by Close, the other text if the peer closed it or the last Open failed.
void ExchangeTest::notConnectedTexts()
{
    Fixture f(false);
    const auto exchangeFails = [&] {
        return Failure([&] { f.link.Exchange(QStringLiteral("SM0.")); });
    };
    QCOMPARE(exchangeFails(), "Not Connected");

    f.connector->refuse = true;
    QVERIFY(Failure([&] { f.link.Open(QStringLiteral("127.0.0.1"), 1001); }).startsWith("Socket"));
    QCOMPARE(exchangeFails(), "Connection Closed Gracefully.");

    f.connector->refuse = false;
    f.link.Open(QStringLiteral("127.0.0.1"), 1001);
    f.link.Close();
    QCOMPARE(exchangeFails(), "Not Connected");

    f.link.Open(QStringLiteral("127.0.0.1"), 1001);
    f.master.CloseAfter({});
    QCOMPARE(exchangeFails(), "Connection Closed Gracefully.");
    QCOMPARE(exchangeFails(), "Connection Closed Gracefully.");
    // Only the command of the exchange that noticed the close was written.
    QCOMPARE(f.master.written.size(), 1);

    // SendCommand logs its command before it fails; the single exchange logs nothing.
    const int lines = f.log.LineCount();
    QCOMPARE(Failure([&] { f.link.SendCommand(QStringLiteral("CR1.255.")); }),
             "Connection Closed Gracefully.");
    QCOMPARE(Failure([&] { f.link.ExchangeOnce(QStringLiteral("CR1.1.")); }),
             "Connection Closed Gracefully.");
    QCOMPARE(f.log.Lines().mid(lines), QStringList{"CR1.255."});
}

// 20000 x and CR LF make 20002 bytes. The row with the LF still to come splits them at 16385, one
// past the limit, and at 17385, so the rest to be dropped arrives in two more pieces.
void ExchangeTest::overLongLineIsDroppedOnce_data()
{
    QTest::addColumn<ScriptedConnection::Answer>("answer");
    using A = ScriptedConnection::Answer;
    const QByteArray longLine = QByteArray(20000, 'x') + "\r\n";
    QTest::newRow("LF already received") << A{{longLine}};
    QTest::newRow("LF still to come")
        << A{{longLine.first(16385), longLine.sliced(16385, 1000), longLine.sliced(17385)}};
    QTest::newRow("LF never comes") << A{{QByteArray(17000, 'x')}};
}

void ExchangeTest::overLongLineIsDroppedOnce()
{
    QFETCH(ScriptedConnection::Answer, answer);
    Fixture f;
    // The replies to B and C are queued up front; if the tail of the long line were left in place,
    // it could be taken for the reply to B.
    f.master.Push(answer).Reply("RB\r\n").Reply("RC\r\n");
    QCOMPARE(Failure([&] { f.link.Exchange(QStringLiteral("A")); }), "Max line length exceeded.");
    QVERIFY(f.link.Connected());
    QCOMPARE(f.link.Exchange(QStringLiteral("B")), "RB\r\n");
    // The rest of the line went with the exchange that failed on it: none of it
    // was left to come after the next command.
    QCOMPARE(f.master.discarded, QByteArray());
    QCOMPARE(f.link.Exchange(QStringLiteral("C")), "RC\r\n");
}

// The line is what failed, even when the MASTER closes while its rest is
// dropped; the loss is still noticed.
void ExchangeTest::overLongLineThenClose()
{
    using A = ScriptedConnection::Answer;
    Fixture f;
    f.master.Push(
        A{{QByteArray(17000, 'x'), QByteArray(10, 'x')}, ScriptedConnection::Then::Close});
    QCOMPARE(Failure([&] { f.link.Exchange(QStringLiteral("A")); }), "Max line length exceeded.");
    QVERIFY(!f.link.Connected());
    QCOMPARE(f.log.Lines().count(QStringLiteral("Rozłączony...")), 1);
}

void ExchangeTest::lateReplyIsNotTakenForTheNext()
{
    Fixture f;
    f.master.NoReply().Reply("RCR2.255.1\r\n");
    QCOMPARE(Failure([&] { f.link.SendCommand(QStringLiteral("CR1.255.")); }), "Read Timeout");
    QVERIFY(f.link.Connected());
    // The late reply arrives after the first command has timed out, in two pieces and while no
    // exchange is running. Left in the buffer, it would be returned as the reply to CR2.255.
    f.master.Arrive("RCR1.255.");
    f.master.Arrive("1\r\nextra line\r\n");
    QCOMPARE(f.link.SendCommand(QStringLiteral("CR2.255.")), "RCR2.255.1\r\n");
    // The late bytes are thrown away whole, second line included, and they leave no trace in the
    // log.
    QCOMPARE(f.master.discarded, "RCR1.255.1\r\nextra line\r\n");
    QCOMPARE(f.log.Lines(), (QStringList{"Połączony...", "CR1.255.", "CR2.255.", "RCR2.255.1"}));
}

void ExchangeTest::lossNoticedWhileReading_data()
{
    QTest::addColumn<ScriptedConnection::Answer>("answer");
    using A = ScriptedConnection::Answer;
    QTest::newRow("close mid-reply") << A{{"RSM6"}, ScriptedConnection::Then::Close};
    QTest::newRow("write fails") << A{{}, ScriptedConnection::Then::Silence, IoResult::Closed};
}

void ExchangeTest::lossNoticedWhileReading()
{
    QFETCH(ScriptedConnection::Answer, answer);
    Fixture f;
    QSignalSpy lost(&f.link, &MasterLink::ConnectionLost);
    QString lastLineAtSignal;
    // The lambda runs within the emitting call, so it holds the last log line as it was at the
    // signal: the disconnect must be logged before listeners hear of it.
    connect(&f.link, &MasterLink::ConnectionLost, &f.log,
            [&] { lastLineAtSignal = f.log.Line(f.log.LineCount() - 1); });
    f.master.Push(answer);

    QCOMPARE(Failure([&] { f.link.SendCommand(QStringLiteral("SM0.")); }),
             "Connection Closed Gracefully.");
    QVERIFY(!f.link.Connected());
    QCOMPARE(lost.count(), 1);
    QCOMPARE(lastLineAtSignal, "Rozłączony...");
    QCOMPARE(f.log.Lines(), (QStringList{"Połączony...", "SM0.", "Rozłączony..."}));

    // Noticed once: later attempts and the button's close add nothing.
    Failure([&] { f.link.Exchange(QStringLiteral("SM0.")); });
    f.link.Close();
    QCOMPARE(lost.count(), 1);
    QCOMPARE(f.log.LineCount(), 3);
}

void ExchangeTest::lossNoticedWhileIdle()
{
    Fixture f;
    QSignalSpy lost(&f.link, &MasterLink::ConnectionLost);
    // No exchange is running: the link must notice the close by itself, and the next command then
    // fails without a byte being written.
    f.master.CloseByPeer();
    QCOMPARE(lost.count(), 1);
    QVERIFY(!f.link.Connected());
    QCOMPARE(f.log.Lines(), (QStringList{"Połączony...", "Rozłączony..."}));
    QCOMPARE(Failure([&] { f.link.Exchange(QStringLiteral("SM0.")); }),
             "Connection Closed Gracefully.");
    QVERIFY(f.master.written.isEmpty());
}

// ERROR and TIMEOUT count wherever they stand in the reply, in capitals only. The number of writes
// is one for the accepted reply plus one for each refused reply before it.
void ExchangeTest::repeatOnErrorOrTimeout_data()
{
    QTest::addColumn<QList<QByteArray>>("replies");
    QTest::addColumn<int>("writes");
    QTest::addColumn<QString>("reply");
    QTest::newRow("TIMEOUT then reply")
        << QList<QByteArray>{"TIMEOUT\r\n", "RSM6.OK\r\n"} << 2 << "RSM6.OK\r\n";
    QTest::newRow("ERROR inside a reply")
        << QList<QByteArray>{"RCR1.ERROR.\r\n", "ERROR\r\n", "RSM6.OK\r\n"} << 3 << "RSM6.OK\r\n";
    QTest::newRow("small letters are no error")
        << QList<QByteArray>{"timeout\r\n"} << 1 << "timeout\r\n";
    // The blank inside the first four characters leaves the reply string.
    QTest::newRow("ERROR made by the reply code")
        << QList<QByteArray>{"ER  ROR\r\n", "RSM6.OK\r\n"} << 2 << "RSM6.OK\r\n";
}

void ExchangeTest::repeatOnErrorOrTimeout()
{
    QFETCH(QList<QByteArray>, replies);
    QFETCH(int, writes);
    QFETCH(QString, reply);
    Fixture f;
    for (const QByteArray& bytes : replies)
        f.master.Reply(bytes);
    QCOMPARE(f.link.SendCommand(QStringLiteral("SM0.")), reply);
    QCOMPARE(f.master.written.size(), writes);
    // The command is logged once however often it is repeated, and replies refused on the way to a
    // good one are not logged.
    QCOMPARE(f.log.Lines(), (QStringList{"Połączony...", "SM0.", TrimTrailingBlanks(reply)}));
}

void ExchangeTest::repeatBound()
{
    Fixture f;
    // The last attempt gets ERROR and those before it TIMEOUT, so the log can show that only the
    // final reply is written when the attempts run out.
    for (int i = 0; i < MasterLink::SendAttempts; ++i)
        f.master.Reply(i + 1 == MasterLink::SendAttempts ? "ERROR\r\n" : "TIMEOUT\r\n");
    // A good reply waits behind the last attempt, so one attempt too many would succeed instead of
    // failing.
    f.master.Reply("RSM6.OK\r\n");
    QCOMPARE(Failure([&] { f.link.SendCommand(QStringLiteral("SM0.")); }),
             "Brak poprawnej odpowiedzi na polecenie SM0. po 10 próbach");
    QCOMPARE(f.master.written.size(), MasterLink::SendAttempts);
    QCOMPARE(f.log.Lines(), (QStringList{"Połączony...", "SM0.", "ERROR"}));
    QVERIFY(f.link.Connected());

    Fixture g;
    for (int i = 1; i < MasterLink::SendAttempts; ++i)
        g.master.Reply("TIMEOUT\r\n");
    g.master.Reply("RSM6.OK\r\n");
    QCOMPARE(g.link.SendCommand(QStringLiteral("SM0.")), "RSM6.OK\r\n");
}

// The log takes texts without their trailing blanks, so a reply's final CR LF adds no empty line.
// The wire gets the command as given plus CR LF, even if it already ends in one. A command without
// a reply stands alone in the log.
void ExchangeTest::sendCommandLog()
{
    Fixture f;
    f.master.Reply("RTGC17-5-5.13:05:09  \r\n").Reply("123-first\r\n123 last\r\n").NoReply();
    QCOMPARE(f.link.SendCommand(QStringLiteral("TGC0. \r\n")), "RTGC17-5-5.13:05:09\r\n");
    QCOMPARE(f.master.written.front(), "TGC0. \r\n\r\n");
    QCOMPARE(f.link.SendCommand(QStringLiteral("SM0.")), "123first\r\nlast\r\n");
    Failure([&] { f.link.SendCommand(QStringLiteral("CR0.255.")); });
    QCOMPARE(f.log.Lines(), (QStringList{"Połączony...", "TGC0.", "RTGC17-5-5.13:05:09", "SM0.",
                                         "123first", "last", "CR0.255."}));
}

// ExchangeOnce differs from SendCommand in three ways: the command is not logged, the reply is
// logged with its final CR LF and so adds an empty line, and TIMEOUT comes back as a plain reply
// with no second try.
void ExchangeTest::exchangeOnceLog()
{
    Fixture f;
    f.master.Reply("RRI1N2V3\r\n").Reply("TIMEOUT\r\n").Reply("123-first\r\n123 last\r\n");
    QCOMPARE(f.link.ExchangeOnce(QStringLiteral("CR1.1.")), "RRI1N2V3\r\n");
    QCOMPARE(f.link.ExchangeOnce(QStringLiteral("CR1.2.")), "TIMEOUT\r\n");
    QCOMPARE(f.link.ExchangeOnce(QStringLiteral("CR1.3.")), "123first\r\nlast\r\n");
    QCOMPARE(f.master.written.size(), 3);
    QCOMPARE(f.log.Lines(),
             (QStringList{"Połączony...", "RRI1N2V3", "", "TIMEOUT", "", "123first", "last", ""}));
}

void ExchangeTest::openAndClose()
{
    Fixture f(false);
    f.master.Reply("RSM0.OK\r\n");
    f.link.Open(QStringLiteral("127.0.0.7"), 1001);
    QCOMPARE(f.connector->host, "127.0.0.7");
    QCOMPARE(f.connector->port, 1001);
    QVERIFY(f.link.Connected());
    f.link.SendCommand(QStringLiteral("SM0."));
    f.link.Close();
    QVERIFY(!f.link.Connected());
    QCOMPARE(f.log.Lines(), (QStringList{"Połączony...", "SM0.", "RSM0.OK", "Rozłączony..."}));
}

// A port below 0 or above 65535 must not reach the connector: cut to 16 bits, 65536 would turn
// into 0. The caller gets the same text as for a refused connection, and the log stays empty.
void ExchangeTest::openFailure_data()
{
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("refuse");
    QTest::addColumn<int>("attempts");
    QTest::newRow("refused") << 1001 << true << 1;
    QTest::newRow("port above 65535") << 65536 << false << 0;
    QTest::newRow("negative port") << -1 << false << 0;
}

void ExchangeTest::openFailure()
{
    QFETCH(int, port);
    QFETCH(bool, refuse);
    QFETCH(int, attempts);
    Fixture f(false);
    f.connector->refuse = refuse;
    QCOMPARE(Failure([&] { f.link.Open(QStringLiteral("127.0.0.1"), port); }),
             SocketErrorText(QAbstractSocket::ConnectionRefusedError));
    QCOMPARE(f.connector->opens, attempts);
    QVERIFY(!f.link.Connected());
    QCOMPARE(f.log.LineCount(), 0);
}

// CR LF and a lone LF each end a line, and a text with n such breaks gives n + 1 lines, so a break
// at the end leaves an empty last line. A lone CR is ordinary text.
void ExchangeTest::logAdd_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("one line") << "a" << QStringList{"a"};
    QTest::newRow("CR LF at the end") << "a\r\n" << QStringList{"a", ""};
    QTest::newRow("two lines") << "a\r\nb" << QStringList{"a", "b"};
    QTest::newRow("lone LF") << "a\nb\n" << QStringList{"a", "b", ""};
    QTest::newRow("lone CR stays") << "a\rb" << QStringList{"a\rb"};
    QTest::newRow("empty") << "" << QStringList{""};
    QTest::newRow("empty lines") << "\r\n\r\n" << QStringList{"", "", ""};
    QTest::newRow("Polish") << "Połączony..." << QStringList{"Połączony..."};
}

void ExchangeTest::logAdd()
{
    QFETCH(QString, text);
    QFETCH(QStringList, lines);
    CommandLog log;
    log.Add(QStringLiteral("first"));
    log.Add(text);
    QCOMPARE(log.Lines(), QStringList{"first"} + lines);
    QCOMPARE(log.LineCount(), 1 + lines.size());
}

void ExchangeTest::logModel()
{
    CommandLog log;
    QSignalSpy inserted(&log, &QAbstractItemModel::rowsInserted);
    log.Add(QStringLiteral("CR0.255."));
    log.Add(QStringLiteral("RRI1N2V3\r\n"));
    QCOMPARE(log.rowCount(), 3);
    QCOMPARE(log.data(log.index(1)).toString(), "RRI1N2V3");
    QCOMPARE(log.data(log.index(2)).toString(), "");
    QCOMPARE(log.data(log.index(3)), QVariant());
    // Two calls of Add but three lines: rows are announced one by one. Arguments 1 and 2 of
    // rowsInserted are the first and last row.
    QCOMPARE(inserted.count(), 3);
    QCOMPARE(inserted.last().at(1).toInt(), 2);
    QCOMPARE(inserted.last().at(2).toInt(), 2);
}

// The limits are lines per block, bytes per block and full blocks kept. 21 lines make five blocks
// of four and L20 in a sixth; the three oldest blocks go, 12 lines, which leaves L12 to L20.
void ExchangeTest::logDropsOldestBlocks()
{
    CommandLog log(CommandLog::Limits{4, 1000, 2});
    QSignalSpy removed(&log, &QAbstractItemModel::rowsRemoved);
    for (int i = 0; i < 21; ++i)
        log.Add(QStringLiteral("L%1").arg(i));
    // Two full blocks are kept behind the one being filled.
    QCOMPARE(log.LineCount(), 9);
    QCOMPARE(log.DroppedLines(), 12);
    QCOMPARE(log.Line(0), "L12");
    QCOMPARE(log.Line(8), "L20");
    QCOMPARE(removed.count(), 3);
    QCOMPARE(removed.first().at(1).toInt(), 0);
    QCOMPARE(removed.first().at(2).toInt(), 3);

    // Long lines fill a block by its bytes first.
    CommandLog bytes(CommandLog::Limits{1000, 100, 2});
    // A block takes lines until it has reached 100 bytes: two lines of 60 make 120. Ten lines fill
    // five blocks, from a and b to i and j, of which the last three remain, starting at e.
    for (int i = 0; i < 10; ++i)
        bytes.Add(QString(60, QChar(u'a' + i)));
    QCOMPARE(bytes.LineCount(), 6);
    QCOMPARE(bytes.Line(0), QString(60, u'e'));
}

// Closed blocks are packed; every line reads back as it was added, from
// packed and open blocks alike and in any order, and the log takes less room.
void ExchangeTest::logPacksClosedBlocks()
{
    CommandLog log(CommandLog::Limits{1000, 4096, 8});
    QStringList added;
    QRandomGenerator random(7);
    for (int i = 0; i < 60; ++i) {
        QString line = QStringLiteral("RRND%1.0-%2:").arg(i % 32).arg(i);
        for (int r = 0; r < 20; ++r)
            line += QStringLiteral("1.%1.10.85.17.13.5.9.,").arg(random.bounded(256));
        if (i % 7 == 0)
            line += QStringLiteral(" żółć °C");
        if (i % 11 == 0) // a line that does not pack
            for (int r = 0; r < 100; ++r)
                line += QChar(u'!' + random.bounded(90));
        log.Add(line);
        added << line;
    }
    // With nothing dropped, line i of the log is added[i], on which the reads below rely.
    QCOMPARE(log.DroppedLines(), 0);
    QCOMPARE(log.LineCount(), 60);
    // Read while blocks may still be packing, then once all have been packed
    // and have taken their blocks' place.
    for (int round = 0; round < 2; ++round) {
        for (const int i : {59, 0, 33, 1, 58, 12, 12, 40})
            QCOMPARE(log.Line(i), added[i]);
        QCOMPARE(log.Lines(), added);
        log.WaitForPacking();
    }
    qsizetype raw = 0;
    for (const QString& line : added)
        raw += line.toUtf8().size();
    QVERIFY2(log.StorageBytes() < raw / 2, qPrintable(QString::number(log.StorageBytes())));
}

namespace
{
// The clock is a plain function and cannot capture, so the time it returns lives here, where the
// test sets it.
qint64 testNow = 0;
qint64 TestClock()
{
    return testNow;
}
} // namespace

// Ranges of lines across packed and open blocks and past the log's ends, each
// line's time as the clock gave it (one time for every line of one text, the
// first time of its block for a clock set back), and the search in both
// directions with its wrap.
void ExchangeTest::logRangesTimesAndSearch()
{
    CommandLog log(CommandLog::Limits{3, 4096, 8});
    log.SetClock(TestClock);
    const qint64 base = 1'700'000'000'000;
    for (int i = 0; i < 8; ++i) {
        testNow = base + 1000 * i;
        log.Add(QStringLiteral("L%1").arg(i));
    }
    testNow = base + 9000;
    log.Add(QStringLiteral("Połączony...\r\nRSM0.OK"));
    testNow = base; // set back
    log.Add(QStringLiteral("after"));
    QCOMPARE(log.LineCount(), 11);
    // Both ends belong to the range and each line gets an LF. Numbers outside the log are cut to
    // its ends, and a first line behind the last gives an empty text.
    QCOMPARE(log.Text(2, 4), QStringLiteral("L2\nL3\nL4\n"));
    QCOMPARE(log.Text(-5, 1), QStringLiteral("L0\nL1\n"));
    QCOMPARE(log.Text(9, 99), QStringLiteral("RSM0.OK\nafter\n"));
    QCOMPARE(log.Text(0, 10).count(u'\n'), 11);
    QCOMPARE(log.Text(5, 4), QString());
    QCOMPARE(log.LineTime(0), base);
    QCOMPARE(log.LineTime(7), base + 7000);
    QCOMPARE(log.LineTime(8), base + 9000);
    QCOMPARE(log.LineTime(9), base + 9000);
    QCOMPARE(log.LineTime(10), base + 9000); // its block began at 9000
    QVERIFY(log.data(log.index(3), Qt::ToolTipRole).toString().startsWith("Czas nadejścia: "));
    QCOMPARE(log.data(log.index(3)).toString(), "L3");

    QCOMPARE(log.Find(u"rsm0", 0), 9);
    QCOMPARE(log.Find(u"POŁĄCZONY", 10), 8);
    QCOMPARE(log.Find(u"L", 7, false), 7);
    QCOMPARE(log.Find(u"L", 8, false), 7);
    QCOMPARE(log.Find(u"L6", 8), 6);
    QCOMPARE(log.Find(u"none", 3), -1);
    QCOMPARE(CommandLog().Find(u"x", 0), -1);
}

QTEST_GUILESS_MAIN(ExchangeTest)
#include "test_exchange.moc"
