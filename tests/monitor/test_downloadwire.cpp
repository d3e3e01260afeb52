/*
 * Runs RecordDownload over a real MasterLink whose connection plays back prepared answers, so
 * timeouts, repeats and logging come from the link itself. Each table row queues its answers,
 * makes one pass over three modules and compares the log, the number of writes, the error text and
 * the number of rows listed. The answers are used in the order of the commands, repeats included,
 * so a row's lists have to be changed together.
 */
#include "link/CommandLog.h"
#include "link/MasterLink.h"
#include "model/SystemModel.h"
#include "monitor/RecordDownload.h"
#include "monitor/RecordList.h"
#include "support/Failure.h"
#include "support/ScriptedConnection.h"

#include <QtTest>

// The download pass on the real link against a scripted MASTER: what goes on
// the wire and into the command log, in what order, for every way a reply can
// end the pass. The next module's command may go out while a reply is being
// decoded, but never when that reply is going to end the pass.

namespace
{

using Answer = ScriptedConnection::Answer;
using Then = ScriptedConnection::Then;

// The line end closes a reply on the wire; the log holds the line without it, so the same
// constants serve as answer and as expected log line.
Answer Reply(const QByteArray& line)
{
    return Answer{{line + "\r\n"}};
}

// Modules 0, 1 and 2 on a link opened on the scripted MASTER.
struct Station {
    CommandLog log;
    // The link owns the connector through the unique_ptr made on the next line. This plain pointer
    // only lets the test reach the connection, is valid as long as the link lives and must not be
    // deleted here.
    ScriptedConnector* connector = new ScriptedConnector;
    MasterLink link{log, std::unique_ptr<Connector>(connector)};
    SystemModel model;
    RecordList list;
    // Members are built in the order they are declared, so the download comes after the link,
    // model and list it is given. The empty last argument means that no scroll callback is set.
    RecordDownload download{link, model, list, {}};

    Station()
    {
        for (int m = 0; m < 3; ++m) {
            model.ModulePresent[size_t(m)] = 1;
            model.LowThreshold[m][0] = 0;
            model.HighThreshold[m][0] = 100;
            model.ChannelUnit[m][0] = QStringLiteral("mA");
        }
        // Kept short because the row without a reply has to wait for the timeout to expire.
        link.SetReadTimeout(50);
        // Opening writes the first log line, which is why each expected log starts with it.
        link.Open(QStringLiteral("127.0.0.1"), 1001);
    }
};

// Two records, one record and none: a pass that gets all three replies lists 3 rows.
const QByteArray Reply0 = "RRND0.0-2:3.32.0.86.14.12.30.5.,0.1.5.86.14.12.30.6.,";
const QByteArray Reply1 = "RRND1.0-1:3.32.8.86.14.12.30.7.,";
const QByteArray Reply2 = "RRND2.0-0:";

} // namespace

Q_DECLARE_METATYPE(ScriptedConnection::Answer)

class DownloadWireTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void commandLogOfAPass_data();
    void commandLogOfAPass();
};

