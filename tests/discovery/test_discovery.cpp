/*
 * Checks Discover and RegisterText against a FakeCommander that gives scripted replies and records
 * the commands sent. A test that runs Discover first loads quiet replies, then overrides the ones
 * it cares about, and afterwards compares the returned list, the model and the order of commands.
 * The reply to SM0. decides which modules are asked. Replies that fail are tested for their
 * message and for what the model keeps. The _data methods supply rows to the test of the same
 * name.
 */
#include "support/Failure.h"
#include "support/FakeCommander.h"

#include "discovery/Discovery.h"
#include "model/Error.h"
#include "protocol/Replies.h"

#include <QtTest>

namespace
{

// The MASTER as discovery sees it before a test scripts its own replies (which
// replace these): every module's register reads hold eight zero bytes, except
// the threshold registers (the number 0), and its relays read off. The scan
// stays the test's to script.
void QuietModules(FakeCommander& master)
{
    for (int m = 0; m < ModuleCount; ++m) {
        for (int r = 1; r <= 14; ++r)
            master.AnswerTo(QStringLiteral("M%1.%2.1.").arg(m).arg(r),
                            QStringLiteral("RM%1.%2.1:%3,0,0,0,0,0,0,0,\r\n")
                                .arg(m)
                                .arg(r)
                                .arg(r <= 8 ? 48 : 0));
        for (int k : {6, 7})
            master.AnswerTo(QStringLiteral("CR%1.%2.").arg(m).arg(k),
                            QStringLiteral("RCR%1.%2.0.0-0-0.0-0-0\r\n").arg(m).arg(k));
    }
}

// The commands Discover is expected to send for one module, in order: registers 1 to 14, then
// relays 6 and 7, which makes 16. thresholdFailureEndsDiscovery counts on that number.
QStringList ModuleCommands(int m)
{
    QStringList commands;
    for (int r = 1; r <= 14; ++r)
        commands.append(QStringLiteral("M%1.%2.1.").arg(m).arg(r));
    commands << QStringLiteral("CR%1.6.").arg(m) << QStringLiteral("CR%1.7.").arg(m);
    return commands;
}

} // namespace

class DiscoveryTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void scan_data();
    void scan();
    void scanWithoutItsFormKeepsPresence();
    void thresholds_data();
    void thresholds();
    void thresholdFailureEndsDiscovery_data();
    void thresholdFailureEndsDiscovery();
    void units();
    void periods();
    void relays();
    void groupTooLargeForItsInteger_data();
    void groupTooLargeForItsInteger();
};

// The number in the reply is a bit mask in which bit n stands for module n: 6 is binary 110, so
// modules 1 and 2. Module 0, the MASTER, is listed whatever the mask says, and the items follow
// the module numbers upwards.
void DiscoveryTest::scan_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QList<int>>("modules");
    QTest::addColumn<QStringList>("items");
    QTest::newRow("RSM0.OK") << "RSM0.OK\r\n" << QList<int>{0} << QStringList{"MASTER"};
    QTest::newRow("RSM6.OK") << "RSM6.OK\r\n"
                             << QList<int>{0, 1, 2} << QStringList{"MASTER", "SLAVE 1", "SLAVE 2"};
    QTest::newRow("bit 0 ignored")
        << "RSM7.OK\r\n"
        << QList<int>{0, 1, 2} << QStringList{"MASTER", "SLAVE 1", "SLAVE 2"};
    QTest::newRow("RSM8.OK") << "RSM8.OK\r\n"
                             << QList<int>{0, 3} << QStringList{"MASTER", "SLAVE 3"};
    // 2147483648 is 2 to the power 31, so only bit 31 is set, the highest one read. The x in front
    // shows that the scan form need not begin the reply, unlike the register form.
    QTest::newRow("found anywhere, module 31")
        << "xRSM2147483648.OK\r\n"
        << QList<int>{0, 31} << QStringList{"MASTER", "SLAVE 31"};
    QTest::newRow("bits above 31 unread") << "RSM4294967296.OK\r\n"
                                          << QList<int>{0} << QStringList{"MASTER"};
}

