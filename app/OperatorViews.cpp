/*
 * Opens the trend windows and the bus health window, and answers the colour and tooltip roles of
 * the live preview and the record list. The two models call back into previewRole and recordRole,
 * which put an alarm's mark over the state of the current loop. Measured records take another
 * path: Store keeps those of channels that some trend shows, and flush hands them to the trend
 * windows at the event loop's next turn. Both sides name a channel by one sensor number, module *
 * 8 + channel. The set of open trends is saved with each change and opened again at the next
 * start.
 */
#include "app/OperatorViews.h"

#include "app/BusHealthFrm.h"
#include "app/MainFrmLayout.h"
#include "model/Error.h"
#include "model/GridModel.h"
#include "model/LoopCheck.h"
#include "model/SystemModel.h"
#include "session/Station.h"
#include "settings/Preferences.h"
#include "ui/Handlers.h"
#include "ui/PeriodEditor.h"
#include "ui/Prompter.h"

#include <QAction>
#include <QBrush>
#include <QEvent>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTableView>

namespace
{

const QColor BrokenLoop(255, 205, 205);
const QColor OverRange(255, 225, 170);
const QColor StaleText(140, 140, 140);

QString ModuleName(int module)
{
    return module == 0 ? QStringLiteral("Master") : QStringLiteral("Slave %1").arg(module);
}

// Turns a loop's state into a cell's colour or explanation. An empty QVariant, given for a sound
// loop and for other roles, leaves the cell with the view's default look.
QVariant LoopRole(LoopState state, long long hundredths, int role)
{
    if (state == LoopState::Sound)
        return {};
    switch (role) {
    case Qt::BackgroundRole:
        return QBrush(state == LoopState::Broken ? BrokenLoop : OverRange);
    case Qt::ToolTipRole:
    case Qt::AccessibleDescriptionRole:
        return LoopStateText(state, hundredths);
    default:
        return {};
    }
}

} // namespace

OperatorViews::OperatorViews(const Parts& parts) : parts_(parts)
{
    // Both sources capture this, so the destructor replaces them with empty ones before the object
    // goes.
    station().PreviewGrid().SetRoleSource(
        [this](int column, int row, int role) { return previewRole(column, row, role); });
    station().Records().SetRoleSource(
        [this](int column, int row, int role) { return recordRole(column, row, role); });

    // "Widok" stands before "Pomoc".
    auto* widok = new QMenu(QStringLiteral("Widok"), &parts_.window);
    trendsAction = widok->addAction(QStringLiteral("Trendy..."));
    trendsAction->setObjectName(QStringLiteral("Trendy1"));
    busHealthAction = widok->addAction(QStringLiteral("Stan magistrali"));
    busHealthAction->setObjectName(QStringLiteral("Stanmagistrali1"));
    // The text is compared without its mnemonic mark, so "Pomo&c" matches as well. If no menu
    // matches, before stays null and insertMenu puts "Widok" at the end of the bar.
    QAction* before = nullptr;
    for (QAction* a : parts_.window.menuBar()->actions())
        if (QString(a->text()).remove(u'&') == QStringLiteral("Pomoc"))
            before = a;
    parts_.window.menuBar()->insertMenu(before, widok);
    // Views only, which hold nothing up: they open during a wait for the
    // MASTER as well, and so do the menus that open them.
    ui::ConnectFree(trendsAction, &QAction::triggered, this, [this] { OpenTrend({}); });
    ui::ConnectFree(busHealthAction, &QAction::triggered, this, [this] { OpenBusHealth(); });

    // With this policy the view emits customContextMenuRequested and does not build a menu from
    // its own actions; recordsMenu therefore adds those actions itself.
    for (QTableView* view : {parts_.controls.previewView, parts_.controls.recordView})
        view->setContextMenuPolicy(Qt::CustomContextMenu);
    ui::ConnectFree(parts_.controls.previewView, &QWidget::customContextMenuRequested, this,
                    [this](const QPoint& at) { previewMenu(at); });
    ui::ConnectFree(parts_.controls.recordView, &QWidget::customContextMenuRequested, this,
                    [this](const QPoint& at) { recordsMenu(at); });

    // The age of a stale value grows though no new data comes, so the preview's roles are asked
    // for again each second. A hidden preview is skipped.
    ages_.setInterval(1000);
    QObject::connect(&ages_, &QTimer::timeout, this, [this] {
        if (parts_.controls.previewView->isVisible())
            station().PreviewGrid().RolesChanged();
    });
    ages_.start();

    parts_.window.installEventFilter(this);
    // Read now, before a trend opened meanwhile writes the list; opened once
    // the window is up.
    QTimer::singleShot(0, this, [this, saved = LoadTrendWindows(PreferencesPath())] {
        ui::Guarded([&] { restoreTrends(saved); });
    });
}

