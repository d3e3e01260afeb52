/*
 * Starts the simulator: reads the options, sets up signal handling and the optional pass log, then
 * builds one device and one server per MASTER and lets a single ticker drive all devices.
 * Everything lives on main's stack, so the order of declaration is also the order of teardown in
 * reverse: ticker, servers and devices go before the pass log and its file. The exit code is 0
 * after help or a stop by signal, 2 for bad options and 1 when something cannot be set up.
 */
#include "sim/Device.h"
#include "sim/SignalPipe.h"
#include "sim/SimOptions.h"
#include "sim/SimServer.h"
#include "sim/Ticker.h"

#include <QCoreApplication>
#include <QFile>
#include <cstdio>
#include <memory>
#include <optional>
#include <sys/resource.h>
#include <vector>

namespace
{

QByteArray ModuleList(quint32 mask)
{
    QByteArrayList modules;
    for (int m = 0; m < sim::kModuleCount; ++m) {
        if (mask >> m & 1u)
            modules << QByteArray::number(m);
    }
    return modules.join(',');
}

void Say(FILE* stream, const QString& text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    if (!text.endsWith('\n'))
        std::fputc('\n', stream);
    std::fflush(stream);
}

// Each MASTER takes a listening socket and a connection, and one more
// connection may wait for it: a few hundred MASTERs pass the usual soft limit
// of 1024 open files.
void AllowFilesFor(int masters)
{
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0)
        return;
    // Three descriptors per MASTER and 64 for the rest of the process: 256 need 832, 1024 need
    // 3136. The soft limit is only ever raised, and no further than the hard limit, which needs no
    // privilege.
    const rlim_t needed = rlim_t(masters) * 3 + 64;
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < needed) {
        files.rlim_cur =
            files.rlim_max == RLIM_INFINITY ? needed : std::min(needed, files.rlim_max);
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

// The server keeps a reference to the device, so it stands second and is destroyed first.
struct Master {
    std::unique_ptr<sim::Device> device;
    std::unique_ptr<sim::SimServer> server;
};

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("telvaro-sim"));

    const sim::ParsedOptions parsed = sim::ParseOptions(QCoreApplication::arguments());
    if (parsed.outcome == sim::OptionsOutcome::Help) {
        Say(stdout, parsed.text);
        return 0;
    }
    if (parsed.outcome == sim::OptionsOutcome::Invalid) {
        Say(stderr, "telvaro-sim: " + parsed.text);
        return 2;
    }
    const sim::SimOptions& options = parsed.options;
    AllowFilesFor(options.masters);

    sim::SignalPipe signalPipe;
    if (!signalPipe.install()) {
        Say(stderr, QStringLiteral("telvaro-sim: cannot set up the signal handlers"));
        return 1;
    }
    // Runs in the event loop, not in the handler, so printing and quitting are allowed here. A
    // signal that comes during setup waits in the socket pair until exec() runs.
    QObject::connect(&signalPipe, &sim::SignalPipe::stopRequested, &app, [](int signal) {
        Say(stdout, QStringLiteral("telvaro-sim: stopped by signal %1").arg(signal));
        QCoreApplication::quit();
    });

    // Declared before the servers, because a connection still open at exit writes its last pass
    // from its destructor, and the file must be open then.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> passFile(nullptr, &std::fclose);
    std::optional<sim::PassLog> passLog;
    if (!options.passLog.isEmpty()) {
        passFile.reset(std::fopen(QFile::encodeName(options.passLog).constData(), "w"));
        if (!passFile) {
            Say(stderr, QStringLiteral("telvaro-sim: cannot write %1").arg(options.passLog));
            return 1;
        }
        // A line at a time, so a reader finds every finished pass while the
        // simulator runs on.
        std::setvbuf(passFile.get(), nullptr, _IOLBF, 0);
        passLog.emplace(passFile.get());
    }

    // The history is measured up to the present, so its records end at "now".
    const QDateTime start = QDateTime::currentDateTime().addSecs(-options.history);
    std::vector<Master> masters(size_t(options.masters));
    std::vector<sim::Device*> devices;
    for (int i = 0; i < options.masters; ++i) {
        sim::DeviceConfig config = options.device;
        // All devices start from the same moment, so their clocks agree. With a history of 3600
        // each begins an hour back and makes 3600 steps before its server listens.
        config.clock = start;
        config.seed = options.device.seed + quint32(i);
        Master& master = masters[size_t(i)];
        master.device = std::make_unique<sim::Device>(config);
        for (int s = 0; s < options.history; ++s)
            master.device->step();
        devices.push_back(master.device.get());

        master.server = std::make_unique<sim::SimServer>(*master.device, options.faults);
        master.server->setVerbose(options.verbose);
        if (passLog)
            master.server->setPassLog(&*passLog);
        // The sum fits: ParseOptions() has refused a run of ports past 65535.
        const quint16 port = options.port == 0 ? 0 : quint16(options.port + i);
        if (!master.server->listen(options.address, port)) {
            Say(stderr, QStringLiteral("telvaro-sim: cannot listen on %1:%2: %3")
                            .arg(options.address.toString())
                            .arg(port)
                            .arg(master.server->errorString()));
            return 1;
        }
        // Set after listen(), since with port 0 the real number is known only then.
        if (options.masters > 1)
            master.server->setLogPrefix(QByteArray::number(master.server->port()) + ": ");
    }
    // Started after all histories are done: the ticker counts from start(), so the time spent on
    // setup is not made up as device seconds.
    sim::Ticker ticker(devices, options.tickMs);
    if (options.measureFor >= 0)
        ticker.setLimit(options.measureFor);
    ticker.start();

    // Every MASTER listens before the first line goes out, so a reader may
    // connect to each port as soon as it has read its line.
    const QString modules = QString::fromLatin1(ModuleList(options.device.modules | 1u));
    // Prints the port each server really has, which is how a reader learns it when --port was 0.
    for (int i = 0; i < options.masters; ++i) {
        const QString which =
            options.masters == 1
                ? QString()
                : QStringLiteral("MASTER %1 of %2, ").arg(i + 1).arg(options.masters);
        Say(stdout, QStringLiteral("telvaro-sim listening on %1:%2 (%3modules %4, %5 ms per "
                                   "device second)")
                        .arg(options.address.toString())
                        .arg(masters[size_t(i)].server->port())
                        .arg(which, modules)
                        .arg(options.tickMs));
    }
    return QCoreApplication::exec();
}
