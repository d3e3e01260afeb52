#include "ui/TrendFrm.h"

#include "model/Error.h"
#include "model/MeasuredRecord.h"
#include "trend/TrendTime.h"
#include "ui/Handlers.h"
#include "ui/Prompter.h"

#include <QComboBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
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
constexpr Span Spans[] = {
    {"1 godzina", 3600},  {"8 godzin", 8 * 3600},   {"24 godziny", 86400},
    {"7 dni", 7 * 86400}, {"30 dni", 30 * 86400.0},
};
constexpr int DefaultSpan = 2;
constexpr double ClockAhead = 3600;

const QColor Colors[] = {QColor(0, 90, 200),   QColor(200, 40, 40), QColor(0, 140, 60),
                         QColor(160, 80, 200), QColor(220, 130, 0), QColor(0, 150, 170),
                         QColor(120, 70, 20),  QColor(90, 90, 90)};

QString TimeText(double t)
{
    return DeviceDateTime(t).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

} // namespace

TTrendForm::TTrendForm(QWidget* parent, TrendSources sources)
    : QWidget(parent, Qt::Window), sources_(std::move(sources))
{
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Trendy"));
    resize(900, 560);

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
    plot_->setFocusPolicy(Qt::StrongFocus);
    plot_->setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
    plot_->axisRect()->setRangeDrag(Qt::Horizontal);
    plot_->axisRect()->setRangeZoom(Qt::Horizontal);
    plot_->setNoAntialiasingOnDrag(true);
    QSharedPointer<QCPAxisTickerDateTime> ticker(new QCPAxisTickerDateTime);
    ticker->setDateTimeFormat(QStringLiteral("dd.MM.yyyy\nHH:mm:ss"));
    ticker->setDateTimeSpec(Qt::UTC);
    plot_->xAxis->setTicker(ticker);
    plot_->yAxis->setVisible(false);
    plot_->legend->setVisible(true);
    plot_->axisRect()->insetLayout()->setInsetAlignment(0, Qt::AlignTop | Qt::AlignLeft);
    cursor_ = new QCPItemStraightLine(plot_);
    cursor_->setPen(QPen(Qt::darkGray, 1, Qt::DashLine));
    cursor_->setVisible(false);

    reading_ = new QLabel(this);
    reading_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    reading_->setAccessibleName(QStringLiteral("Odczyt kursora"));
    reading_->setWordWrap(true);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(bar);
    layout->addWidget(plot_, 1);
    layout->addWidget(reading_);

    if (sources_.choices)
        for (const TrendChoice& c : sources_.choices())
            choice_->addItem(c.name, QVariant::fromValue(c.module * 8 + c.channel));

    connect(plot_->xAxis, QOverload<const QCPRange&>::of(&QCPAxis::rangeChanged), this,
            [this] { redraw(); });
    connect(plot_, &QCustomPlot::mouseMove, this, [this](QMouseEvent* e) {
        PlaceCursor(plot_->xAxis->pixelToCoord(e->position().x()) - EpochOf2000);
    });
    // The window reads the archive and writes files, never the MASTER: its
    // buttons work during a wait for the MASTER as well.
    ui::ConnectFree(add, &QPushButton::clicked, this, [this] { addChosen(); });
    ui::ConnectFree(span_, &QComboBox::activated, this, [this](int index) { spanChosen(index); });
    ui::ConnectFree(png, &QPushButton::clicked, this, [this] { exportPngClick(); });
    ui::ConnectFree(csv, &QPushButton::clicked, this, [this] { exportCsvClick(); });

    // The span ends now on the station's clock; records a little ahead of it
    // (a device clock that runs ahead) are read too, and then shown.
    const double now = DeviceSecondsOf(QDateTime::currentDateTime());
    loadedFrom_ = now - Spans[DefaultSpan].seconds;
    loadedTo_ = now + ClockAhead;
    plot_->xAxis->setRange(loadedFrom_ + EpochOf2000, now + EpochOf2000);
}

