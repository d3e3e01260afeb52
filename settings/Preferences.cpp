/*
 * Loads and saves the window geometry, the reconnect switch, the refresh periods, the alarm sound
 * and the trend windows in an INI file through QSettings. Loaders turn missing or malformed values
 * into defaults instead of failing; savers make the folder, set their keys and return whether the
 * sync succeeded. Each call opens the file anew and a saver touches only its own keys, so the
 * three groups can share one path.
 */
#include "settings/Preferences.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <set>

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
    // A missing key also leaves ok false, so "30" gives 30 while "1.5", "-5" and no entry at all
    // give 0.
    return ok && seconds > 0 ? seconds : 0;
}
} // namespace

QString PreferencesPath()
{
    // The same folder as UserSettingsPath, but a file apart from Telvaro.ini.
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
    // Writes now, so that the status below covers this save; left to the destructor, a failure
    // would come after the result was returned.
    file.sync();
    return file.status() == QSettings::NoError;
}

namespace
{
const QString AlarmSoundKey = QStringLiteral("SygnalAlarmow");
} // namespace

bool LoadAlarmSound(const QString& path)
{
    // With no entry the sound is on, unlike the switches above, which default to off.
    return QSettings(path, QSettings::IniFormat).value(AlarmSoundKey, true).toBool();
}

bool SaveAlarmSound(const QString& path, bool on)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSettings file(path, QSettings::IniFormat);
    file.setValue(AlarmSoundKey, on);
    file.sync();
    return file.status() == QSettings::NoError;
}

namespace
{
const QString TrendsGroup = QStringLiteral("Trendy");
const QString TrendChannelsKey = QStringLiteral("Kanaly"); // "5 40 41"
const QString TrendSpanKey = QStringLiteral("Zakres");     // seconds
constexpr int SensorCodes = 256;
} // namespace

std::vector<TrendWindowPreference> LoadTrendWindows(const QString& path)
{
    QSettings file(path, QSettings::IniFormat);
    // The count comes from the file, so it is capped; a counted entry whose keys are missing still
    // gives a window, with no sensors and span 0.
    const int count = std::min(file.beginReadArray(TrendsGroup), MaxTrendWindows);
    std::vector<TrendWindowPreference> windows;
    for (int i = 0; i < count; ++i) {
        file.setArrayIndex(i);
        TrendWindowPreference w;
        std::set<int> seen;
        const QStringList codes =
            file.value(TrendChannelsKey).toString().split(u' ', Qt::SkipEmptyParts);
        for (const QString& code : codes.mid(0, SensorCodes)) {
            bool ok = false;
            const int sensor = code.toInt(&ok);
            // The insert comes last, so only valid codes are remembered: "5 40 5 300 x 41" gives
            // 5, 40, 41 in that order.
            if (ok && sensor >= 0 && sensor < SensorCodes && seen.insert(sensor).second)
                w.sensors.push_back(sensor);
        }
        bool ok = false;
        const qint64 span = file.value(TrendSpanKey).toLongLong(&ok);
        w.spanSeconds = ok && span > 0 ? span : 0;
        windows.push_back(std::move(w));
    }
    file.endArray();
    return windows;
}

bool SaveTrendWindows(const QString& path, const std::vector<TrendWindowPreference>& windows)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSettings file(path, QSettings::IniFormat);
    // Without this, saving one window over three would leave the keys of the other two in the
    // file.
    file.remove(TrendsGroup);
    // The size is written even for no windows and must match the loop's bound, since loading
    // trusts it.
    file.beginWriteArray(TrendsGroup, int(std::min(windows.size(), size_t(MaxTrendWindows))));
    for (size_t i = 0; i < windows.size() && i < size_t(MaxTrendWindows); ++i) {
        file.setArrayIndex(int(i));
        QStringList codes;
        for (const int s : windows[i].sensors)
            codes.append(QString::number(s));
        file.setValue(TrendChannelsKey, codes.join(u' '));
        file.setValue(TrendSpanKey, windows[i].spanSeconds);
    }
    file.endArray();
    file.sync();
    return file.status() == QSettings::NoError;
}
