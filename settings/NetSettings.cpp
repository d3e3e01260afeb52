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

SettingsFiles LocateSettings(const QString& besideExecutable, const QString& userFile)
{
    const QFileInfo beside(besideExecutable);
    // An existing file is written in place where its folder is closed, so the
    // file's own permission decides; a missing one needs a folder it can go in.
    const bool writable = beside.exists() ? beside.isFile() && beside.isWritable()
                                          : QFileInfo(beside.absolutePath()).isWritable();
    if (writable)
        return {besideExecutable, besideExecutable};
    // A folder that cannot be made shows at the save, as "Unable to write to"
    // the user's file.
    QDir().mkpath(QFileInfo(userFile).absolutePath());
    return {QFileInfo::exists(userFile) ? userFile : besideExecutable, userFile};
}

SettingsFiles LocateSettings()
{
    return LocateSettings(SettingsPath(), UserSettingsPath());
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
