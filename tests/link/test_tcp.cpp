/*
 * Runs the link over real TCP sockets against a loopback server whose script plays the MASTER
 * alongside the test body. The tests cover how received bytes become a reply, the line length
 * limit, timeouts, and how closes, resets and refused ports show in error texts, the log and the
 * ConnectionLost signal. Most go through Client, which opens a MasterLink with a short read
 * timeout; the last one uses TcpConnector directly. Where a script fills a local variable, the
 * test waits for the server to finish before reading it.
 */
#include "support/Failure.h"
#include "support/LoopbackServer.h"

#include "link/CommandLog.h"
#include "link/MasterLink.h"
#include "link/TcpConnection.h"
#include "model/Error.h"

#include <QSignalSpy>
#include <QtTest>

namespace
{

// A port on 127.0.0.1 that nothing listens on.
quint16 ClosedPort()
{
    // Port 0 lets the system pick a free port. The server is destroyed on return, which ends the
    // listening and leaves only the number.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// In milliseconds. lateReplyIsDropped sleeps past it and readTimeoutKeepsConnection measures
// against it, so both follow a change here.
constexpr int ShortReadTimeout = 300;

struct Client {
    CommandLog log;
    MasterLink link{log};

    // The timeouts are set before Open so that the connect timeout already holds for it. The link
    // is connected once this returns, so spies attached afterwards see only what follows the
    // opening.
    explicit Client(const LoopbackServer& server)
    {
        link.SetReadTimeout(ShortReadTimeout);
        link.SetConnectTimeout(5000);
        link.Open(QStringLiteral("127.0.0.1"), server.Port());
    }
};

} // namespace

Q_DECLARE_METATYPE(LoopbackServer::Ending)

class TcpTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void replyString_data();
    void replyString();
    void lineLengthLimit_data();
    void lineLengthLimit();
    void closeMidReply();
    void peerEndsWhileReplyAwaited_data();
    void peerEndsWhileReplyAwaited();
    void resetNoticedByNextCommand();
    void lossNoticedWhileIdle();
    void lateReplyIsDropped();
    void readTimeoutKeepsConnection();
    void refusedPort();
    void portOutOfRange();
    void closeByButton();
    void blockLargerThanTheSocketTakes();
};

void TcpTest::replyString_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reply");
    QTest::newRow("CR LF") << QByteArray("RSM6.OK\r\n") << "RSM6.OK\r\n";
    QTest::newRow("LF alone") << QByteArray("RSM6.OK\n") << "RSM6.OK\r\n";
    // Lines with nothing but blanks are skipped, not taken as an empty reply, and blanks around
    // the text are dropped.
    QTest::newRow("empty and blank lines first")
        << QByteArray("\r\n \t\r\n\n  RSM6.OK  \r\n") << "RSM6.OK\r\n";
    QTest::newRow("blanks end the code") << QByteArray("AB  CD\r\n") << "ABCD\r\n";
    QTest::newRow("three chars") << QByteArray("ABC\r\n") << "ABC\r\n";
    QTest::newRow("four chars") << QByteArray("ABCD\n") << "ABCD\r\n";
    // The hyphen after the first three characters keeps the reply open until a line has the same
    // three followed by a blank. They appear once in the result, and both separators are dropped:
    // "123first", then "last".
    QTest::newRow("two lines") << QByteArray("123-first\r\n123 last\r\n") << "123first\r\nlast\r\n";
    // Byte B0 stands for the degree sign. The C is written as \x43 because a plain C after \xb0
    // would be read as one more hex digit.
    QTest::newRow("code page bytes")
        << QByteArray("RTJ \xb0\x43\r\n") << QString::fromUtf8("RTJ°C\r\n");
}

void TcpTest::replyString()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reply);
    QByteArray command;
    LoopbackServer server([&](QTcpSocket& socket) {
        command = LoopbackServer::ReadLine(socket);
        // Byte by byte, each its own segment, to make the client wait between them.
        for (char byte : bytes) {
            LoopbackServer::Send(socket, QByteArray(1, byte));
            socket.flush();
        }
        // Keeps the connection open, so the client has to find the end of the reply from the line
        // end and not from a close.
        LoopbackServer::AwaitClose(socket);
    });
    Client client(server);
    QCOMPARE(client.link.Exchange(QString::fromUtf8("TJ0.0.°C.")), reply);
    client.link.Close();
    // The script writes command while the client runs; it may be compared only once the script has
    // finished.
    server.wait(5000);
    // The degree sign goes out as one byte and the link adds the CR LF. The literal is split so
    // that the C does not join the hex escape.
    QCOMPARE(command, "TJ0.0.\xb0"
                      "C.\r\n");
}

