/*
 * Checks the text protocol without any link: the builders that make command lines, the bytes these
 * become on the wire, and the parsers that take replies apart. Most tests are tables, where a
 * _data slot fills rows and the slot of the same name runs once per row. Builders sit in the
 * tables as functions, so that the call happens inside the test and a refusal can be caught there.
 * FailureOf turns a thrown Error into its message for comparison. An empty expected value often
 * means that the text must not match at all.
 */
#include "model/Error.h"
#include "protocol/Commands.h"
#include "protocol/Replies.h"
#include "protocol/Wire.h"

#include <QtTest>
#include <functional>

using Build = std::function<QString()>;
// Lets a std::function travel through a test table column. It has to stand at global scope, ahead
// of the first addColumn<Build>.
Q_DECLARE_METATYPE(Build)

namespace
{

// Gives the message of a thrown Error, or a fixed text when nothing was thrown, so that success
// and failure can be compared alike. Exceptions of other types pass through.
QString FailureOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const Error& e) {
        return e.message();
    }
    return QStringLiteral("(no error)");
}

} // namespace

// QtTest pairs a slot with its _data slot by name, so both must be renamed together. commandBytes,
// allChannels and conversionFailures have no table and run once.
class ProtocolTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void commands_data();
    void commands();
    void commandBytes();
    void forbiddenFieldChar_data();
    void forbiddenFieldChar();
    void buildersRefuseFieldsThatSplit_data();
    void buildersRefuseFieldsThatSplit();
    void thresholdAsSent_data();
    void thresholdAsSent();
    void scanReply_data();
    void scanReply();
    void registerPeriods_data();
    void registerPeriods();
    void channelState_data();
    void channelState();
    void allChannels();
    void allChannelsForms_data();
    void allChannelsForms();
    void singleReading_data();
    void singleReading();
    void recordReply_data();
    void recordReply();
    void recordFields_data();
    void recordFields();
    void newestPastLargest_data();
    void newestPastLargest();
    void clockReply_data();
    void clockReply();
    void conversionFailures();
    void needsRepeat_data();
    void needsRepeat();
};

