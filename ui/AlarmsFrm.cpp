/*
 * Shows the alarms of the archive as two tables, one of the current alarms and one of past events,
 * with the buttons to acknowledge, search and export. Current rows are handed in from outside
 * through ShowCurrent, while history rows are read here when ShowHistory is called. Work on the
 * archive goes through calls_ as a pair of functions, one given the store and one given the fault
 * text, and a shared pointer carries the result from the first to the second. The small text
 * functions at the top turn missing values into empty cells for both models. In both tables the
 * column order is written down several times (cell texts, headings, widths), and these must change
 * together.
 */
#include "ui/AlarmsFrm.h"

#include "alarm/AlarmExport.h"
#include "archive/ArchiveExport.h"
#include "model/Error.h"
#include "model/SystemModel.h"
#include "ui/AlarmCalls.h"
#include "ui/Handlers.h"
#include "ui/Prompter.h"
#include "ui/WindowPlace.h"

#include <QBrush>
#include <QComboBox>
#include <QDateTime>
#include <QDateTimeEdit>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>
#include <cmath>
#include <memory>

// A value outside the four priorities, such as a number cast to the enum, gets an invalid QColor.
QColor AlarmColour(AlarmPriority priority)
{
    switch (priority) {
    case AlarmPriority::Critical:
        return {255, 150, 150};
    case AlarmPriority::High:
        return {255, 195, 130};
    case AlarmPriority::Medium:
        return {255, 240, 150};
    case AlarmPriority::Low:
        return {200, 225, 255};
    }
    return {};
}

// Module 0 is named Master and other numbers become Slave n. A channel outside 0 to ChannelCount -
// 1 leaves just the module's name, so module 3 with channel -1 gives "Slave 3"; the check also
// keeps the index into ChannelNames within its bounds.
QString AlarmChannelName(qint32 module, qint32 channel)
{
    const QString name =
        module == 0 ? QStringLiteral("Master") : QStringLiteral("Slave %1").arg(module);
    return channel >= 0 && channel < ChannelCount ? name + u' ' + ChannelNames[size_t(channel)]
                                                  : name;
}

// Zero stands for no time and gives an empty cell instead of a date in 1970. Other values are
// milliseconds since the epoch, shown in local time.
QString StationTimeText(qint64 ms)
{
    return ms ? QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
              : QString();
}

namespace
{

// NaN marks a value or limit that is not there, so its cell stays empty.
QString ValueText(double value)
{
    return std::isnan(value) ? QString() : NumberText(value);
}

// The column headings of both models. The bounds check returns nothing for a section without a
// name, so a column added without its heading shows Qt's empty answer and does not read past the
// list.
QVariant Header(const QStringList& names, int section, Qt::Orientation orientation, int role)
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= names.size())
        return {};
    return names[section];
}

// The cleared alarm keeps its colour, paler: it still waits for its
// acknowledgement.
QColor Paler(QColor c)
{
    // One third of the colour and two thirds of white: the critical (255, 150, 150) becomes (255,
    // 220, 220), as (150 + 510) / 3 = 220.
    return QColor((c.red() + 2 * 255) / 3, (c.green() + 2 * 255) / 3, (c.blue() + 2 * 255) / 3);
}

} // namespace

// Replaces the whole list at once. The swap has to stand between the two reset calls so that views
// drop their old indexes; they lose their selection with them, which is why ShowCurrent saves and
// restores it around this call.
void AlarmListModel::SetAlarms(std::vector<AlarmState> alarms)
{
    beginResetModel();
    alarms_ = std::move(alarms);
    endResetModel();
}

// The table is flat: Qt asks for the children of a valid index too, and the answer there must be
// zero. The other counts below keep the same rule.
int AlarmListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(alarms_.size());
}

int AlarmListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

