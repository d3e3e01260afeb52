#pragma once

#include <QString>

// "Telvaro.ini" in the directory of the executable.
QString SettingsPath();

// "Telvaro.ini" in the user's config folder (QStandardPaths::AppConfigLocation):
// the settings of an installed program, whose folder the operator cannot write.
QString UserSettingsPath();

// The file the settings are read from and the file "Zachowaj" writes.
struct SettingsFiles {
    QString read;
    QString write;
};

// Whether `folder`, the executable's, is where an installation put the
// program: under /usr or /opt (a Debian package, a hand-made copy into
// /usr/local/bin), the bin folder of the prefix the build was configured for,
// or a bin folder whose installation's files lie beside it (the program's
// metainfo in ../share, as `cmake --install --prefix` leaves it). A build
// tree, or a copy carried anywhere else, is no installation.
bool InstalledProgramFolder(const QString& folder);

// An installed program never writes into its folder, whoever runs it (root
// may write /usr/bin): it writes `userFile`, and reads it once it exists;
// until the operator has saved one, `besideExecutable` (if any) gives the
// values, so a plant can ship its defaults beside the program. A program that
// is not installed keeps `besideExecutable` where that can be written (an
// existing file that is writable, or a missing one in a writable folder), and
// otherwise goes the installed way. Creates nothing.
SettingsFiles SettingsLocation(const QString& besideExecutable, const QString& userFile,
                               bool installed);

// SettingsLocation, and when `userFile` is the one written, its missing folder
// is made, so that the first save can create the file.
SettingsFiles LocateSettings(const QString& besideExecutable, const QString& userFile,
                             bool installed = false);

// LocateSettings(SettingsPath(), UserSettingsPath(), InstalledProgramFolder(
// the executable's folder)).
SettingsFiles LocateSettings();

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
