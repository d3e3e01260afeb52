// The simulator's command parser: command lines of any kind against a running
// device. Checked: every command gets one reply line within the line limit;
// every reply of a form the client reads is read by the client's own parsers
// without a conversion error (a record reply loses no record); and every
// write the simulator acknowledges reads back as the client reads it: a
// threshold as a finite number within the digits its register holds, a unit,
// a period, a relay state, the clock.
//
// Input: command lines, one a line; an empty line lets the device run for a
// few seconds.

#include "FuzzCheck.h"
#include "model/Codepage.h"
#include "model/Convert.h"
#include "model/Error.h"
#include "model/SystemModel.h"
#include "monitor/RecordDecoder.h"
#include "monitor/RecordList.h"
#include "protocol/Replies.h"
#include "sim/Commands.h"
#include "sim/Device.h"
#include "sim/NumberText.h"

#include <QTimeZone>
#include <cmath>

namespace
{

// The client's parsers take a reply with its line end, while Ask passes on only replies that hold
// neither CR nor LF, so the CR LF is put on here.
QString ClientReply(const QByteArray& line)
{
    return FromCp1250(line) + u"\r\n"_qs;
}

// Runs f and turns an Error it throws into a finding that shows the first 300 characters of the
// reply and the conversion's message. Left uncaught, the Error would end the run without naming
// the reply.
template <typename F> void Converts(F f, const char* what, const QByteArray& reply)
{
    try {
        f();
    } catch (const Error& e) {
        Broken(what, FromCp1250(reply).left(300) + u'\n' + e.message());
    }
}

// Both the input's commands and the read-backs of CheckReadBack go through here, so the rules for
// a reply hold for either. The limit counts bytes, without the line end that ClientReply adds.
QByteArray Ask(sim::Device& device, const QByteArray& command)
{
    const QByteArray reply = sim::Answer(device, command);
    CHECK(!reply.isEmpty(), "an empty reply", FromCp1250(command));
    CHECK(!reply.contains('\n') && !reply.contains('\r'), "a reply of more than one line",
          Shown(FromCp1250(reply)));
    CHECK(reply.size() <= sim::kReplyLimit, "a reply over the line limit",
          QString::number(reply.size()));
    return reply;
}

// A reply of a form the client reads must convert as the client reads it.
void CheckClientReads(const QByteArray& reply, SystemModel& model, RecordList& list)
{
    const QString text = ClientReply(reply);
    if (reply.startsWith("RM")) {
        Converts([&] { RegisterText(text); }, "a register reply the client cannot read", reply);
        Converts([&] { CHECK(RegisterPeriods(text).has_value(), "a register reply of no form"); },
                 "register periods the client cannot read", reply);
    } else if (reply.startsWith("RRND")) {
        RecordDecoder decoder(model, list);
        Converts(
            [&] {
                const RecordDecoder::Outcome outcome = decoder.TakeApart(text);
                CHECK(!outcome.error, "a record the client cannot convert", text.left(300));
                // Each record of a reply is counted by its comma, so a reply with three commas
                // must give three records and one without a comma none.
                CHECK(outcome.recordsTaken == int(reply.count(',')),
                      "records of the reply not taken", text.left(300));
            },
            "a record reply the client cannot read", reply);
    } else if (reply.startsWith("RSM")) {
        Converts([&] { CHECK(ScanReply(text).has_value(), "a scan of no form"); },
                 "a scan the client cannot read", reply);
    } else if (reply.startsWith("RCR") && reply.contains(".255.")) {
        // Channel 255 asks for all channels at once. This branch has to stand before the plain RCR
        // one, which expects the form with a single state.
        Converts(
            [&] {
                const auto all = ParseAllChannels(text);
                CHECK(all.has_value(), "an all-channels reply of no form", text);
                // The results are dropped: these calls are made for the Error a group throws when
                // it does not convert.
                all->Module();
                for (int k = 0; k < AnalogCount; ++k)
                    all->Current(k);
            },
            "an all-channels reply the client cannot read", reply);
    } else if (reply.startsWith("RCR")) {
        Converts([&] { CHECK(ChannelStateReply(text).has_value(), "a relay reply of no form"); },
                 "a relay reply the client cannot read", reply);
    } else if (reply.startsWith("RRI")) {
        CHECK(ParseSingleReading(text).has_value(), "a reading of no form", text);
    } else if (reply.startsWith("RTGC")) {
        CHECK(!ClockFieldsOfReply(text).time.isEmpty(), "a clock of no form", text);
    }
}

// The fields of a write command as the simulator took them.
QList<QByteArray> Fields(const QByteArray& command, qsizetype word, int count)
{
    // Skips the command word, takes count fields up to their dots, and leaves the rest whole,
    // since a number may hold a dot itself: "TP1.0.2.12.5." with word 2 and count 3 gives 1, 0, 2
    // and 12.5. The dots must be there: a missing one makes indexOf return -1 and the next field
    // start again at 0. Hence it is called only for acknowledged commands.
    QList<QByteArray> fields;
    qsizetype at = word;
    for (int i = 0; i < count; ++i) {
        const qsizetype dot = command.indexOf('.', at);
        fields.append(command.mid(at, dot - at));
        at = dot + 1;
    }
    fields.append(command.mid(at, command.size() - at - 1)); // up to the final "."
    return fields;
}

// Counts the significant digits of a number's text: leading zeros and the exponent do not count,
// zeros after the first other digit do. "0.0250" gives 3, "1.20E3" also 3. A zero gives 1, so the
// tolerance made from it never exceeds the value itself.
int Digits(const QString& number)
{
    int digits = 0;
    bool started = false;
    for (QChar c : number) {
        if (c == u'E' || c == u'e')
            break;
        if (c >= u'1' && c <= u'9')
            started = true;
        if (started && c.isDigit())
            ++digits;
    }
    return std::max(digits, 1);
}

void CheckReadBack(sim::Device& device, const QByteArray& command, const QByteArray& reply)
{
    // The branch is chosen by the reply, not the command, so a command that got none of these
    // acknowledgements is not read back.
    if (reply.startsWith("RTP")) {
        const QList<QByteArray> f = Fields(command, 2, 3);
        const double value = *sim::ParseNumber(f[3]);
        // Two groups of registers, one per kind of threshold: channel 2 is read from register 7
        // when the third field is 1, otherwise from register 3.
        const int reg = (f[2].toInt() == 1 ? 5 : 1) + f[1].toInt();
        const QByteArray read = Ask(device, "M" + f[0] + '.' + QByteArray::number(reg) + ".1.");
        const QString stored = RegisterText(ClientReply(read));
        double back = 0;
        Converts([&] { back = StrToFloat(stored); }, "a threshold written reads back as no number",
                 read);
        // Within one unit of the last digit the register holds.
        const double tolerance = std::fabs(value) * std::pow(10.0, 1 - Digits(stored));
        // For 123.456 stored as "123.5" the four digits allow 0.123, and the difference is 0.044.
        // A written zero allows nothing and must come back as exactly zero.
        CHECK(std::isfinite(back) && std::fabs(back - value) <= tolerance,
              "a threshold written reads back far from its value",
              QStringLiteral("%1 stored as %2").arg(FromCp1250(f[3]), stored));
    } else if (reply.startsWith("RTJ")) {
        const QList<QByteArray> f = Fields(command, 2, 2);
        const QByteArray read =
            Ask(device, "M" + f[0] + '.' + QByteArray::number(9 + f[1].toInt()) + ".1.");
        // A short unit is expected back filled up with blanks to the register's size; the text
        // then ends at the first NUL, if it holds one.
        QByteArray unit = f[2].leftJustified(sim::kRegisterSize, ' ');
        if (unit.contains('\0'))
            unit.truncate(unit.indexOf('\0'));
        CHECK(RegisterText(ClientReply(read)) == FromCp1250(unit),
              "a unit written reads back otherwise", Shown(FromCp1250(read)));
    } else if (reply.startsWith("RTA")) {
        const QList<QByteArray> f = Fields(command, 2, 2);
        const int k = f[1].toInt();
        // Four periods share a register: channel 6 is read from register 14, at place 2.
        const QByteArray read = Ask(device, "M" + f[0] + (k < 4 ? ".13.1." : ".14.1."));
        const auto periods = RegisterPeriods(ClientReply(read));
        CHECK(periods && (*periods)[size_t(k % 4)] == f[2].toInt(),
              "a period written reads back otherwise", Shown(FromCp1250(read)));
    } else if (reply.startsWith("RQS")) {
        const QList<QByteArray> f = Fields(command, 2, 2);
        const QByteArray read = Ask(device, "CR" + f[0] + '.' + f[1] + '.');
        const auto state = ChannelStateReply(ClientReply(read));
        CHECK(state && *state == f[2].toInt(), "a relay switched reads back otherwise",
              Shown(FromCp1250(read)));
    } else if (reply.startsWith("RTC")) {
        const QByteArray read = Ask(device, "TGC0.");
        // The acknowledgement repeats the clock between its first three and last three characters.
        // The device is not stepped between the two commands, so even the seconds have to agree.
        CHECK(read == "RTGC" + reply.mid(3, reply.size() - 6), "the clock set reads back otherwise",
              Shown(FromCp1250(read + " / " + reply)));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    sim::DeviceConfig config;
    config.modules = 0b100111;
    config.memory = 40;
    // A fixed seed and start time let the same input give the same run again.
    config.seed = 7;
    // Ten seconds before the year ends, so a few steps can carry the clock over every field from
    // seconds to year.
    config.clock = QDateTime(QDate(2026, 12, 31), QTime(23, 59, 50), QTimeZone::utc());
    sim::Device device(config);
    SystemModel model;
    RecordList list;
    int lines = 0;
    for (QByteArray command : Input(data, size).split('\n')) {
        // Bounds the time of one run; empty lines count too, and what follows the 200th line is
        // ignored.
        if (++lines > 200)
            break;
        // Only one CR is taken off, so input with CR LF ends works and any further CR reaches the
        // parser. A line of a single CR counts as empty.
        if (command.endsWith('\r'))
            command.chop(1);
        if (command.isEmpty()) {
            for (int s = 0; s < 7; ++s)
                device.step();
            continue;
        }
        // The device, model and list live through the whole input, so a command meets what earlier
        // lines have set.
        const QByteArray reply = Ask(device, command);
        CheckClientReads(reply, model, list);
        CheckReadBack(device, command, reply);
    }
    return 0;
}
