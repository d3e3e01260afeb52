/*
 * Tests a simulated measuring device without a network connection: commands go in as byte strings,
 * and the replies are compared whole or taken apart by the patterns below. Time stands still
 * unless a test calls step(), which moves the clock on by one second and may store records; only
 * the ticker test leaves the stepping to an event loop. Tests that need a device build their own
 * from TestConfig, so a setting made in one does not reach another. The rest check the pieces
 * around the device: the ticker, the fault plan, the bytes put on the wire, the pass log and the
 * command line.
 */
#include "sim/Commands.h"
#include "sim/Device.h"
#include "sim/Faults.h"
#include "sim/NumberText.h"
#include "sim/PassLog.h"
#include "sim/SimOptions.h"
#include "sim/Ticker.h"

#include <QRegularExpression>
#include <QTimeZone>
#include <QtTest>

using namespace sim;

namespace
{

// Modules 0, 1 and 5; the clock at 25-06-14 12:30:05.
DeviceConfig TestConfig(int memory = 4096)
{
    DeviceConfig config;
    // One bit for each module: 1 + 2 + 32 = 35, the number that the scan reply RSM35.OK carries.
    config.modules = 0b100011;
    // Records kept for each module. An hour at the factory periods stores 720 + 360 + 240 + 120 +
    // 3 * 60 = 1620, so the default leaves room for the longest run here.
    config.memory = memory;
    // In UTC, adding seconds does not meet a daylight saving change, whatever the zone of the
    // machine that runs the tests.
    config.clock = QDateTime(QDate(2025, 6, 14), QTime(12, 30, 5), QTimeZone::utc());
    return config;
}

// The command goes through as written. Its final point is part of it: SM0 without the point gets
// the error reply.
QByteArray Ask(Device& device, const QByteArray& command)
{
    return Answer(device, command);
}

// The reply forms as the client matches them.
const QRegularExpression
    kRegister(R"(^RM(\d+)\.(\d+)\.(\d+):(\d+),(\d+),(\d+),(\d+),(\d+),(\d+),(\d+),(\d+),)");
// Groups: 1 module, 2 channel, 3 state of the relay, 4 to 6 the date, 7 to 9 the time.
const QRegularExpression kRelay(R"(^RCR(\d+)\.(\d+)\.(\d+)\.(\d+)-(\d+)-(\d+)\.(\d+)-(\d+)-(\d+))");
// Groups: 1 module, 2 the 255 of the command, 3 to 10 the eight channels, 11 to 13 the date, 14 to
// 16 the time. Channel k is thus in group 3 + k, and the relays, channels 6 and 7, are in groups 9
// and 10.
const QRegularExpression
    kAll(R"(^RCR(\d+)\.(\d+)\.(\d+)\.(\d+)\.(\d+)\.(\d+)\.(\d+)\.(\d+)\.(\d+)\.)"
         R"((\d+)\.(\d+)-(\d+)-(\d+)\.(\d+)-(\d+)-(\d+))");
const QRegularExpression kSingle(R"(^RRI(\d+)N(\d+)V(\d+))");
// Group 2 repeats the index asked for and group 3 is the index of the last record sent: 7 in
// RRND5.0-7:.
const QRegularExpression kHeader(R"(RRND(\d+)\.(\d+)-(\d+))");
// The eight fields are the high and low byte of the reading, the sensor, year * 16 + month, day,
// hour, minute and second, each closed by a point.
const QRegularExpression kRecord(R"(^(\d+)\.(\d+)\.(\d+)\.(\d+)\.(\d+)\.(\d+)\.(\d+)\.(\d+)\.)");
const QRegularExpression kClock(R"(^RTGC(\d+)-(\d+)-(\d+)\.(\d+):(\d+):(\d+))");

// Latin-1 turns each byte into exactly one character, so bytes above 127 cannot upset the match.
QRegularExpressionMatch Match(const QRegularExpression& form, const QByteArray& reply)
{
    return form.match(QString::fromLatin1(reply));
}

// A group that took no part in a match reads as 0, as does a number too large for an int.
int Group(const QRegularExpressionMatch& match, int group)
{
    return match.captured(group).toInt();
}

// The register text as discovery reads it: the bytes up to the first 0.
QByteArray RegisterText(const QByteArray& reply)
{
    const QRegularExpressionMatch m = Match(kRegister, reply);
    QByteArray text;
    // Groups 4 to 11 are the eight bytes of the register. 45,53,48,0,... stops at the fourth and
    // gives "-50". A reply that does not match gives an empty text.
    for (int g = 4; m.hasMatch() && g <= 11 && Group(m, g) != 0; ++g)
        text += char(Group(m, g));
    return text;
}

// The index from the header, left at -1 when no header was recognised, and the eight fields of
// each record.
struct Download {
    int last = -1;
    QList<QList<int>> records;
};

// One record download reply taken apart as the client does.
Download Parse(const QByteArray& reply)
{
    Download d;
    const qsizetype colon = reply.indexOf(':');
    if (colon < 0)
        return d;
    const QRegularExpressionMatch header = Match(kHeader, reply.left(colon + 1));
    if (header.hasMatch())
        d.last = Group(header, 3);
    QByteArray rest = reply.mid(colon + 1);
    // A comma closes each record, so a tail without one is dropped, be it a cut record or the END
    // line of the two-line form. Each piece is removed once it has been looked at, which brings
    // the next record to the start, where kRecord is anchored.
    for (qsizetype comma = rest.indexOf(','); comma >= 0; comma = rest.indexOf(',')) {
        const QRegularExpressionMatch m = Match(kRecord, rest.left(comma + 1));
        if (m.hasMatch()) {
            QList<int> fields;
            for (int g = 1; g <= 8; ++g)
                fields << Group(m, g);
            d.records << fields;
        }
        rest.remove(0, comma + 1);
    }
    return d;
}

// The client's reading of the bytes of one reply (trimmed lines, empty ones
// skipped, the two-line form joined), giving the reply string it matches.
QByteArray ClientReplyString(const QByteArray& wire)
{
    QList<QByteArray> lines;
    // Trimming takes off the \r that splitting at \n leaves behind, and the piece after the final
    // line end comes out empty and is skipped.
    for (const QByteArray& line : wire.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            lines << trimmed;
    }
    if (lines.isEmpty())
        return {};
    const QByteArray first = lines.front();
    qsizetype count = 1;
    // A dash as fourth byte marks the two-line form: RSM-35.OK is followed by lines up to one that
    // starts with "RSM ".
    if (first.size() > 3 && first[3] == '-') {
        const QByteArray end = first.left(3).toUpper() + ' ';
        // The line is counted before it is tested, so the closing line belongs to the reply and
        // its text END ends up in the result.
        while (count < lines.size()) {
            const QByteArray line = lines[count++];
            if (line.size() < 4 || line.left(4).toUpper() == end)
                break;
        }
    }
    // The first four bytes count as the code even where they reach into the data: RSM35.OK gives
    // RSM3, and the loop below adds the remaining 5.OK. Only a dash is taken off, so RSM- becomes
    // RSM.
    QByteArray code = first.left(4).trimmed();
    if (code.size() == 4 && code.endsWith('-'))
        code.chop(1);
    QByteArray reply = code;
    // Each line loses its first four bytes. RSM-35.OK and RSM END become RSM35.OK, a line end, END
    // and another line end.
    for (qsizetype i = 0; i < count; ++i)
        reply += lines[i].mid(4) + "\r\n";
    return reply;
}

} // namespace