// Looks on without consuming: the base class returns false, so the window still gets its close
// event. A close refused during a wait for the MASTER does not come this far, because MasterWait's
// filter sits on the application, which Qt asks before the window's own filters.
bool OperatorViews::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == &parts_.window && event->type() == QEvent::Close) {
        // The list is saved while the trends are still open, and only then is ending_ set. The
        // trend windows destroyed after this call trendsChanged one by one, and without the flag
        // each would save a shorter list, ending with an empty one.
        saveTrends();
        ending_ = true;
    }
    return QObject::eventFilter(watched, event);
}

// Writes the whole list anew from the open windows, in the order they were opened. A window
// without channels is kept too, with an empty sensor list and its span.
void OperatorViews::saveTrends() const
{
    if (ending_)
        return;
    std::vector<TrendWindowPreference> windows;
    for (const TrendWindow& t : trends_) {
        if (!t.form)
            continue;
        TrendWindowPreference w;
        for (size_t i = 0; i < t.form->Channels().Size(); ++i)
            w.sensors.push_back(t.form->Channels()[i].Sensor());
        w.spanSeconds = qint64(t.form->SpanSeconds());
        windows.push_back(std::move(w));
    }
    SaveTrendWindows(PreferencesPath(), windows);
}

// An archive that cannot be read leaves the windows open with their channels
// empty, and says so once.
void OperatorViews::restoreTrends(const std::vector<TrendWindowPreference>& saved)
{
    // Works on its own copy of the list, since each OpenTrend below saves again and overwrites the
    // stored one with the windows opened so far. A sensor number that names no channel is dropped,
    // and its window opens with the rest.
    QString failure;
    for (const TrendWindowPreference& w : saved) {
        std::vector<TrendChoice> channels;
        for (const int sensor : w.sensors)
            if (std::optional<TrendChoice> c = ChoiceOfSensor(sensor))
                channels.push_back(*c);
        // OpenTrend throws only after its window is open and listed, so a failure here costs
        // channels and not the window. The first message is kept and thrown once all windows have
        // had their turn.
        try {
            OpenTrend(channels, double(w.spanSeconds));
        } catch (const Error& e) {
            if (failure.isEmpty())
                failure = e.message();
        }
    }
    if (!failure.isEmpty())
        throw Error(failure);
}

OperatorViews::~OperatorViews()
{
    station().Unsubscribe(this);
    station().PreviewGrid().SetRoleSource({});
    station().Records().SetRoleSource({});
}

// Filters first, then collects: records of channels no trend shows are not copied. One flush
// serves all calls made before the event loop turns, so three replies in a row reach the trends as
// a single batch.
void OperatorViews::Store(const std::vector<MeasuredRecord>& records, std::vector<char>*)
{
    if (wanted_.none())
        return;
    // The sign is tested before the cast to size_t, which would turn -1 into a huge index; the
    // size test then keeps the index inside wanted_.
    for (const MeasuredRecord& r : records)
        if (r.sensor >= 0 && size_t(r.sensor) < wanted_.size() && wanted_[size_t(r.sensor)])
            pending_.push_back(r);
    if (pending_.empty() || flushPending_)
        return;
    flushPending_ = true;
    QTimer::singleShot(0, this, [this] { ui::Guarded([this] { flush(); }); });
}

void OperatorViews::flush()
{
    // The flag falls and the batch is swapped out before any window is called, so records stored
    // while the trends take theirs go to a new batch with a flush of its own.
    flushPending_ = false;
    std::vector<MeasuredRecord> records;
    records.swap(pending_);
    for (const TrendWindow& t : trends_)
        if (t.form)
            t.form->Take(records);
}

// `gone`: a window being destroyed (its QPointer does not know it yet).
void OperatorViews::trendsChanged(const QObject* gone)
{
    // This comes first because the loop below uses t.form without a null check. The address in
    // gone is only compared, never followed, as the object behind it is already being destroyed.
    std::erase_if(trends_,
                  [gone](const TrendWindow& t) { return t.form.isNull() || t.object == gone; });
    wanted_.reset();
    for (const TrendWindow& t : trends_)
        for (size_t i = 0; i < t.form->Channels().Size(); ++i)
            wanted_.set(size_t(t.form->Channels()[i].Sensor()));
    // Only while a trend shows a channel does the station hand the records on:
    // each reply's records would otherwise be copied for nobody.
    if (wanted_.none()) {
        pending_.clear();
        station().Unsubscribe(this);
    } else {
        station().Subscribe(this);
    }
    saveTrends();
}

