#pragma once

#include "archive/ArchiveSettings.h"
#include "trend/TrendSet.h"
#include "trend/TrendView.h"
#include "ui/Prompter.h"

#include <QSharedPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

class ArchiveRangeReader;
class QCPAxis;
class QCPAxisRect;
class QCPAxisTickerDateTime;
class QCPGraph;
class QCPItemStraightLine;
class QCPMarginGroup;
class QComboBox;
class QCustomPlot;
class QLabel;
class QPushButton;
class QTableWidget;
struct MeasuredRecord;

// A channel the operator can put on a trend.
struct TrendChoice {
    int module = 0;
    int channel = 0; // 0..7
    QString name;    // "Slave 3 A1"
    QString unit;
};

// What a trend window reads: the archive (through a reader of its own kind,
// the station's settings and its MASTER) and the channels it may offer.
struct TrendSources {
    ArchiveRangeReader* reader = nullptr;
    std::function<ArchiveSettings()> settings;
    std::function<QString()> master;
    std::function<std::vector<TrendChoice>()> choices;
    // The alarm limits of an analog channel (sensor code) in its unit, drawn
    // as dashed lines; none when not set.
    std::function<std::vector<double>(int sensor)> limits;
};

// The window "Trendy": channels on one time axis of the device's clock. An
// analog input is drawn in its unit, on its unit's value axis, of which two
// at most are shown (AxisSlots); a contact input or a relay as steps of its
// state, 0 or 1, in a band of its own below. A line breaks where the records
// stop for longer than a few of the channel's periods. Drag and wheel pan and
// zoom the time axis; so do the keys (Left/Right, +/-, Home: everything,
// Ctrl+Left/Right: the cursor). The cursor's time stands above a table of
// each channel's value at it. A click on a channel's legend item hides or
// shows it (and shows its unit's axis); "Usuń kanał" in the context menu and
// Delete remove the channel the box "Kanał" shows. What is drawn is
// decimated per pixel column, so a month of points redraws as fast as a
// screen of them; the records the download lists come in live. Not modal;
// several may be open at once.
class TTrendForm : public QWidget
{
    Q_OBJECT
public:
    // The spans the operator can choose, the first of them opened.
    static constexpr int DefaultSpanHours = 24;

    TTrendForm(QWidget* parent, TrendSources sources);
    ~TTrendForm() override;

    // Adds a channel and reads its archived records over the span loaded; it
    // becomes the channel the box shows. Until the operator moves the view,
    // the view fits the data there is (FirstView). Throws Error when the
    // archive cannot be read (the channel stays, empty).
    void AddChannel(const TrendChoice& choice);
    // Takes the channel at `i` off the trend: its line, legend item and row
    // of the cursor's table, and its unit's axis when no other channel has
    // the unit.
    void RemoveChannel(size_t i);
    const TrendSet& Channels() const { return set_; }
    bool Wants(int sensor) const;

    // The records of one reply or more, as listed.
    void Take(const std::vector<MeasuredRecord>& records);

    // The span of "Zakres", in seconds. SetSpan chooses one of the list before
    // any channel is added (a trend opened again); the operator's choice
    // reads the archive over it and shows it whole.
    double SpanSeconds() const;
    void SetSpan(double seconds);

    // The time range shown, in seconds of the device's clock (TrendTime.h).
    void ShowRange(double t0, double t1);
    double RangeStart() const;
    double RangeEnd() const;
    // The cursor at t; its reading as one line (each channel's value, or
    // "brak danych" where it has none there).
    void PlaceCursor(double t);
    QString CursorText() const;
    // The cursor's reading: a row a channel, "Kanał", "Wartość", "Jednostka".
    QTableWidget* Readings() const { return readings_; }

    // The channel the box "Kanał" shows when it is on the trend: the one that
    // Delete and "Usuń kanał" remove.
    std::optional<size_t> CurrentChannel() const;
    // What a click on the channel's legend item does: a hidden channel is
    // shown and its unit's axis with it; a shown one whose unit has no axis
    // shown gets it; any other is hidden. The box then shows the channel.
    void LegendClicked(size_t i);
    bool IsShown(size_t i) const;
    // The unit whose axis stands on a side (0 left, 1 right), if one does.
    std::optional<QString> AxisUnit(int side) const;
    // The band of the states; null while the trend has none.
    QCPAxisRect* StateBand() const { return band_; }
    QCPGraph* Graph(size_t i) const { return lines_[i].graph; }

    // The visible range as a picture and as CSV. Throw Error.
    void ExportPng(const QString& path);
    void ExportCsv(const QString& path);

    QCustomPlot* Plot() const { return plot_; }

    // Reads the channels' alarm limits again (TrendSources::limits) and draws
    // them; nothing is redrawn when they are as drawn.
    void ShowLimits();
    // The lines drawn: the sensor and the limit of each.
    std::vector<std::pair<int, double>> LimitLines() const;

Q_SIGNALS:
    // The channels changed: the feed's list of wanted sensors is out of date.
    void ChannelsChanged();
    // The operator chose another span.
    void SpanChanged();
    // "Progi alarmowe..." of the context menu, for the channel it was opened on.
    void LimitsRequested(int module, int channel);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    struct Line {
        QCPGraph* graph = nullptr;
        bool hidden = false;
    };

    void redraw();
    void reload(double t0, double t1); // reads the archive anew over t0..t1
    void fitView();
    QCPAxis* unitAxis(const QString& unit);
    void dropUnusedAxes();
    void showAxes();
    void ensureBand();
    void stackBand();
    void syncChoices();
    void showCurrent(int sensor);
    void updateReadings();
    std::optional<size_t> legendItemAt(const QPoint& at) const;
    void addChosen();
    void spanChosen(int index);
    void channelMenu(const QPoint& at);
    void exportPngClick();
    void exportCsvClick();

    TrendSources sources_;
    TrendSet set_;
    std::vector<Line> lines_; // beside set_'s channels
    struct LimitLine {
        int sensor;
        double value;
        QCPItemStraightLine* item;
    };
    std::vector<LimitLine> limitLines_;
    QCustomPlot* plot_ = nullptr;
    QSharedPointer<QCPAxisTickerDateTime> ticker_;
    QCPItemStraightLine* cursor_ = nullptr;
    QCPAxisRect* band_ = nullptr;
    QCPItemStraightLine* bandCursor_ = nullptr;
    QCPMarginGroup* margins_ = nullptr;
    QComboBox* choice_ = nullptr;
    QComboBox* span_ = nullptr;
    QLabel* reading_ = nullptr;
    QTableWidget* readings_ = nullptr;
    // Every unit's own axis, never shown: its channels are drawn on it, and
    // the two shown axes take the range and name of the unit they show.
    std::vector<std::pair<QString, QCPAxis*>> axes_;
    AxisSlots slots_;
    std::vector<TrendPoint> scratch_;
    double loadedFrom_ = 0, loadedTo_ = 0;
    double cursorAt_ = -1;
    int current_ = -1; // the sensor the box shows
    bool redrawing_ = false;
    bool placing_ = false; // the program moves the view, not the operator
    bool moved_ = false;   // the operator has moved the view
    bool fitted_ = false;  // the view fits the data, and grows with it up to the span
};