// Joins two independent halves, active or cleared and acknowledged or not. Both the state column
// and the tooltip use it, so they cannot differ.
QString AlarmListModel::StateText(const AlarmState& a)
{
    return (a.Active() ? QStringLiteral("aktywny") : QStringLiteral("ustąpił")) +
           (a.Acknowledged() ? QStringLiteral(", potwierdzony przez ") + a.acknowledgedBy
                             : QStringLiteral(", niepotwierdzony"));
}

// The cases follow the Column enum, and the headings in headerData and the widths in currentTab
// follow the same order by position alone. A new column needs its place in all of them.
QString AlarmListModel::text(const AlarmState& a, int column) const
{
    const AlarmEvent& e = a.raised;
    switch (column) {
    case Priority:
        return PriorityText(e.priority);
    case State:
        return StateText(a);
    case Text:
        return e.text;
    case Master:
        return e.master;
    case Channel:
        return AlarmChannelName(e.module, e.channel);
    case Level:
        return LevelText(e.level);
    // A device time of zero means there is none, so the date and the time cells both stay empty.
    case DeviceDate:
        return e.deviceTime ? CsvDate(e.deviceTime) : QString();
    case DeviceTime:
        return e.deviceTime ? ArchivedTime(e.deviceTime) : QString();
    case StationTime:
        return StationTimeText(e.stationMs);
    case Value:
        return ValueText(e.value);
    case Limit:
        return ValueText(e.limit);
    case AcknowledgedBy:
        return a.acknowledgedBy;
    default:
        return {};
    }
}

QVariant AlarmListModel::data(const QModelIndex& index, int role) const
{
    // The row is checked against the list because it is used as an index right below; the column
    // needs no check, as text() answers an unknown one with an empty string.
    if (!index.isValid() || size_t(index.row()) >= alarms_.size())
        return {};
    const AlarmState& a = alarms_[size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        return text(a, index.column());
    case Qt::BackgroundRole: {
        const QColor c = AlarmColour(a.raised.priority);
        return QBrush(a.Active() ? c : Paler(c));
    }
    // The tooltip and the accessible description put into words what the row's colour shows, so
    // the priority and state do not depend on seeing it.
    case Qt::ToolTipRole:
    case Qt::AccessibleDescriptionRole:
        return QStringLiteral("Alarm %1, %2").arg(PriorityText(a.raised.priority), StateText(a));
    default:
        return {};
    }
}

// The names are built once, on the first call, and must stay in the order of the Column enum.
QVariant AlarmListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    static const QStringList names{
        QStringLiteral("Priorytet"), QStringLiteral("Stan"),    QStringLiteral("Opis"),
        QStringLiteral("MASTER"),    QStringLiteral("Kanał"),   QStringLiteral("Poziom"),
        QStringLiteral("Data"),      QStringLiteral("Godzina"), QStringLiteral("Czas stacji"),
        QStringLiteral("Wartość"),   QStringLiteral("Próg"),    QStringLiteral("Potwierdził")};
    return Header(names, section, orientation, role);
}

void AlarmEventsModel::SetEvents(std::vector<AlarmEvent> events)
{
    beginResetModel();
    events_ = std::move(events);
    endResetModel();
}

int AlarmEventsModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(events_.size());
}

int AlarmEventsModel::columnCount(const QModelIndex& parent) const
{
    // Must equal the number of cases in data(), of names in headerData() and of widths in
    // historyTab(); there is no enum here to tie them together.
    return parent.isValid() ? 0 : 12;
}

