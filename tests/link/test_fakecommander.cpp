/*
 * Plays the same courses of an exchange on the real link, over a scripted connection, and on the
 * fake Commander, and holds both to one table of replies, error texts and connection states. Real
 * and Fake script a course in their constructors; Seen then runs two exchanges through the
 * Commander interface they share. A change in how the link fails therefore has to reach the fake
 * and the table together. The other tests cover the fake's own records, standing answers and
 * refusal of unscripted exchanges.
 */
#include "support/Failure.h"
#include "support/FakeCommander.h"
#include "support/ScriptedConnection.h"

#include "link/CommandLog.h"
#include "link/MasterLink.h"

#include <QtTest>

namespace
{

// The ways one exchange can go, played on the link over a scripted connection
// and on the fake Commander that the handlers' tests use in its place.
enum class Course {
    Reply,
    ReplyThenClose,
    TimeOut,
    CloseWhileAwaited,
    CloseMidReply,
    NeverOpened,
    ClosedByButton,
};

const QString Reply = QStringLiteral("RSM6.OK\r\n");
const QString Command = QStringLiteral("SM0.");

// The order of the members matters: link refers to log and takes ownership of the connector, while
// the plain pointer stays behind to reach the scripted connection. master is valid only as long as
// link keeps that connector.
struct Real {
    CommandLog log;
    ScriptedConnector* connector = new ScriptedConnector;
    MasterLink link{log, std::unique_ptr<Connector>(connector)};
    ScriptedConnection& master = connector->connection;

    explicit Real(Course course)
    {
        if (course != Course::NeverOpened)
            link.Open(QStringLiteral("127.0.0.1"), 1001);
        switch (course) {
        case Course::Reply:
        // Scripted like a plain reply; the close is played later by peerCloses, between the two
        // exchanges.
        case Course::ReplyThenClose:
            master.Reply(Reply.toLatin1());
            break;
        case Course::TimeOut:
            master.NoReply();
            break;
        case Course::CloseWhileAwaited:
            master.CloseAfter({});
            break;
        case Course::CloseMidReply:
            master.CloseAfter("RSM6.O");
            break;
        case Course::NeverOpened:
            break;
        case Course::ClosedByButton:
            link.Close();
            break;
        }
        master.Reply(Reply.toLatin1()); // for the next exchange, if it goes out
    }
};

struct Fake {
    FakeCommander link;

    explicit Fake(Course course)
    {
        switch (course) {
        case Course::Reply:
            link.Answer(Reply);
            break;
        case Course::ReplyThenClose:
            link.AnswerThenClose(Reply);
            break;
        case Course::TimeOut:
            link.TimeOut();
            break;
        case Course::CloseWhileAwaited:
        // A handler sees the same text and state whether or not part of the reply had come, so one
        // outcome stands for both.
        case Course::CloseMidReply:
            link.CloseConnection();
            break;
        case Course::NeverOpened:
        case Course::ClosedByButton:
            link.Disconnect();
            break;
        }
        // Queued behind the first outcome. After TimeOut the second exchange gets this reply;
        // after a close or Disconnect it is expected to fail although an answer is waiting.
        link.Answer(Reply);
    }
};

// What the handler sees of two exchanges in a row: each one's reply or error
// text, and the connection state after each.
QStringList Seen(Commander& link, const std::function<void()>& afterFirst,
                 QString (Commander::*routine)(const QString&))
{
    QStringList seen;
    for (int i = 0; i < 2; ++i) {
        QString outcome;
        try {
            outcome = (link.*routine)(Command);
        } catch (const Error& error) {
            outcome = error.message();
        }
        // Runs before the state is recorded, so ReplyThenClose gives a good reply followed by
        // "not" in the same round.
        if (i == 0 && afterFirst)
            afterFirst();
        seen << outcome << (link.Connected() ? QStringLiteral("connected") : QStringLiteral("not"));
    }
    return seen;
}

} // namespace

// The macro specialises a Qt template, so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Course)

class FakeCommanderTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void actsAsTheLink_data();
    void actsAsTheLink();
    void routinesKeptApart();
    void standingAnswer();
    void unscriptedExchangeFailsTheTest();
};

