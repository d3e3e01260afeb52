#pragma once

#include "archive/ArchiveRange.h"
#include "model/MeasuredRecord.h"
#include "settings/Preferences.h"
#include "ui/TrendFrm.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <bitset>
#include <functional>
#include <optional>
#include <vector>

class QAction;
class QMainWindow;
class Station;
class TBusHealthForm;
struct MainWindowControls;

// What the operator looks at beside the pages: the menu "Widok" with the
// trend windows and the bus health window, "Pokaż trend" on the preview's
// cells and the list's rows, the bus health and staleness of the preview's
// rows, and the loop diagnostics of the preview's cells and the list's rows
// (colour, tooltip, accessible description; the texts stay as they are).
//
// It takes each reply's records from the station after the archive and the
// list have them; only while a trend is open are the records of its channels
// kept for it, handed over once an event-loop turn.
//
// The open trends (their channels and spans) are written to "Okno.ini"
// whenever one opens, changes or closes, and opened again at the next start.
// The program's end closes none of them there: once the main window closes,
// the list stays as it was.
// How a channel in alarm is marked on its cells: the alarm's colour, and its
// sentence in the tooltip and the accessible description.
struct AlarmMark {
    QColor colour;
    QString text;
};

class OperatorViews : public QObject, public RecordSink
{
    Q_OBJECT
public:
    struct Parts {
        QMainWindow& window;
        const MainWindowControls& controls;
        Station& station;
    };
    explicit OperatorViews(const Parts& parts);
    ~OperatorViews() override;

    void Store(const std::vector<MeasuredRecord>& records, std::vector<char>* isNew) override;

    // A trend window of these channels (none: the operator adds them) over a
    // span of seconds (0: the default span).
    TTrendForm* OpenTrend(const std::vector<TrendChoice>& channels, double spanSeconds = 0);
    TBusHealthForm* OpenBusHealth();
    std::vector<TTrendForm*> Trends() const;

    // The channels of the present modules, as a trend offers them.
    std::vector<TrendChoice> Choices() const;
    std::optional<TrendChoice> ChoiceOfPreviewCell(int column, int row) const;
    std::optional<TrendChoice> ChoiceOfRecordRow(int row) const;
    // The channel of a sensor code as a trend offers it, of a module present
    // or not.
    std::optional<TrendChoice> ChoiceOfSensor(int sensor) const;

    // Where the cells learn which channels are in alarm (sensor code); the
    // marks stand over the loop diagnostics' colour. AlarmMarksChanged
    // repaints them.
    void SetAlarmMarks(std::function<std::optional<AlarmMark>(int sensor)> marks);
    void AlarmMarksChanged();
    // The alarm limits of a channel, which the trends draw as lines; the
    // open trends read them again at AlarmMarksChanged.
    void SetAlarmLimits(std::function<std::vector<double>(int sensor)> limits)
    {
        alarmLimits_ = std::move(limits);
    }

    QAction* trendsAction = nullptr;    // "Widok / Trendy..."
    QAction* busHealthAction = nullptr; // "Widok / Stan magistrali"

Q_SIGNALS:
    // "Progi alarmowe..." of a preview cell's or a list row's context menu.
    void LimitsRequested(int module, int channel);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void restoreTrends(const std::vector<TrendWindowPreference>& saved);
    void saveTrends() const;
    QVariant previewRole(int column, int row, int role) const;
    QVariant previewLoopRole(int column, int row, int role) const;
    QVariant recordRole(int column, int row, int role) const;
    void previewMenu(const QPoint& at);
    void recordsMenu(const QPoint& at);
    void trendsChanged(const QObject* gone = nullptr);
    void flush();
    Station& station() const { return parts_.station; }

    Parts parts_;
    std::function<std::optional<AlarmMark>(int)> alarmMarks_;
    std::function<std::vector<double>(int)> alarmLimits_;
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
    bool ending_ = false; // the main window has closed: the trends are kept as they were
    QTimer ages_;         // the preview's rows grow stale with time alone
};
