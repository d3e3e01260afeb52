#pragma once

#include "app/MainFrm.h"
#include "app/OperatorViews.h"
#include "ui/Prompter.h"

#include <QCoreApplication>
#include <QFile>
#include <memory>

// What the window's tests reach of TMainForm: its controls under their
// names, its station with the station's models, link and timers, and its
// ticks as the timers run them.
struct TMainFormTestAccess : MainWindowControls {
    explicit TMainFormTestAccess(TMainForm& form)
        : MainWindowControls(form), window(form), station(*form.station_), Model(station.Model()),
          Log(station.Log()), Client(station.Link()), Records(station.Records()),
          Grid1(station.PreviewGrid()), Grid3(station.AnalogGrid()), Grid4(station.ContactGrid()),
          Timer1(station.DownloadTimer()), Timer2(station.PreviewTimer()),
          preview(station.LivePreview()), views(*form.views_),
          ReconnectPausesMs(station.ReconnectPausesMs())
    {
    }

    void Timer1Timer() { station.DownloadTick(); }
    void Timer2Timer() { station.PreviewTick(); }
    void ArchiveRetryTimer() { station.RetryArchive(); }
    RecordArchive& archive() { return station.Archive(); }
    // The download's call when it has listed a row.
    void FollowRecords(int row) { window.followRecords(row); }

    TMainForm& window;
    Station& station;
    SystemModel& Model;
    CommandLog& Log;
    MasterLink& Client;
    RecordList& Records;
    GridModel& Grid1;
    GridModel& Grid3;
    GridModel& Grid4;
    QTimer& Timer1;
    QTimer& Timer2;
    Preview& preview;
    OperatorViews& views;
    // The pauses before the attempts to reconnect, in milliseconds.
    std::vector<int>& ReconnectPausesMs;
};

// A main window owned by the test, reached through TMainFormTestAccess.
struct OwnedMainForm {
    std::unique_ptr<TMainForm> owned = std::make_unique<TMainForm>();
};
struct TestMainForm : OwnedMainForm, TMainFormTestAccess {
    TestMainForm() : TMainFormTestAccess(*owned) {}
};

// Points Telvaro.ini beside the test's executable at a MASTER on
// 127.0.0.1:port; false when it cannot be written.
inline bool PointSettingsAtLoopback(quint16 port)
{
    QFile ini(QCoreApplication::applicationDirPath() + QStringLiteral("/Telvaro.ini"));
    if (!ini.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    ini.write("[Ustawienia]\r\nMasterIP=127.0.0.1\r\nMasterTCPPort=" + QByteArray::number(port) +
              "\r\n");
    return true;
}

// A window whose settings point at 127.0.0.1:port, with the link's time
// limits shortened for a test; nullptr when the settings cannot be written.
inline std::unique_ptr<TestMainForm> MakeLoopbackForm(quint16 port, int timeoutMs = 3000)
{
    if (!PointSettingsAtLoopback(port))
        return nullptr;
    auto form = std::make_unique<TestMainForm>();
    form->Client.SetReadTimeout(timeoutMs);
    form->Client.SetConnectTimeout(timeoutMs);
    return form;
}