void TcpTest::lineLengthLimit_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("outcome");
    // The limit counts the bytes before the LF, a CR included: 16384 x's and LF fit, as do 16383
    // x's and CR LF, while 16385 x's and LF do not.
    const QString fits = QString(16384, u'x') + QStringLiteral("\r\n");
    QTest::newRow("16384 before LF") << QByteArray(16384, 'x') + "\n" << fits;
    QTest::newRow("16384 before LF, CR counts") << QByteArray(16383, 'x') + "\r\n"
                                                << QString(16383, u'x') + QStringLiteral("\r\n");
    QTest::newRow("16385 before LF") << QByteArray(16385, 'x') + "\n"
                                     << "Max line length exceeded.";
    QTest::newRow("100000 before LF") << QByteArray(100000, 'x') + "\r\n"
                                      << "Max line length exceeded.";
}

void TcpTest::lineLengthLimit()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, outcome);
    LoopbackServer server([&](QTcpSocket& socket) {
        LoopbackServer::ReadLine(socket);
        LoopbackServer::Send(socket, line);
        // Answers only an exact "B", so the last check fails if the rest of an overlong line is
        // taken for the reply or the command is lost.
        if (LoopbackServer::ReadLine(socket) == "B\r\n")
            LoopbackServer::Send(socket, "RB\r\n");
        LoopbackServer::AwaitClose(socket);
    });
    Client client(server);
    // Gives the long lines more time than the short default, so that the outcome depends on their
    // length and not on a read timeout.
    client.link.SetReadTimeout(3000);
    QString result;
    try {
        result = client.link.Exchange(QStringLiteral("A"));
    } catch (const Error& error) {
        result = error.message();
    }
    QCOMPARE(result, outcome);
    // The connection goes on either way.
    QVERIFY(client.link.Connected());
    QCOMPARE(client.link.Exchange(QStringLiteral("B")), "RB\r\n");
}

void TcpTest::closeMidReply()
{
    LoopbackServer server([](QTcpSocket& socket) {
        LoopbackServer::ReadLine(socket);
        // The script returns here, which closes the connection after six bytes without a line end.
        LoopbackServer::Send(socket, "RSM6.O");
    });
    Client client(server);
    QSignalSpy lost(&client.link, &MasterLink::ConnectionLost);
    QCOMPARE(Failure([&] { client.link.SendCommand(QStringLiteral("SM0.")); }),
             "Connection Closed Gracefully.");
    QVERIFY(!client.link.Connected());
    QCOMPARE(lost.count(), 1);
    // The unfinished reply is not logged, only the command and one loss.
    QCOMPARE(client.log.Lines(), (QStringList{"Połączony...", "SM0.", "Rozłączony..."}));
    // After a loss the link keeps reporting the close, where Close() by the user gives "Not
    // Connected". The refused command is not logged either, so the count stays at three.
    QCOMPARE(Failure([&] { client.link.Exchange(QStringLiteral("SM0.")); }),
             "Connection Closed Gracefully.");
    QCOMPARE(client.log.LineCount(), 3);
}

void TcpTest::peerEndsWhileReplyAwaited_data()
{
    QTest::addColumn<QByteArray>("partialReply");
    QTest::addColumn<LoopbackServer::Ending>("ending");
    QTest::addColumn<QString>("failure");
    const QString graceful = QStringLiteral("Connection Closed Gracefully.");
    // 104 is the Linux number for a connection reset, so this text holds for that system only.
    const QString reset = QStringLiteral("Socket Error # 104 Connection reset by peer");
    QTest::newRow("close") << QByteArray() << LoopbackServer::Ending::Close << graceful;
    QTest::newRow("close mid-reply")
        << QByteArray("RSM6.O") << LoopbackServer::Ending::Close << graceful;
    QTest::newRow("reset") << QByteArray() << LoopbackServer::Ending::Reset << reset;
    QTest::newRow("reset mid-reply")
        << QByteArray("RSM6.O") << LoopbackServer::Ending::Reset << reset;
}

// A reset is the system's socket error, not a close; either way the loss is
// logged once and the next exchange finds the connection gone.
void TcpTest::peerEndsWhileReplyAwaited()
{
    QFETCH(QByteArray, partialReply);
    QFETCH(LoopbackServer::Ending, ending);
    QFETCH(QString, failure);
    LoopbackServer server(
        [&](QTcpSocket& socket) {
            // The command is read before the connection ends, so the end meets a client that is
            // already waiting for its reply.
            LoopbackServer::ReadLine(socket);
            if (!partialReply.isEmpty())
                LoopbackServer::Send(socket, partialReply);
        },
        ending);
    Client client(server);
    QSignalSpy lost(&client.link, &MasterLink::ConnectionLost);
    QCOMPARE(Failure([&] { client.link.SendCommand(QStringLiteral("SM0.")); }), failure);
    QVERIFY(!client.link.Connected());
    QCOMPARE(lost.count(), 1);
    QCOMPARE(client.log.Lines(), (QStringList{"Połączony...", "SM0.", "Rozłączony..."}));
    QCOMPARE(Failure([&] { client.link.Exchange(QStringLiteral("SM0.")); }),
             "Connection Closed Gracefully.");
    QCOMPARE(client.log.LineCount(), 3);
}