// Qt Test runs each slot as a test and takes its rows from the slot of the same name with _data.
// QFETCH finds a column by name and type, so both must agree between the two slots.
class SimCoreTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void fixedReplies_data();
    void fixedReplies();
    void liveReplies();
    void malformed_data();
    void malformed();
    void absentModuleTimesOut();
    void anyLineGetsOneReplyLine();
    void thresholdRoundTrip_data();
    void thresholdRoundTrip();
    void unitRoundTrip_data();
    void unitRoundTrip();
    void periodRoundTrip();
    void relayRoundTrip();
    void clockSetAndRuns();
    void recordsAtPeriods();
    void recordFields();
    void periodsOfEveryModule();
    void tickerRunsEveryDeviceToItsLimit();
    void passLog();
    void downloadContinuesFromIndex();
    void downloadAfterMemoryOverflow();
    void staleIndexStartsOver();
    void valuesMoveInLoopRange();
    void faultFates();
    void wireForms_data();
    void wireForms();
    void twoLineForm();
    void cutReply();
    void options_data();
    void options();
    void invalidOptions_data();
    void invalidOptions();
    void scaleOptions_data();
    void scaleOptions();
};

// Replies that follow from the configuration and the factory settings alone, so they can be
// compared byte for byte. Registers come back as eight decimal byte values: thresholds are filled
// up with 0, units with blanks (32).
void SimCoreTest::fixedReplies_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("scan sets bit 0 too") << QByteArray("SM0.") << QByteArray("RSM35.OK");
    QTest::newRow("low threshold")
        << QByteArray("M0.1.1.") << QByteArray("RM0.1.1:48,0,0,0,0,0,0,0,");
    QTest::newRow("high threshold")
        << QByteArray("M1.5.1.") << QByteArray("RM1.5.1:49,48,48,0,0,0,0,0,");
    QTest::newRow("negative threshold")
        << QByteArray("M5.3.1.") << QByteArray("RM5.3.1:45,53,48,0,0,0,0,0,");
    QTest::newRow("unit blank-filled")
        << QByteArray("M0.10.1.") << QByteArray("RM0.10.1:98,97,114,32,32,32,32,32,");
    QTest::newRow("unit in Windows-1250")
        << QByteArray("M0.11.1.") << QByteArray("RM0.11.1:176,67,32,32,32,32,32,32,");
    // Register 13 holds the periods of channels 0 to 3 and register 14 those of channels 4 to 7,
    // two bytes each with the high byte first: 0,30 is 30 seconds.
    QTest::newRow("analog periods")
        << QByteArray("M0.13.1.") << QByteArray("RM0.13.1:0,5,0,10,0,15,0,30,");
    QTest::newRow("other periods")
        << QByteArray("M0.14.1.") << QByteArray("RM0.14.1:0,60,0,60,0,60,0,0,");
    // The relay reply writes date and time without leading zeros, 25-6-14 and 12-30-5, while the
    // clock reply below pads them to two digits.
    QTest::newRow("relay C1") << QByteArray("CR0.6.") << QByteArray("RCR0.6.0.25-6-14.12-30-5");
    QTest::newRow("relay C2") << QByteArray("CR5.7.") << QByteArray("RCR5.7.0.25-6-14.12-30-5");
    QTest::newRow("clock") << QByteArray("TGC0.") << QByteArray("RTGC25-06-14.12:30:05");
    QTest::newRow("empty memory") << QByteArray("RND0.0.") << QByteArray("RRND0.0-0:");
    // Numbers are read as values and written back plainly, so 00.01 returns as 0.1.
    QTest::newRow("leading zeros")
        << QByteArray("M00.01.1.") << QByteArray("RM0.1.1:48,0,0,0,0,0,0,0,");
    QTest::newRow("relay switch") << QByteArray("QS1.7.1.") << QByteArray("RQS1.7.1.OK");
    QTest::newRow("threshold") << QByteArray("TP0.2.1.12.5.") << QByteArray("RTP0.2.1.OK");
    QTest::newRow("unit") << QByteArray("TJ0.3.kPa.s   .") << QByteArray("RTJ0.3.OK");
    QTest::newRow("period") << QByteArray("TA5.7.65535.") << QByteArray("RTA5.7.65535.OK");
    QTest::newRow("clock set") << QByteArray("TC05-06-01.12:30:00.")
                               << QByteArray("RTC05-06-01.12:30:00.OK");
    // Single digits and a four-digit year are taken as well, but the reply gives each part in two
    // digits.
    QTest::newRow("clock set, one digit")
        << QByteArray("TC5-6-1.9:4:0.") << QByteArray("RTC05-06-01.09:04:00.OK");
    QTest::newRow("clock set, full year")
        << QByteArray("TC2031-12-31.23:59:59.") << QByteArray("RTC31-12-31.23:59:59.OK");
}

void SimCoreTest::fixedReplies()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, reply);
    // A new device for each row: several commands change settings and would otherwise alter the
    // replies of later rows.
    Device device(TestConfig());
    QCOMPARE(Ask(device, command), reply);
}

