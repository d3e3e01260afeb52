#include "settings/Preferences.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace
{
const QString GeometryKey = QStringLiteral("Okno/Geometria");
const QString ReconnectKey = QStringLiteral("Polaczenie/LaczPonownie");

const QString DownloadPeriodKey = QStringLiteral("Odswiezanie/Pomiary");
const QString PreviewPeriodKey = QStringLiteral("Odswiezanie/Podglad");
const QString EveryPageKey = QStringLiteral("Odswiezanie/PobierajNaKazdejStronie");

// A period that is no whole number of seconds, or below 0, is off.
qint64 PeriodValue(const QSettings& file, const QString& key)
{
    bool ok = false;
    const qint64 seconds = file.value(key).toLongLong(&ok);
    return ok && seconds > 0 ? seconds : 0;
}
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
    p.downloadPeriod = PeriodValue(file, DownloadPeriodKey);
    p.previewPeriod = PeriodValue(file, PreviewPeriodKey);
    p.downloadOnEveryPage = file.value(EveryPageKey, false).toBool();
    return p;
}

bool SavePreferences(const QString& path, const Preferences& preferences)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSettings file(path, QSettings::IniFormat);
    file.setValue(GeometryKey, preferences.windowGeometry);
    file.setValue(ReconnectKey, preferences.reconnect);
    file.setValue(DownloadPeriodKey, preferences.downloadPeriod);
    file.setValue(PreviewPeriodKey, preferences.previewPeriod);
    file.setValue(EveryPageKey, preferences.downloadOnEveryPage);
    file.sync();
    return file.status() == QSettings::NoError;
}
