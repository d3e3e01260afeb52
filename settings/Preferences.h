#pragma once

#include <QByteArray>
#include <QString>
#include <vector>

// The operator's own choices for the window, kept apart from "Telvaro.ini"
// (which a plant may ship with the program): "Okno.ini" in the user's config
// folder. A value that is missing or unreadable gives the default.
struct Preferences {
    QByteArray windowGeometry; // as QWidget::saveGeometry gives it; empty: the default
    bool reconnect = false;    // "Łącz ponownie automatycznie"
    // The refresh periods in seconds, as last set under "Pomiary" and
    // "Podgląd czujników" (0: off), and "Pobieraj pomiary na każdej stronie".
    qint64 downloadPeriod = 0;
    qint64 previewPeriod = 0;
    bool downloadOnEveryPage = false;
};

// "Okno.ini" in the user's config folder (QStandardPaths::AppConfigLocation).
QString PreferencesPath();

Preferences LoadPreferences(const QString& path);
// Best effort: a file that cannot be written keeps the choices for this run
// only. Returns whether the file was written.
bool SavePreferences(const QString& path, const Preferences& preferences);

// "Ustawienia / Sygnał nowych alarmów": the bell for new alarms of the two
// most urgent priorities (on at first). A key of its own, kept as soon as it
// is changed.
bool LoadAlarmSound(const QString& path);
bool SaveAlarmSound(const QString& path, bool on);

// The trend windows open when the program ended, opened again at its next
// start: each window's channels (sensor codes, module * 8 + channel, in the
// order they were added) and its span in seconds. Kept in "Okno.ini" apart
// from Preferences, in the group "Trendy", written by the trends whenever one
// opens, closes or changes, so that the window's own save never brings back a
// list it read at start. Codes outside 0..255 and repeats are dropped; at
// most MaxTrendWindows windows of 256 channels each are read.
struct TrendWindowPreference {
    std::vector<int> sensors;
    qint64 spanSeconds = 0; // 0: the default span
};
constexpr int MaxTrendWindows = 16;
std::vector<TrendWindowPreference> LoadTrendWindows(const QString& path);
bool SaveTrendWindows(const QString& path, const std::vector<TrendWindowPreference>& windows);