// Readings carry noise, so they are compared with what the device itself holds. That works because
// no step() comes between the question and the comparison.
void SimCoreTest::liveReplies()
{
    Device device(TestConfig());
    const QRegularExpressionMatch all = Match(kAll, Ask(device, "CR1.255."));
    QVERIFY(all.hasMatch());
    QCOMPARE(Group(all, 1), 1);
    QCOMPARE(Group(all, 2), 255);
    for (int k = 0; k < kChannelCount; ++k)
        QCOMPARE(Group(all, 3 + k), device.value(1, k));
    QCOMPARE(all.captured(11) + '-' + all.captured(12) + '-' + all.captured(13), "25-6-14");

    // Channels 6 and 7 are left out because the relays answer in the form of kRelay, without N and
    // V.
    for (int k = 0; k < 6; ++k) {
        const QRegularExpressionMatch one =
            Match(kSingle, Ask(device, "CR5." + QByteArray::number(k) + '.'));
        QVERIFY2(one.hasMatch(), qPrintable(QString::number(k)));
        QCOMPARE(Group(one, 1), 5);
        QCOMPARE(Group(one, 2), k);
        QCOMPARE(Group(one, 3), device.value(5, k));
    }
}

void SimCoreTest::malformed_data()
{
    QTest::addColumn<QByteArray>("command");
    // The rows sit just outside what is accepted: modules end at 31, registers run from 1 to 14,
    // thresholds exist for channels 0 to 3 and periods for 0 to 7, and a unit has at most eight
    // bytes. 2147483648 is one more than a 32-bit int holds, and 1E999 is beyond a double.
    const char* const commands[] = {
        "",
        "XYZ0.",
        "sm0.",
        "SM0",
        "SM1.",
        "SM0.1.",
        "M0.0.1.",
        "M0.15.1.",
        "M0.1.2.",
        "M32.1.1.",
        "M0.1.1.x",
        "M-1.1.1.",
        "M99999999999.1.1.",
        "M0..1.",
        "CR0.8.",
        "CR0.-1.",
        "CR0.254.",
        "CR0.255",
        "RND0.-1.",
        "RND0.2147483648.",
        "QS0.5.1.",
        "QS0.6.2.",
        "TP0.4.0.1.",
        "TP0.0.2.1.",
        "TP0.0.0.abc.",
        "TP0.0.0..",
        "TP0.0.0.1,5.",
        "TP0.0.0.1E999.",
        "TP0.0.0.1E.",
        "TP0.0.0.12.5",
        "TJ0.4.mA      .",
        "TJ0.0.123456789.",
        "TJ0.0.mA",
        "TA0.8.1.",
        "TA0.0.65536.",
        "TA0.0.1",
        "TGC1.",
        "TGC0.0.",
        "TC..",
        "TC05-06-01.",
        "TC05-06-01.12:30:00",
        "TC05-13-01.12:30:00.",
        "TC05-02-30.12:30:00.",
        "TC05-06-01.24:00:00.",
        "TC05-06-01.12:60:00.",
        "TC005-06-01.12:30:00.",
        "TC05/06/01.12:30:00.",
        "TC05-06-01.12:30.",
    };
    for (const char* command : commands)
        QTest::newRow(*command ? command : "empty") << QByteArray(command);
}

void SimCoreTest::malformed()
{
    QFETCH(QByteArray, command);
    Device device(TestConfig());
    // A refused command must change nothing. Register 9 is what the TJ0.0 rows would have written,
    // and the clock is what the TC rows would have set.
    const QByteArray unit = device.registerBytes(0, 9);
    const QDateTime clock = device.clock();
    QCOMPARE(Ask(device, command), QByteArray(kErrorReply));
    QCOMPARE(device.registerBytes(0, 9), unit);
    QCOMPARE(device.clock(), clock);
}

// A well-formed command for a module number in range, but with its bit not set, gets the timeout
// reply. Module 31 ends here, while module 32 is malformed.
void SimCoreTest::absentModuleTimesOut()
{
    Device device(TestConfig());
    for (const char* command : {"M2.1.1.", "CR31.255.", "CR2.6.", "RND3.0.", "QS4.6.1.",
                                "TP2.0.0.1.", "TJ2.0.mA      .", "TA2.0.1."})
        QCOMPARE(Ask(device, command), QByteArray(kTimeoutReply));
}

// Lines made of command words, digits, points and stray bytes: each gets one
// reply line, never a line end inside it, never one over the limit.
void SimCoreTest::anyLineGetsOneReplyLine()
{
    // The empty word lets a line begin with a stray piece instead of a command.
    const QByteArrayList words{"SM", "M", "CR", "RND", "QS", "TP", "TJ", "TA", "TGC", "TC", ""};
    const QByteArray pieces[] = {"0",   "1",     "7",           "31",      "32",
                                 "255", "65535", "99999999999", ".",       "..",
                                 "-",   ":",     "E",           "e-9",     "\xb0",
                                 "\r",  "\n",    " ",           "+",       QByteArray(1, 0),
                                 ",",   "12.5",  "05-06-01",    "12:30:00"};
    // The fixed seed gives the same sequence of lines in each run, so a failure can be repeated.
    QRandomGenerator random(7);
    Device device(TestConfig());
    // Twenty seconds are enough for channel 0, with its period of 5, to store records, so that RND
    // has something to send.
    for (int i = 0; i < 20; ++i)
        device.step();
    // One device takes all the lines, so a command that happens to be valid changes the state that
    // later lines meet.
    for (int i = 0; i < 20000; ++i) {
        QByteArray line = words[random.bounded(int(words.size()))];
        const int count = random.bounded(9);
        for (int j = 0; j < count; ++j)
            line += pieces[random.bounded(int(std::size(pieces)))];
        const QByteArray reply = Ask(device, line);
        // Percent-encoding shows control bytes in the failure message, where they would otherwise
        // be invisible.
        QVERIFY2(!reply.isEmpty() && !reply.contains('\n') && !reply.contains('\r') &&
                     reply.size() <= kReplyLimit,
                 line.toPercentEncoding().constData());
    }
}