void FakeCommanderTest::actsAsTheLink_data()
{
    QTest::addColumn<Course>("course");
    QTest::addColumn<bool>("once");
    QTest::addColumn<QStringList>("seen");
    const QString ok = Reply;
    const QString closed = QStringLiteral("Connection Closed Gracefully.");
    const struct {
        const char* name;
        Course course;
        QStringList seen;
    } courses[] = {
        {"reply", Course::Reply, {ok, "connected", ok, "connected"}},
        {"reply, then the MASTER closes", Course::ReplyThenClose, {ok, "not", closed, "not"}},
        {"read timeout", Course::TimeOut, {"Read Timeout", "connected", ok, "connected"}},
        {"close while awaited", Course::CloseWhileAwaited, {closed, "not", closed, "not"}},
        {"close mid reply", Course::CloseMidReply, {closed, "not", closed, "not"}},
        {"never opened", Course::NeverOpened, {"Not Connected", "not", "Not Connected", "not"}},
        {"closed by the button",
         Course::ClosedByButton,
         {"Not Connected", "not", "Not Connected", "not"}},
    };
    // Both routines are held to the same expectation, so the seven courses make fourteen rows.
    for (const auto& c : courses) {
        QTest::addRow("%s, SendCommand", c.name) << c.course << false << c.seen;
        QTest::addRow("%s, ExchangeOnce", c.name) << c.course << true << c.seen;
    }
}

// The handlers' tests trust the fake to fail as the link does: with the same
// text, leaving the same connection state, in every course of an exchange.
void FakeCommanderTest::actsAsTheLink()
{
    QFETCH(Course, course);
    QFETCH(bool, once);
    QFETCH(QStringList, seen);
    const auto routine = once ? &Commander::ExchangeOnce : &Commander::SendCommand;
    Real real(course);
    // The link notices the MASTER's close on its own between two handlers.
    const auto peerCloses = [&] {
        if (course == Course::ReplyThenClose)
            real.master.CloseByPeer();
    };
    QCOMPARE(Seen(real.link, peerCloses, routine), seen);
    Fake fake(course);
    // No callback here: AnswerThenClose has already scripted the close along with the reply.
    QCOMPARE(Seen(fake.link, {}, routine), seen);
}

void FakeCommanderTest::routinesKeptApart()
{
    FakeCommander link;
    link.Answer(QStringLiteral("RCR0.255.400.400.400.400.1.0.1.0.5-6-7.12-30-5\r\n"))
        .Answer(QStringLiteral("RRI1N2V3\r\n"));
    // Both routines draw on one queue in the order scripted, while sent and sentOnce record them
    // apart and calls holds both.
    link.SendCommand(QStringLiteral("CR0.255."));
    link.ExchangeOnce(QStringLiteral("CR3.1."));
    QCOMPARE(link.sent, QStringList{"CR0.255."});
    QCOMPARE(link.sentOnce, QStringList{"CR3.1."});
    QCOMPARE(link.calls.size(), 2);
    QCOMPARE(link.calls[1].command, QStringLiteral("CR3.1."));
    QVERIFY(link.RoutineOf(QStringLiteral("CR0.255.")) == FakeCommander::Routine::SendCommand);
    QVERIFY(link.RoutineOf(QStringLiteral("CR3.1.")) == FakeCommander::Routine::ExchangeOnce);
    // A command that was never sent has no routine, so the result tests false.
    QVERIFY(!link.RoutineOf(QStringLiteral("SM0.")));
    QCOMPARE(link.Pending(), 0);
}

void FakeCommanderTest::standingAnswer()
{
    FakeCommander link;
    link.AnswerTo(Command, QStringLiteral("RSM0.OK\r\n")).Answer(Reply);
    // Replaces the standing answer set above: both exchanges below get "RSM6.OK", and the second
    // shows that it is not used up.
    link.AnswerTo(Command, Reply);
    QCOMPARE(link.SendCommand(Command), Reply);
    QCOMPARE(link.SendCommand(Command), Reply);
    // The queue is left to the other commands.
    QCOMPARE(link.Pending(), 1);
    QCOMPARE(link.SendCommand(QStringLiteral("M0.1.1.")), Reply);
}

void FakeCommanderTest::unscriptedExchangeFailsTheTest()
{
    FakeCommander link;
    link.Answer(Reply);
    link.SendCommand(Command);
    bool distinct = false;
    // Applies to the next check that runs, which has to be the one the fake fails inside
    // ExchangeOnce. If the fake failed none, the QCOMPARE below would pass against the
    // expectation, and Qt Test reports that as a failure.
    QEXPECT_FAIL("", "nothing is scripted for the second exchange", Continue);
    const QString text = Failure([&] {
        try {
            link.ExchangeOnce(QStringLiteral("CR3.1."));
        } catch (const FakeCommander::UnscriptedExchange&) {
            // Notes the exception's type, then rethrows so that Failure can still return its text.
            distinct = true;
            throw;
        }
    });
    QCOMPARE(text,
             QStringLiteral("FakeCommander: no outcome scripted for ExchangeOnce(\"CR3.1.\")"));
    QVERIFY(distinct);
}

QTEST_GUILESS_MAIN(FakeCommanderTest)
#include "test_fakecommander.moc"
