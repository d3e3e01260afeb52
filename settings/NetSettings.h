#pragma once

#include <QString>

// "Telvaro.ini" in the directory of the executable.
QString SettingsPath();

// The MASTER's address when the settings file does not name one: 192.168.1.100,
// a private (RFC 1918) address on the common 192.168.1.x subnet. The operator
// sets the module's real address in "Ustawienia sieciowe".
extern const QString DefaultMasterAddress;

// The port when the settings file does not name one.
extern const QString DefaultMasterPort;

// The MASTER's address and TCP port, as the operator typed them: the port stays
// a text until the connect handler converts it.
struct NetSettings {
    QString address;
    QString port;
};

// Never fails: a missing or unreadable file gives the defaults.
NetSettings LoadNetSettings(const QString& path);

// Writes the address, then the port. Throws Error("Unable to write to <path>");
// when the address was written and the port was not, the file holds the new
// address with the old port.
void SaveNetSettings(const QString& path, const QString& address, const QString& port);