// A register holds eight bytes, so a longer number loses digits until it fits: 1.23457E6 has nine
// characters and becomes 1.2346E6. The sign and exponent take room too, which leaves -1.5e-300 a
// single digit, -2E-300.
void SimCoreTest::thresholdRoundTrip_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("stored");
    QTest::newRow("plain") << QByteArray("12.5") << QByteArray("12.5");
    QTest::newRow("eight characters") << QByteArray("-123.456") << QByteArray("-123.456");
    QTest::newRow("zero") << QByteArray("0") << QByteArray("0");
    QTest::newRow("exponent form") << QByteArray("1.23457E6") << QByteArray("1.2346E6");
    QTest::newRow("small positional") << QByteArray("0.000123457") << QByteArray("0.000123");
    QTest::newRow("small exponent") << QByteArray("-4.2E-7") << QByteArray("-4.2E-7");
    QTest::newRow("long small exponent") << QByteArray("-1.23457E-7") << QByteArray("-1.23E-7");
    QTest::newRow("six integer digits") << QByteArray("-100000") << QByteArray("-100000");
    QTest::newRow("rounds into exponent") << QByteArray("999999.5") << QByteArray("1E6");
    QTest::newRow("three-digit exponent") << QByteArray("-1.5e-300") << QByteArray("-2E-300");
    QTest::newRow("plus sign") << QByteArray("+4.5") << QByteArray("4.5");
    QTest::newRow("leading point") << QByteArray(".5") << QByteArray("0.5");
    // Rounded to fit, these would be "1.8E308" and "-1.8E308", beyond a double.
    QTest::newRow("near the largest double") << QByteArray("1.795E308") << QByteArray("1.79E308");
    QTest::newRow("largest double")
        << QByteArray("1.7976931348623157E308") << QByteArray("1.79E308");
    // Nine characters are one too many. Rounding to two digits would give -1.8E308, which is below
    // the lowest double of about -1.7977E308, so the digit is cut towards zero instead.
    QTest::newRow("near the lowest double") << QByteArray("-1.75E308") << QByteArray("-1.7E308");
}

// A threshold reads back as a number the client can take, however long the
// text that was sent.
void SimCoreTest::thresholdRoundTrip()
{
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, stored);
    Device device(TestConfig());
    QCOMPARE(Ask(device, "TP1.2.0." + sent + '.'), QByteArray("RTP1.2.0.OK"));
    // For channel k the low threshold is in register 1 + k and the high one in 5 + k. TP1.2.0 sets
    // the low one of channel 2, so it reads back from register 3, and register 7 must keep its
    // factory value.
    const QByteArray text = RegisterText(Ask(device, "M1.3.1."));
    QCOMPARE(text, stored);
    QVERIFY(text.size() <= kRegisterSize);
    // The stored text must parse again, or the client could not take it. The check below then
    // allows half of the value sent: -1.5e-300 stored as -2E-300 is off by a third. For 0 it
    // allows nothing.
    const auto value = ParseNumber(text);
    QVERIFY(value.has_value());
    // Same sign and power of ten; the stored text itself pins the digits kept.
    QVERIFY(qAbs(*value - *ParseNumber(sent)) <= qAbs(*ParseNumber(sent)) * 0.5);
    QCOMPARE(RegisterText(Ask(device, "M1.7.1.")), QByteArray("150")); // high kept
}

void SimCoreTest::unitRoundTrip_data()
{
    QTest::addColumn<QByteArray>("unit");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("filled by the client")
        << QByteArray("bar     ") << QByteArray("98,97,114,32,32,32,32,32,");
    // Points may be part of the unit, since only the last one on the line closes the command.
    QTest::newRow("points inside")
        << QByteArray("m.s.h...") << QByteArray("109,46,115,46,104,46,46,46,");
    QTest::newRow("short unit filled")
        << QByteArray("mA") << QByteArray("109,65,32,32,32,32,32,32,");
    QTest::newRow("empty") << QByteArray("") << QByteArray("32,32,32,32,32,32,32,32,");
    // The literal is split because a hex escape takes in every hex digit that follows: written
    // together, the C would be read as part of the escape after b0.
    QTest::newRow("code page bytes") << QByteArray("\xb0"
                                                   "C \xb9\xea   ")
                                     << QByteArray("176,67,32,185,234,32,32,32,");
}

void SimCoreTest::unitRoundTrip()
{
    QFETCH(QByteArray, unit);
    QFETCH(QByteArray, bytes);
    Device device(TestConfig());
    QCOMPARE(Ask(device, "TJ5.1." + unit + '.'), QByteArray("RTJ5.1.OK"));
    // The unit of channel k is in register 9 + k, so TJ5.1 is read from register 10. Register 9,
    // checked next, belongs to channel 0 and must keep its percent sign, byte 37.
    QCOMPARE(Ask(device, "M5.10.1."), "RM5.10.1:" + bytes);
    QCOMPARE(Ask(device, "M5.9.1."), QByteArray("RM5.9.1:37,32,32,32,32,32,32,32,"));
}

void SimCoreTest::periodRoundTrip()
{
    Device device(TestConfig());
    QCOMPARE(Ask(device, "TA0.3.300."), QByteArray("RTA0.3.300.OK"));
    QCOMPARE(Ask(device, "TA0.4.65535."), QByteArray("RTA0.4.65535.OK"));
    QCOMPARE(Ask(device, "TA0.7.1."), QByteArray("RTA0.7.1.OK"));
    // Channel 3 is the last pair of register 13: 300 = 1 * 256 + 44, hence 1,44. The other three
    // pairs still show the factory periods.
    QCOMPARE(Ask(device, "M0.13.1."), QByteArray("RM0.13.1:0,5,0,10,0,15,1,44,"));
    // Channels 4 and 7 are the first and last pair of register 14, so a wrong offset at either end
    // would show.
    QCOMPARE(Ask(device, "M0.14.1."), QByteArray("RM0.14.1:255,255,0,60,0,60,0,1,"));
}

void SimCoreTest::relayRoundTrip()
{
    Device device(TestConfig());
    Ask(device, "QS1.6.1.");
    QCOMPARE(Group(Match(kRelay, Ask(device, "CR1.6.")), 3), 1);
    QCOMPARE(Group(Match(kRelay, Ask(device, "CR1.7.")), 3), 0);
    // The reply for all channels must agree with the one for a single relay: group 9 is channel 6.
    QCOMPARE(Group(Match(kAll, Ask(device, "CR1.255.")), 9), 1);
    Ask(device, "QS1.7.1.");
    Ask(device, "QS1.6.0.");
    device.step(); // a measurement does not overwrite the relays
    const QRegularExpressionMatch all = Match(kAll, Ask(device, "CR1.255."));
    QCOMPARE(Group(all, 9), 0);
    QCOMPARE(Group(all, 10), 1);
    QCOMPARE(Group(Match(kRelay, Ask(device, "CR0.7.")), 3), 0); // other module untouched
}

