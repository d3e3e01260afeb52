#include "settings/Preferences.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace
{
const QString GeometryKey = QStringLiteral("Okno/Geometria");
const QString ReconnectKey = QStringLiteral("Polaczenie/LaczPonownie");
} // namespace

QString PreferencesPath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation))
        .filePath(QStringLiteral("Okno.ini"));
}

Preferences LoadPreferences(const QString& path)
{
    const QSettings file(path, QSettings::IniFormat);
    Preferences p;
    p.windowGeometry = file.value(GeometryKey).toByteArray();
    p.reconnect = file.value(ReconnectKey, false).toBool();
    return p;
}

bool SavePreferences(const QString& path, const Preferences& preferences)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSettings file(path, QSettings::IniFormat);
    file.setValue(GeometryKey, preferences.windowGeometry);
    file.setValue(ReconnectKey, preferences.reconnect);
    file.sync();
    return file.status() == QSettings::NoError;
}
