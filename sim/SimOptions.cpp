/*
 * Turns the command line into a checked SimOptions, a usage text or a complaint. The option list
 * feeds Qt's parser; a second table then range-checks the whole-number options and stores them,
 * while address, module list, periods, pass log and verbosity are handled one by one. Checks run
 * in order and the first failure ends the parse, so the caller sees one complaint. Nothing here
 * prints or exits: the outcome tells the caller which part of the result to use.
 */
#include "sim/SimOptions.h"

#include <QCommandLineParser>
#include <functional>

namespace sim
{
namespace
{

const char kDescription[] =
    "Simulates the MASTER of a Telvaro measuring system on TCP: answers the client's\n"
    "commands, keeps module settings, relays and a running clock, and measures every\n"
    "channel of the present modules into numbered records. One connection is served\n"
    "at a time; the next waits until it ends. Stop it with Ctrl+C (SIGINT) or SIGTERM.";

const char kExamples[] =
    "\nExamples:\n"
    "  telvaro-sim --port 10001                      MASTER, SLAVE 1 and SLAVE 2 on port 10001\n"
    "  telvaro-sim --port 10001 --modules 0-3,7      modules 0..3 and 7\n"
    "  telvaro-sim --port 10001 --tick-ms 10 --history 3600\n"
    "                                                an hour of records ready, 100x speed\n"
    "  telvaro-sim --port 10001 --timeout-every 5 --blank-lines 2\n"
    "                                                a noisy bus for training\n"
    "  telvaro-sim --port 10001 --masters 256 --modules all --periods 1\n"
    "                                                256 MASTERs on ports 10001..10256,\n"
    "                                                32 modules each, 8 records a second\n"
    "                                                per module\n"
    "\nPort 1001, the client's default, is below 1024: on Linux it needs root or\n"
    "CAP_NET_BIND_SERVICE; any other port works as well.\n";

// One whole-number option: its name without the dashes, the inclusive range and where the value
// goes. apply runs after the range check, so it may narrow the value without a check of its own.
struct IntOption {
    const char* name;
    int min;
    int max;
    std::function<void(SimOptions&, int)> apply;
};

// Each name must also stand in Options(); one that the parser does not know counts as unset and
// empty and would be passed over. The ranges keep the casts in the setters lossless: a port ends
// at 65535 for quint16, a seed at 2147483647 for quint32.
const IntOption kIntOptions[] = {
    {"port", 0, 65535, [](SimOptions& o, int v) { o.port = quint16(v); }},
    {"masters", 1, kMaxMasters, [](SimOptions& o, int v) { o.masters = v; }},
    {"tick-ms", 1, 60000, [](SimOptions& o, int v) { o.tickMs = v; }},
    {"history", 0, 1000000, [](SimOptions& o, int v) { o.history = v; }},
    {"measure-for", 0, 2147483647, [](SimOptions& o, int v) { o.measureFor = v; }},
    {"memory", 1, 1000000, [](SimOptions& o, int v) { o.device.memory = v; }},
    {"seed", 0, 2147483647, [](SimOptions& o, int v) { o.device.seed = quint32(v); }},
    {"delay-ms", 0, 600000, [](SimOptions& o, int v) { o.faults.delayMs = v; }},
    {"error-every", 1, 1000000000, [](SimOptions& o, int v) { o.faults.errorEvery = v; }},
    {"timeout-every", 1, 1000000000, [](SimOptions& o, int v) { o.faults.timeoutEvery = v; }},
    {"silent-after", 0, 1000000000, [](SimOptions& o, int v) { o.faults.silentAfter = v; }},
    {"close-after", 1, 1000000000, [](SimOptions& o, int v) { o.faults.closeAfter = v; }},
    {"close-mid-reply", 1, 1000000000, [](SimOptions& o, int v) { o.faults.closeMidReply = v; }},
    {"blank-lines", 0, 1000, [](SimOptions& o, int v) { o.faults.blankLines = v; }},
    {"multiline-every", 1, 1000000000, [](SimOptions& o, int v) { o.faults.multilineEvery = v; }},
};

// An option with a default value reads as that text even when it is not given, so the default
// passes the same checks as a user's value. The ones without a default, such as the faults and
// measure-for, read as empty, and the initial value in SimOptions stands. A default here therefore
// overrides the one in the struct, and the two should be changed together.
QList<QCommandLineOption> Options()
{
    return {
        {"address", "Address to listen on (default 127.0.0.1).", "ip", "127.0.0.1"},
        {"port", "TCP port (default 1001; 0 takes a free port, printed at start).", "n", "1001"},
        {"masters",
         "MASTERs served, each a system of its own, on consecutive ports from --port "
         "(with --port 0 on free ports, each printed at start; default 1, at most 1024).",
         "n", "1"},
        {"modules",
         "Present modules, e.g. 0,1,2,5 or 0-3,7 or all (default 0,1,2). "
         "Module 0, the MASTER, is always present.",
         "list", "0,1,2"},
        {"tick-ms",
         "Real milliseconds per device second (default 1000; 10 runs 100x "
         "faster, clock included).",
         "ms", "1000"},
        {"history",
         "Device seconds measured before listening, so records are ready at "
         "once (default 0).",
         "s", "0"},
        {"measure-for",
         "Device seconds measured after the start; then the clocks stand still and no "
         "record is made, but every command is answered (default: for ever).",
         "s"},
        {"periods",
         "Storing periods in seconds every module starts with: one for all eight "
         "channels, or eight for A1..C2 (default 5,10,15,30,60,60,60,0).",
         "list"},
        {"memory", "Records kept per module; the oldest go first (default 4096).", "n", "4096"},
        {"seed", "Seed of the measurement noise (default 1).", "n", "1"},
        {"delay-ms", "Fault: every reply leaves this many ms late.", "ms"},
        {"error-every", "Fault: every n-th command gets ERROR and is not carried out.", "n"},
        {"timeout-every", "Fault: every n-th command gets TIMEOUT and is not carried out.", "n"},
        {"silent-after", "Fault: no reply to any command after the n-th (0: none at all).", "n"},
        {"close-after", "Fault: close the connection after replying to the n-th command.", "n"},
        {"close-mid-reply", "Fault: send half of the reply to the n-th command, then close.", "n"},
        {"blank-lines", "Fault: n empty or blank-only lines before every reply.", "n"},
        {"multiline-every",
         "Fault: every n-th reply in the two-line form (xxx-... then "
         "xxx END).",
         "n"},
        {"pass-log",
         "Write a line for every record download pass of a client into the file: "
         "port, first and last ms, records sent.",
         "file"},
        {"verbose", "Print every command and reply, and connection events."},
    };
}

} // namespace

// Gives a mask with bit m set for module m. Each item is split at "-", and a single number is a
// range whose two ends are the same string. "0-3,7" sets bits 0 to 3 (0x0f) and bit 7 (0x80),
// which gives 0x8f. Blanks around items and numbers are allowed; an empty item, "3-1" or "1-2-3"
// makes the whole list invalid.
std::optional<quint32> ParseModuleList(const QString& text)
{
    const QString list = text.trimmed();
    if (list == QLatin1String("all"))
        return 0xffffffffu;
    quint32 mask = 0;
    for (const QString& item : list.split(',')) {
        const QStringList ends = item.trimmed().split('-');
        if (ends.size() > 2)
            return std::nullopt;
        bool okFirst = false;
        bool okLast = false;
        // An empty end fails to convert, so "-3" and "2-" are refused here rather than read as a
        // negative number or an open range.
        const int first = ends.front().trimmed().toInt(&okFirst);
        const int last = ends.back().trimmed().toInt(&okLast);
        if (!okFirst || !okLast || first < 0 || last > kModuleCount - 1 || first > last)
            return std::nullopt;
        for (int m = first; m <= last; ++m)
            mask |= 1u << m;
    }
    // "5" becomes 0x21: the MASTER's bit is added without a complaint.
    return mask | 1u;
}

// With one item every channel takes it, so "1" gives eight times 1; with eight, item k goes to
// channel k. Two to seven items are refused rather than filled up, and one bad item refuses the
// whole list.
std::optional<std::array<quint16, kChannelCount>> ParsePeriodList(const QString& text)
{
    const QStringList items = text.split(',');
    if (items.size() != 1 && items.size() != kChannelCount)
        return std::nullopt;
    std::array<quint16, kChannelCount> periods{};
    for (int k = 0; k < kChannelCount; ++k) {
        bool ok = false;
        const int seconds = items.value(items.size() == 1 ? 0 : k).trimmed().toInt(&ok);
        if (!ok || seconds < 0 || seconds > 65535)
            return std::nullopt;
        periods[size_t(k)] = quint16(seconds);
    }
    return periods;
}

// Uses parse(), which reports errors back, where process() would print and end the program itself.
// Syntax errors come first, then help, so "--help" wins over a bad value elsewhere on the line but
// not over an unknown option.
ParsedOptions ParseOptions(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(kDescription));
    const QCommandLineOption help = parser.addHelpOption();
    parser.addOptions(Options());