void SimCoreTest::clockSetAndRuns()
{
    Device device(TestConfig());
    // Two seconds before the new year, so that two steps carry through seconds, minutes, hours,
    // day, month and year.
    QCOMPARE(Ask(device, "TC05-12-31.23:59:58."), QByteArray("RTC05-12-31.23:59:58.OK"));
    device.step();
    device.step();
    const QRegularExpressionMatch clock = Match(kClock, Ask(device, "TGC0."));
    QVERIFY(clock.hasMatch());
    QCOMPARE(clock.captured(0), "RTGC06-01-01.00:00:00");
}

void SimCoreTest::recordsAtPeriods()
{
    DeviceConfig config = TestConfig();
    // From a full hour, 120 steps cover exactly two minutes, and each period divides that span:
    // 120 / 15 = 8 records for channel 2.
    config.clock = QDateTime(QDate(2025, 6, 14), QTime(12, 0, 0), QTimeZone::utc());
    Device device(config);
    Ask(device, "TA1.0.0."); // a period of 0 stores nothing
    for (int i = 0; i < 120; ++i)
        device.step();
    QMap<int, int> perChannel;
    // A sensor number is module * 8 + channel, so the remainder is the channel. For module 1 the
    // sensors run from 8 to 15.
    for (const Record& r : device.records(1))
        ++perChannel[r.sensor % 8];
    QCOMPARE(perChannel.value(0), 0);
    QCOMPARE(perChannel.value(1), 12); // every 10 s
    QCOMPARE(perChannel.value(2), 8);  // 15
    QCOMPARE(perChannel.value(3), 4);  // 30
    QCOMPARE(perChannel.value(4), 2);  // 60
    QCOMPARE(perChannel.value(6), 2);
    QCOMPARE(perChannel.value(7), 0);
    // Each stored record raises the index by one, starting from 1, so the newest index is the
    // total of 30. Channel 0, switched off above, and channel 7, with a factory period of 0, add
    // nothing.
    QCOMPARE(device.newestIndex(1), 12 + 8 + 4 + 2 + 2 + 2);
    QCOMPARE(device.records(2).size(), size_t(0)); // absent
}

void SimCoreTest::recordFields()
{
    DeviceConfig config = TestConfig();
    // One second before a full minute: 5, 10, 15, 30 and 60 all divide 60, so a single step makes
    // every factory period other than 0 due at once.
    config.clock = QDateTime(QDate(2025, 6, 14), QTime(12, 29, 59), QTimeZone::utc());
    Device device(config);
    Ask(device, "QS5.6.1.");
    device.step(); // 12:30:00 stores every channel with a period
    const Download d = Parse(Ask(device, "RND5.0."));
    QCOMPARE(d.last, 7);
    QCOMPARE(d.records.size(), 7);
    for (int i = 0; i < d.records.size(); ++i) {
        const QList<int>& f = d.records[i];
        const int channel = i; // channels in order, C2 stores nothing
        QCOMPARE(f[2], 5 * 8 + channel);
        // The reading is sent as two bytes with the high one first: 400 would be 1 and 144, as 1 *
        // 256 + 144 = 400.
        QCOMPARE(f[0] * 256 + f[1], device.value(5, channel));
        // Year and month share one number, with the month in the lowest four bits: 25 * 16 + 6 =
        // 406.
        QCOMPARE(f[3], 25 * 16 + 6);
        QCOMPARE(f[4], 14);
        QCOMPARE(f[5], 12);
        QCOMPARE(f[6], 30);
        QCOMPARE(f[7], 0);
    }
    QCOMPARE(d.records[6][1], 1); // relay C1 is on
    // Channel 0 is an analog one, and those readings stay between 400 and 2000.
    QVERIFY(d.records[0][0] * 256 + d.records[0][1] >= 400);
}

// The periods given for the start go to every module, C2 included, and read
// back through registers 13 and 14 as a client set them.
void SimCoreTest::periodsOfEveryModule()
{
    DeviceConfig config = TestConfig();
    config.periods = std::array<quint16, kChannelCount>{1, 1, 1, 1, 1, 1, 1, 1};
    Device device(config);
    // Ten seconds with eight channels due in each give the 80 records expected for each module.
    for (int i = 0; i < 10; ++i)
        device.step();
    for (int m : {0, 1, 5}) {
        const std::deque<Record>& records = device.records(m);
        QCOMPARE(records.size(), size_t(80));
        for (size_t i = 0; i < records.size(); ++i) {
            QCOMPARE(int(records[i].sensor), m * 8 + int(i % 8));
            // Records are ordered by second and then by channel. The clock starts at second 5 and
            // moves before it stores, so records 0 to 7 carry second 6, and record 79 carries 5 +
            // 1 + 9 = 15.
            QCOMPARE(int(records[i].second), (5 + 1 + int(i / 8)) % 60);
        }
    }
    QCOMPARE(Ask(device, "M1.13.1."), QByteArray("RM1.13.1:0,1,0,1,0,1,0,1,"));
    QCOMPARE(Ask(device, "M1.14.1."), QByteArray("RM1.14.1:0,1,0,1,0,1,0,1,"));

    // The same configuration without periods must still give the factory ones, with 0 for C2.
    Device factory(TestConfig());
    QCOMPARE(Ask(factory, "M1.14.1."), QByteArray("RM1.14.1:0,60,0,60,0,60,0,0,"));
}

// One ticker for many MASTERs: each device gets every second, and none goes
// past the limit however long the ticker runs on.
void SimCoreTest::tickerRunsEveryDeviceToItsLimit()
{
    Device a(TestConfig());
    DeviceConfig other = TestConfig();
    other.seed = 2;
    Device b(other);
    // The ticker is given pointers, so both devices are declared before it and are destroyed after
    // it.
    Ticker ticker({&a, &b}, 1);
    // The limit is set before the start, so that no tick can run without it.
    ticker.setLimit(40);
    ticker.start();
    // The macro runs the event loop while it waits, which lets the ticker work, and gives up after
    // five seconds.
    QTRY_COMPARE_WITH_TIMEOUT(a.steps(), 40, 5000);
    // The event loop runs for another 100 ms, so a ticker that did not stop at 40 would show in
    // the next comparison.
    QTest::qWait(100);
    QCOMPARE(a.steps(), 40);
    QCOMPARE(b.steps(), 40);
    QCOMPARE(a.clock(), TestConfig().clock.addSecs(40));
    QCOMPARE(b.clock(), a.clock());
    // Equal clocks and periods give equal numbers of records, which lets the loop below use one
    // index for both devices.
    QCOMPARE(a.newestIndex(1), b.newestIndex(1));
    // Seeds of their own: the same records, other noise on the readings.
    bool differ = false;
    for (size_t i = 0; i < a.records(1).size(); ++i)
        differ = differ || a.records(1)[i].reading != b.records(1)[i].reading;
    QVERIFY(differ);
}