void DiscoveryTest::scan()
{
    QFETCH(QString, reply);
    QFETCH(QList<int>, modules);
    QFETCH(QStringList, items);
    FakeCommander master;
    QuietModules(master);
    master.AnswerTo(QStringLiteral("SM0."), reply);
    SystemModel model;
    QCOMPARE(Discover(master, model), items);

    QStringList expected{QStringLiteral("SM0.")};
    for (int m : modules)
        expected += ModuleCommands(m);
    QCOMPARE(master.sent, expected);
    for (int i = 1; i < items.size(); ++i)
        QCOMPARE(model.ModuleOfListItem[i], modules[i]);
    QCOMPARE(model.ModuleOfListItem[0], 0);
    for (int m = 0; m < ModuleCount; ++m)
        QCOMPARE(model.ModulePresent[m], quint8(modules.contains(m)));
}

// A scan reply without a number leaves the presence found by the previous scan in force, so the
// same modules are asked and listed again.
void DiscoveryTest::scanWithoutItsFormKeepsPresence()
{
    FakeCommander master;
    QuietModules(master);
    master.AnswerTo(QStringLiteral("SM0."), QStringLiteral("RSM6.OK\r\n"));
    SystemModel model;
    Discover(master, model);
    model.ModuleOfListItem[3] = 77;

    master.sent.clear();
    master.AnswerTo(QStringLiteral("SM0."), QStringLiteral("RSM.OK\r\n"));
    QCOMPARE(Discover(master, model), (QStringList{"MASTER", "SLAVE 1", "SLAVE 2"}));
    QCOMPARE(master.sent,
             QStringList{"SM0."} + ModuleCommands(0) + ModuleCommands(1) + ModuleCommands(2));
    // Entries after the last item keep what they held.
    QCOMPARE(model.ModuleOfListItem[3], 77);
}

// Register bytes are character codes: 49,50,46,53 spell 12.5, and the first 0 ends the text. The
// rows are written for register 1 of module 1; thresholds() rewrites that header for the registers
// it scripts.
void DiscoveryTest::thresholds_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("number");
    QTest::newRow("12.5") << "RM1.1.1:49,50,46,53,0,0,0,0,\r\n"
                          << "12.5" << 12.5;
    QTest::newRow("eight bytes") << "RM1.1.1:45,49,50,51,46,52,53,54,\r\n"
                                 << "-123.456" << -123.456;
    // 99999999999 does not fit a 32-bit integer, yet it causes no failure because reading stops at
    // the 0 before it.
    QTest::newRow("bytes after a 0 unread") << "RM1.1.1:55,0,99999999999,0,0,0,0,0,\r\n"
                                            << "7" << 7.0;
    QTest::newRow("exponent") << "RM1.1.1:49,46,53,69,45,53,0,0,\r\n"
                              << "1.5E-5" << 1.5e-5;
    QTest::newRow("low 8 bits") << "RM1.1.1:305,0,0,0,0,0,0,0,\r\n"
                                << "1" << 1.0;
    // Below the smallest double: the nearest one, as for a subnormal number.
    QTest::newRow("underflow 1e-999") << "RM1.1.1:49,101,45,57,57,57,0,0,\r\n"
                                      << "1e-999" << 0.0;
    // The smallest positive double is about 4.9e-324; 2e-324 is less than half of it and so rounds
    // to 0.
    QTest::newRow("underflow 2e-324") << "RM1.1.1:50,101,45,51,50,52,0,0,\r\n"
                                      << "2e-324" << 0.0;
    QTest::newRow("subnormal 1e-310") << "RM1.1.1:49,101,45,51,49,48,0,0,\r\n"
                                      << "1e-310" << 1e-310;
}

void DiscoveryTest::thresholds()
{
    QFETCH(QString, reply);
    QFETCH(QString, text);
    QFETCH(double, number);
    QCOMPARE(RegisterText(reply), text);

    FakeCommander master;
    QuietModules(master);
    master.AnswerTo(QStringLiteral("SM0."), QStringLiteral("RSM2.OK\r\n"));
    master.AnswerTo(QStringLiteral("M1.3.1."), QString(reply).replace("RM1.1", "RM1.3"));
    master.AnswerTo(QStringLiteral("M1.6.1."), QString(reply).replace("RM1.1", "RM1.6"));
    SystemModel model;
    Discover(master, model);
    // Register 3 lands in the low thresholds at index 2, register 6 in the high ones at index 1.
    // QCOMPARE allows doubles a relative error, which leaves no room around an expected 0.0, so
    // the underflow rows need a true zero.
    QCOMPARE(model.LowThreshold[1][2], number);
    QCOMPARE(model.HighThreshold[1][1], number);
    QCOMPARE(model.LowThreshold[1][0], 0.0);
}

