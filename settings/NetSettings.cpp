#include "settings/NetSettings.h"

#include "settings/IniFile.h"

#include <QCoreApplication>
#include <QDir>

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