// Opens a window owned by the main window and fills it. The sources are functions, so the form
// gets the archive, master, choices and limits as they are when it asks, not as they were when it
// opened. If a channel fails, the others are still added and the window stays, but the caller gets
// the first error in place of the form.
TTrendForm* OperatorViews::OpenTrend(const std::vector<TrendChoice>& channels, double spanSeconds)
{
    TrendSources sources;
    sources.reader = &reader_;
    sources.settings = [this] { return station().ArchiveInUse(); };
    sources.master = [this] { return station().Master(); };
    sources.choices = [this] { return Choices(); };
    sources.limits = [this](int sensor) {
        return alarmLimits_ ? alarmLimits_(sensor) : std::vector<double>();
    };
    auto* form = new TTrendForm(&parts_.window, sources);
    // Zero, or a negative span, leaves the form's own default.
    if (spanSeconds > 0)
        form->SetSpan(spanSeconds);
    // The form is kept twice: as a guarded pointer that becomes null with the window, and as a
    // plain address that trendsChanged compares with the object reported by destroyed.
    trends_.push_back({form, form});
    QObject::connect(form, &TTrendForm::ChannelsChanged, this, [this] { trendsChanged(); });
    QObject::connect(form, &TTrendForm::SpanChanged, this, [this] { saveTrends(); });
    QObject::connect(form, &TTrendForm::LimitsRequested, this, &OperatorViews::LimitsRequested);
    QObject::connect(form, &QObject::destroyed, this,
                     [this](QObject* gone) { trendsChanged(gone); });
    form->show();
    // What waits for the archive goes in first, so the trend shows what the
    // list showed.
    station().FlushArchive();
    // Every channel goes on though the archive fails for one.
    QString failure;
    for (const TrendChoice& c : channels) {
        try {
            form->AddChannel(c);
        } catch (const Error& e) {
            if (failure.isEmpty())
                failure = e.message();
        }
    }
    // With no channels given, the loop above does nothing, so the new window enters the saved list
    // here.
    saveTrends();
    if (!failure.isEmpty())
        throw Error(failure);
    return form;
}

// Keeps one window: a second call brings the existing one to the front.
TBusHealthForm* OperatorViews::OpenBusHealth()
{
    if (!busHealth_)
        busHealth_ = new TBusHealthForm(&parts_.window, station().Health(),
                                        [this] { return station().Model().PresentModules(); });
    busHealth_->show();
    busHealth_->raise();
    return busHealth_;
}

std::vector<TTrendForm*> OperatorViews::Trends() const
{
    std::vector<TTrendForm*> open;
    for (const TrendWindow& t : trends_)
        if (t.form)
            open.push_back(t.form);
    return open;
}

std::vector<TrendChoice> OperatorViews::Choices() const
{
    std::vector<TrendChoice> choices;
    for (const int m : station().Model().PresentModules())
        for (int k = 0; k < ChannelCount; ++k)
            if (std::optional<TrendChoice> c = ChoiceOfPreviewCell(k + 1, m))
                choices.push_back(*c);
    return choices;
}

// The common way from a grid cell to a channel, used by the other Choice methods as well. The row
// is the module's number, 0 for the Master, and column 0 holds no channel: column 3 of row 2 gives
// module 2, channel 2. Only analog channels get a unit.
std::optional<TrendChoice> OperatorViews::ChoiceOfPreviewCell(int column, int row) const
{
    if (column < 1 || column > ChannelCount || !IsModule(row))
        return std::nullopt;
    TrendChoice c;
    c.module = row;
    c.channel = column - 1;
    c.name = ModuleName(row) + u' ' + ChannelNames[size_t(c.channel)];
    if (c.channel < AnalogCount)
        c.unit = station().Model().ChannelUnit[size_t(row)][size_t(c.channel)].trimmed();
    return c;
}

std::optional<TrendChoice> OperatorViews::ChoiceOfSensor(int sensor) const
{
    if (sensor < 0)
        return std::nullopt;
    // Undoes module * 8 + channel: sensor 26 gives 26 % 8 + 1 = column 3 and 26 / 8 = row 3, thus
    // channel 2 of module 3. A remainder past the last channel is refused by the column check.
    return ChoiceOfPreviewCell(sensor % 8 + 1, sensor / 8);
}