void ProtocolTest::commands_data()
{
    QTest::addColumn<Build>("build");
    QTest::addColumn<QString>("line");
    // The Build parameter converts each lambda to the column's type; streamed directly, a lambda
    // would not match it.
    const auto row = [](const char* name, Build build, const char* line) {
        QTest::newRow(name) << build << QString::fromUtf8(line);
    };
    row(
        "scan", [] { return Cmd::ScanModules(); }, "SM0.");
    // Module 5, register 1, then a closing 1 that is the same in all the register reads below.
    row(
        "register", [] { return Cmd::ReadRegister(5, 1); }, "M5.1.1.");
    row(
        "register 14 of 31", [] { return Cmd::ReadRegister(31, Register::OtherPeriods); },
        "M31.14.1.");
    // Channels count from 0 but registers from 1: the low threshold of channel 3 is register 4,
    // and the high ones follow from 5. Unit(3) gives 12, just before the analog periods at 13.
    row(
        "low threshold register", [] { return Cmd::ReadRegister(0, Register::LowThreshold(3)); },
        "M0.4.1.");
    row(
        "high threshold register", [] { return Cmd::ReadRegister(0, Register::HighThreshold(0)); },
        "M0.5.1.");
    row(
        "unit register", [] { return Cmd::ReadRegister(0, Register::Unit(3)); }, "M0.12.1.");
    row(
        "analog periods register", [] { return Cmd::ReadRegister(2, Register::AnalogPeriods); },
        "M2.13.1.");
    row(
        "one channel", [] { return Cmd::ReadChannel(3, 6); }, "CR3.6.");
    // The channel is written as given, so -1 goes out with its sign.
    row(
        "double-click on a label", [] { return Cmd::ReadChannel(3, -1); }, "CR3.-1.");
    // 255 takes the place of the channel number and asks for all channels at once.
    row(
        "all channels", [] { return Cmd::ReadAllChannels(12); }, "CR12.255.");
    row(
        "records", [] { return Cmd::ReadRecords(1, 0); }, "RND1.0.");
    // The largest 32-bit index must be written in full, without an exponent.
    row(
        "records after", [] { return Cmd::ReadRecords(31, 2147483647); }, "RND31.2147483647.");
    // Relay C1 is addressed as 6 and C2 as 7; the last field is 1 for on and 0 for off.
    row(
        "C1 on", [] { return Cmd::SwitchRelay(4, Relay::C1, true); }, "QS4.6.1.");
    row(
        "C1 off", [] { return Cmd::SwitchRelay(4, Relay::C1, false); }, "QS4.6.0.");
    row(
        "C2 on", [] { return Cmd::SwitchRelay(0, Relay::C2, true); }, "QS0.7.1.");
    row(
        "C2 off", [] { return Cmd::SwitchRelay(0, Relay::C2, false); }, "QS0.7.0.");
    // The value is rounded to six significant digits, 12.34567 to 12.3457. Its decimal point is
    // also the field separator, so a threshold takes up two fields.
    row(
        "low threshold", [] { return Cmd::SetThreshold(0, 0, ThresholdEnd::At4mA, 12.34567); },
        "TP0.0.0.12.3457.");
    // Seven digits before the point are more than six, so the exponent form is used, with no plus
    // sign or leading zero: 1.23457E6. The 1 before the value is the 20 mA end; the 4 mA end is 0.
    row(
        "high threshold", [] { return Cmd::SetThreshold(3, 1, ThresholdEnd::At20mA, 1234567); },
        "TP3.1.1.1.23457E6.");
    // A unit always fills eight characters: "bar" gets five blanks.
    row(
        "unit filled", [] { return Cmd::SetUnit(3, 1, QStringLiteral("bar")); }, "TJ3.1.bar     .");
    row(
        "unit cut", [] { return Cmd::SetUnit(0, 0, QStringLiteral("kilopascal")); },
        "TJ0.0.kilopasc.");
    // The text is cut to eight characters before it is checked, so a point in ninth place is
    // dropped and not refused.
    row(
        "point beyond the field", [] { return Cmd::SetUnit(0, 2, QStringLiteral("kilopasc.s")); },
        "TJ0.2.kilopasc.");
    row(
        "empty unit", [] { return Cmd::SetUnit(0, 3, QString()); }, "TJ0.3.        .");
    // 65535 is the largest value two bytes hold, the form in which the period registers return it.
    row(
        "period", [] { return Cmd::SetPeriod(5, 7, 65535); }, "TA5.7.65535.");
    row(
        "clock read", [] { return Cmd::ReadClock(); }, "TGC0.");
    row(
        "clock set",
        [] { return Cmd::SetClock(QStringLiteral("05-06-01"), QStringLiteral("12:30:00")); },
        "TC05-06-01.12:30:00.");
    // Empty fields are let through: only forbidden characters are refused, not missing text.
    row(
        "clock set, empty fields", [] { return Cmd::SetClock(QString(), QString()); }, "TC..");
}

void ProtocolTest::commands()
{
    QFETCH(Build, build);
    QTEST(build(), "line");
}

// On the wire: Windows-1250 bytes, CR LF, nothing else.
void ProtocolTest::commandBytes()
{
    // The degree sign, ł and ź each become one byte, so the five characters need three blanks to
    // reach eight. The literal is split after \xB0 because the C behind it would be read as
    // another hex digit.
    QCOMPARE(CommandLine(Cmd::SetUnit(4, 0, QStringLiteral("°C łź"))),
             QByteArray("TJ4.0.\xB0"
                        "C \xB3\x9F   .\r\n"));
    QCOMPARE(CommandLine(Cmd::ScanModules()), QByteArray("SM0.\r\n"));
}