// A reset that comes between two exchanges, while no event loop runs, is the
// failure of the next one.
void TcpTest::resetNoticedByNextCommand()
{
    LoopbackServer server(
        [](QTcpSocket& socket) {
            LoopbackServer::ReadLine(socket);
            LoopbackServer::Send(socket, "RSM0.OK\r\n");
        },
        LoopbackServer::Ending::Reset);
    Client client(server);
    QSignalSpy lost(&client.link, &MasterLink::ConnectionLost);
    QCOMPARE(client.link.SendCommand(QStringLiteral("SM0.")), "RSM0.OK\r\n");
    // Once the server has finished, the reset has been made, and the next command cannot run ahead
    // of it.
    QVERIFY(server.wait(5000));
    QCOMPARE(Failure([&] { client.link.SendCommand(QStringLiteral("SM0.")); }),
             "Socket Error # 104 Connection reset by peer");
    QCOMPARE(lost.count(), 1);
    // The second "SM0." is logged although it fails: the link still took itself for connected when
    // the command was given.
    QCOMPARE(client.log.Lines(),
             (QStringList{"Połączony...", "SM0.", "RSM0.OK", "SM0.", "Rozłączony..."}));
}

void TcpTest::lossNoticedWhileIdle()
{
    // The script ends right after its reply, so the close comes while no exchange is waiting for
    // anything.
    LoopbackServer server([](QTcpSocket& socket) {
        LoopbackServer::ReadLine(socket);
        LoopbackServer::Send(socket, "RSM0.OK\r\n");
    });
    Client client(server);
    QSignalSpy lost(&client.link, &MasterLink::ConnectionLost);
    QCOMPARE(client.link.SendCommand(QStringLiteral("SM0.")), "RSM0.OK\r\n");
    // The event loop between handlers sees the close: the window can show it
    // without waiting for the next exchange.
    QTRY_COMPARE_WITH_TIMEOUT(lost.count(), 1, 5000);
    QVERIFY(!client.link.Connected());
    QCOMPARE(client.log.Lines(), (QStringList{"Połączony...", "SM0.", "RSM0.OK", "Rozłączony..."}));
}

void TcpTest::lateReplyIsDropped()
{
    QSemaphore lateSent;
    LoopbackServer server([&](QTcpSocket& socket) {
        LoopbackServer::ReadLine(socket);
        // The client gives up after 300 ms and the reply leaves after 500 ms, so it belongs to an
        // exchange that has already failed.
        QThread::msleep(ShortReadTimeout + 200);
        LoopbackServer::Send(socket, "RCR1.255.1\r\n");
        lateSent.release();
        if (LoopbackServer::ReadLine(socket) == "CR2.255.\r\n")
            LoopbackServer::Send(socket, "RCR2.255.2\r\n");
        LoopbackServer::AwaitClose(socket);
    });
    Client client(server);
    QCOMPARE(Failure([&] { client.link.SendCommand(QStringLiteral("CR1.255.")); }), "Read Timeout");
    // Makes sure the late reply has been sent before the second command; otherwise the test could
    // pass without anything to drop.
    QVERIFY(lateSent.tryAcquire(1, 5000));
    // No event loop runs here: the late reply waits in the system's buffer.
    QThread::msleep(50);
    // The link has to discard what is waiting before it reads, or CR2 would be given the reply to
    // CR1. The dropped reply does not show in the log either.
    QCOMPARE(client.link.SendCommand(QStringLiteral("CR2.255.")), "RCR2.255.2\r\n");
    QCOMPARE(client.log.Lines(),
             (QStringList{"Połączony...", "CR1.255.", "CR2.255.", "RCR2.255.2"}));
}

void TcpTest::readTimeoutKeepsConnection()
{
    LoopbackServer server([](QTcpSocket& socket) {
        LoopbackServer::ReadLine(socket);
        // An unfinished reply that runs into the timeout. It must not be carried over, or the
        // second exchange would return "RSMRSM6.OK".
        LoopbackServer::Send(socket, "RSM");
        if (LoopbackServer::ReadLine(socket) == "SM0.\r\n")
            LoopbackServer::Send(socket, "RSM6.OK\r\n");
        LoopbackServer::AwaitClose(socket);
    });
    Client client(server);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(Failure([&] { client.link.Exchange(QStringLiteral("SM0.")); }), "Read Timeout");
    // Only a lower bound, since a busy machine may take longer; the 50 ms allow for a timer that
    // fires a little early.
    QVERIFY(clock.elapsed() >= ShortReadTimeout - 50);
    QVERIFY(client.link.Connected());
    QCOMPARE(client.link.Exchange(QStringLiteral("SM0.")), "RSM6.OK\r\n");
}