// The list's "Czujnik" names the sensor as the download lists it: "Master A1",
// "Slave 3 B2".
std::optional<TrendChoice> OperatorViews::ChoiceOfRecordRow(int row) const
{
    if (row < 0 || row >= station().Records().RowCount())
        return std::nullopt;
    const QStringList words = station().Records().Text(3, row).split(u' ', Qt::SkipEmptyParts);
    int module = -1;
    if (words.size() == 2 && words[0] == u"Master")
        module = 0;
    else if (words.size() == 3 && words[0] == u"Slave")
        module = words[1].toInt();
    // Text of another shape, an empty one included, leaves module at -1 and ends here, so
    // words.back() below has a word to read.
    if (module < 0 || !IsModule(module))
        return std::nullopt;
    for (int k = 0; k < ChannelCount; ++k)
        if (ChannelNames[size_t(k)] == words.back())
            return ChoiceOfPreviewCell(k + 1, module);
    return std::nullopt;
}

// An empty function turns the marks off; both role methods test for it before they call it.
void OperatorViews::SetAlarmMarks(std::function<std::optional<AlarmMark>(int sensor)> marks)
{
    alarmMarks_ = std::move(marks);
    AlarmMarksChanged();
}

// To be called whenever the answers of alarmMarks_ may have changed: the views do not ask again by
// themselves. Trends redraw their limits, and the two grids are told that their roles are out of
// date.
void OperatorViews::AlarmMarksChanged()
{
    for (TTrendForm* t : Trends())
        t->ShowLimits();
    station().PreviewGrid().RolesChanged();
    RecordList& list = station().Records();
    // An empty list has no last row, and index(-1, ...) would give an invalid corner for the
    // range.
    if (list.rowCount() > 0)
        emit list.dataChanged(list.index(0, 0),
                              list.index(list.rowCount() - 1, list.columnCount() - 1),
                              {Qt::BackgroundRole, Qt::ToolTipRole, Qt::AccessibleDescriptionRole});
}

namespace
{

// The alarm's mark stands first: it is what the operator must act on.
QVariant WithAlarm(const std::optional<AlarmMark>& mark, QVariant loop, int role)
{
    if (!mark)
        return loop;
    // The alarm's colour replaces the loop's, while the texts are joined with the alarm first, so
    // a broken loop is still told of under an alarm. Other roles pass through, which keeps the
    // grey text of stale values.
    switch (role) {
    case Qt::BackgroundRole:
        return QBrush(mark->colour);
    case Qt::ToolTipRole:
        return loop.isValid() ? mark->text + u'\n' + loop.toString() : mark->text;
    case Qt::AccessibleDescriptionRole:
        return loop.isValid() ? mark->text + QStringLiteral("; ") + loop.toString() : mark->text;
    default:
        return loop;
    }
}

} // namespace

QVariant OperatorViews::previewRole(int column, int row, int role) const
{
    // The range checks come before the sensor number is formed: row 3, column 2 gives 3 * 8 + 2 -
    // 1 = 25, but column 0 would give the last number of the module before. Roles that a mark
    // cannot change do not ask for one.
    if (alarmMarks_ && column >= 1 && column <= ChannelCount && IsModule(row) &&
        (role == Qt::BackgroundRole || role == Qt::ToolTipRole ||
         role == Qt::AccessibleDescriptionRole))
        return WithAlarm(alarmMarks_(row * 8 + column - 1), previewLoopRole(column, row, role),
                         role);
    return previewLoopRole(column, row, role);
}