void ProtocolTest::forbiddenFieldChar_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("forbidden"); // empty: the text may go out
    QTest::addColumn<QString>("described");
    QTest::newRow("plain") << "mA"
                           << ""
                           << "";
    QTest::newRow("empty") << ""
                           << ""
                           << "";
    // Letters above the ASCII range may go out; what is refused is the point and the control
    // characters.
    QTest::newRow("blanks and letters of the code page") << "°C łź  "
                                                         << ""
                                                         << "";
    QTest::newRow("date") << "05-06-01"
                          << ""
                          << "";
    // A printable character is described in quotes, a control character by its code.
    QTest::newRow("point") << "12.30"
                           << "."
                           << "\".\"";
    QTest::newRow("CR") << "mA\r"
                        << "\r"
                        << "o kodzie 13";
    // The first offender in the text is the one reported: the LF stands before the point.
    QTest::newRow("LF before a point") << "m\nA.b"
                                       << "\n"
                                       << "o kodzie 10";
    // Built from a QChar, because a C string literal would end at the NUL and leave an empty text.
    QTest::newRow("NUL") << QString(QChar(0)) << QString(QChar(0)) << "o kodzie 0";
    QTest::newRow("DEL") << "m\x7f"
                         << "\x7f"
                         << "o kodzie 127";
}

void ProtocolTest::forbiddenFieldChar()
{
    QFETCH(QString, text);
    QFETCH(QString, forbidden);
    const std::optional<QChar> c = ForbiddenFieldChar(text);
    QCOMPARE(c.has_value(), !forbidden.isEmpty());
    // An allowed text gives no character, so there is nothing to dereference or describe.
    if (c) {
        QCOMPARE(*c, forbidden[0]);
        QTEST(DescribeFieldChar(*c), "described");
    }
}

// A point inside a field would shift all the fields after it, and a line break would end the
// command early.
void ProtocolTest::buildersRefuseFieldsThatSplit_data()
{
    QTest::addColumn<Build>("build");
    QTest::newRow("unit with a point")
        << Build([] { return Cmd::SetUnit(0, 0, QStringLiteral("m.s")); });
    // Sent as it is, this would end the line after "m" and put "QS0" at the start of a second one.
    QTest::newRow("unit with a line break")
        << Build([] { return Cmd::SetUnit(0, 0, QStringLiteral("m\r\nQS0")); });
    QTest::newRow("date with a point") << Build(
        [] { return Cmd::SetClock(QStringLiteral("05.06.01"), QStringLiteral("12:30:00")); });
    QTest::newRow("time with a point")
        << Build([] { return Cmd::SetClock(QStringLiteral("05-06-01"), QStringLiteral("12.30")); });
}

void ProtocolTest::buildersRefuseFieldsThatSplit()
{
    QFETCH(Build, build);
    // Only the start of the message is compared, as the character named in it differs from row to
    // row.
    QVERIFY(FailureOf([&] { build(); }).startsWith(QStringLiteral("Niedozwolony znak")));
}

// Gives the number as it stands after the rounding of SetThreshold: 1234567 is sent as 1.23457E6,
// which reads back as 1234570. An infinite value comes back unchanged.
void ProtocolTest::thresholdAsSent_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<double>("kept");
    QTest::newRow("six digits") << 12.34567 << 12.3457;
    QTest::newRow("exponent") << 1234567.0 << 1234570.0;
    QTest::newRow("small") << 0.00005 << 0.00005;
    QTest::newRow("whole") << -10000.0 << -10000.0;
    QTest::newRow("infinite kept") << qInf() << qInf();
}

void ProtocolTest::thresholdAsSent()
{
    QFETCH(double, value);
    QTEST(ThresholdAsSent(value), "kept");
}

void ProtocolTest::scanReply_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("matches");
    QTest::addColumn<QList<int>>("present");
    // The number is a bit mask: 6 is binary 110, so modules 1 and 2. Module 0 is listed as well,
    // although its bit is not set.
    QTest::newRow("1 and 2") << "RSM6.OK\r\n" << true << QList<int>{0, 1, 2};
    QTest::newRow("bit 0 not read") << "RSM7.OK\r\n" << true << QList<int>{0, 1, 2};
    QTest::newRow("only the MASTER") << "RSM0.OK\r\n" << true << QList<int>{0};
    // 6442450944 is 2^32 + 2^31. Bit 31 is module 31; bit 32 has no module and is dropped without
    // an error.
    QTest::newRow("31, beyond 32 bits ignored") << "RSM6442450944.OK\r\n"
                                                << true << QList<int>{0, 31};
    QTest::newRow("anywhere in the reply") << "xxRSM4.OK\r\n" << true << QList<int>{0, 2};
    QTest::newRow("no OK") << "RSM6.NO\r\n" << false << QList<int>{};
    QTest::newRow("small letters") << "rsm6.ok\r\n" << false << QList<int>{};
    QTest::newRow("error") << "ERROR\r\n" << false << QList<int>{};
}

