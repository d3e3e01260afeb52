#pragma once

#include <QByteArray>
#include <QString>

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