// A pass runs from a download of the lowest module to the next one; one that
// never reached the highest module (a connection lost half-way) is marked.
void SimCoreTest::passLog()
{
    std::FILE* file = std::tmpfile();
    QVERIFY(file);
    // The file is temporary and disappears when it is closed. The log writes to it, and the test
    // reads the same handle back.
    PassLog log(file);
    {
        // Module 0 opens a pass and module 5 completes it; 10001 stands at the start of each line
        // written. The third pass has no later download of module 0 to end it, so its line has to
        // be written by the time this block closes the connection.
        PassLog::Connection c(&log, 10001, 0, 5);
        c.exchanged("RND5.0.", "RRND5.0-2:1.2.3.4.5.6.7.8.,1.2.3.4.5.6.7.8.,",
                    900); // before any pass
        c.exchanged("RND0.0.", "RRND0.0-2:1.2.3.4.5.6.7.8.,1.2.3.4.5.6.7.8.,", 1000);
        c.exchanged("TGC0.", "RTGC25-06-14.12:30:05", 1001);
        c.exchanged("RND1.7.", "RRND1.7-7:", 1002);
        c.exchanged("RND5.3.", "RRND5.3-6:1.2.3.4.5.6.7.8.,1.2.3.4.5.6.7.8.,1.2.3.4.5.6.7.8.,",
                    1010);
        c.exchanged("RND5.6.", "ERROR", 1011);
        // The ERROR before this adds no records, and this repeated request still belongs to the
        // first pass, moving its end from 1010 to 1012.
        c.exchanged("RND5.6.", "RRND5.6-7:1.2.3.4.5.6.7.8.,", 1012);
        c.exchanged("RND0.2.", "RRND0.2-2:", 2000);
        c.exchanged("RND5.7.", "RRND5.7-7:", 2004);
        c.exchanged("RND0.2.", "RRND0.2-3:1.2.3.4.5.6.7.8.,", 3000); // cut off: no module 5
        c.exchanged("RND1.7.", "RRND1.7-8:1.2.3.4.5.6.7.8.,", 3001);
    }
    std::rewind(file);
    QByteArray lines;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, file))
        lines += buffer;
    std::fclose(file);
    // Each line gives the start, the end and the number of records. The first pass has 2 + 0 + 3 +
    // 1 = 6, and the download at 900 counts for none. The third has 1 + 1 = 2 and ends with its
    // last exchange, at 3001.
    QCOMPARE(lines, QByteArray("10001 1000 1012 6\n10001 2000 2004 0\n10001 3000 3001 2 cut\n"));
}

// Asking again with the index of each header walks the memory without a gap or
// a repeat, each reply a full line within the client's limit.
void SimCoreTest::downloadContinuesFromIndex()
{
    Device device(TestConfig());
    for (int i = 0; i < 3600; ++i)
        device.step();
    const int newest = device.newestIndex(0);
    // The walk below has a point only if the records do not fit in one reply. An hour stores 1620.
    QVERIFY(newest > 1000);

    int known = 0;
    int expected = 1;
    int replies = 0;
    // The bound turns a download that makes no progress into a failed test instead of an endless
    // loop.
    for (; replies < 100; ++replies) {
        const QByteArray reply = Ask(device, "RND0." + QByteArray::number(known) + '.');
        QVERIFY(reply.size() <= kReplyLimit);
        const Download d = Parse(reply);
        QVERIFY(d.last >= known);
        // A header that repeats the index asked for tells the client that there is nothing newer.
        if (d.last == known) {
            QVERIFY(d.records.isEmpty());
            break;
        }
        // As many records as the index moved on, so none is missing or sent twice within the
        // reply.
        QCOMPARE(d.records.size(), d.last - known);
        // Before the newest record is reached, a reply must be nearly full. A record such as
        // 7.208.0.406.14.12.59.55., takes 25 bytes, so 30 leaves a little to spare.
        if (d.last < newest) // a next record would not have fitted
            QVERIFY(reply.size() + 30 > kReplyLimit);
        // Records carry no index in the reply, so the one expected first is looked up in the
        // memory and its sensor compared.
        for (const Record& r : device.records(0)) {
            if (r.index == expected) {
                QCOMPARE(d.records.front()[2], int(r.sensor));
                break;
            }
        }
        expected = d.last + 1;
        known = d.last;
    }
    QCOMPARE(known, newest);
    QVERIFY(replies > 1);
}

void SimCoreTest::downloadAfterMemoryOverflow()
{
    Device device(TestConfig(10));
    // Five minutes store 60 + 30 + 20 + 10 + 3 * 5 = 135 records, far more than the ten that fit,
    // so only 126 to 135 remain.
    for (int i = 0; i < 300; ++i)
        device.step();
    const int newest = device.newestIndex(1);
    QCOMPARE(device.records(1).size(), size_t(10));
    QCOMPARE(device.records(1).front().index, newest - 9);
    // Index 0 asks for everything, which after the overflow means the ten records still kept and
    // not an error.
    QCOMPARE(Parse(Ask(device, "RND1.0.")).records.size(), 10);
    QCOMPARE(Parse(Ask(device, "RND1." + QByteArray::number(newest - 3) + '.')).records.size(), 3);
}

// An index above the newest is left over from before a restart of the system:
// the client gets the memory from the start instead of waiting for that index.
void SimCoreTest::staleIndexStartsOver()
{
    Device device(TestConfig());
    // With an empty memory the header still repeats the 500 asked for and gives 0 as the last
    // index.
    QCOMPARE(Ask(device, "RND0.500."), QByteArray("RRND0.500-0:"));
    // Thirty seconds from 12:30:05 store 6 + 3 + 2 + 1 = 12 records, still well below the index
    // 500 asked for again.
    for (int i = 0; i < 30; ++i)
        device.step();
    const int newest = device.newestIndex(0);
    const Download d = Parse(Ask(device, "RND0.500."));
    QCOMPARE(d.last, newest);
    QCOMPARE(d.records.size(), newest);
    // An index equal to the newest is up to date, not stale, and gets no records. Only a higher
    // one starts over.
    QCOMPARE(Ask(device, "RND0." + QByteArray::number(newest) + '.'),
             "RRND0." + QByteArray::number(newest) + '-' + QByteArray::number(newest) + ':');
}