void ProtocolTest::scanReply()
{
    QFETCH(QString, reply);
    const auto modules = ScanReply(reply);
    QTEST(modules.has_value(), "matches");
    // Without a match there is no list to compare, so the rows that do not match end here.
    if (!modules)
        return;
    QList<int> present;
    for (int m = 0; m < ModuleCount; ++m)
        if ((*modules)[size_t(m)])
            present << m;
    QTEST(present, "present");
}

void ProtocolTest::registerPeriods_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QList<int>>("periods"); // empty: not a register reply
    // Two bytes make one period, high byte first: 1 * 256 + 44 = 300 and 255 * 256 + 255 = 65535.
    QTest::newRow("300 and more") << "RM0.13.1:1,44,0,0,0,5,255,255,\r\n"
                                  << QList<int>{300, 0, 5, 65535};
    // The bytes are added and not masked: 0 * 256 + 300 = 300. A byte above 255 is therefore
    // accepted.
    QTest::newRow("bytes above 255 carry on") << "RM0.14.1:0,300,1,0,0,0,0,0,\r\n"
                                              << QList<int>{300, 256, 0, 0};
    QTest::newRow("seven bytes") << "RM0.13.1:1,44,0,0,0,5,255,\r\n" << QList<int>{};
    // A register reply must begin at the first character, while a scan reply may stand anywhere in
    // the text.
    QTest::newRow("not at start") << " RM0.13.1:1,44,0,0,0,5,255,255,\r\n" << QList<int>{};
}

void ProtocolTest::registerPeriods()
{
    QFETCH(QString, reply);
    QFETCH(QList<int>, periods);
    const auto read = RegisterPeriods(reply);
    QCOMPARE(read.has_value(), !periods.isEmpty());
    if (read)
        QCOMPARE(QList<int>(read->begin(), read->end()), periods);
}

void ProtocolTest::channelState_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<int>("state"); // -1: not of the form
    QTest::newRow("on") << "RCR3.6.1.0-0-0.0-0-0\r\n" << 1;
    // Text after the second triple does not matter, but a triple that is cut short, as two rows
    // below, spoils the match.
    QTest::newRow("off, text after") << "RCR3.7.0.12-1-5.0-0-0xyz\r\n" << 0;
    // The state is returned as the number received and not reduced to on or off.
    QTest::newRow("stored 2") << "RCR0.6.2.0-0-0.0-0-0\r\n" << 2;
    QTest::newRow("second triple cut") << "RCR3.6.1.0-0-0.0-0\r\n" << -1;
    QTest::newRow("double-click form") << "RRI3N6V1\r\n" << -1;
}

void ProtocolTest::channelState()
{
    QFETCH(QString, reply);
    QFETCH(int, state);
    const std::optional<qint32> read = ChannelStateReply(reply);
    // A reply of another form gives no value, which is turned into the -1 of the table.
    QCOMPARE(read.value_or(-1), state);
}

// After the module and 255 come four currents, four states and two triples. Module() and Current()
// convert their text when called, while the states stay text.
void ProtocolTest::allChannels()
{
    const auto reply =
        ParseAllChannels(QStringLiteral("RCR5.255.400.2000.1200.0.1.0.1.0.7-8-9.10-11-12\r\n"));
    QVERIFY(reply);
    QCOMPARE(reply->module, QStringLiteral("5"));
    QCOMPARE(reply->Module(), 5);
    QCOMPARE(reply->Current(0), 400);
    QCOMPARE(reply->Current(1), 2000);
    QCOMPARE(reply->Current(2), 1200);
    QCOMPARE(reply->Current(3), 0);
    QCOMPARE(QStringList(reply->states.begin(), reply->states.end()),
             (QStringList{"1", "0", "1", "0"}));
}

