#include "settings/NetSettings.h"

#include "settings/IniFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

const QString DefaultMasterAddress = QStringLiteral("192.168.1.100");
const QString DefaultMasterPort = QStringLiteral("1001");

namespace
{

// The section is written as "Ustawienia" and read as "ustawienia"; names
// compare without regard to case, so both are the same section.
const QString ReadSection = QStringLiteral("ustawienia");
const QString WriteSection = QStringLiteral("Ustawienia");
const QString AddressKey = QStringLiteral("MasterIP");
const QString PortKey = QStringLiteral("MasterTCPPort");

} // namespace

QString SettingsPath()
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("Telvaro.ini"));
}

QString UserSettingsPath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation))
        .filePath(QStringLiteral("Telvaro.ini"));
}

bool InstalledProgramFolder(const QString& folder)
{
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    if (canonical.isEmpty())
        return false;
    // /usr/src holds sources and their build trees, not installations.
    if ((canonical.startsWith(QLatin1String("/usr/")) &&
         !canonical.startsWith(QLatin1String("/usr/src/"))) ||
        canonical.startsWith(QLatin1String("/opt/")))
        return true;
    if (canonical == QFileInfo(QStringLiteral(TELVARO_INSTALL_BINDIR)).canonicalFilePath())
        return true;
    return QFileInfo::exists(canonical + u'/' + QStringLiteral(TELVARO_INSTALLED_MARK));
}

SettingsFiles SettingsLocation(const QString& besideExecutable, const QString& userFile,
                               bool installed)
{
    if (!installed) {
        const QFileInfo beside(besideExecutable);
        // An existing file is written in place where its folder is closed, so
        // the file's own permission decides; a missing one needs a folder it
        // can go in.
        const bool writable = beside.exists() ? beside.isFile() && beside.isWritable()
                                              : QFileInfo(beside.absolutePath()).isWritable();
        if (writable)
            return {besideExecutable, besideExecutable};
    }
    return {QFileInfo::exists(userFile) ? userFile : besideExecutable, userFile};
}

SettingsFiles LocateSettings(const QString& besideExecutable, const QString& userFile,
                             bool installed)
{
    SettingsFiles files = SettingsLocation(besideExecutable, userFile, installed);
    // A folder that cannot be made shows at the save, as "Unable to write to"
    // the user's file.
    if (files.write == userFile)
        QDir().mkpath(QFileInfo(userFile).absolutePath());
    return files;
}

SettingsFiles LocateSettings()
{
    return LocateSettings(SettingsPath(), UserSettingsPath(),
                          InstalledProgramFolder(QCoreApplication::applicationDirPath()));
}

NetSettings LoadNetSettings(const QString& path)
{
    const IniFile file(path);
    return {file.ReadString(ReadSection, AddressKey, DefaultMasterAddress),
            file.ReadString(ReadSection, PortKey, DefaultMasterPort)};
}

void SaveNetSettings(const QString& path, const QString& address, const QString& port)
{
    IniFile file(path);
    file.WriteString(WriteSection, AddressKey, address);
    file.WriteString(WriteSection, PortKey, port);
}