    ParsedOptions parsed;
    // Returns a copy of parsed as it is so far. Options stored before the failure stay in it, so
    // on Invalid only the text is meant for use.
    const auto invalid = [&parsed](const QString& complaint) {
        parsed.outcome = OptionsOutcome::Invalid;
        parsed.text = complaint + "\nTry 'telvaro-sim --help' for the options.";
        return parsed;
    };
    if (!parser.parse(arguments))
        return invalid(parser.errorText());
    // addHelpOption() also defines "help-all", which the returned option does not cover.
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        parsed.outcome = OptionsOutcome::Help;
        parsed.text = parser.helpText() + QString::fromLatin1(kExamples);
        return parsed;
    }
    if (!parser.positionalArguments().isEmpty())
        return invalid("unexpected argument '" + parser.positionalArguments().front() + "'");

    SimOptions& options = parsed.options;
    if (!options.address.setAddress(parser.value("address")))
        return invalid("invalid value for --address: '" + parser.value("address") + "'");
    const auto modules = ParseModuleList(parser.value("modules"));
    if (!modules)
        return invalid("invalid value for --modules: '" + parser.value("modules") +
                       "' (numbers 0..31, e.g. 0,1,2,5 or 0-3,7)");
    options.device.modules = *modules;
    for (const IntOption& o : kIntOptions) {
        const QString name = QString::fromLatin1(o.name);
        // Only an option that is neither given nor has a default is left alone. "--port=" counts
        // as given with an empty value, goes on to the conversion and is refused there.
        if (!parser.isSet(name) && parser.value(name).isEmpty())
            continue;
        bool ok = false;
        const qlonglong value = parser.value(name).toLongLong(&ok);
        if (!ok || value < o.min || value > o.max)
            return invalid(QStringLiteral("invalid value for --%1: '%2' (%3..%4)")
                               .arg(name, parser.value(name))
                               .arg(o.min)
                               .arg(o.max));
        o.apply(options, int(value));
    }
    if (parser.isSet("periods")) {
        const auto periods = ParsePeriodList(parser.value("periods"));
        if (!periods)
            return invalid("invalid value for --periods: '" + parser.value("periods") +
                           "' (one or eight numbers 0..65535, e.g. 1 or 5,10,15,30,60,60,60,0)");
        options.device.periods = *periods;
    }
    // The last port is port + masters - 1: 256 from 10001 end at 10256, while 1000 from 65000
    // would end at 65999 and are refused. With port 0 each server gets a port from the system, so
    // there is no run to check.
    if (options.port != 0 && int(options.port) + options.masters - 1 > 65535)
        return invalid(QStringLiteral("--masters %1 from --port %2 runs past port 65535")
                           .arg(options.masters)
                           .arg(options.port));
    options.passLog = parser.value("pass-log");
    options.verbose = parser.isSet("verbose");
    return parsed;
}

} // namespace sim