void ProtocolTest::allChannelsForms_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("matches");
    QTest::newRow("text after") << "RCR0.255.1.2.3.4.5.6.7.8.9-9-9.9-9-9.trailing\r\n" << true;
    // The channelState table takes this same text as "on"; the parser for all channels must leave
    // it alone.
    QTest::newRow("one channel's form") << "RCR3.6.1.0-0-0.0-0-0\r\n" << false;
    QTest::newRow("last triple cut") << "RCR0.255.1.2.3.4.5.6.7.8.9-9-9.9-9\r\n" << false;
    QTest::newRow("small letters") << "rcr0.255.1.2.3.4.5.6.7.8.9-9-9.9-9-9\r\n" << false;
}

void ProtocolTest::allChannelsForms()
{
    QFETCH(QString, reply);
    QTEST(ParseAllChannels(reply).has_value(), "matches");
}

void ProtocolTest::singleReading_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QStringList>("numbers");
    QTest::newRow("reading") << "RRI12N3V1234\r\n" << QStringList{"12", "3", "1234"};
    // The groups are returned as text, so leading zeros survive, and what follows the last digit
    // is ignored.
    QTest::newRow("leading zeros kept") << "RRI012N03V0001x\r\n"
                                        << QStringList{"012", "03", "0001"};
    QTest::newRow("discovery's form") << "RCR3.6.1.0-0-0.0-0-0\r\n" << QStringList{};
    QTest::newRow("not at start") << " RRI1N2V3\r\n" << QStringList{};
}

void ProtocolTest::singleReading()
{
    QFETCH(QString, reply);
    QFETCH(QStringList, numbers);
    const auto reading = ParseSingleReading(reply);
    // An empty list in the table stands for a reply that must not match.
    QCOMPARE(reading.has_value(), !numbers.isEmpty());
    if (reading)
        QCOMPARE(QStringList(reading->begin(), reading->end()), numbers);
}

void ProtocolTest::recordReply_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("split");
    QTest::addColumn<QString>("records");
    QTest::addColumn<QString>("module"); // empty: no header form
    QTest::addColumn<QString>("newest");
    // The reply is cut at its first colon. The part behind it keeps its CR LF, and 57, the number
    // after the dash, is the newest index.
    QTest::newRow("header and records") << "RRND1.0-57:1.144.10.85.17.13.5.9.,\r\n"
                                        << true << "1.144.10.85.17.13.5.9.,\r\n"
                                        << "1"
                                        << "57";
    QTest::newRow("header anywhere") << "xRRND31.2-0:\r\n"
                                     << true << "\r\n"
                                     << "31"
                                     << "0";
    // The split needs only a colon; whether the part before it has the form of a header is a
    // separate question, here answered no.
    QTest::newRow("records only") << "R:1.2.3.4.5.6.7.8.,\r\n"
                                  << true << "1.2.3.4.5.6.7.8.,\r\n"
                                  << ""
                                  << "";
    QTest::newRow("first colon ends the header") << "RRND1.0-5:RRND2.0-9:\r\n"
                                                 << true << "RRND2.0-9:\r\n"
                                                 << "1"
                                                 << "5";
    // Only the part before the colon is searched, so a header form among the records is not taken
    // for the header.
    QTest::newRow("header form after the colon") << "R:RRND2.0-9\r\n"
                                                 << true << "RRND2.0-9\r\n"
                                                 << ""
                                                 << "";
    // A correct header form does not help without its colon: there is no split, and the test ends
    // before it parses a header.
    QTest::newRow("no colon") << "RRND1.0-57\r\n"
                              << false << ""
                              << ""
                              << "";
}

void ProtocolTest::recordReply()
{
    QFETCH(QString, reply);
    QFETCH(QString, module);
    const auto parts = SplitRecordReply(reply);
    QTEST(parts.has_value(), "split");
    if (!parts)
        return;
    QTEST(parts->records.toString(), "records");
    const auto header = ParseRecordHeader(parts->header);
    QCOMPARE(header.has_value(), !module.isEmpty());
    if (header) {
        QCOMPARE(header->module, module);
        QTEST(header->newest, "newest");
    }
}