// A threshold must parse as a number. A reply that is not in register form yields an empty text,
// and so does a first byte of 0; both fail with the same message.
void DiscoveryTest::thresholdFailureEndsDiscovery_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("message");
    QTest::newRow("first byte 0") << "RM1.2.1:0,49,50,0,0,0,0,0,\r\n"
                                  << "'' is not a valid floating point value";
    QTest::newRow("no number") << "RM1.2.1:109,65,0,0,0,0,0,0,\r\n"
                               << "'mA' is not a valid floating point value";
    QTest::newRow("reply of another form") << "RSM1.OK\r\n"
                                           << "'' is not a valid floating point value";
    QTest::newRow("form only after the start") << " RM1.2.1:49,0,0,0,0,0,0,0,\r\n"
                                               << "'' is not a valid floating point value";
    // The largest double is about 1.797e308. A number too large is a failure, while one too small
    // is rounded to 0 as in thresholds_data.
    QTest::newRow("beyond the largest double") << "RM1.2.1:49,46,56,69,51,48,56,0,\r\n"
                                               << "'1.8E308' is not a valid floating point value";
}

void DiscoveryTest::thresholdFailureEndsDiscovery()
{
    QFETCH(QString, reply);
    QFETCH(QString, message);
    FakeCommander master;
    QuietModules(master);
    master.AnswerTo(QStringLiteral("SM0."), QStringLiteral("RSM6.OK\r\n"));
    master.AnswerTo(QStringLiteral("M1.1.1."), QStringLiteral("RM1.1.1:57,0,0,0,0,0,0,0,\r\n"));
    master.AnswerTo(QStringLiteral("M1.2.1."), reply);
    SystemModel model;
    // 42 is a marker: the map from list rows to modules must stay untouched by a discovery that
    // fails.
    model.ModuleOfListItem[1] = 42;
    QStringList items{QStringLiteral("old list")};
    QCOMPARE(Failure([&] { items = Discover(master, model); }), message);
    QCOMPARE(items, QStringList{"old list"});
    QCOMPARE(model.ModuleOfListItem[1], 42);
    // What was read before the failure stays; nothing after it is asked.
    QCOMPARE(model.LowThreshold[1][0], 9.0);
    QCOMPARE(master.sent.last(), "M1.2.1.");
    // One scan, the 16 commands of module 0 and two registers of module 1.
    QCOMPARE(master.sent.size(), 1 + 16 + 2);
}

// Registers 9 to 12 give unit entries 0 to 3 as text, kept as sent: mA followed by six blanks
// keeps the blanks. A unit, unlike a threshold, may be empty.
void DiscoveryTest::units()
{
    FakeCommander master;
    QuietModules(master);
    master.AnswerTo(QStringLiteral("SM0."), QStringLiteral("RSM0.OK\r\n"));
    master.AnswerTo(QStringLiteral("M0.9.1."),
                    QStringLiteral("RM0.9.1:109,65,32,32,32,32,32,32,\r\n"));
    master.AnswerTo(QStringLiteral("M0.10.1."), QStringLiteral("RM0.10.1:176,67,0,0,0,0,0,0,\r\n"));
    // TIMEOUTX is not in register form: the unit becomes empty and discovery goes on, where a
    // threshold would have failed.
    master.AnswerTo(QStringLiteral("M0.11.1."), QStringLiteral("TIMEOUTX\r\n"));
    SystemModel model;
    model.ChannelUnit[0][2] = QStringLiteral("old");
    model.ChannelUnit[0][3] = QStringLiteral("old");
    Discover(master, model);
    QCOMPARE(model.ChannelUnit[0][0], "mA      ");
    QCOMPARE(model.ChannelUnit[0][1], QString::fromUtf8("°C"));
    QCOMPARE(model.ChannelUnit[0][2], "");
    QCOMPARE(model.ChannelUnit[0][3], "");
}

