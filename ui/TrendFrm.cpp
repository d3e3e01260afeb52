/*
 * Draws measured channels as curves over time, analog ones against one hidden axis per unit and
 * states stacked in a band below. AddChannel loads a channel's stored values and Take appends new
 * records; redraw then thins the shown range into the graphs and refits the value axes. set_ holds
 * the data and lines_ the graphs under the same index, so both must change together. The plot's
 * time axis is the only store of the shown range. ShowRange sets it under placing_, so that only a
 * drag or zoom by mouse counts there as the operator's move, and moved_ and fitted_ steer how new
 * data shift the view.
 */
#include "ui/TrendFrm.h"

#include "model/Error.h"
#include "model/MeasuredRecord.h"
#include "model/SystemModel.h"
#include "trend/TrendTime.h"
#include "ui/Handlers.h"
#include "ui/Prompter.h"
#include "ui/WindowPlace.h"

#include <QComboBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <cmath>
#include <qcustomplot.h>

namespace
{

// The plot's keys are seconds since the epoch, so that its date ticker reads
// them; the trend's own axis counts from 2000-01-01 of the device's clock.
constexpr double EpochOf2000 = 946684800;

struct Span {
    const char* text;
    double seconds;
};
// The position in this table is also the item's index in span_, so both keep one order. SetSpan
// finds an entry by comparing seconds exactly.
constexpr Span Spans[] = {
    {"1 godzina", 3600},  {"8 godzin", 8 * 3600},   {"24 godziny", 86400},
    {"7 dni", 7 * 86400}, {"30 dni", 30 * 86400.0},
};
// An index into Spans: 2 is "24 godziny".
constexpr int DefaultSpan = 2;
constexpr double ClockAhead = 3600;

// Each state draws between its 0 and 1 on a level of its own in the band,
// this far above the one before, so that two contacts never share a line.
constexpr double BandStep = 1.5;

// AddChannel hands these out by first free entry. With all eight in use, the next channel gets the
// first colour again.
const QColor Colors[] = {QColor(0, 90, 200),   QColor(200, 40, 40), QColor(0, 140, 60),
                         QColor(160, 80, 200), QColor(220, 130, 0), QColor(0, 150, 170),
                         QColor(120, 70, 20),  QColor(90, 90, 90)};
const QColor HiddenText(150, 150, 150);

// Takes seconds on the trend's own axis from 2000, not a plot key: EpochOf2000 must be off
// already.
QString TimeText(double t)
{
    return DeviceDateTime(t).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// A state is written as a bare 0 or 1, an analog value with three decimals, so 21.5 reads
// "21.500".
QString ValueText(const TrendChannel& c, size_t n)
{
    return QString::number(c.series.Value(n), 'f', c.IsState() ? 0 : 3);
}

QString AxisLabel(const QString& unit)
{
    return unit.isEmpty() ? QStringLiteral("(bez jednostki)") : unit;
}

} // namespace

// With Qt::Window the widget is a window of its own although it has a parent, which still owns it.
TTrendForm::TTrendForm(QWidget* parent, TrendSources sources)
    : QWidget(parent, Qt::Window), sources_(std::move(sources))
{
    // Closing deletes the object, so it must live on the heap and a pointer kept elsewhere dangles
    // after the close.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Trendy"));
    resize(1000, 560);
    ui::PlaceOnScreen(*this);

    auto* bar = new QHBoxLayout;
    choice_ = new QComboBox(this);
    choice_->setAccessibleName(QStringLiteral("Kanał do dodania"));
    auto* add = new QPushButton(QStringLiteral("Dodaj kanał"), this);
    span_ = new QComboBox(this);
    span_->setAccessibleName(QStringLiteral("Zakres czasu"));
    for (const Span& s : Spans)
        span_->addItem(QString::fromUtf8(s.text));
    span_->setCurrentIndex(DefaultSpan);
    auto* png = new QPushButton(QStringLiteral("Eksport PNG..."), this);
    auto* csv = new QPushButton(QStringLiteral("Eksport CSV..."), this);
    bar->addWidget(new QLabel(QStringLiteral("Kanał:"), this));
    bar->addWidget(choice_, 1);
    bar->addWidget(add);
    bar->addSpacing(12);
    bar->addWidget(new QLabel(QStringLiteral("Zakres:"), this));
    bar->addWidget(span_);
    bar->addStretch();
    bar->addWidget(png);
    bar->addWidget(csv);

    plot_ = new QCustomPlot(this);
    plot_->setAccessibleName(QStringLiteral("Wykres trendu"));
    // The plot can hold the keyboard focus; keys it does not use go up to this window's
    // keyPressEvent.
    plot_->setFocusPolicy(Qt::StrongFocus);
    plot_->setContextMenuPolicy(Qt::CustomContextMenu);
    plot_->setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
    // Only time is dragged and zoomed by mouse. The value axes are refitted by redraw, which would
    // undo a vertical move at once.
    plot_->axisRect()->setRangeDrag(Qt::Horizontal);
    plot_->axisRect()->setRangeZoom(Qt::Horizontal);
    plot_->setNoAntialiasingOnDrag(true);
    ticker_.reset(new QCPAxisTickerDateTime);
    ticker_->setDateTimeFormat(QStringLiteral("dd.MM.yyyy\nHH:mm:ss"));
    // The keys carry the device's clock as if it were UTC. Any other time specification would
    // shift the labels by the station's zone.
    ticker_->setDateTimeSpec(Qt::UTC);
    plot_->xAxis->setTicker(ticker_);
    // The two side axes have no graphs of their own. showAxes shows them for the units that have a
    // side, and redraw copies the range of the unit's hidden axis to them.
    plot_->yAxis->setVisible(false);
    plot_->yAxis2->setVisible(false);
    plot_->legend->setVisible(true);
    plot_->axisRect()->insetLayout()->setInsetAlignment(0, Qt::AlignTop | Qt::AlignLeft);
    // Shared with the state band, so that both rectangles keep equal left and right margins and
    // the same moment stands at the same x in both.
    margins_ = new QCPMarginGroup(plot_);
    plot_->axisRect()->setMarginGroup(QCP::msLeft | QCP::msRight, margins_);
    cursor_ = new QCPItemStraightLine(plot_);
    cursor_->setPen(QPen(Qt::darkGray, 1, Qt::DashLine));
    cursor_->setVisible(false);

    reading_ = new QLabel(this);
    reading_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    reading_->setAccessibleDescription(QStringLiteral("Czas kursora"));
    readings_ = new QTableWidget(0, 3, this);
    readings_->setObjectName(QStringLiteral("CursorReadings"));
    readings_->setAccessibleName(QStringLiteral("Odczyt kursora"));
    readings_->setHorizontalHeaderLabels(
        {QStringLiteral("Kanał"), QStringLiteral("Wartość"), QStringLiteral("Jednostka")});
    readings_->verticalHeader()->setVisible(false);
    readings_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    readings_->verticalHeader()->setDefaultSectionSize(20);
    readings_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    readings_->setSelectionBehavior(QAbstractItemView::SelectRows);
    readings_->horizontalHeader()->setStretchLastSection(true);
    readings_->setColumnWidth(0, 120);
    readings_->setColumnWidth(1, 80);
    readings_->setFixedWidth(280);

    auto* side = new QVBoxLayout;
    side->addWidget(reading_);
    side->addWidget(readings_, 1);
    auto* body = new QHBoxLayout;
    body->addWidget(plot_, 1);
    body->addLayout(side);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(bar);
    layout->addLayout(body, 1);

    syncChoices();

    // Reached for every change of the range. Without the placing_ test, a range set by the program
    // would count as the operator's and end the automatic fitting.
    connect(plot_->xAxis, QOverload<const QCPRange&>::of(&QCPAxis::rangeChanged), this, [this] {
        if (!placing_) {
            moved_ = true;
            fitted_ = false;
        }
        redraw();
    });
    connect(plot_, &QCustomPlot::mouseMove, this, [this](QMouseEvent* e) {
        // Pixel to plot key, then to seconds from 2000, which PlaceCursor expects.
        PlaceCursor(plot_->xAxis->pixelToCoord(e->position().x()) - EpochOf2000);
    });
    // Neither starts an exchange: both go through while a handler waits.
    connect(plot_, &QCustomPlot::legendClick, this,
            [this](QCPLegend*, QCPAbstractLegendItem* item, QMouseEvent*) {
                ui::Guarded([&] {
                    // The signal names the legend item, not the channel, so the channel is found
                    // by comparing the item of each graph.
                    for (size_t i = 0; i < lines_.size(); ++i)
                        if (plot_->legend->itemWithPlottable(lines_[i].graph) == item)
                            LegendClicked(i);
                });
            });
    connect(plot_, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { ui::Guarded([&] { channelMenu(at); }); });
    // activated comes only from the operator's choice, so refilling the box in syncChoices does
    // not change current_.
    connect(choice_, &QComboBox::activated, this,
            [this](int index) { current_ = choice_->itemData(index).toInt(); });
    // The window reads the archive and writes files, never the MASTER: its
    // buttons work during a wait for the MASTER as well.
    ui::ConnectFree(add, &QPushButton::clicked, this, [this] { addChosen(); });
    // activated again, not currentIndexChanged: SetSpan sets the index too and must not start the
    // reload of spanChosen.
    ui::ConnectFree(span_, &QComboBox::activated, this, [this](int index) { spanChosen(index); });
    ui::ConnectFree(png, &QPushButton::clicked, this, [this] { exportPngClick(); });
    ui::ConnectFree(csv, &QPushButton::clicked, this, [this] { exportCsvClick(); });

    // The span ends now on the station's clock; records a little ahead of it
    // (a device clock that runs ahead) are read too, and then shown.
    SetSpan(Spans[DefaultSpan].seconds);
}

TTrendForm::~TTrendForm() = default;

// Find returns an index outside the set for a sensor that is not on the trend; CurrentChannel
// relies on the same.
bool TTrendForm::Wants(int sensor) const
{
    return set_.Find(sensor) < set_.Size();
}

double TTrendForm::SpanSeconds() const
{
    const int i = span_->currentIndex();
    return Spans[i >= 0 && i < int(std::size(Spans)) ? i : DefaultSpan].seconds;
}

// Selects the span and sets the range that later AddChannel calls load; it reads nothing itself. A
// length that is not in Spans leaves the selection as it is, and the range follows the selection.
void TTrendForm::SetSpan(double seconds)
{
    for (int i = 0; i < int(std::size(Spans)); ++i)
        if (Spans[i].seconds == seconds)
            span_->setCurrentIndex(i);
    const double now = DeviceSecondsOf(QDateTime::currentDateTime());
    loadedFrom_ = now - SpanSeconds();
    loadedTo_ = now + ClockAhead;
    ShowRange(loadedFrom_, now);
}

// Finds the hidden axis of a unit or makes it. Channels of one unit share an axis and so a scale.
// The empty unit is a unit like any other here.
QCPAxis* TTrendForm::unitAxis(const QString& unit)
{
    for (const auto& [u, axis] : axes_)
        if (u == unit)
            return axis;
    QCPAxis* axis = plot_->axisRect()->addAxis(QCPAxis::atLeft);
    axis->setVisible(false);
    axis->grid()->setVisible(false);
    axes_.emplace_back(unit, axis);
    return axis;
}

// To be called after the channel has left set_ and its graph has left the plot: an axis is kept as
// long as an analog channel in set_, hidden or not, has its unit.
void TTrendForm::dropUnusedAxes()
{
    // The predicate also takes the axis out of the plot, so the entry and the axis go together.
    std::erase_if(axes_, [this](const std::pair<QString, QCPAxis*>& a) {
        for (size_t i = 0; i < set_.Size(); ++i)
            if (!set_[i].IsState() && set_[i].unit == a.first)
                return false;
        plot_->axisRect()->removeAxis(a.second);
        return true;
    });
}

// The shown sides take the units AxisSlots gives them; their ranges follow in
// redraw.
void TTrendForm::showAxes()
{
    // The units of the analog channels not hidden, each once, in channel order.
    std::vector<QString> drawn;
    for (size_t i = 0; i < set_.Size(); ++i)
        if (!set_[i].IsState() && !lines_[i].hidden &&
            std::find(drawn.begin(), drawn.end(), set_[i].unit) == drawn.end())
            drawn.push_back(set_[i].unit);
    slots_.Update(drawn);
    // One plot axis for each slot, left then right. AxisSlots::Count and this list must match,
    // here and in redraw.
    QCPAxis* sides[AxisSlots::Count] = {plot_->yAxis, plot_->yAxis2};
    for (int s = 0; s < AxisSlots::Count; ++s) {
        // A flag beside the unit is needed because an empty unit is a valid one and cannot stand
        // for "no unit on this side".
        bool shown = false;
        const QString& unit = slots_.UnitOf(s, shown);
        sides[s]->setVisible(shown);
        // Only the left side draws a grid; two grids of different scales would cross.
        sides[s]->grid()->setVisible(shown && s == 0);
        if (shown)
            sides[s]->setLabel(AxisLabel(unit));
    }
}

// Makes the band on first need and does nothing when it exists, so AddChannel and stackBand can
// both call it.
void TTrendForm::ensureBand()
{
    if (band_)
        return;
    band_ = new QCPAxisRect(plot_);
    plot_->plotLayout()->addElement(1, 0, band_);
    // No orientation at all: the band cannot be dragged or zoomed by itself, and redraw gives it
    // the main plot's time range.
    band_->setRangeDrag(Qt::Orientations());
    band_->setRangeZoom(Qt::Orientations());
    band_->setMarginGroup(QCP::msLeft | QCP::msRight, margins_);
    QCPAxis* time = band_->axis(QCPAxis::atBottom);
    time->setTicker(ticker_);
    time->setTickLabels(false);
    band_->axis(QCPAxis::atTop)->setVisible(false);
    band_->axis(QCPAxis::atRight)->setVisible(false);
    QCPAxis* state = band_->axis(QCPAxis::atLeft);
    state->setLabel(QStringLiteral("Stan"));
    state->grid()->setVisible(false);
    state->setTicker(QSharedPointer<QCPAxisTickerText>(new QCPAxisTickerText));
    bandCursor_ = new QCPItemStraightLine(plot_);
    bandCursor_->setPen(cursor_->pen());
    // An item is clipped to the main axis rectangle unless told otherwise, and its points refer to
    // the main axes. Both must name the band, or the line would not show there.
    bandCursor_->setClipAxisRect(band_);
    bandCursor_->point1->setAxes(time, state);
    bandCursor_->point2->setAxes(time, state);
    bandCursor_->setVisible(false);
}

// The band holds a level for each state channel in the order of the channels,
// and goes when the last of them does.
void TTrendForm::stackBand()
{
    int states = 0;
    for (size_t i = 0; i < set_.Size(); ++i)
        states += set_[i].IsState();
    if (states == 0) {
        // By now RemoveChannel has taken the last state graph out. The cursor item goes before the
        // band because it hangs on the band's axes, and both pointers are cleared so that
        // ensureBand can build anew.
        if (band_) {
            plot_->removeItem(bandCursor_);
            bandCursor_ = nullptr;
            plot_->plotLayout()->remove(band_);
            // Removes the empty layout row that the band leaves behind.
            plot_->plotLayout()->simplify();
            band_ = nullptr;
        }
        return;
    }
    ensureBand();
    auto ticker = band_->axis(QCPAxis::atLeft)->ticker().dynamicCast<QCPAxisTickerText>();
    ticker->clear();
    // Level j has its 0 at j * 1.5 and its 1 one above. Three states give the pairs 0 and 1, 1.5
    // and 2.5, 3 and 4, in a range from -0.4 to 4.4. redraw adds the same offsets to the points.
    for (int j = 0; j < states; ++j) {
        ticker->addTick(j * BandStep, QStringLiteral("0"));
        ticker->addTick(j * BandStep + 1, QStringLiteral("1"));
    }
    band_->axis(QCPAxis::atLeft)->setRange(-0.4, (states - 1) * BandStep + 1.4);
    plot_->plotLayout()->setRowStretchFactor(0, 1);
    // The band's height relative to the main plot: 0.25 for one state, 0.7 for four, and no more
    // beyond that.
    plot_->plotLayout()->setRowStretchFactor(1, 0.1 + 0.15 * std::min(states, 4));
}

// Adds a channel with its stored values, graph, colour and axis. A channel already on the trend is
// only made current. When the load fails the channel stays on the trend, and the error is thrown
// at the end, once graphs, axes and choices agree again.
void TTrendForm::AddChannel(const TrendChoice& choice)
{
    if (set_.Has(choice.module, choice.channel)) {
        // The sensor number used throughout is module * 8 + channel: module 3, channel 2 is 26.
        showCurrent(choice.module * 8 + choice.channel);
        return;
    }
    // Channels from AnalogCount up get no unit, whatever the choice says.
    TrendChannel& channel = set_.Add(choice.module, choice.channel, choice.name,
                                     choice.channel >= AnalogCount ? QString() : choice.unit);
    QString failure;
    if (sources_.reader && sources_.settings) {
        try {
            TrendSet::Load(channel, *sources_.reader, sources_.settings(),
                           sources_.master ? sources_.master() : QString(), loadedFrom_, loadedTo_);
        } catch (const Error& e) {
            failure = e.message();
        }
    }
    QCPGraph* graph = nullptr;
    if (channel.IsState()) {
        // The graph needs the band's axes, so the band has to exist before addGraph.
        ensureBand();
        graph = plot_->addGraph(band_->axis(QCPAxis::atBottom), band_->axis(QCPAxis::atLeft));
        // A state holds its value until the next point, so it is drawn as steps and not as slopes.
        graph->setLineStyle(QCPGraph::lsStepLeft);
        graph->setName(channel.name);
    } else {
        graph = plot_->addGraph(plot_->xAxis, unitAxis(channel.unit));
        graph->setName(channel.unit.isEmpty()
                           ? channel.name
                           : channel.name + QStringLiteral(" [") + channel.unit + u']');
        slots_.Choose(channel.unit);
    }
    // The first colour no other channel has.
    size_t colour = 0;
    // The new graph is not in lines_ yet, so its default pen is not compared. A colour freed by
    // RemoveChannel is given out again: with only the red channel gone, the next one is red.
    for (size_t c = 0; c < std::size(Colors); ++c) {
        bool used = false;
        for (const Line& l : lines_)
            used = used || l.graph->pen().color() == Colors[c];
        if (!used) {
            colour = c;
            break;
        }
    }
    graph->setPen(QPen(Colors[colour]));
    // Antialiased, the vertical strokes of dense columns cost more than all else.
    graph->setAntialiased(false);
    graph->setAdaptiveSampling(false); // the points come decimated already
    // Must come before stackBand, showAxes and redraw: set_ already has the channel, and the
    // latter two read lines_ at the same index.
    lines_.push_back({graph, false});
    stackBand();
    showAxes();
    current_ = channel.Sensor();
    syncChoices();
    double first = 0, last = 0;
    if (set_.Span(first, last)) {
        // An untouched view is fitted to all data again. One the operator has moved keeps its
        // width and only slides to include the newest point: 100 to 200 with a last point at 230
        // becomes 130 to 230.
        if (!moved_)
            fitView();
        else if (last > RangeEnd())
            ShowRange(RangeStart() + (last - RangeEnd()), last);
    }
    ShowLimits();
    redraw();
    Q_EMIT ChannelsChanged();
    // Thrown last, so that listeners of ChannelsChanged have heard of the channel even when its
    // load failed.
    if (!failure.isEmpty())
        throw Error(failure);
}

// The order matters: the graph leaves the plot before its axis or the band can be deleted, and
// lines_ and set_ shrink together before the helpers walk them by common index.
void TTrendForm::RemoveChannel(size_t i)
{
    if (i >= set_.Size())
        return;
    // Read before the removal, since index i names another channel or none afterwards.
    const bool wasCurrent = set_[i].Sensor() == current_;
    plot_->removeGraph(lines_[i].graph);
    lines_.erase(lines_.begin() + ptrdiff_t(i));
    set_.Remove(i);
    dropUnusedAxes();
    stackBand();
    showAxes();
    // The next channel has moved up to i and becomes current, or the new last one when the last
    // was removed: taking index 2 of three leaves two, and min(2, 1) picks index 1.
    if (wasCurrent && set_.Size() > 0)
        current_ = set_[std::min(i, set_.Size() - 1)].Sensor();
    syncChoices();
    ShowLimits();
    redraw();
    Q_EMIT ChannelsChanged();
}

// A limit is a line across the whole time axis on its channel's unit axis,
// dashed in the channel's colour.
void TTrendForm::ShowLimits()
{
    // wanted and where run in parallel: what each line shows, and the axis and colour to draw it
    // with.
    std::vector<std::pair<int, double>> wanted;
    std::vector<std::pair<QCPAxis*, QColor>> where;
    if (sources_.limits)
        for (size_t i = 0; i < set_.Size(); ++i) {
            if (set_[i].IsState())
                continue;
            for (const double v : sources_.limits(set_[i].Sensor())) {
                wanted.emplace_back(set_[i].Sensor(), v);
                where.emplace_back(lines_[i].graph->valueAxis(), lines_[i].graph->pen().color());
            }
        }
    // The same limits in the same order leave the items alone, so calling this after every change
    // of channels costs little.
    if (wanted == LimitLines())
        return;
    for (const LimitLine& l : limitLines_)
        plot_->removeItem(l.item);
    limitLines_.clear();
    for (size_t j = 0; j < wanted.size(); ++j) {
        auto* item = new QCPItemStraightLine(plot_);
        for (QCPItemPosition* p : {item->point1, item->point2})
            p->setAxes(plot_->xAxis, where[j].first);
        // Two points of equal value make a horizontal line without ends, so the times 0 and 1 are
        // arbitrary. redraw does not count limits when it fits an axis, so a limit beyond the data
        // can lie out of view.
        item->point1->setCoords(0, wanted[j].second);
        item->point2->setCoords(1, wanted[j].second);
        item->setPen(QPen(where[j].second, 1, Qt::DashLine));
        item->setSelectable(false);
        limitLines_.push_back({wanted[j].first, wanted[j].second, item});
    }
    plot_->replot(QCustomPlot::rpQueuedReplot);
}

std::vector<std::pair<int, double>> TTrendForm::LimitLines() const
{
    std::vector<std::pair<int, double>> lines;
    for (const LimitLine& l : limitLines_)
        lines.emplace_back(l.sensor, l.value);
    return lines;
}

void TTrendForm::fitView()
{
    double first = 0, last = 0;
    if (!set_.Span(first, last))
        return;
    const double now = DeviceSecondsOf(QDateTime::currentDateTime());
    // The later of the station's clock and the newest point is passed as now, so a device clock
    // that runs ahead does not put its data past the end.
    const TimeRange r = FirstView(first, last, std::max(now, last), SpanSeconds());
    // True while the view is narrower than the chosen span; Take then widens it instead of sliding
    // it.
    fitted_ = r.to - r.from < SpanSeconds();
    ShowRange(r.from, r.to);
}

// Empties each channel and reads it again for t0 to t1. A channel that fails stays empty while the
// others are still read; the last failure is thrown after the redraw.
void TTrendForm::reload(double t0, double t1)
{
    loadedFrom_ = t0;
    loadedTo_ = t1;
    QString failure;
    for (size_t i = 0; i < set_.Size(); ++i) {
        TrendChannel& c = set_[i];
        c.series.Clear();
        c.period = 0;
        if (!sources_.reader || !sources_.settings)
            continue;
        try {
            TrendSet::Load(c, *sources_.reader, sources_.settings(),
                           sources_.master ? sources_.master() : QString(), t0, t1);
        } catch (const Error& e) {
            failure = e.message();
        }
    }
    redraw();
    if (!failure.isEmpty())
        throw Error(failure);
}

void TTrendForm::Take(const std::vector<MeasuredRecord>& records)
{
    double first = 0, last = 0;
    // The old extent and the view's end are taken before set_.Take, which moves the newest point;
    // afterwards it could not be told whether the view was following.
    const bool had = set_.Span(first, last);
    const double end = RangeEnd();
    // A trend that shows its newest point keeps showing the newest.
    const bool following = !had || end >= last;
    if (!set_.Take(records))
        return;
    set_.Span(first, last);
    // Keeps the load range up to the newest record, so that a channel added later is read as far
    // as the others reach.
    loadedTo_ = std::max(loadedTo_, last);
    if (!had && !moved_) {
        fitView();
    } else if (following && last > end) {
        // A view fitted to the data grows with it until it spans the span
        // chosen, and then moves on as any other.
        double t0 = RangeStart() + (last - end);
        // With a 24 hour span, a fitted view of 1000 to 5000 and a new point at 5060, the start
        // stays at max(1000, 5060 - 86400) = 1000 and the view grows. An unfitted one would slide
        // to 1060 to 5060.
        if (fitted_) {
            t0 = std::max(RangeStart(), last - SpanSeconds());
            fitted_ = last - t0 < SpanSeconds();
        }
        ShowRange(t0, last);
    } else {
        redraw();
    }
}

void TTrendForm::ShowRange(double t0, double t1)
{
    // Tells the rangeChanged handler that the program moves the axis, so moved_ and fitted_ stay
    // as they are.
    placing_ = true;
    plot_->xAxis->setRange(t0 + EpochOf2000, t1 + EpochOf2000);
    placing_ = false;
    // Needed although the handler redraws as well: an unchanged range sends no signal, but the
    // data may be new.
    redraw();
}

double TTrendForm::RangeStart() const
{
    return plot_->xAxis->range().lower - EpochOf2000;
}

double TTrendForm::RangeEnd() const
{
    return plot_->xAxis->range().upper - EpochOf2000;
}

// Each graph gets the decimated points of the range shown, broken at its
// gaps, and each unit's axis the range of what its shown channels show.
void TTrendForm::redraw()
{
    if (redrawing_)
        return;
    redrawing_ = true;
    const double t0 = RangeStart(), t1 = RangeEnd();
    // The width can be zero before the window is laid out; Decimate gets at least one column.
    const int columns = std::max(1, plot_->axisRect()->width());
    // One entry for each of axes_, starting inverted, so that the first value sets both ends and
    // an axis without values stays recognisable as infinite.
    std::vector<std::pair<double, double>> ranges(axes_.size(), {INFINITY, -INFINITY});
    int level = 0;
    for (size_t i = 0; i < set_.Size(); ++i) {
        const TrendChannel& c = set_[i];
        // Only states take a level, counted in channel order as stackBand places its ticks. The
        // third state is drawn 3.0 higher, its 1 at 4.
        const double offset = c.IsState() ? level++ * BandStep : 0;
        Decimate(c.series, t0, t1, columns, scratch_, c.BreakAfter());
        QVector<QCPGraphData> data;
        data.reserve(qsizetype(scratch_.size()));
        for (const TrendPoint& p : scratch_)
            data.append({p.t + EpochOf2000, p.v + offset});
        QCPGraph* graph = lines_[i].graph;
        // true says that the points are sorted by time already, so the plot does not sort them;
        // Decimate's output has to keep that order.
        graph->data()->set(data, true);
        // A hidden channel still gets its points, ready for when it is shown, but does not stretch
        // its unit's axis.
        if (c.IsState() || lines_[i].hidden)
            continue;
        for (size_t a = 0; a < axes_.size(); ++a) {
            if (axes_[a].second != graph->valueAxis())
                continue;
            // Points outside the view and the NaN of a gap are drawn data but must not set the
            // scale.
            for (const TrendPoint& p : scratch_)
                if (p.t >= t0 && p.t <= t1 && !std::isnan(p.v)) {
                    ranges[a].first = std::min(ranges[a].first, p.v);
                    ranges[a].second = std::max(ranges[a].second, p.v);
                }
        }
    }
    for (size_t a = 0; a < axes_.size(); ++a) {
        auto [lo, hi] = ranges[a];
        // No shown value on this axis: it keeps its last range.
        if (!std::isfinite(lo))
            continue;
        // Five percent of room at each end: 10 to 30 becomes 9 to 31. A flat line has no height,
        // so its own size counts, with at least 0.5: a constant 100 gives 95 to 105, a constant 2
        // gives 1.5 to 2.5.
        const double pad = hi > lo ? (hi - lo) * 0.05 : std::max(std::abs(hi) * 0.05, 0.5);
        axes_[a].second->setRange(lo - pad, hi + pad);
    }
    QCPAxis* sides[AxisSlots::Count] = {plot_->yAxis, plot_->yAxis2};
    for (int s = 0; s < AxisSlots::Count; ++s) {
        bool shown = false;
        const QString& unit = slots_.UnitOf(s, shown);
        // Copied after the unit axes are set above, or the visible scale would lag behind the
        // curves.
        if (shown)
            sides[s]->setRange(unitAxis(unit)->range());
    }
    if (band_)
        band_->axis(QCPAxis::atBottom)->setRange(plot_->xAxis->range());
    // The points under the cursor may have changed, so its readings are renewed. PlaceCursor calls
    // updateReadings itself.
    if (cursorAt_ >= 0)
        PlaceCursor(cursorAt_);
    else
        updateReadings();
    // Queued, so that several requests in one pass of the event loop end in one drawing.
    plot_->replot(QCustomPlot::rpQueuedReplot);
    redrawing_ = false;
}

void TTrendForm::PlaceCursor(double t)
{
    // In seconds from 2000. A negative value stands for no cursor in redraw, updateReadings and
    // CursorText.
    cursorAt_ = t;
    // Two points at the same time make a vertical line without ends; the values 0 and 1 only have
    // to differ.
    cursor_->point1->setCoords(t + EpochOf2000, 0);
    cursor_->point2->setCoords(t + EpochOf2000, 1);
    cursor_->setVisible(true);
    if (bandCursor_) {
        bandCursor_->point1->setCoords(t + EpochOf2000, 0);
        bandCursor_->point2->setCoords(t + EpochOf2000, 1);
        bandCursor_->setVisible(true);
    }
    reading_->setText(QStringLiteral("Kursor: ") + TimeText(t));
    updateReadings();
    plot_->replot(QCustomPlot::rpQueuedReplot);
}

// Each channel's row: its name, its value at the cursor and its unit; a
// state has no unit.
void TTrendForm::updateReadings()
{
    readings_->setRowCount(int(set_.Size()));
    auto cell = [this](int row, int column, const QString& text) {
        // Cells are reused and written only when their text differs, because this runs with every
        // mouse move over the plot.
        QTableWidgetItem* item = readings_->item(row, column);
        if (!item) {
            item = new QTableWidgetItem;
            readings_->setItem(row, column, item);
        }
        if (item->text() != text)
            item->setText(text);
    };
    for (size_t i = 0; i < set_.Size(); ++i) {
        const TrendChannel& c = set_[i];
        // Stays empty while there is no cursor; "brak danych" means that there is one but the
        // channel has no point for it.
        QString value;
        if (cursorAt_ >= 0) {
            const std::optional<size_t> n = c.PointAt(cursorAt_);
            value = n ? ValueText(c, *n) : QStringLiteral("brak danych");
        }
        cell(int(i), 0, c.name);
        cell(int(i), 1, value);
        cell(int(i), 2, c.unit);
    }
}

QString TTrendForm::CursorText() const
{
    if (cursorAt_ < 0)
        return {};
    QStringList parts{QStringLiteral("Kursor: ") + TimeText(cursorAt_)};
    for (size_t i = 0; i < set_.Size(); ++i) {
        const TrendChannel& c = set_[i];
        const std::optional<size_t> n = c.PointAt(cursorAt_);
        if (!n) {
            parts.append(c.name + QStringLiteral(": brak danych"));
            continue;
        }
        // Gives the time of the point itself, which may differ from the cursor's. All four texts
        // go into one arg call, so a "%1" inside a channel name is not replaced in turn.
        parts.append(QStringLiteral("%1: %2 %3 (%4)")
                         .arg(c.name, ValueText(c, *n), c.unit, TimeText(c.series.Time(*n))));
    }
    return parts.join(QStringLiteral("; "));
}

// current_ may name a channel picked in the box but not added yet; then there is no current
// channel on the trend and the Delete key does nothing.
std::optional<size_t> TTrendForm::CurrentChannel() const
{
    const size_t i = set_.Find(current_);
    return i < set_.Size() ? std::optional<size_t>(i) : std::nullopt;
}

// A click on a hidden channel shows it and chooses its unit. A click on a shown analog channel
// whose unit has no side only chooses the unit. Any other click hides the channel, so a state
// simply alternates.
void TTrendForm::LegendClicked(size_t i)
{
    if (i >= set_.Size())
        return;
    Line& line = lines_[i];
    const TrendChannel& c = set_[i];
    if (line.hidden) {
        line.hidden = false;
        if (!c.IsState())
            slots_.Choose(c.unit);
    } else if (!c.IsState() && slots_.SideOf(c.unit) < 0) {
        slots_.Choose(c.unit);
    } else {
        line.hidden = true;
    }
    line.graph->setVisible(!line.hidden);
    if (QCPPlottableLegendItem* item = plot_->legend->itemWithPlottable(line.graph)) {
        item->setTextColor(line.hidden ? HiddenText : Qt::black);
        QFont font = item->font();
        font.setItalic(line.hidden);
        item->setFont(font);
    }
    // After the change of hidden, since showAxes counts only the units of channels not hidden.
    showAxes();
    showCurrent(c.Sensor());
    redraw();
}

bool TTrendForm::IsShown(size_t i) const
{
    return i < lines_.size() && !lines_[i].hidden;
}

std::optional<QString> TTrendForm::AxisUnit(int side) const
{
    bool shown = false;
    const QString& unit = slots_.UnitOf(side, shown);
    // No value means that the side is off; an empty text means that it shows channels without a
    // unit.
    return shown ? std::optional<QString>(unit) : std::nullopt;
}

// The box offers the present modules' channels and every channel on the
// trend (one of a module not found since stays on it), and shows the current.
void TTrendForm::syncChoices()
{
    std::vector<TrendChoice> choices;
    if (sources_.choices)
        choices = sources_.choices();
    for (size_t i = 0; i < set_.Size(); ++i) {
        const int sensor = set_[i].Sensor();
        // Compared by sensor number, so a channel that is both offered and on the trend appears
        // once.
        if (std::none_of(choices.begin(), choices.end(), [sensor](const TrendChoice& c) {
                return c.module * 8 + c.channel == sensor;
            }))
            choices.push_back({set_[i].module, set_[i].channel, set_[i].name, set_[i].unit});
    }
    // Clearing loses the selection but not current_, from which showCurrent restores it.
    choice_->clear();
    for (const TrendChoice& c : choices)
        choice_->addItem(c.name, QVariant::fromValue(c.module * 8 + c.channel));
    showCurrent(current_);
}

// A sensor that the box does not list changes neither the box nor current_.
void TTrendForm::showCurrent(int sensor)
{
    const int item = choice_->findData(QVariant::fromValue(sensor));
    if (item >= 0) {
        current_ = sensor;
        choice_->setCurrentIndex(item);
    }
}

std::optional<size_t> TTrendForm::legendItemAt(const QPoint& at) const
{
    // Both the item's rectangle and the point are in the plot's own pixels, so they compare
    // directly.
    for (size_t i = 0; i < lines_.size(); ++i)
        if (QCPPlottableLegendItem* item = plot_->legend->itemWithPlottable(lines_[i].graph))
            if (item->realVisibility() && item->rect().contains(at))
                return i;
    return std::nullopt;
}

// "Usuń kanał" removes the channel whose legend item is under the mouse, or
// else the one the box shows.
void TTrendForm::channelMenu(const QPoint& at)
{
    std::optional<size_t> target = legendItemAt(at);
    if (!target)
        target = CurrentChannel();
    QMenu menu(this);
    QAction* remove = menu.addAction(QStringLiteral("Usuń kanał"));
    remove->setObjectName(QStringLiteral("Usunkanal1"));
    remove->setEnabled(target.has_value());
    QAction* limits = menu.addAction(QStringLiteral("Progi alarmowe..."));
    limits->setObjectName(QStringLiteral("Progialarmowe2"));
    limits->setEnabled(target.has_value());
    QAction* chosen = nullptr;
    // The handler only notes the action. The work is done after exec has returned, when the menu's
    // loop is over.
    for (QAction* a : {remove, limits})
        connect(a, &QAction::triggered, &menu, [&chosen, a] { chosen = a; });
    menu.exec(plot_->mapToGlobal(at));
    if (chosen == remove && target)
        RemoveChannel(*target);
    else if (chosen == limits && target)
        Q_EMIT LimitsRequested(set_[*target].module, set_[*target].channel);
}

void TTrendForm::keyPressEvent(QKeyEvent* event)
{
    const double t0 = RangeStart(), t1 = RangeEnd(), span = t1 - t0;
    const bool ctrl = event->modifiers() & Qt::ControlModifier;
    // Delete and keys held with Ctrl do not count as the operator moving the view, so automatic
    // fitting goes on after them.
    const bool moves = !ctrl && event->key() != Qt::Key_Delete;
    switch (event->key()) {
    case Qt::Key_Left:
        // Ctrl steps the cursor by a hundredth of the view, from its middle when there is no
        // cursor yet; without Ctrl the view slides by a tenth. In a 24 hour view that is 864 and
        // 8640 seconds.
        if (ctrl)
            PlaceCursor((cursorAt_ >= 0 ? cursorAt_ : (t0 + t1) / 2) - span / 100);
        else
            ShowRange(t0 - span / 10, t1 - span / 10);
        break;
    case Qt::Key_Right:
        if (ctrl)
            PlaceCursor((cursorAt_ >= 0 ? cursorAt_ : (t0 + t1) / 2) + span / 100);
        else
            ShowRange(t0 + span / 10, t1 + span / 10);
        break;
    case Qt::Key_Plus:
    case Qt::Key_Equal:
        // Takes a quarter off each end and so halves the view; Minus adds half at each end and
        // doubles it, which undoes one Plus exactly: 24 hours, 12, and 24 again.
        ShowRange(t0 + span / 4, t1 - span / 4);
        break;
    case Qt::Key_Minus:
        ShowRange(t0 - span / 2, t1 + span / 2);
        break;
    case Qt::Key_Home: {
        double first = 0, last = 0;
        // At least a minute wide, since a single point would otherwise give a range without
        // length.
        if (set_.Span(first, last))
            ShowRange(first, std::max(last, first + 60));
        break;
    }
    case Qt::Key_Delete:
        if (const std::optional<size_t> i = CurrentChannel())
            RemoveChannel(*i);
        break;
    default:
        QWidget::keyPressEvent(event);
        return;
    }
    // Set here because ShowRange does not mark its own changes as the operator's.
    if (moves) {
        moved_ = true;
        fitted_ = false;
    }
    event->accept();
}

void TTrendForm::addChosen()
{
    const int item = choice_->currentIndex();
    if (item < 0 || !sources_.choices)
        return;
    // Copied before AddChannel, which refills the box. The item holds only the number, so name and
    // unit come from a fresh list, and a channel no longer offered adds nothing.
    const int sensor = choice_->itemData(item).toInt();
    for (const TrendChoice& c : sources_.choices())
        if (c.module * 8 + c.channel == sensor)
            AddChannel(c);
}

void TTrendForm::spanChosen(int index)
{
    if (index < 0 || index >= int(std::size(Spans)))
        return;
    // Choosing a span counts as moving the view: AddChannel and Take no longer fit it to the data.
    moved_ = true;
    fitted_ = false;
    Q_EMIT SpanChanged();
    double first = 0, last = 0;
    const double now = DeviceSecondsOf(QDateTime::currentDateTime());
    // The view ends at the station's clock, or at the newest point when that is later. The load
    // reaches ClockAhead further, so "7 dni" reads from end - 604800 to end + 3600 but shows only
    // up to end.
    const double end = set_.Span(first, last) ? std::max(now, last) : now;
    reload(end - Spans[index].seconds, end + ClockAhead);
    ShowRange(end - Spans[index].seconds, end);
}

void TTrendForm::ExportPng(const QString& path)
{
    if (!plot_->savePng(path))
        throw Error(QStringLiteral("Nie można zapisać pliku %1").arg(path));
}

void TTrendForm::ExportCsv(const QString& path)
{
    // Hands over the series of set_ for the range in view, not the thinned points of the graphs.
    WriteTrendCsv(path, set_, RangeStart(), RangeEnd());
}

void TTrendForm::exportPngClick()
{
    QString path = ui::prompter().SaveFileName(this, QStringLiteral("Obrazy PNG (*.png)"),
                                               QStringLiteral("png"), QString());
    if (path.isEmpty())
        return;
    // Looks at the file name alone, so a dot in a folder does not count: "trend" becomes
    // "trend.png", while "trend.v2" stays as typed.
    if (!QFileInfo(path).fileName().contains(u'.'))
        path += QStringLiteral(".png");
    ExportPng(path);
}

void TTrendForm::exportCsvClick()
{
    QString path = ui::prompter().SaveFileName(this, QStringLiteral("Pliki CSV (*.csv)"),
                                               QStringLiteral("csv"), QString());
    if (path.isEmpty())
        return;
    if (!QFileInfo(path).fileName().contains(u'.'))
        path += QStringLiteral(".csv");
    ExportCsv(path);
}