void ProtocolTest::recordFields_data()
{
    QTest::addColumn<QString>("piece"); // up to its ","
    QTest::addColumn<QStringList>("fields");
    // Sensor 10 is module 1, channel 2, since a module has eight sensors: 10 = 1 * 8 + 2.
    QTest::newRow("A3 of module 1")
        << "1.144.10.85.17.13.5.9.," << QStringList{"1", "144", "10", "85", "17", "13", "5", "9"};
    // The point after the eighth field completes the record; whatever stands between it and the
    // comma is ignored.
    QTest::newRow("text after the eighth field")
        << "1.2.3.4.5.6.7.8.extra," << QStringList{"1", "2", "3", "4", "5", "6", "7", "8"};
    QTest::newRow("seven fields") << "1.2.3.4.5.6.7.," << QStringList{};
    QTest::newRow("empty field") << "1..3.4.5.6.7.8.," << QStringList{};
    // Fields are digits only, so a sign or a blank in front makes the whole piece fail.
    QTest::newRow("sign") << "-1.2.3.4.5.6.7.8.," << QStringList{};
    QTest::newRow("blank in front") << " 1.2.3.4.5.6.7.8.," << QStringList{};
}

void ProtocolTest::recordFields()
{
    QFETCH(QString, piece);
    QFETCH(QStringList, fields);
    RecordFields got;
    // MatchRecord gets the bounds of the piece, from 0 to the index of its comma, and fills got.
    // The fields are views, so the text they point into must outlive them.
    const bool matched = MatchRecord(piece, 0, piece.indexOf(u','), got);
    QCOMPARE(matched, !fields.isEmpty());
    if (!matched)
        return;
    QStringList texts;
    for (const QStringView f : got)
        texts << f.toString();
    QCOMPARE(texts, fields);
}

// Past the largest index a request carries exactly when Newest() cannot
// convert it, whatever its leading zeros or its length.
void ProtocolTest::newestPastLargest_data()
{
    QTest::addColumn<QString>("newest");
    QTest::addColumn<bool>("past");
    QTest::newRow("zero") << "0" << false;
    QTest::newRow("the largest") << "2147483647" << false;
    QTest::newRow("one past") << "2147483648" << true;
    // Thirteen characters but still the largest index: the length of the text alone must not
    // decide.
    QTest::newRow("leading zeros") << "0002147483647" << false;
    QTest::newRow("leading zeros, one past") << "0002147483648" << true;
    // As text this sorts before "2147483647", so a plain string comparison would miss it.
    QTest::newRow("eleven digits") << "10000000000" << true;
    // Too large even for 64 bits, so the check cannot count on converting to a wider integer
    // first.
    QTest::newRow("past 64 bits") << "99999999999999999999" << true;
}

void ProtocolTest::newestPastLargest()
{
    QFETCH(QString, newest);
    QFETCH(bool, past);
    const auto header = ParseRecordHeader(QStringLiteral("RRND3.0-%1:").arg(newest));
    QVERIFY(header);
    QCOMPARE(header->NewestPastLargest(), past);
    const QString failure = FailureOf([&] { header->Newest(); });
    // The two answers must agree: Newest() throws exactly when NewestPastLargest() is true, so a
    // caller can ask first and spare itself the exception.
    QCOMPARE(failure != QStringLiteral("(no error)"), past);
    if (!past)
        QCOMPARE(qint64(header->Newest()), newest.toLongLong());
}

void ProtocolTest::clockReply_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("time");
    QTest::addColumn<QString>("date");
    // The date comes first in the reply. Each part is padded to two digits, so 5-3-7 becomes
    // 05-03-07 and 9:4:0 becomes 09:04:00.
    QTest::newRow("one digit") << "RTGC5-3-7.9:4:0\r\n"
                               << "09:04:00"
                               << "05-03-07";
    QTest::newRow("two digits") << "RTGC05-03-07.09:04:00\r\n"
                                << "09:04:00"
                                << "05-03-07";
    // Two digits are the least and not the most: a year of three digits is kept whole.
    QTest::newRow("three digit year") << "RTGC105-3-7.9:4:0\r\n"
                                      << "09:04:00"
                                      << "105-03-07";
    QTest::newRow("tail ignored") << "RTGC5-3-7.23:59:59.123xyz\r\n"
                                  << "23:59:59"
                                  << "05-03-07";
    // With the seconds missing nothing is taken over, and the date stays empty too although it
    // could be read.
    QTest::newRow("no match") << "RTGC5-3-7.9:4\r\n"
                              << ""
                              << "";
    QTest::newRow("not at start") << " RTGC5-3-7.9:4:0\r\n"
                                  << ""
                                  << "";
    QTest::newRow("small letters") << "rtgc5-3-7.9:4:0\r\n"
                                   << ""
                                   << "";
    QTest::newRow("error reply") << "ERROR\r\n"
                                 << ""
                                 << "";
}

