#pragma once

#include "archive/ArchiveRange.h"
#include "link/BusHealth.h"
#include "model/MeasuredRecord.h"
#include "ui/TrendFrm.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <bitset>
#include <functional>
#include <vector>

class GridModel;
class MasterLink;
class Preview;
class QAction;
class QMainWindow;
class RecordArchive;
class RecordList;
class TBusHealthForm;
struct MainWindowControls;
struct SystemModel;

// What the operator looks at beside the pages: the menu "Widok" with the
// trend windows and the bus health window, "Pokaż trend" on the preview's
// cells and the list's rows, the bus health and staleness of the preview's
// rows, and the loop diagnostics of the preview's cells and the list's rows
// (colour, tooltip, accessible description; the texts stay as they are).
//
// It stands between the download and the archive: each reply's records go to
// the archive as before, and only while a trend is open are the records of
// its channels kept for it, handed over once an event-loop turn.
class OperatorViews : public QObject, public RecordSink
{
    Q_OBJECT
public:
    struct Parts {
        QMainWindow& window;
        const MainWindowControls& controls;
        const SystemModel& model;
        MasterLink& link;
        Preview& preview;
        GridModel& grid1;
        RecordList& records;
        RecordArchive& archive;
        std::function<QString()> master; // "address:port" of the connection
    };
    explicit OperatorViews(const Parts& parts);
    ~OperatorViews() override;

    void Store(const std::vector<MeasuredRecord>& records, std::vector<char>* isNew) override;

    // A trend window of these channels (none: the operator adds them).
    TTrendForm* OpenTrend(const std::vector<TrendChoice>& channels);
    TBusHealthForm* OpenBusHealth();
    std::vector<TTrendForm*> Trends() const;

    // The channels of the present modules, as a trend offers them.
    std::vector<TrendChoice> Choices() const;
    std::optional<TrendChoice> ChoiceOfPreviewCell(int column, int row) const;
    std::optional<TrendChoice> ChoiceOfRecordRow(int row) const;

    BusHealth& Health() { return health_; }

    QAction* Trendy1 = nullptr;         // "Widok / Trendy..."
    QAction* Stanmagistrali1 = nullptr; // "Widok / Stan magistrali"

private:
    QVariant previewRole(int column, int row, int role) const;
    QVariant recordRole(int column, int row, int role) const;
    void previewMenu(const QPoint& at);
    void recordsMenu(const QPoint& at);
    void trendsChanged(const QObject* gone = nullptr);
    void flush();

    Parts parts_;
    BusHealth health_;
    ArchiveRangeReader reader_;
    // An open trend window, and its address as an object: while it is being
    // destroyed the window is no TTrendForm any more, only this tells it.
    struct TrendWindow {
        QPointer<TTrendForm> form;
        const QObject* object;
    };
    std::vector<TrendWindow> trends_;
    QPointer<TBusHealthForm> busHealth_;
    std::bitset<256> wanted_; // sensors on an open trend
    std::vector<MeasuredRecord> pending_;
    bool flushPending_ = false;
    QTimer ages_; // the preview's rows grow stale with time alone
};