TTrendForm::~TTrendForm() = default;

bool TTrendForm::Wants(int sensor) const
{
    for (size_t i = 0; i < set_.Size(); ++i)
        if (set_[i].Sensor() == sensor)
            return true;
    return false;
}

QCPAxis* TTrendForm::axisFor(const QString& unit)
{
    for (const auto& [u, axis] : axes_)
        if (u == unit)
            return axis;
    QCPAxis* axis = nullptr;
    if (axes_.empty()) {
        axis = plot_->yAxis;
        axis->setVisible(true);
    } else if (axes_.size() == 1) {
        axis = plot_->yAxis2;
        axis->setVisible(true);
    } else {
        axis = plot_->axisRect()->addAxis(axes_.size() % 2 ? QCPAxis::atRight : QCPAxis::atLeft);
    }
    axis->setLabel(unit.isEmpty() ? QStringLiteral("(bez jednostki)") : unit);
    axes_.emplace_back(unit, axis);
    return axis;
}

void TTrendForm::AddChannel(const TrendChoice& choice)
{
    if (set_.Has(choice.module, choice.channel))
        return;
    TrendChannel& channel = set_.Add(choice.module, choice.channel, choice.name, choice.unit);
    QString failure;
    if (sources_.reader && sources_.settings) {
        try {
            TrendSet::Load(channel, *sources_.reader, sources_.settings(),
                           sources_.master ? sources_.master() : QString(), loadedFrom_, loadedTo_);
        } catch (const Error& e) {
            failure = e.message();
        }
    }
    QCPGraph* graph = plot_->addGraph(plot_->xAxis, axisFor(channel.unit));
    graph->setName(channel.unit.isEmpty()
                       ? channel.name
                       : channel.name + QStringLiteral(" [") + channel.unit + u']');
    graph->setPen(QPen(Colors[(set_.Size() - 1) % std::size(Colors)]));
    // Antialiased, the vertical strokes of dense columns cost more than all else.
    graph->setAntialiased(false);
    graph->setAdaptiveSampling(false); // the points come decimated already
    double first = 0, last = 0;
    if (set_.Span(first, last) && last > RangeEnd())
        ShowRange(RangeStart() + (last - RangeEnd()), last);
    redraw();
    Q_EMIT ChannelsChanged();
    if (!failure.isEmpty())
        throw Error(failure);
}