// Registers 13 and 14 give four intervals each, as byte pairs with the high byte first: 1,44 is
// 256 + 44 = 300. Register 13 fills entries 0 to 3 and register 14 entries 4 to 7.
void DiscoveryTest::periods()
{
    FakeCommander master;
    QuietModules(master);
    master.AnswerTo(QStringLiteral("SM0."), QStringLiteral("RSM4.OK\r\n"));
    master.AnswerTo(QStringLiteral("M0.13.1."),
                    QStringLiteral("RM0.13.1:0,10,0,20,0,30,1,44,\r\n"));
    master.AnswerTo(QStringLiteral("M0.14.1."),
                    QStringLiteral("RM0.14.1:255,255,0,0,0,1,0,2,\r\n"));
    // Cut short after three bytes: even the complete pair 0,10 is not taken, and the four entries
    // keep their 99. Register 14 is still read.
    master.AnswerTo(QStringLiteral("M2.13.1."), QStringLiteral("RM2.13.1:0,10,0\r\n"));
    master.AnswerTo(QStringLiteral("M2.14.1."), QStringLiteral("RM2.14.1:0,5,0,6,0,7,0,8,\r\n"));
    SystemModel model;
    for (int k = 0; k < ChannelCount; ++k)
        model.MeasureInterval[2][k] = 99;
    Discover(master, model);
    const auto periods = [&](int m) {
        return QList<qint32>(std::begin(model.MeasureInterval[m]),
                             std::end(model.MeasureInterval[m]));
    };
    QCOMPARE(periods(0), (QList<qint32>{10, 20, 30, 300, 65535, 0, 1, 2}));
    QCOMPARE(periods(2), (QList<qint32>{99, 99, 99, 99, 5, 6, 7, 8}));
}

// The state is the number after the relay's: CR3.6. sets entry 0 of module 3, CR3.7. entry 1. It
// is cut to 8 bits, so 257 becomes 1. A reply of another form leaves the entry alone.
void DiscoveryTest::relays()
{
    FakeCommander master;
    QuietModules(master);
    master.AnswerTo(QStringLiteral("SM0."), QStringLiteral("RSM8.OK\r\n"));
    master.AnswerTo(QStringLiteral("CR3.6."), QStringLiteral("RCR3.6.1.5-5-17.13-5-9\r\n"));
    master.AnswerTo(QStringLiteral("CR3.7."), QStringLiteral("RRI3N7V1\r\n"));
    master.AnswerTo(QStringLiteral("CR0.6."), QStringLiteral("RCR0.6.257.0-0-0.0-0-0\r\n"));
    SystemModel model;
    model.RelayState[3][1] = 1;
    Discover(master, model);
    QCOMPARE(model.RelayState[3][0], quint8(1));
    QCOMPARE(model.RelayState[3][1], quint8(1));
    QCOMPARE(model.RelayState[0][0], quint8(1));
    QCOMPARE(model.RelayState[0][1], quint8(0));
}

// A number too large for the conversion fails instead of wrapping. The scan row uses 2 to the
// power 63 and the register rows 2 to the power 31, each just past the signed 64-bit or 32-bit
// range.
void DiscoveryTest::groupTooLargeForItsInteger_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("message");
    QTest::newRow("scan") << "SM0."
                          << "RSM9223372036854775808.OK\r\n"
                          << "'9223372036854775808' is not a valid integer value";
    QTest::newRow("register byte") << "M0.9.1."
                                   << "RM0.9.1:2147483648,0,0,0,0,0,0,0,\r\n"
                                   << "'2147483648' is not a valid integer value";
    QTest::newRow("period byte") << "M0.13.1."
                                 << "RM0.13.1:0,0,0,0,0,0,0,2147483648,\r\n"
                                 << "'2147483648' is not a valid integer value";
    QTest::newRow("relay state") << "CR0.7."
                                 << "RCR0.7.4294967296.0-0-0.0-0-0\r\n"
                                 << "'4294967296' is not a valid integer value";
}

void DiscoveryTest::groupTooLargeForItsInteger()
{
    QFETCH(QString, command);
    QFETCH(QString, reply);
    QFETCH(QString, message);
    FakeCommander master;
    QuietModules(master);
    // The row's own reply is set second so that in the scan row it replaces this one.
    master.AnswerTo(QStringLiteral("SM0."), QStringLiteral("RSM0.OK\r\n"));
    master.AnswerTo(command, reply);
    SystemModel model;
    QCOMPARE(Failure([&] { Discover(master, model); }), message);
    QCOMPARE(master.sent.last(), command);
}

QTEST_GUILESS_MAIN(DiscoveryTest)
#include "test_discovery.moc"