void SimCoreTest::valuesMoveInLoopRange()
{
    Device device(TestConfig());
    for (int k = 0; k < kAnalogCount; ++k) {
        // Each bound starts at the far end of the range, so the first reading replaces both.
        int low = 2000;
        int high = 400;
        for (int i = 0; i < 200; ++i) {
            device.step();
            const int v = device.value(5, k);
            QVERIFY(v >= 400 && v <= 2000);
            low = qMin(low, v);
            high = qMax(high, v);
        }
        QVERIFY2(high - low > 300, qPrintable(QString::number(k)));
    }
    // Channel 4 is a contact with two states, and both must turn up within 100 seconds.
    QSet<int> contacts;
    for (int i = 0; i < 100; ++i) {
        device.step();
        contacts << device.value(0, 4);
    }
    QCOMPARE(contacts.size(), 2);
}

void SimCoreTest::faultFates()
{
    FaultPlan plan;
    // Counting from 1, exchange 3 is an error and 2 and 4 are timeouts. Exchange 6 is a multiple
    // of both, and the error comes first.
    plan.errorEvery = 3;
    plan.timeoutEvery = 2;
    QList<Fate> fates;
    for (int n = 1; n <= 6; ++n)
        fates << FateOf(plan, n);
    QCOMPARE(fates, (QList<Fate>{Fate::Answer, Fate::Timeout, Fate::Error, Fate::Timeout,
                                 Fate::Answer, Fate::Error}));
    // The two single events outrank the repeated ones: 4 is cut although it is a multiple of 2,
    // and 6 is silent although it would be an error. Silence begins after exchange 5, which is
    // still answered.
    plan.closeMidReply = 4;
    plan.silentAfter = 5;
    QCOMPARE(FateOf(plan, 4), Fate::CutAndClose);
    QCOMPARE(FateOf(plan, 5), Fate::Answer);
    QCOMPARE(FateOf(plan, 6), Fate::Silent);
    QCOMPARE(FateOf(FaultPlan{}, 1000), Fate::Answer);
    FaultPlan silent;
    // 0 means silent from the first exchange, so it cannot also mean switched off. The options
    // tests expect -1 for that.
    silent.silentAfter = 0;
    QCOMPARE(FateOf(silent, 1), Fate::Silent);
}

void SimCoreTest::wireForms_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("blankLines");
    QTest::addColumn<QByteArray>("wire");
    QTest::newRow("plain") << QByteArray("RSM7.OK") << 0 << QByteArray("RSM7.OK\r\n");
    // One of the blank lines holds spaces, so the client must trim a line before it can tell that
    // it is empty.
    QTest::newRow("blank lines") << QByteArray("RSM7.OK") << 3
                                 << QByteArray("\r\n  \r\n\r\nRSM7.OK\r\n");
}

void SimCoreTest::wireForms()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, blankLines);
    QFETCH(QByteArray, wire);
    QCOMPARE(WireReply(reply, blankLines, false), wire);
    // The client's reading ends each line with \r\n of its own, whatever blank lines came first.
    QCOMPARE(ClientReplyString(wire), reply + "\r\n");
}

// The two-line form still gives the client a reply string that every reply
// form it expects matches, the records of a download included.
void SimCoreTest::twoLineForm()
{
    // The dash goes in after the third letter, and the closing line repeats those three letters
    // with END.
    QCOMPARE(WireReply("RSM7.OK", 1, true), QByteArray("\r\nRSM-7.OK\r\nRSM END\r\n"));
    Device device(TestConfig());
    for (int i = 0; i < 60; ++i)
        device.step();
    const QByteArray records = Ask(device, "RND0.0.");
    const QByteArray scan = ClientReplyString(WireReply(Ask(device, "SM0."), 0, true));
    // The text of the closing line stays at the end of the reply string. The patterns are not
    // anchored at their end, so they still match.
    QCOMPARE(scan, QByteArray("RSM35.OK\r\nEND\r\n"));
    QVERIFY(
        Match(kRegister, ClientReplyString(WireReply(Ask(device, "M0.1.1."), 0, true))).hasMatch());
    QVERIFY(Match(kAll, ClientReplyString(WireReply(Ask(device, "CR0.255."), 2, true))).hasMatch());
    QVERIFY(Match(kClock, ClientReplyString(WireReply(Ask(device, "TGC0."), 0, true))).hasMatch());
    // Parse drops what follows the last comma, so the END line does not become a record.
    const Download both = Parse(ClientReplyString(WireReply(records, 0, true)));
    QCOMPARE(both.records, Parse(records).records);
    QCOMPARE(both.last, Parse(records).last);
    QVERIFY(ClientReplyString(WireReply(kErrorReply, 0, true)).contains("ERROR"));
}

void SimCoreTest::cutReply()
{
    // After the one blank line, four of the eight bytes go out with no line end, so the client
    // does not get a complete line.
    const QByteArray cut = CutReply("RSM35.OK", 1);
    QCOMPARE(cut, QByteArray("\r\nRSM3"));
}

void SimCoreTest::options_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<quint32>("modules");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("errorEvery");
    QTest::newRow("defaults") << QStringList{} << quint32(0b111) << 1001 << 0;
    QTest::newRow("list") << QStringList{"--modules", "0,1,2,5"} << quint32(0b100111) << 1001 << 0;
    // Module 0 is in the mask although the list leaves it out: modules 1, 2, 3 and 7 give
    // 0b10001110, and bit 0 is added. Blanks after a comma are allowed.
    QTest::newRow("ranges") << QStringList{"--modules", "1-3, 7"} << quint32(0b10001111) << 1001
                            << 0;
    QTest::newRow("MASTER alone") << QStringList{"--modules", "0"} << quint32(1) << 1001 << 0;
    QTest::newRow("all") << QStringList{"--modules", "all"} << quint32(0xffffffff) << 1001 << 0;
    QTest::newRow("port and fault")
        << QStringList{"--port", "0", "--error-every", "4"} << quint32(0b111) << 0 << 4;
    QTest::newRow("equals form") << QStringList{"--port=10001"} << quint32(0b111) << 10001 << 0;
}

