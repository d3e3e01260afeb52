/*
 * Sends each state as one sd_notify message; the 0 keeps NOTIFY_SOCKET set for later calls.
 */
#include "collect/Systemd.h"

#include <systemd/sd-daemon.h>

namespace systemd
{

void Ready()
{
    sd_notify(0, "READY=1");
}

void Stopping()
{
    sd_notify(0, "STOPPING=1");
}

void Reloading()
{
    sd_notify(0, "RELOADING=1");
}

void Status(const QString& line)
{
    sd_notify(0, ("STATUS=" + line.toUtf8()).constData());
}

void Watchdog()
{
    sd_notify(0, "WATCHDOG=1");
}

int WatchdogPeriodMs()
{
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0)
        return 0;
    // Microseconds over 2000 are half the period in milliseconds: 30000000 gives 15000. At least
    // 1, since 0 means no watchdog.
    return int(std::max<uint64_t>(usec / 2000, 1));
}

} // namespace systemd
