#pragma once

#include "archive/ArchiveSettings.h"
#include "trend/TrendSet.h"
#include "ui/Prompter.h"

#include <QWidget>
#include <functional>
#include <vector>

class ArchiveRangeReader;
class QCPAxis;
class QCPItemStraightLine;
class QComboBox;
class QCustomPlot;
class QLabel;
class QPushButton;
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
};

// The window "Trendy": channels on one time axis of the device's clock, each
// in its unit, with an axis of its own for each unit. Drag and wheel pan and
// zoom the time axis; so do the keys (Left/Right, +/-, Home: everything,
// Ctrl+Left/Right: the cursor). The cursor reads the time and each channel's
// value at the mouse. What is drawn is decimated per pixel column, so a month
// of points redraws as fast as a screen of them; the records the download
// lists come in live. Not modal; several may be open at once.
class TTrendForm : public QWidget
{
    Q_OBJECT
public:
    // The spans the operator can choose, the first of them opened.
    static constexpr int DefaultSpanHours = 24;

    TTrendForm(QWidget* parent, TrendSources sources);
    ~TTrendForm() override;

    // Adds a channel and reads its archived records over the span shown.
    // Throws Error when the archive cannot be read (the channel stays, empty).
    void AddChannel(const TrendChoice& choice);
    const TrendSet& Channels() const { return set_; }
    bool Wants(int sensor) const;

    // The records of one reply or more, as listed.
    void Take(const std::vector<MeasuredRecord>& records);

    // The time range shown, in seconds of the device's clock (TrendTime.h).
    void ShowRange(double t0, double t1);
    double RangeStart() const;
    double RangeEnd() const;
    // The cursor at t; its reading as the label shows it.
    void PlaceCursor(double t);
    QString CursorText() const;

    // The visible range as a picture and as CSV. Throw Error.
    void ExportPng(const QString& path);
    void ExportCsv(const QString& path);

    QCustomPlot* Plot() const { return plot_; }

Q_SIGNALS:
    // The channels changed: the feed's list of wanted sensors is out of date.
    void ChannelsChanged();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void redraw();
    void reload(double t0, double t1); // reads the archive anew over t0..t1
    QCPAxis* axisFor(const QString& unit);
    void addChosen();
    void spanChosen(int index);
    void exportPngClick();
    void exportCsvClick();

    TrendSources sources_;
    TrendSet set_;
    QCustomPlot* plot_ = nullptr;
    QCPItemStraightLine* cursor_ = nullptr;
    QComboBox* choice_ = nullptr;
    QComboBox* span_ = nullptr;
    QLabel* reading_ = nullptr;
    std::vector<std::pair<QString, QCPAxis*>> axes_;
    std::vector<TrendPoint> scratch_;
    double loadedFrom_ = 0, loadedTo_ = 0;
    double cursorAt_ = -1;
    bool redrawing_ = false;
};