void SimCoreTest::options()
{
    QFETCH(QStringList, arguments);
    QFETCH(quint32, modules);
    QFETCH(int, port);
    QFETCH(int, errorEvery);
    // The first argument is the program's name, as in a real command line, and not an option.
    const ParsedOptions parsed = ParseOptions(QStringList{"telvaro-sim"} + arguments);
    QCOMPARE(parsed.outcome, OptionsOutcome::Run);
    QCOMPARE(parsed.options.device.modules, modules);
    QCOMPARE(int(parsed.options.port), port);
    QCOMPARE(parsed.options.faults.errorEvery, errorEvery);
    QCOMPARE(parsed.options.address, QHostAddress(QHostAddress::LocalHost));
    QCOMPARE(parsed.options.faults.silentAfter, -1);
}

void SimCoreTest::invalidOptions_data()
{
    // The complaint is a piece of text that the message must contain, so the wording around it may
    // change without breaking the test.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("complaint");
    QTest::newRow("port text") << QStringList{"--port", "x"} << "--port";
    QTest::newRow("port range") << QStringList{"--port", "65536"} << "--port";
    QTest::newRow("module 32") << QStringList{"--modules", "0,32"} << "--modules";
    QTest::newRow("module range backwards") << QStringList{"--modules", "5-2"} << "--modules";
    QTest::newRow("module list empty item") << QStringList{"--modules", "1,,2"} << "--modules";
    QTest::newRow("tick 0") << QStringList{"--tick-ms", "0"} << "--tick-ms";
    QTest::newRow("every 0") << QStringList{"--error-every", "0"} << "--error-every";
    QTest::newRow("negative") << QStringList{"--delay-ms", "-5"} << "--delay-ms";
    QTest::newRow("address") << QStringList{"--address", "localhost:1"} << "--address";
    QTest::newRow("unknown") << QStringList{"--bogus"} << "bogus";
    QTest::newRow("masters 0") << QStringList{"--masters", "0"} << "--masters";
    QTest::newRow("masters negative") << QStringList{"--masters", "-2"} << "--masters";
    QTest::newRow("masters text") << QStringList{"--masters", "many"} << "--masters";
    // One more than the 1024 that scaleOptions accepts.
    QTest::newRow("masters over the most") << QStringList{"--masters", "1025"} << "--masters";
    // Several MASTERs take ports in a row, so the last one is port + masters - 1: 65535 + 2 - 1 =
    // 65536 is one too many.
    QTest::newRow("masters past port 65535")
        << QStringList{"--port", "65535", "--masters", "2"} << "past port 65535";
    QTest::newRow("masters far past port 65535")
        << QStringList{"--port", "65000", "--masters", "1000"} << "past port 65535";
    // Either one period for all channels or exactly eight are taken. Seven are refused and not
    // filled up.
    QTest::newRow("periods seven") << QStringList{"--periods", "1,1,1,1,1,1,1"} << "--periods";
    QTest::newRow("periods empty item")
        << QStringList{"--periods", "1,1,1,,1,1,1,1"} << "--periods";
    QTest::newRow("period over 16 bits") << QStringList{"--periods", "65536"} << "--periods";
    QTest::newRow("period negative") << QStringList{"--periods", "-1"} << "--periods";
    QTest::newRow("measure-for negative") << QStringList{"--measure-for", "-1"} << "--measure-for";
    QTest::newRow("positional") << QStringList{"1001"} << "1001";
}

void SimCoreTest::invalidOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, complaint);
    const ParsedOptions parsed = ParseOptions(QStringList{"telvaro-sim"} + arguments);
    QCOMPARE(parsed.outcome, OptionsOutcome::Invalid);
    QVERIFY2(parsed.text.contains(complaint), qPrintable(parsed.text));
}

void SimCoreTest::scaleOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("masters");
    QTest::addColumn<QList<int>>("periods"); // empty: the factory ones
    QTest::addColumn<int>("measureFor");
    QTest::newRow("defaults") << QStringList{} << 1 << QList<int>{} << -1;
    QTest::newRow("256 from a port")
        << QStringList{"--port", "10001", "--masters", "256"} << 256 << QList<int>{} << -1;
    // Port 0 leaves the choice of ports to the system, so the check on the last port does not
    // stand in the way of 1024 MASTERs.
    QTest::newRow("free ports") << QStringList{"--port", "0", "--masters", "1024"} << 1024
                                << QList<int>{} << -1;
    // The highest range that still fits: 65532 + 4 - 1 = 65535.
    QTest::newRow("last port 65535")
        << QStringList{"--port", "65532", "--masters", "4"} << 4 << QList<int>{} << -1;
    QTest::newRow("one period for all")
        << QStringList{"--periods", "1"} << 1 << QList<int>{1, 1, 1, 1, 1, 1, 1, 1} << -1;
    QTest::newRow("eight periods") << QStringList{"--periods", "2, 0,3,4,5,6,7,65535"} << 1
                                   << QList<int>{2, 0, 3, 4, 5, 6, 7, 65535} << -1;
    // 0 is a valid value of its own, different from the -1 that stands for an option not given.
    QTest::newRow("measure for 0") << QStringList{"--measure-for", "0"} << 1 << QList<int>{} << 0;
}

void SimCoreTest::scaleOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, masters);
    QFETCH(QList<int>, periods);
    QFETCH(int, measureFor);
    const ParsedOptions parsed = ParseOptions(QStringList{"telvaro-sim"} + arguments);
    QCOMPARE(parsed.outcome, OptionsOutcome::Run);
    QCOMPARE(parsed.options.masters, masters);
    QCOMPARE(parsed.options.measureFor, measureFor);
    // The optional stays empty when no periods were given, which is how the device knows to use
    // the factory ones. It is read below only when it holds a value.
    QCOMPARE(parsed.options.device.periods.has_value(), !periods.isEmpty());
    if (parsed.options.device.periods)
        QCOMPARE(QList<int>(parsed.options.device.periods->begin(),
                            parsed.options.device.periods->end()),
                 periods);
}

// Creates a core application without a display, which still provides the event loop that the
// ticker test needs. The include after it brings in the moc output, needed because the Q_OBJECT
// class is defined in a source file.
QTEST_GUILESS_MAIN(SimCoreTest)
#include "test_simcore.moc"