// Joins two independent findings: the values' age, which concerns the module's whole row, and the
// loop's current, which only analog columns have. Age greys the text and the loop colours the
// background, so a cell can show both at once.
QVariant OperatorViews::previewLoopRole(int column, int row, int role) const
{
    const qint64 period = parts_.controls.previewPeriod->Value();
    const std::optional<qint64> stale = station().LivePreview().StaleAgeMs(row, period);
    std::optional<qint32> current;
    if (column >= 1 && column <= AnalogCount)
        current = station().LivePreview().LoopCurrent(row, column - 1);
    const LoopState loop = current ? LoopStateOf(*current) : LoopState::Sound;
    // The age comes in milliseconds and is cut to whole seconds, so 4999 reads as 4; the period is
    // already in seconds.
    const QString staleText =
        stale ? QStringLiteral("Wartości nieaktualne: odczytane %1 s temu (odświeżanie co %2 s)")
                    .arg(*stale / 1000)
                    .arg(period)
              : QString();
    switch (role) {
    case Qt::ForegroundRole:
        return stale ? QVariant(QBrush(StaleText)) : QVariant();
    case Qt::BackgroundRole:
        return current ? LoopRole(loop, *current, role) : QVariant();
    case Qt::AccessibleDescriptionRole: {
        QStringList parts;
        if (current && loop != LoopState::Sound)
            parts.append(LoopStateText(loop, *current));
        if (stale)
            parts.append(staleText);
        return parts.isEmpty() ? QVariant() : QVariant(parts.join(QStringLiteral("; ")));
    }
    case Qt::ToolTipRole: {
        QStringList lines;
        if (current && loop != LoopState::Sound)
            lines.append(LoopStateText(loop, *current));
        if (stale)
            lines.append(staleText);
        const std::vector<int> present = station().Model().PresentModules();
        // The bus health line is added for a present module in any column, whether or not
        // something is wrong with the cell.
        if (std::find(present.begin(), present.end(), row) != present.end())
            lines.append(station().Health().Describe(row));
        return lines.isEmpty() ? QVariant() : QVariant(lines.join(u'\n'));
    }
    default:
        return {};
    }
}

// Ignores the column, so a whole row gets one look. Both the current and the channel are read back
// from the row's shown text, columns 6 and 3; a row whose channel cannot be recognised keeps its
// loop colour but gets no alarm mark.
QVariant OperatorViews::recordRole(int, int row, int role) const
{
    if (role == Qt::ForegroundRole)
        return {};
    const std::optional<long long> current = LoopCurrentOfText(station().Records().Text(6, row));
    const QVariant loop = current ? LoopRole(LoopStateOf(*current), *current, role) : QVariant();
    if (!alarmMarks_)
        return loop;
    const std::optional<TrendChoice> channel = ChoiceOfRecordRow(row);
    return channel ? WithAlarm(alarmMarks_(channel->module * 8 + channel->channel), loop, role)
                   : loop;
}

void OperatorViews::previewMenu(const QPoint& at)
{
    QTableView* view = parts_.controls.previewView;
    const QModelIndex cell = view->indexAt(at);
    // Held by value before the menu opens: exec runs an event loop, and the grid may change under
    // the open menu.
    const std::optional<TrendChoice> choice =
        cell.isValid() ? ChoiceOfPreviewCell(cell.column(), cell.row()) : std::nullopt;
    if (!choice)
        return;
    QMenu menu(view);
    QAction* show = menu.addAction(QStringLiteral("Pokaż trend"));
    QAction* limits = menu.addAction(QStringLiteral("Progi alarmowe..."));
    // The position is relative to the viewport, not to the view with its headers, so the viewport
    // maps it. Closing the menu without a choice returns null, which equals neither item.
    QAction* chosen = menu.exec(view->viewport()->mapToGlobal(at));
    if (chosen == show)
        OpenTrend({*choice});
    else if (chosen == limits)
        emit LimitsRequested(choice->module, choice->channel);
}

void OperatorViews::recordsMenu(const QPoint& at)
{
    QTableView* view = parts_.controls.recordView;
    const QModelIndex cell = view->indexAt(at);
    const std::optional<TrendChoice> choice =
        cell.isValid() ? ChoiceOfRecordRow(cell.row()) : std::nullopt;
    QMenu menu(view);
    QAction* show = choice ? menu.addAction(QStringLiteral("Pokaż trend")) : nullptr;
    QAction* limits = choice ? menu.addAction(QStringLiteral("Progi alarmowe...")) : nullptr;
    // The list's own items ("Kopiuj") follow.
    if (show && !view->actions().isEmpty())
        menu.addSeparator();
    // The view's own actions run their own handlers when triggered, so the result of exec is
    // compared only with the two items added above.
    menu.addActions(view->actions());
    if (menu.isEmpty())
        return;
    QAction* chosen = menu.exec(view->viewport()->mapToGlobal(at));
    // The test of show is needed: without a channel both show and, after a dismissed menu, chosen
    // are null, and they would compare equal with an empty choice to dereference.
    if (show && chosen == show)
        OpenTrend({*choice});
    else if (limits && chosen == limits)
        emit LimitsRequested(choice->module, choice->channel);
}
