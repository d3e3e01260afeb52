#pragma once

#include <QString>

// What the service tells systemd (sd_notify); nothing happens where the
// program was not started by a unit of Type=notify ($NOTIFY_SOCKET unset).
namespace systemd
{

void Ready();
void Stopping();
void Reloading();
// The line `systemctl status` shows.
void Status(const QString& line);
void Watchdog();
// Half the unit's WatchdogSec in milliseconds, 0 when there is no watchdog.
int WatchdogPeriodMs();

} // namespace systemd
