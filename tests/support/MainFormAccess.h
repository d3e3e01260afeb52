#pragma once

#include "app/AlarmViews.h"
#include "app/MainFrm.h"
#include "app/OperatorViews.h"
#include "ui/Prompter.h"

#include <QCoreApplication>
#include <QFile>
#include <memory>

// What the window's tests reach of TMainForm: its controls under their
// members' names, its station with the station's models, link and timers, and
// the passes as the timers run them.
struct TMainFormTestAccess : MainWindowControls {
    explicit TMainFormTestAccess(TMainForm& form)
        : MainWindowControls(form), window(form), station(*form.station_), model(station.Model()),
          log(station.Log()), link(station.Link()), records(station.Records()),
          previewGrid(station.PreviewGrid()), analogGrid(station.AnalogGrid()),
          contactGrid(station.ContactGrid()), downloadTimer(station.DownloadTimer()),
          previewTimer(station.PreviewTimer()), preview(station.LivePreview()), views(*form.views_),
          alarms(*form.alarms_), wait(*form.wait_), reconnectPausesMs(station.ReconnectPausesMs())
    {
    }

    // A tick of the download timer, of the preview timer, of the archive's retry.
    // A tick of the download, and its rows listed once the archive's writer
    // has them, as the event loop would list them soon after.
    void RunDownloadPass()
    {
        station.DownloadTick();
        station.ListWhatIsKept();
    }
    void RunPreviewPass() { station.PreviewTick(); }
    // An attempt at what waits for the archive, and what it wrote listed.
    void RetryArchive() { station.FlushArchive(); }
    ArchiveWriter::State archive() { return station.Writer().Current(); }
    // The download's call when it has listed a row.
    void FollowRecords(int row) { window.followRecords(row); }

    TMainForm& window;
    Station& station;
    SystemModel& model;
    CommandLog& log;
    MasterLink& link;
    RecordList& records;
    GridModel& previewGrid;
    GridModel& analogGrid;
    GridModel& contactGrid;
    QTimer& downloadTimer;
    QTimer& previewTimer;
    Preview& preview;
    OperatorViews& views;
    AlarmViews& alarms;
    // The window's wait for the MASTER: its refusals and its busy look.
    MasterWait& wait;
    // The pauses before the attempts to reconnect, in milliseconds.
    std::vector<int>& reconnectPausesMs;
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
    form->link.SetReadTimeout(timeoutMs);
    form->link.SetConnectTimeout(timeoutMs);
    return form;
}