void DownloadWireTest::commandLogOfAPass_data()
{
    QTest::addColumn<QList<Answer>>("answers");
    QTest::addColumn<QStringList>("log");
    QTest::addColumn<int>("written");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("rows");

    const QString open = QStringLiteral("Połączony...");
    QTest::newRow("normal pass") << QList<Answer>{Reply(Reply0), Reply(Reply1), Reply(Reply2)}
                                 << QStringList{open,   "RND0.0.", Reply0, "RND1.0.",
                                                Reply1, "RND2.0.", Reply2}
                                 << 3 << "(no error)" << 3;
    // The header is read before the next command is made: it may move that
    // module's LastRecord.
    QTest::newRow("header names the next module")
        << QList<Answer>{Reply("RRND1.0-7:3.32.8.86.14.12.30.7.,"), Reply(Reply1), Reply(Reply2)}
        << QStringList{open,      "RND0.0.", "RRND1.0-7:3.32.8.86.14.12.30.7.,", "RND1.7.", Reply1,
                       "RND2.0.", Reply2}
        << 3 << "(no error)" << 2;
    // The good record before the bad one is still listed, giving 2 + 1 rows. The command for
    // module 2 must not have been written, hence 2 writes.
    QTest::newRow("record that does not convert")
        << QList<Answer>{Reply(Reply0),
                         Reply("RRND1.0-2:3.32.8.86.14.12.30.7.,0.1.2147483648.86.14.12.30.8.,"),
                         Reply(Reply2)}
        << QStringList{open, "RND0.0.", Reply0, "RND1.0.",
                       "RRND1.0-2:3.32.8.86.14.12.30.7.,0.1.2147483648.86.14.12.30.8.,"}
        << 2 << "'2147483648' is not a valid integer value" << 3;
    // The same with the bad record first: the good one behind it is listed all the same.
    QTest::newRow("day that does not convert")
        << QList<Answer>{Reply(Reply0),
                         Reply("RRND1.0-2:0.1.8.99999999999.14.12.30.8.,3.32.8.86.14.12.30.7.,"),
                         Reply(Reply2)}
        << QStringList{open, "RND0.0.", Reply0, "RND1.0.",
                       "RRND1.0-2:0.1.8.99999999999.14.12.30.8.,3.32.8.86.14.12.30.7.,"}
        << 2 << "'99999999999' is not a valid integer value" << 3;
    // Ten digits that fit: the reply is decoded before the next command goes.
    QTest::newRow("record of ten digits that converts")
        << QList<Answer>{Reply("RRND0.0-1:0000000003.32.0.86.14.12.30.5.,"), Reply(Reply1),
                         Reply(Reply2)}
        << QStringList{open,      "RND0.0.", "RRND0.0-1:0000000003.32.0.86.14.12.30.5.,",
                       "RND1.0.", Reply1,    "RND2.0.",
                       Reply2}
        << 3 << "(no error)" << 2;
    // The header is converted before the records, so its failure leaves only the two rows of
    // module 0, although the record itself is well formed.
    QTest::newRow("header that does not convert")
        << QList<Answer>{Reply(Reply0), Reply("RRND1.0-99999999999:3.32.8.86.14.12.30.7.,"),
                         Reply(Reply2)}
        << QStringList{open, "RND0.0.", Reply0, "RND1.0.",
                       "RRND1.0-99999999999:3.32.8.86.14.12.30.7.,"}
        << 2 << "'99999999999' is not a valid integer value" << 2;
    // The unfinished line is not logged; the log goes from the command straight to the disconnect
    // message.
    QTest::newRow("connection lost mid-reply")
        << QList<Answer>{Reply(Reply0), Answer{{"RRND1.0-1:3.32"}, Then::Close}, Reply(Reply2)}
        << QStringList{open, "RND0.0.", Reply0, "RND1.0.", "Rozłączony..."} << 2
        << "Connection Closed Gracefully." << 2;
    // The write itself fails here. The command is in the log but does not count as written, so
    // there is 1 write against 2 in the row above.
    QTest::newRow("connection lost before the command")
        << QList<Answer>{Reply(Reply0), Answer{{}, Then::Silence, IoResult::Closed}, Reply(Reply2)}
        << QStringList{open, "RND0.0.", Reply0, "RND1.0.", "Rozłączony..."} << 1
        << "Connection Closed Gracefully." << 2;
    // Closing after a complete last reply is no error, since the pass has nothing more to send.
    QTest::newRow("connection lost after the last reply")
        << QList<Answer>{Reply(Reply0), Reply(Reply1), Answer{{Reply2 + "\r\n"}, Then::Close}}
        << QStringList{open, "RND0.0.", Reply0, "RND1.0.", Reply1, "RND2.0.", Reply2} << 3
        << "(no error)" << 3;
    QTest::newRow("no reply") << QList<Answer>{Reply(Reply0), Answer{}, Reply(Reply2)}
                              << QStringList{open, "RND0.0.", Reply0, "RND1.0."} << 2
                              << "Read Timeout" << 2;
    // The repeat costs a fourth write, but the log shows the command once and leaves out the ERROR
    // that was overcome.
    QTest::newRow("ERROR, then the reply")
        << QList<Answer>{Reply(Reply0), Reply("ERROR"), Reply(Reply1), Reply(Reply2)}
        << QStringList{open, "RND0.0.", Reply0, "RND1.0.", Reply1, "RND2.0.", Reply2} << 4
        << "(no error)" << 3;
    QList<Answer> errors{Reply(Reply0)};
    for (int i = 0; i < MasterLink::SendAttempts; ++i)
        errors << Reply("ERROR");
    errors << Reply(Reply2);
    // Module 0 takes one write and module 1 uses up all its attempts; the last answer is never
    // reached. The expected message contains the number 10, so it has to change along with
    // SendAttempts.
    QTest::newRow("ERROR every time")
        << errors << QStringList{open, "RND0.0.", Reply0, "RND1.0.", "ERROR"}
        << 1 + MasterLink::SendAttempts
        << "Brak poprawnej odpowiedzi na polecenie RND1.0. po 10 próbach" << 2;
}

void DownloadWireTest::commandLogOfAPass()
{
    QFETCH(QList<Answer>, answers);
    QFETCH(QStringList, log);
    QFETCH(int, written);
    QFETCH(QString, error);
    QFETCH(int, rows);
    Station s;
    for (const Answer& answer : answers)
        s.connector->connection.Push(answer);
    // Failure turns the outcome into text: the message of the Error thrown, or "(no error)". One
    // column can thus cover passes that end well and passes that don't.
    QCOMPARE(Failure([&] { s.download.RunDownloadPass(); }), error);
    // Whatever the pass had started is over once it returns.
    QCOMPARE(s.log.Lines(), log);
    QCOMPARE(s.connector->connection.written.size(), written);
    QCOMPARE(s.list.RowCount(), rows);
}

QTEST_GUILESS_MAIN(DownloadWireTest)
#include "test_downloadwire.moc"