QVariant AlarmEventsModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || size_t(index.row()) >= events_.size())
        return {};
    const AlarmEvent& e = events_[size_t(index.row())];
    // Only the raising of an alarm is tinted, in the pale shade. For other events the background
    // role falls through to the next check and returns nothing, leaving the view's own background.
    if (role == Qt::BackgroundRole && e.kind == AlarmEventKind::Raised)
        return QBrush(Paler(AlarmColour(e.priority)));
    if (role != Qt::DisplayRole)
        return {};
    // A change of limits is not an alarm of one level, so its level and priority cells stay empty
    // and the description column shows the new limits instead of the alarm's text.
    const bool limits = e.kind == AlarmEventKind::LimitsChanged;
    switch (index.column()) {
    case 0:
        return QString::number(e.id);
    case 1:
        return KindText(e.kind);
    case 2:
        return StationTimeText(e.stationMs);
    case 3:
        return e.deviceTime ? CsvDate(e.deviceTime) + u' ' + ArchivedTime(e.deviceTime) : QString();
    case 4:
        return e.master;
    case 5:
        return AlarmChannelName(e.module, e.channel);
    case 6:
        return limits ? QString() : LevelText(e.level);
    case 7:
        return limits ? QString() : PriorityText(e.priority);
    case 8:
        return ValueText(e.value);
    case 9:
        return ValueText(e.limit);
    case 10:
        return limits ? e.newLimits : e.text;
    case 11:
        return e.who;
    default:
        return {};
    }
}

QVariant AlarmEventsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    static const QStringList names{QStringLiteral("Nr"),          QStringLiteral("Zdarzenie"),
                                   QStringLiteral("Czas stacji"), QStringLiteral("Czas urządzenia"),
                                   QStringLiteral("MASTER"),      QStringLiteral("Kanał"),
                                   QStringLiteral("Poziom"),      QStringLiteral("Priorytet"),
                                   QStringLiteral("Wartość"),     QStringLiteral("Próg"),
                                   QStringLiteral("Opis"),        QStringLiteral("Kto")};
    return Header(names, section, orientation, role);
}

namespace
{

// The view does not own the model: both models are members of the form. The model is set here,
// before the callers set the widths, because a header has no sections to size until it knows the
// columns. Whole rows are selected, which selectedRows() in ShowCurrent and AcknowledgeSelected
// depends on.
QTableView* TableOver(QAbstractItemModel& model, const QString& name, QWidget* parent)
{
    auto* view = new QTableView(parent);
    view->setModel(&model);
    view->setAccessibleName(name);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->verticalHeader()->hide();
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view->horizontalHeader()->setStretchLastSection(true);
    return view;
}

} // namespace

// A window of its own although it has a parent. Closing it deletes it, so a pointer kept elsewhere
// dangles afterwards, and calls is held by reference and must outlive the form. Both tabs are
// built here at once because the public methods use their widgets without checking for null.
TAlarmsForm::TAlarmsForm(QWidget* parent, AlarmCalls& calls)
    : QWidget(parent, Qt::Window), calls_(calls)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("AlarmsForm"));
    setWindowTitle(QStringLiteral("Alarmy"));
    resize(900, 420);
    ui::PlaceOnScreen(*this);
    tabs_ = new QTabWidget(this);
    tabs_->addTab(currentTab(), QStringLiteral("Bieżące"));
    tabs_->addTab(historyTab(), QStringLiteral("Historia"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs_);
}

QWidget* TAlarmsForm::currentTab()
{
    auto* tab = new QWidget(this);
    currentView_ = TableOver(current_, QStringLiteral("Alarmy bieżące"), tab);
    currentView_->setObjectName(QStringLiteral("AlarmList"));
    // Wide enough for the usual texts; the list is short, but its widths stay
    // as set, not fitted to each read.
    const int widths[AlarmListModel::ColumnCount] = {75, 215, 230, 120, 90, 160,
                                                     80, 65,  135, 65,  55, 90};
    for (int c = 0; c < AlarmListModel::ColumnCount; ++c)
        currentView_->setColumnWidth(c, widths[c]);
    auto* acknowledge = new QPushButton(QStringLiteral("Potwierdź"), tab);
    acknowledge->setObjectName(QStringLiteral("AcknowledgeButton"));
    auto* acknowledgeAll = new QPushButton(QStringLiteral("Potwierdź wszystkie"), tab);
    acknowledgeAll->setObjectName(QStringLiteral("AcknowledgeAllButton"));
    // This line is shared: the answers to acknowledgements and the fault told by ShowFault
    // overwrite each other here, and the latest one stands.
    note_ = new QLabel(tab);
    note_->setObjectName(QStringLiteral("AlarmNote"));
    note_->setWordWrap(true);
    loading_ = new QLabel(QStringLiteral("Wczytywanie listy z archiwum..."), tab);
    loading_->setObjectName(QStringLiteral("AlarmLoading"));
    // Hidden explicitly, otherwise it would appear together with the window; ShowLoading turns it
    // on and off.
    loading_->hide();
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(acknowledge);
    buttons->addWidget(acknowledgeAll);
    buttons->addWidget(note_, 1);
    buttons->addWidget(loading_);
    auto* layout = new QVBoxLayout(tab);
    layout->addWidget(currentView_);
    layout->addLayout(buttons);
    // Acknowledging writes to the archive, never to the MASTER.
    ui::ConnectFree(acknowledge, &QPushButton::clicked, this, [this] { AcknowledgeSelected(); });
    ui::ConnectFree(acknowledgeAll, &QPushButton::clicked, this, [this] { AcknowledgeAll(); });
    return tab;
}

