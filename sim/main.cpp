#include "sim/Device.h"
#include "sim/SignalPipe.h"
#include "sim/SimOptions.h"
#include "sim/SimServer.h"
#include "sim/Ticker.h"

#include <QCoreApplication>
#include <cstdio>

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

    sim::SignalPipe signalPipe;
    if (!signalPipe.install()) {
        Say(stderr, QStringLiteral("telvaro-sim: cannot set up the signal handlers"));
        return 1;
    }
    QObject::connect(&signalPipe, &sim::SignalPipe::stopRequested, &app, [](int signal) {
        Say(stdout, QStringLiteral("telvaro-sim: stopped by signal %1").arg(signal));
        QCoreApplication::quit();
    });

    // The history is measured up to the present, so its records end at "now".
    sim::DeviceConfig config = options.device;
    config.clock = QDateTime::currentDateTime().addSecs(-options.history);
    sim::Device device(config);
    for (int i = 0; i < options.history; ++i)
        device.step();

    sim::SimServer server(device, options.faults);
    server.setVerbose(options.verbose);
    if (!server.listen(options.address, options.port)) {
        Say(stderr, QStringLiteral("telvaro-sim: cannot listen on %1:%2: %3")
                        .arg(options.address.toString())
                        .arg(options.port)
                        .arg(server.errorString()));
        return 1;
    }
    sim::Ticker ticker(device, options.tickMs);
    ticker.start();

    Say(stdout,
        QStringLiteral("telvaro-sim listening on %1:%2 (modules %3, %4 ms per device second)")
            .arg(options.address.toString())
            .arg(server.port())
            .arg(QString::fromLatin1(ModuleList(device.moduleMask())))
            .arg(options.tickMs));
    return QCoreApplication::exec();
}