void TcpTest::refusedPort()
{
    CommandLog log;
    MasterLink link(log);
    const QString refused = SocketErrorText(QAbstractSocket::ConnectionRefusedError);
    QCOMPARE(refused, "Socket Error # 111 Connection refused");
    QCOMPARE(Failure([&] { link.Open(QStringLiteral("127.0.0.1"), ClosedPort()); }), refused);
    QVERIFY(!link.Connected());
    // A failed opening leaves no line in the log, neither a connect nor a loss.
    QCOMPARE(log.LineCount(), 0);
    QCOMPARE(Failure([&] { link.Exchange(QStringLiteral("SM0.")); }),
             "Connection Closed Gracefully.");
}

void TcpTest::portOutOfRange()
{
    CommandLog log;
    MasterLink link(log);
    // Cut to 16 bits, 66537 would become port 1001. The link has to fail as for a refused port
    // instead of trying that one.
    QCOMPARE(Failure([&] { link.Open(QStringLiteral("127.0.0.1"), 65536 + 1001); }),
             SocketErrorText(QAbstractSocket::ConnectionRefusedError));
    QVERIFY(!link.Connected());
}

void TcpTest::closeByButton()
{
    bool clientClosed = false;
    LoopbackServer server([&](QTcpSocket& socket) {
        LoopbackServer::ReadLine(socket);
        LoopbackServer::Send(socket, "RSM0.OK\r\n");
        LoopbackServer::AwaitClose(socket);
        // Read after the wait, so it records whether the client's close really reached the server.
        clientClosed = socket.state() != QAbstractSocket::ConnectedState;
    });
    Client client(server);
    QSignalSpy lost(&client.link, &MasterLink::ConnectionLost);
    client.link.SendCommand(QStringLiteral("SM0."));
    client.link.Close();
    QVERIFY(server.wait(5000));
    QVERIFY(clientClosed);
    // Gives pending socket events the chance to raise ConnectionLost before the count is checked:
    // a close by the user is logged but is not a loss.
    QCoreApplication::processEvents();
    QCOMPARE(lost.count(), 0);
    QCOMPARE(client.log.Lines(), (QStringList{"Połączony...", "SM0.", "RSM0.OK", "Rozłączony..."}));
    QCOMPARE(Failure([&] { client.link.Exchange(QStringLiteral("SM0.")); }), "Not Connected");
}

QTEST_GUILESS_MAIN(TcpTest)

// A block larger than the system takes at once, to a MASTER that reads it
// only later: what the system does not take goes on through Qt, in order, and
// every byte arrives once.
void TcpTest::blockLargerThanTheSocketTakes()
{
    QByteArray block(8 * 1024 * 1024, Qt::Uninitialized);
    // Letters only, so the first line end is the CR LF appended below. The step of 7 runs through
    // the alphabet and i / 4093 shifts it every 4093 bytes: byte 4093 is 'a' where the plain
    // pattern would give 'z'. Bytes that are moved or repeated are then likely to show.
    for (qsizetype i = 0; i < block.size(); ++i)
        block[i] = char('a' + (i * 7 + i / 4093) % 26);
    block.append("\r\n");
    QByteArray received;
    LoopbackServer server([&](QTcpSocket& socket) {
        // Leaves the data unread at first, so that the system's buffers fill while the client is
        // still writing.
        QThread::msleep(200);
        const QDeadlineTimer deadline(10000);
        while (received.size() < block.size() && !deadline.hasExpired()) {
            // A wait that brings nothing goes back to the loop's condition, so the deadline ends
            // the script even if bytes are missing.
            if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(1000))
                continue;
            received += socket.readAll();
        }
        LoopbackServer::Send(socket, "ROK\r\n");
        LoopbackServer::AwaitClose(socket);
    });
    TcpConnector connector;
    Connection& connection = connector.Open(QStringLiteral("127.0.0.1"), server.Port(), 5000);
    QCOMPARE(connection.Write(block, QDeadlineTimer(10000)), IoResult::Done);
    QByteArray reply;
    // One Receive may bring only part of the line, and reply collects the parts. A failed QCOMPARE
    // returns from the test, so an error cannot keep the loop running.
    while (!reply.endsWith('\n'))
        QCOMPARE(connection.Receive(reply, QDeadlineTimer(10000)), IoResult::Done);
    QCOMPARE(reply, "ROK\r\n");
    connection.Close();
    QVERIFY(server.wait(10000));
    // The size comes first because it reports both counts; the check of the contents only says
    // whether they are equal.
    QCOMPARE(received.size(), block.size());
    QVERIFY(received == block);
}

#include "test_tcp.moc"