QWidget* TAlarmsForm::historyTab()
{
    auto* tab = new QWidget(this);
    const QDateTime now = QDateTime::currentDateTime();
    // The range starts a day back and ends an hour ahead. Opened at 12:00, it runs from 12:00
    // yesterday to 13:00 today, so events of the next hour are found without moving the end.
    from_ = new QDateTimeEdit(now.addDays(-1), tab);
    from_->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    from_->setAccessibleName(QStringLiteral("Od"));
    to_ = new QDateTimeEdit(now.addSecs(3600), tab);
    to_->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    to_->setAccessibleName(QStringLiteral("Do"));
    priority_ = new QComboBox(tab);
    priority_->setAccessibleName(QStringLiteral("Priorytet"));
    // The first entry carries no data and means no filter; HistoryFilter recognises it by index 0,
    // so it must stay first. The same holds for the list of kinds.
    priority_->addItem(QStringLiteral("wszystkie"));
    // Relies on the priorities being numbered 1 to 4. The number is kept as the item's data and
    // cast back in HistoryFilter.
    for (int p = 1; p <= 4; ++p)
        priority_->addItem(PriorityText(AlarmPriority(p)), p);
    kind_ = new QComboBox(tab);
    kind_->setAccessibleName(QStringLiteral("Zdarzenie"));
    kind_->addItem(QStringLiteral("wszystkie"));
    for (const AlarmEventKind k : {AlarmEventKind::Raised, AlarmEventKind::Cleared,
                                   AlarmEventKind::Acknowledged, AlarmEventKind::LimitsChanged})
        kind_->addItem(KindText(k), int(k));
    master_ = new QLineEdit(tab);
    master_->setAccessibleName(QStringLiteral("MASTER"));
    master_->setPlaceholderText(QStringLiteral("wszystkie"));
    module_ = new QSpinBox(tab);
    module_->setAccessibleName(QStringLiteral("Moduł"));
    // Module 0 is the Master, so "all" needs a value below it: -1, the minimum, at which the spin
    // box shows its special text.
    module_->setRange(-1, ModuleCount - 1);
    module_->setSpecialValueText(QStringLiteral("wszystkie"));
    // A spin box starts at 0, which would filter for the Master alone until the operator changed
    // it.
    module_->setValue(-1);
    auto* show = new QPushButton(QStringLiteral("Pokaż"), tab);
    show->setObjectName(QStringLiteral("ShowHistoryButton"));
    auto* exportButton = new QPushButton(QStringLiteral("Eksport CSV..."), tab);
    exportButton->setObjectName(QStringLiteral("ExportHistoryButton"));
    historyView_ = TableOver(history_, QStringLiteral("Historia alarmów"), tab);
    historyView_->setObjectName(QStringLiteral("AlarmHistory"));
    // In the order of the cases in AlarmEventsModel::data, one width for each column.
    const int widths[] = {50, 110, 135, 135, 120, 90, 160, 75, 65, 55, 230, 80};
    for (int c = 0; c < int(std::size(widths)); ++c)
        historyView_->setColumnWidth(c, widths[c]);
    historyNote_ = new QLabel(tab);
    historyNote_->setObjectName(QStringLiteral("AlarmHistoryNote"));

    auto* filters = new QFormLayout;
    auto* range = new QHBoxLayout;
    range->addWidget(from_);
    range->addWidget(new QLabel(QStringLiteral("do"), tab));
    range->addWidget(to_);
    filters->addRow(QStringLiteral("Od:"), range);
    auto* which = new QHBoxLayout;
    which->addWidget(priority_);
    which->addWidget(kind_);
    which->addWidget(master_);
    which->addWidget(module_);
    filters->addRow(QStringLiteral("Filtr:"), which);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(show);
    buttons->addWidget(exportButton);
    buttons->addWidget(historyNote_, 1);
    auto* layout = new QVBoxLayout(tab);
    layout->addLayout(filters);
    layout->addWidget(historyView_);
    layout->addLayout(buttons);
    ui::ConnectFree(show, &QPushButton::clicked, this, [this] { ShowHistory(); });
    ui::ConnectFree(exportButton, &QPushButton::clicked, this, [this] { ExportHistory(); });
    return tab;
}