void TTrendForm::reload(double t0, double t1)
{
    loadedFrom_ = t0;
    loadedTo_ = t1;
    QString failure;
    for (size_t i = 0; i < set_.Size(); ++i) {
        TrendChannel& c = set_[i];
        c.series.Clear();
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
    const bool had = set_.Span(first, last);
    const double end = RangeEnd();
    // A trend that shows its newest point keeps showing the newest.
    const bool following = !had || end >= last;
    if (!set_.Take(records))
        return;
    set_.Span(first, last);
    loadedTo_ = std::max(loadedTo_, last);
    if (following && last > end)
        ShowRange(RangeStart() + (last - end), last);
    else
        redraw();
}

void TTrendForm::ShowRange(double t0, double t1)
{
    plot_->xAxis->setRange(t0 + EpochOf2000, t1 + EpochOf2000);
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

// Each graph gets the decimated points of the range shown, and each value
// axis the range of what its channels show.
void TTrendForm::redraw()
{
    if (redrawing_)
        return;
    redrawing_ = true;
    const double t0 = RangeStart(), t1 = RangeEnd();
    const int columns = std::max(1, plot_->axisRect()->width());
    std::vector<std::pair<double, double>> ranges(axes_.size(), {INFINITY, -INFINITY});
    for (size_t i = 0; i < set_.Size(); ++i) {
        Decimate(set_[i].series, t0, t1, columns, scratch_);
        QVector<QCPGraphData> data;
        data.reserve(qsizetype(scratch_.size()));
        for (const TrendPoint& p : scratch_)
            data.append({p.t + EpochOf2000, p.v});
        QCPGraph* graph = plot_->graph(int(i));
        graph->data()->set(data, true);
        for (size_t a = 0; a < axes_.size(); ++a) {
            if (axes_[a].second != graph->valueAxis())
                continue;
            for (const TrendPoint& p : scratch_)
                if (p.t >= t0 && p.t <= t1) {
                    ranges[a].first = std::min(ranges[a].first, p.v);
                    ranges[a].second = std::max(ranges[a].second, p.v);
                }
        }
    }
    for (size_t a = 0; a < axes_.size(); ++a) {
        auto [lo, hi] = ranges[a];
        if (!std::isfinite(lo))
            continue;
        const double pad = hi > lo ? (hi - lo) * 0.05 : std::max(std::abs(hi) * 0.05, 0.5);
        axes_[a].second->setRange(lo - pad, hi + pad);
    }
    if (cursorAt_ >= 0)
        PlaceCursor(cursorAt_);
    plot_->replot(QCustomPlot::rpQueuedReplot);
    redrawing_ = false;
}

void TTrendForm::PlaceCursor(double t)
{
    cursorAt_ = t;
    cursor_->point1->setCoords(t + EpochOf2000, 0);
    cursor_->point2->setCoords(t + EpochOf2000, 1);
    cursor_->setVisible(true);
    reading_->setText(CursorText());
    plot_->replot(QCustomPlot::rpQueuedReplot);
}

QString TTrendForm::CursorText() const
{
    if (cursorAt_ < 0)
        return {};
    QStringList parts{QStringLiteral("Kursor: ") + TimeText(cursorAt_)};
    for (size_t i = 0; i < set_.Size(); ++i) {
        const TrendChannel& c = set_[i];
        const size_t n = c.series.Nearest(cursorAt_);
        if (n >= c.series.Size()) {
            parts.append(c.name + QStringLiteral(": brak danych"));
            continue;
        }
        parts.append(QStringLiteral("%1: %2 %3 (%4)")
                         .arg(c.name, QString::number(c.series.Value(n), 'f', 3), c.unit,
                              TimeText(c.series.Time(n))));
    }
    return parts.join(QStringLiteral("; "));
}

void TTrendForm::keyPressEvent(QKeyEvent* event)
{
    const double t0 = RangeStart(), t1 = RangeEnd(), span = t1 - t0;
    const bool ctrl = event->modifiers() & Qt::ControlModifier;
    switch (event->key()) {
    case Qt::Key_Left:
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
        ShowRange(t0 + span / 4, t1 - span / 4);
        break;
    case Qt::Key_Minus:
        ShowRange(t0 - span / 2, t1 + span / 2);
        break;
    case Qt::Key_Home: {
        double first = 0, last = 0;
        if (set_.Span(first, last))
            ShowRange(first, std::max(last, first + 60));
        break;
    }
    default:
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
}

void TTrendForm::addChosen()
{
    const int item = choice_->currentIndex();
    if (item < 0 || !sources_.choices)
        return;
    const int sensor = choice_->itemData(item).toInt();
    for (const TrendChoice& c : sources_.choices())
        if (c.module * 8 + c.channel == sensor)
            AddChannel(c);
}

void TTrendForm::spanChosen(int index)
{
    if (index < 0 || index >= int(std::size(Spans)))
        return;
    double first = 0, last = 0;
    const double now = DeviceSecondsOf(QDateTime::currentDateTime());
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
    WriteTrendCsv(path, set_, RangeStart(), RangeEnd());
}

void TTrendForm::exportPngClick()
{
    QString path = ui::prompter().SaveFileName(this, QStringLiteral("Obrazy PNG (*.png)"),
                                               QStringLiteral("png"), QString());
    if (path.isEmpty())
        return;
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