void ProtocolTest::clockReply()
{
    QFETCH(QString, reply);
    const ClockFields clock = ClockFieldsOfReply(reply);
    QTEST(clock.time, "time");
    QTEST(clock.date, "date");
}

// A group whose digits do not fit its integer fails with the conversion's
// text when it is read, and only then.
void ProtocolTest::conversionFailures()
{
    const QString big = QStringLiteral("99999999999999999999");
    const QString notInteger = QStringLiteral("'%1' is not a valid integer value").arg(big);
    // Twenty digits do not fit in 64 bits. The mask 6442450944 in the scan table, already past 32
    // bits, still converts.
    QCOMPARE(FailureOf([&] { ScanReply(QStringLiteral("RSM%1.OK").arg(big)); }), notInteger);
    // 4294967296 is 2^32, so a register byte fails at a size that the scan mask accepts.
    QCOMPARE(
        FailureOf([] { RegisterPeriods(QStringLiteral("RM0.13.1:1,4294967296,0,0,0,0,0,0,")); }),
        QStringLiteral("'4294967296' is not a valid integer value"));
    // One more than the largest signed 32-bit value, so it fails by the smallest possible margin.
    QCOMPARE(FailureOf([] { ChannelStateReply(QStringLiteral("RCR0.6.2147483648.0-0-0.0-0-0")); }),
             QStringLiteral("'2147483648' is not a valid integer value"));

    const auto channels =
        ParseAllChannels(QStringLiteral("RCR0.255.400.%1.0.0.0.0.0.0.0-0-0.0-0-0").arg(big));
    // The form matches whatever the size of its numbers: current 0 can still be read, and only
    // asking for current 1 fails.
    QVERIFY(channels);
    QCOMPARE(channels->Current(0), 400);
    QCOMPARE(FailureOf([&] { channels->Current(1); }), notInteger);

    const auto header = ParseRecordHeader(QStringLiteral("RRND40.0-%1:").arg(big));
    QVERIFY(header);
    // The header's module number converts without a check against the number of modules, and the
    // newest index that does not fit leaves it readable.
    QCOMPARE(header->Module(), 40);
    QCOMPARE(FailureOf([&] { header->Newest(); }), notInteger);
}

void ProtocolTest::needsRepeat_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("repeat");
    QTest::newRow("error") << "ERROR\r\n" << true;
    QTest::newRow("timeout") << "TIMEOUT\r\n" << true;
    // The words count anywhere in the reply, even in the middle of an otherwise good one.
    QTest::newRow("inside a reply") << "RCR0.255.1.ERROR.2\r\n" << true;
    QTest::newRow("at the very end") << "xyzTIMEOUT" << true;
    QTest::newRow("error at the very end") << "xyzERROR" << true;
    // The first E is followed by another E, so a search that gives up there and skips on would
    // miss the word starting at the second; the same goes for the two Ts.
    QTest::newRow("after a false start") << "EERRORTTIMEOUT" << true;
    // Each word lacks its last letter, and the second is cut off by the end of the text, which
    // must not count as a match.
    QTest::newRow("cut short") << "ERRO\r\nTIMEOU" << false;
    QTest::newRow("small letters") << "error timeout" << false;
    QTest::newRow("plain reply") << "RSM6.OK\r\n" << false;
    QTest::newRow("empty") << "" << false;
    // Past the first blocks that a search takes at once.
    const QString digits = QString(5000, u'7') + QStringLiteral(".E.T.");
    QTest::newRow("deep in a long reply") << digits + QStringLiteral("TIMEOUT.") << true;
    QTest::newRow("long reply without") << digits + QStringLiteral("TIMEOU.ERRO") << false;
}

void ProtocolTest::needsRepeat()
{
    QFETCH(QString, reply);
    QTEST(NeedsRepeat(reply), "repeat");
}

QTEST_GUILESS_MAIN(ProtocolTest)

#include "test_protocol.moc"