// The selection survives a new read of the list: the same alarm stays
// selected wherever it moved.
void TAlarmsForm::ShowCurrent(std::vector<AlarmState> alarms)
{
    // The ids are collected before the list is replaced: the row numbers fit only the old list,
    // and the reset clears the selection. The id of the raising event identifies an alarm across
    // reads.
    std::vector<qint64> selected;
    for (const QModelIndex& i : currentView_->selectionModel()->selectedRows())
        selected.push_back(current_.Alarms()[size_t(i.row())].raised.id);
    current_.SetAlarms(std::move(alarms));
    // Selects by id in the new list, adding row after row. An alarm that was in row 2 and is now
    // in row 0 is selected in row 0; one that has left the list simply drops out of the selection.
    for (size_t r = 0; r < current_.Alarms().size(); ++r)
        if (std::find(selected.begin(), selected.end(), current_.Alarms()[r].raised.id) !=
            selected.end())
            currentView_->selectionModel()->select(
                current_.index(int(r), 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

void TAlarmsForm::ShowFault(const QString& fault)
{
    // A repeated fault, or repeated success, leaves the line alone. Without this check each call
    // with an empty fault would wipe the answer to an acknowledgement from the shared line.
    if (fault == fault_)
        return;
    fault_ = fault;
    note_->setText(fault.isEmpty() ? QString() : QStringLiteral("Alarmy niedostępne: ") + fault);
}

void TAlarmsForm::ShowLoading(bool loading)
{
    loading_->setVisible(loading);
}

// The rows acknowledged before, by this or another station, as the list last
// showed them, are not asked for again.
void TAlarmsForm::AcknowledgeSelected()
{
    const QModelIndexList rows = currentView_->selectionModel()->selectedRows();
    if (rows.isEmpty()) {
        note_->setText(QStringLiteral("Zaznacz alarm do potwierdzenia."));
        return;
    }
    // Only ids go to the store, copied now, because the list may be replaced before the call runs.
    // The rows already acknowledged are counted for the closing message.
    std::vector<qint64> ids;
    int before = 0;
    for (const QModelIndex& i : rows) {
        const AlarmState& a = current_.Alarms()[size_t(i.row())];
        if (a.Acknowledged())
            ++before;
        else
            ids.push_back(a.raised.id);
    }
    if (ids.empty()) {
        note_->setText(QStringLiteral("Alarm był już potwierdzony."));
        return;
    }
    // The operator's name and the time are taken at the click, in the captures, so a wait in the
    // queue does not shift the time recorded.
    acknowledge(
        QStringLiteral("Nie potwierdzono alarmu"),
        [ids, who = OperatorName(), now = QDateTime::currentMSecsSinceEpoch()](AlarmStore& store) {
            int taken = 0;
            for (const qint64 id : ids)
                taken += store.Acknowledge(id, who, now);
            return taken;
        },
        [before, asked = int(ids.size())](int taken) {
            // Counts the rows skipped here and those the store did not take. With 5 rows selected,
            // 2 acknowledged before and 3 asked of which 2 are taken, it is 2 + 3 - 2 = 3, and the
            // line tells 2 confirmed and 3 confirmed already.
            const int refused = before + asked - taken;
            return refused == 0 ? QStringLiteral("Potwierdzono: %1.").arg(taken)
                   : taken == 0 ? QStringLiteral("Alarm był już potwierdzony.")
                                : QStringLiteral("Potwierdzono: %1; już potwierdzone: %2.")
                                      .arg(taken)
                                      .arg(refused);
        });
}

// Passes no ids: the store itself decides which alarms are open, so the selection and the rows
// shown play no part.
void TAlarmsForm::AcknowledgeAll()
{
    acknowledge(
        QStringLiteral("Nie potwierdzono alarmów"),
        [who = OperatorName(), now = QDateTime::currentMSecsSinceEpoch()](AlarmStore& store) {
            return store.AcknowledgeAll(who, now);
        },
        [](int taken) {
            return taken == 0 ? QStringLiteral("Nie ma alarmów do potwierdzenia.")
                              : QStringLiteral("Potwierdzono: %1.").arg(taken);
        });
}

// Asked in the order of the clicks; the line tells the last answer, and the
// list is read again after each.
void TAlarmsForm::acknowledge(const QString& what, std::function<int(AlarmStore&)> call,
                              std::function<QString(int taken)> said)
{
    // Several requests can be open at once, so this is a count and not a flag; each answer takes
    // one off, whether it succeeded or failed.
    ++acknowledging_;
    note_->setText(QStringLiteral("Potwierdzanie w archiwum..."));
    // Lives on the heap and is shared by both functions, since this method has returned by the
    // time the answer comes. The count is written by the call and read only in the answer.
    auto taken = std::make_shared<int>(0);
    calls_.Write(
        this, what, [taken, call = std::move(call)](AlarmStore& store) { *taken = call(store); },
        [this, taken, what, said = std::move(said)](const QString& fault) {
            --acknowledging_;
            // On a fault the count is ignored and the fault is shown after the caller's own
            // sentence.
            note_->setText(fault.isEmpty() ? said(*taken) : what + QStringLiteral(": ") + fault);
            // Emitted after a failure as well, so whoever listens reads the list again in either
            // case.
            emit Acknowledged();
            return false;
        });
}

// A condition left at "all" adds nothing, so its list in the filter stays empty. The master's text
// is trimmed and taken whole as one name. ShowHistory and ExportHistory both start from this
// filter, each checking the order of the range itself.
AlarmFilter TAlarmsForm::HistoryFilter() const
{
    AlarmFilter f;
    f.fromMs = from_->dateTime().toMSecsSinceEpoch();
    f.toMs = to_->dateTime().toMSecsSinceEpoch();
    if (priority_->currentIndex() > 0)
        f.priorities.append(AlarmPriority(priority_->currentData().toInt()));
    if (kind_->currentIndex() > 0)
        f.kinds.append(AlarmEventKind(kind_->currentData().toInt()));
    if (!master_->text().trimmed().isEmpty())
        f.masters.append(master_->text().trimmed());
    // Compared with zero inclusive, because module 0 is the Master and a real choice.
    if (module_->value() >= 0)
        f.modules.append(module_->value());
    return f;
}

// A later "Pokaż" takes the place of one that still waits: only the last
// range asked is shown.
void TAlarmsForm::ShowHistory()
{
    AlarmFilter f = HistoryFilter();
    // Thrown before any state changes, so the table, the line and a read still waiting stay as
    // they were. Equal ends are allowed.
    if (f.fromMs > f.toMs)
        throw Error(QStringLiteral("Początek zakresu jest późniejszy niż jego koniec"));
    // One more than is shown, 10001 for 10000: the extra event only tells that the range holds
    // more, without counting it all.
    f.limit = HistoryShown + 1;
    // Each read remembers its own number. When two are asked, the answer to the first finds
    // historyReads_ already higher and is dropped, even if it brings a fault.
    const quint64 read = ++historyReads_;
    historyLoading_ = true;
    historyNote_->setText(QStringLiteral("Wczytywanie zdarzeń z archiwum..."));
    auto events = std::make_shared<std::vector<AlarmEvent>>();
    calls_.Read(
        this, [events, f](AlarmStore& store) { *events = store.History(f); },
        [this, read, events](const QString& fault) {
            // Leaves historyLoading_ set, since the newer read is still on its way and will clear
            // it.
            if (read != historyReads_)
                return;
            historyLoading_ = false;
            // The table is not touched on a fault and keeps the events of the last successful
            // read.
            if (!fault.isEmpty()) {
                historyNote_->setText(QStringLiteral("Nie wczytano zdarzeń: ") + fault);
                ui::ShowError(QStringLiteral("Nie wczytano zdarzeń: ") + fault);
                return;
            }
            const bool more = events->size() > size_t(HistoryShown);
            if (more)
                events->resize(size_t(HistoryShown));
            // The line is written before the events are moved into the model below, because their
            // number is still needed here.
            historyNote_->setText(more ? QStringLiteral("Pokazano pierwsze %1 zdarzeń zakresu; "
                                                        "eksport zapisze wszystkie.")
                                             .arg(HistoryShown)
                                       : QStringLiteral("Zdarzeń: %1.").arg(events->size()));
            history_.SetEvents(std::move(*events));
        });
}

// The file is written on the store's thread as well: a range of a long
// history reads a while.
void TAlarmsForm::ExportHistory()
{
    // The filter is taken from the fields at the click, not from the last "Pokaż", so the file can
    // hold a different range than the table shows. The limit ShowHistory sets is not set here.
    const AlarmFilter f = HistoryFilter();
    if (f.fromMs > f.toMs)
        throw Error(QStringLiteral("Początek zakresu jest późniejszy niż jego koniec"));
    const QString chosen = ui::prompter().SaveFileName(this, QStringLiteral("Pliki CSV (*.csv)"),
                                                       QStringLiteral("csv"), lastExport_);
    // An empty name means that the choice was cancelled; nothing has been changed up to here.
    if (chosen.isEmpty())
        return;
    QString path = chosen;
    // Only the file's name is searched for a dot, not its folders: "alarmy" becomes "alarmy.csv",
    // while "alarmy.txt" stays as it is.
    if (!QFileInfo(path).fileName().contains(u'.'))
        path += QStringLiteral(".csv");
    // Remembered before the write, so the next dialog starts from this path even if the export
    // fails.
    lastExport_ = path;
    historyNote_->setText(QStringLiteral("Zapisywanie %1...").arg(path));
    // Shared by the write and its answer, as in acknowledge(). The path, the filter and the
    // system's number format are copied into the write, so changes to the fields during the export
    // do not affect it.
    auto n = std::make_shared<qint64>(0);
    const QString what = QStringLiteral("Nie zapisano eksportu alarmów");
    calls_.Write(
        this, what,
        [n, f, path, numbers = CsvNumbersOf(QLocale::system())](AlarmStore& store) {
            *n = ExportAlarmEvents(store.History(f), path, numbers);
        },
        [this, n, path, what](const QString& fault) {
            // The same line also serves ShowHistory, so when a read and an export overlap, the
            // later message replaces the earlier. The export leaves historyReads_ and
            // historyLoading_ alone and does not disturb a waiting read.
            historyNote_->setText(
                fault.isEmpty() ? QStringLiteral("Zapisano %1 zdarzeń w %2.").arg(*n).arg(path)
                                : what + QStringLiteral(": ") + fault);
            return false;
        });
}
