#include "archive/MasterLease.h"
#include "collect/CollectSettings.h"
#include "collect/Collector.h"
#include "collect/Journal.h"
#include "collect/ProcessSignals.h"
#include "collect/StatusReport.h"
#include "collect/Systemd.h"
#include "model/Error.h"
#include "publish/OutboxPosition.h"

#include <QCoreApplication>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

namespace
{

const char* const Usage =
    "Usage: telvaro-collect [--config FILE]\n"
    "       telvaro-collect --status [--config FILE]\n"
    "       telvaro-collect --help | --version\n"
    "\n"
    "The collector without a window: polls every MASTER of its settings file, each\n"
    "on a thread of its own, and keeps their records in the archive. A MASTER is\n"
    "polled by one station of the plant at a time: a second collector given the\n"
    "same MASTERs stands by and takes over those whose owner has gone.\n"
    "\n"
    "  --config FILE  The settings file (default /etc/telvaro/collect.ini).\n"
    "  --status       Print each MASTER's state from the archive's status table,\n"
    "                 as every collector of the plant writes it, and exit.\n"
    "  --help         Print this text and exit.\n"
    "  --version      Print the program's version and the Qt version, and exit.\n"
    "\n"
    "Signals: SIGTERM and SIGINT stop it (the reply under way finishes, what was\n"
    "downloaded is committed, the leases are released), SIGHUP reads the settings\n"
    "file again and restarts only the MASTERs whose section changed, SIGUSR1 writes\n"
    "every MASTER's command log to standard error.\n";

// SIGTERM's whole way out: the replies under way, the commit, the leases.
constexpr int StopBudgetMs = 1800;
constexpr int TrimSeconds = 10;

struct Options {
    QString config = QString::fromLatin1(DefaultCollectSettingsPath);
    bool status = false;
};

// nullopt with the exit code set when the command line is answered or wrong.
std::optional<Options> ParseOptions(int argc, char* argv[], int& exitCode)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--help") == 0) {
            std::fputs(Usage, stdout);
            exitCode = std::fflush(stdout) == 0 ? 0 : 1;
            return std::nullopt;
        }
        if (std::strcmp(a, "--version") == 0) {
            std::printf("telvaro-collect %s (Qt %s)\n", TELVARO_VERSION, qVersion());
            exitCode = std::fflush(stdout) == 0 ? 0 : 1;
            return std::nullopt;
        }
        if (std::strcmp(a, "--status") == 0) {
            o.status = true;
        } else if (std::strcmp(a, "--config") == 0 && i + 1 < argc) {
            o.config = QString::fromLocal8Bit(argv[++i]);
        } else if (std::strncmp(a, "--config=", 9) == 0) {
            o.config = QString::fromLocal8Bit(a + 9);
        } else {
            std::fprintf(stderr, "telvaro-collect: unknown option %s\n\n%s", a, Usage);
            exitCode = 2;
            return std::nullopt;
        }
    }
    return o;
}

int PrintStatus(const CollectSettings& settings)
{
    CollectorStatusTable table(settings.archive);
    const std::vector<MasterStatus> rows = table.Read();
    if (rows.empty()) {
        std::printf("%s\n", QStringLiteral("Żaden kolektor nie zapisał stanu w archiwum %1.")
                                .arg(ArchiveDescription(settings.archive))
                                .toLocal8Bit()
                                .constData());
    } else {
        // A collector writes every StatusSeconds; three missed writes tell that it is gone.
        const QString text =
            FormatStatus(rows, QDateTime::currentDateTimeUtc(), qint64(settings.statusSeconds) * 3);
        std::fputs(text.toLocal8Bit().constData(), stdout);
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const OutboxRow& row : OutboxPosition::ReadAll(settings.archive))
        std::printf("%s\n", (QStringLiteral("MQTT ") + OutboxRowText(row) +
                             QStringLiteral(" (stan z ") + AgeText(row.updated, now) + u')')
                                .toLocal8Bit()
                                .constData());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char* argv[])
{
    // Hundreds of stations' threads would each get an allocation arena of
    // their own (up to eight a core), every one keeping what its thread
    // freed: a few arenas keep the collector's memory near what it uses.
    mallopt(M_ARENA_MAX, 4);
    // Every station's thread runs an event loop: Qt's plain Unix one rather
    // than a GLib main context a thread, which costs each of hundreds of
    // threads memory and a wake-up pipe of its own for nothing the collector
    // uses.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    int exitCode = 0;
    const std::optional<Options> options = ParseOptions(argc, argv, exitCode);
    if (!options)
        return exitCode;
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("telvaro-collect"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TELVARO_VERSION));

    CollectSettings settings;
    try {
        settings = LoadCollectSettings(options->config, CollectorArchiveFile());
        if (options->status)
            return PrintStatus(settings);
    } catch (const Error& e) {
        journal::Write(journal::Priority::Error, e.message());
        return 1;
    }

    ProcessSignals processSignals;
    if (!processSignals.Install()) {
        journal::Write(journal::Priority::Error,
                       QStringLiteral("nie można przechwycić sygnałów procesu"));
        return 1;
    }
    // A socket the MASTER closed must not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    Collector collector(options->config, std::move(settings));
    QObject::connect(&processSignals, &ProcessSignals::Received, &app, [&](int signal) {
        switch (signal) {
        case SIGHUP:
            systemd::Reloading();
            collector.Reload();
            systemd::Ready();
            break;
        case SIGUSR1:
            collector.DumpLogs();
            break;
        default: {
            systemd::Stopping();
            collector.Stop(StopBudgetMs);
            std::fflush(stderr);
            // Everything handed over is committed and the leases are
            // released: the process ends without tearing down the rest. A
            // station that did not end in time still runs on its thread,
            // and closing the SQLite archive would first copy its WAL into
            // the file (seconds at a large WAL), which the next open does
            // as well.
            std::_Exit(0);
        }
        }
    });
    // What the catch-up of a full memory or a flood of replies left freed
    // goes back to the system rather than staying in the arenas' free lists.
    auto* trim = new QTimer(&app);
    QObject::connect(trim, &QTimer::timeout, [] { malloc_trim(0); });
    trim->start(TrimSeconds * 1000);
    if (const int watchdogMs = systemd::WatchdogPeriodMs(); watchdogMs > 0) {
        auto* watchdog = new QTimer(&app);
        QObject::connect(watchdog, &QTimer::timeout, [] { systemd::Watchdog(); });
        watchdog->start(watchdogMs);
    }
    try {
        collector.Start();
    } catch (const Error& e) {
        journal::Write(journal::Priority::Error, e.message());
        return 1;
    }
    systemd::Ready();
    systemd::Status(collector.StatusLine());
    return app.exec();
}
