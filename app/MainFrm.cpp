#include "app/MainFrm.h"

#include "app/AlarmViews.h"
#include "app/ArchiveViewFrm.h"
#include "app/OperatorViews.h"
#include "app/WindowLease.h"
#include "app/WindowPublisher.h"

#include "archive/ArchiveExport.h"
#include "archive/RecordArchive.h"
#include "discovery/Discovery.h"
#include "model/Convert.h"
#include "model/Error.h"
#include "monitor/MemoryRead.h"
#include "monitor/RecordFile.h"
#include "settings/NetSettings.h"
#include "settings/Preferences.h"
#include "ui/ArchiveFrm.h"
#include "ui/GuideFrm.h"
#include "ui/Handlers.h"
#include "ui/InfoFrm.h"
#include "ui/LeaseBox.h"
#include "ui/MemoryReadFrm.h"
#include "ui/MqttFrm.h"
#include "ui/NetFrm.h"
#include "ui/PeriodEditor.h"
#include "ui/Prompter.h"
#include "ui/TimeFrm.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QListView>
#include <QLocale>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QShortcut>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QTableView>
#include <QTime>
#include <QTimer>
#include <malloc.h>
#include <memory>
#include <optional>

namespace
{

// The hour-glass cursor for the whole application while the connect handler
// runs; restored on every way out.
class BusyCursor
{
public:
    BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { QApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

// The selected rows of the record list as tab-separated text, one line a row
// in the list's order, each column as the list shows it.
QString SelectedRows(const QTableView& view, const RecordList& records)
{
    std::vector<std::pair<int, int>> ranges;
    for (const QItemSelectionRange& range : view.selectionModel()->selection())
        ranges.emplace_back(range.top(), range.bottom());
    std::sort(ranges.begin(), ranges.end());
    QString text;
    int next = 0; // the first row not taken yet: ranges may overlap
    for (const auto& [top, bottom] : ranges) {
        for (int row = std::max(top, next); row <= bottom; ++row) {
            for (int c = 0; c < RecordList::ColumnCount; ++c) {
                if (c > 0)
                    text += u'\t';
                text += records.Text(c, row);
            }
            text += u'\n';
        }
        next = std::max(next, bottom + 1);
    }
    return text;
}

} // namespace

// The relay radio buttons as the settings view shows them. A check by program
// only shows the state: its signals are blocked, so no handler runs. Made
// before the window is laid out: the buttons are looked up when used.
class TMainForm::RadioRelays final : public RelayButtons
{
public:
    explicit RadioRelays(const MainWindowControls& window) : window_(window) {}

    bool IsChecked(int button) const override { return this->button(button)->isChecked(); }

    void Show(int button) override
    {
        QRadioButton* b = this->button(button);
        const QSignalBlocker quiet(b);
        b->setChecked(true);
    }

private:
    QRadioButton* button(int button) const
    {
        const std::array<QRadioButton*, 4> buttons{window_.relayC1On, window_.relayC1Off,
                                                   window_.relayC2On, window_.relayC2Off};
        return buttons[size_t(button)];
    }

    const MainWindowControls& window_;
};

void SetUpMemoryForRecords()
{
    // Any setting of the threshold also ends glibc's raising of it.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
}

TMainForm::TMainForm(QWidget* parent)
    : QMainWindow(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                              Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                              Qt::WindowCloseButtonHint)
{
    relays_ = std::make_unique<RadioRelays>(static_cast<const MainWindowControls&>(*this));
    station_ = std::make_unique<Station>(
        LoadArchiveSettings(ArchiveSettingsPath()),
        Station::Controls{relays_.get(), [this] { return moduleList->currentIndex(); },
                          [this] { return moduleList->count(); }});
    static_cast<MainWindowControls&>(*this) =
        LayOutMainWindow(*this, {station_->PreviewGrid(), station_->AnalogGrid(),
                                 station_->ContactGrid(), station_->Records(), station_->Log()});
    wait_ = std::make_unique<MasterWait>(*this, *StatusText, *abortButton);
    station_->Link().SetWaiting(wait_.get());
    lease_ = std::make_unique<WindowLease>([this] { return station_->ArchiveInUse(); });
    // The box of a failed pass or reconnection holds the passes until it is
    // closed, so that a failure is not buried under the next ones. Every
    // other box and dialog leaves them running: a station left with a dialog
    // open overnight must not stop downloading, and what a dialog sends is
    // guarded against the passes' waits on its own. Nor does the
    // reconnection poll a MASTER that another program holds.
    station_->HoldPassesWhile([this] { return passFailureBoxes_ > 0 || reconnectionBarred(); });
    views_ = std::make_unique<OperatorViews>(OperatorViews::Parts{*this, *this, *station_});
    alarms_ = std::make_unique<AlarmViews>(
        AlarmViews::Parts{*this, *this, *station_, *views_,
                          [this] { return lease_->Holds(station_->Master()); }, *wait_});
    publisher_ = std::make_unique<WindowPublisher>(
        *station_,
        [this] {
            const QString master = station_->Master();
            return station_->Connected() && lease_->Holds(master) ? master : QString();
        },
        [this] { return previewPeriod->Value(); }, *MqttState);
    publisher_->Load(WindowPublisher::SettingsPath());
    connectStation();
    connectHandlers();
    Start();
    // An archive that cannot be opened is told by the station once the
    // window is up: its writer's first state comes through the event loop.
}

TMainForm::~TMainForm()
{
    station_->Link().SetWaiting(nullptr);
    // The window's widgets go after this part of it: what they signal while
    // they are hidden and deleted (a view's bars as its rows' room changes)
    // must not reach it any more.
    for (QObject* child : findChildren<QObject*>())
        QObject::disconnect(child, nullptr, this, nullptr);
}

void TMainForm::closeEvent(QCloseEvent* event)
{
    preferences_.windowGeometry = saveGeometry();
    SavePreferences(PreferencesPath(), preferences_);
    QMainWindow::closeEvent(event);
}

// The window's start: the operator's preferences and the window's place, and
// the MASTER's address from the settings file.
void TMainForm::Start()
{
    preferences_ = LoadPreferences(PreferencesPath());
    {
        const QSignalBlocker quiet(AutoReconnect);
        AutoReconnect->setChecked(preferences_.reconnect);
    }
    station_->SetReconnecting(preferences_.reconnect);
    // The refresh periods of the last run stand in their editors, and the
    // download on every page as chosen; the page rule holds the rest.
    {
        const QSignalBlocker quiet(DownloadOnEveryPage), quietDownload(downloadPeriod),
            quietPreview(previewPeriod);
        DownloadOnEveryPage->setChecked(preferences_.downloadOnEveryPage);
        downloadPeriod->SetText(QString::number(preferences_.downloadPeriod));
        previewPeriod->SetText(QString::number(preferences_.previewPeriod));
    }
    station_->SetDownloadOnEveryPage(preferences_.downloadOnEveryPage);
    station_->RestorePeriods(downloadPeriod->Value(), previewPeriod->Value());
    if (!preferences_.windowGeometry.isEmpty())
        restoreGeometry(preferences_.windowGeometry);
    const NetSettings settings = LoadNetSettings(LocateSettings().read);
    station_->SetMaster(settings.address, settings.port);
}

// What the station tells is shown as it comes, during a wait as well: a loss,
// the reconnection's notes, the archive's state and its file's conversion. A
// failed pass's box is shown before the station lets the pass go, so no tick
// runs while it is open.
void TMainForm::connectStation()
{
    Station& s = *station_;
    QObject::connect(&s, &Station::Opened, this, [this] { showConnected(); });
    QObject::connect(&s, &Station::Closed, this, [this] { showDisconnected(); });
    QObject::connect(&s, &Station::Discovered, this,
                     [this](const QStringList& items) { showModules(items); });
    QObject::connect(&s, &Station::RowListed, this, [this](int row) { followRecords(row); });
    QObject::connect(&s, &Station::PassFailed, this, [this](const QString& message) {
        const QScopedValueRollback<int> open(passFailureBoxes_, passFailureBoxes_ + 1);
        ui::ShowError(message);
    });
    QObject::connect(&s, &Station::PassEnded, wait_.get(), &MasterWait::Idle);
    QObject::connect(&s, &Station::ReconnectNote, StatusText, &QLabel::setText);
    // A loss keeps the lease while the station connects again by itself.
    for (const auto signal : {&Station::Closed, &Station::PassEnded})
        QObject::connect(&s, signal, this, [this] {
            QTimer::singleShot(0, this, [this] { releaseLeaseIfGivenUp(); });
        });
    QObject::connect(lease_.get(), &WindowLease::TakenOver, this,
                     [this](const QString& text) { giveWay(text); });
    QObject::connect(lease_.get(), &WindowLease::Uncertain, StatusText, &QLabel::setText);
    QObject::connect(&s, &Station::DownloadHeld, DownloadPaused, &QLabel::setVisible);
    QObject::connect(&s, &Station::ArchiveState, this,
                     [this](size_t backlog, qint64 lost, const QString& fault) {
                         showArchiveState(backlog, lost, fault);
                     });
    QObject::connect(&s, &Station::ArchiveConversion, this,
                     [this](qint64 done, qint64 total) { conversion_.Report(done, total); });
    QObject::connect(&s, &Station::ArchiveConversionFailed, this, [this] { conversion_.End(); });
    QObject::connect(&s, &Station::ArchiveFault, this, [this] {
        conversion_.End();
        showArchiveNotice();
    });
}

// Every handler of the window is connected here, each inside the standard
// error-box guard. What may talk to the MASTER, or holds the window with a
// box, is connected with ConnectGuarded: it never runs during a wait for the
// MASTER, and its control is shown busy meanwhile. What starts no exchange is
// connected with ConnectFree (or plainly, where nothing can fail) and goes
// through at once, during a wait as well.
void TMainForm::connectHandlers()
{
    using ui::ConnectFree;
    using ui::ConnectGuarded;
    ConnectGuarded(connectButton, &QPushButton::clicked, this, [this] { ToggleConnection(); });
    ConnectGuarded(AutoReconnect, &QAction::toggled, this,
                   [this](bool on) { SetAutoReconnect(on); });
    // The option only opens or closes the timers' gate: no exchange.
    ConnectFree(DownloadOnEveryPage, &QAction::toggled, this,
                [this](bool on) { SetDownloadOnEveryPage(on); });
    // A period only sets its timer: the tick that comes during a wait is
    // passed over as any other.
    ConnectFree(downloadPeriod, &ui::PeriodEditor::Changed, this,
                [this] { DownloadPeriodChanged(); });
    ConnectFree(previewPeriod, &ui::PeriodEditor::Changed, this,
                [this] { PreviewPeriodChanged(); });
    ConnectFree(pages, &QTabWidget::currentChanged, this,
                [this](int index) { PageChanged(index); });
    // The double-click sends; the preview itself stays free.
    ConnectGuarded(previewView, &QTableView::doubleClicked, this, [this] { ListPreviewCell(); });
    ConnectFree(recordView->horizontalHeader(), &QHeaderView::sectionClicked, this,
                [this](int column) { SortRecords(column); });
    // What the settings grids hold is what "Prześlij" sends, and what a
    // module's showing writes anew: not edited while a handler waits.
    ui::MarkStartsExchange(analogSettingsView);
    ui::MarkStartsExchange(contactSettingsView);
    // Rows that come after a sort stand at the end, out of its order: the
    // arrow no longer tells the list's order.
    QObject::connect(&station_->Records(), &QAbstractItemModel::rowsInserted, this, [this] {
        if (recordView->horizontalHeader()->sortIndicatorSection() >= 0)
            recordView->horizontalHeader()->setSortIndicator(-1, station_->Records().SortOrder());
    });
    // The list follows its newest row only while its last row is in view.
    QObject::connect(recordView->verticalScrollBar(), &QScrollBar::valueChanged, this,
                     [this](int value) {
                         recordsFollow_ = value >= recordView->verticalScrollBar()->maximum();
                     });
    QObject::connect(CopyRecords, &QAction::triggered, this, [this] {
        QApplication::clipboard()->setText(SelectedRows(*recordView, station_->Records()));
    });
    // The log view follows its newest line by itself; the toggle shows and sets it.
    QObject::connect(FollowLog, &QCheckBox::toggled, commandLog, &LogView::SetFollowing);
    QObject::connect(commandLog, &LogView::FollowingChanged, FollowLog, &QCheckBox::setChecked);
    // Ctrl+Tab and Ctrl+Shift+Tab go through the pages from anywhere in the
    // window, not only from the page tabs; F10 opens the menu bar.
    const auto turnPage = [this](int by) {
        const int n = pages->count();
        pages->setCurrentIndex((pages->currentIndex() + by + n) % n);
    };
    QObject::connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Tab), this),
                     &QShortcut::activated, this, [turnPage] { turnPage(1); });
    for (const QKeySequence& back : {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab),
                                     QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab)})
        QObject::connect(new QShortcut(back, this), &QShortcut::activated, this,
                         [turnPage] { turnPage(-1); });
    QObject::connect(new QShortcut(QKeySequence(Qt::Key_F10), this), &QShortcut::activated, this,
                     [this] { menuBar()->setActiveAction(menuBar()->actions().value(0)); });
    ConnectGuarded(saveRecordsAction, &QAction::triggered, this, [this] { SaveRecords(); });
    // During a wait the close waits for the handler to unwind (MasterWait).
    ConnectFree(quitAction, &QAction::triggered, this, [this] { Quit(); });
    ConnectGuarded(networkSettingsAction, &QAction::triggered, this,
                   [this] { OpenNetworkSettings(); });
    ConnectGuarded(clockAction, &QAction::triggered, this, [this] { OpenClock(); });
    ConnectGuarded(aboutAction, &QAction::triggered, this, [this] { ShowAbout(); });
    ConnectFree(guideAction, &QAction::triggered, this, [this] { OpenGuide(this); });
    // Opens a notice, which holds nothing up.
    ConnectFree(ArchiveDetails, &QPushButton::clicked, this, [this] { showArchiveNotice(); });
    ConnectGuarded(exportArchiveAction, &QAction::triggered, this, [this] { ExportFromArchive(); });
    // A view, as the trends: it reads the archive on a thread of its own.
    ConnectFree(viewArchiveAction, &QAction::triggered, this,
                [this] { OpenArchiveView(station_->Master(), false); });
    ConnectGuarded(archiveSettingsAction, &QAction::triggered, this,
                   [this] { OpenArchiveSettings(); });
    ConnectFree(mqttSettingsAction, &QAction::triggered, this, [this] { OpenMqttSettings(); });
    ConnectGuarded(readMemoryButton, &QPushButton::clicked, this, [this] { ReadWholeMemory(); });
    // The user's selection only: discovery's own selection must not run it.
    ConnectGuarded(moduleList, &QComboBox::activated, this, [this] { ShowSelectedModule(); });
    ConnectGuarded(sendSettingsButton, &QPushButton::clicked, this,
                   [this] { SendChannelSettings(); });
    // A button that becomes checked by the operator (mouse or keyboard); the
    // settings view's own checks block the signal.
    const std::pair<QRadioButton*, RelayButtons::Button> relays[] = {
        {relayC1On, RelayButtons::C1On},
        {relayC1Off, RelayButtons::C1Off},
        {relayC2On, RelayButtons::C2On},
        {relayC2Off, RelayButtons::C2Off},
    };
    for (const auto& relay : relays) {
        const RelayButtons::Button button = relay.second;
        ConnectGuarded(relay.first, &QRadioButton::toggled, this, [this, button](bool on) {
            if (on)
                SwitchRelay(button);
        });
    }
}

void TMainForm::ToggleConnection()
{
    station_->StopReconnecting();
    if (station_->Connected()) {
        station_->Close();
        lease_->Release();
        return;
    }
    QString note;
    if (!takeLease(&note))
        return;
    const int port = StrToInt(station_->Port());
    BusyCursor busy;
    try {
        station_->Open(port);
    } catch (const WaitEnded&) {
        lease_->Release();
        throw; // the operator's own end of the wait, with its box
    } catch (const std::exception&) {
        lease_->Release();
        ui::ShowMessage(ui::Icon::Error, QStringLiteral("Nie można połączyc się z systemem"));
        return;
    }
    // Told once the waits of discovery, which clear the status bar, are over.
    const auto told = qScopeGuard([this, &note] {
        if (!note.isEmpty())
            StatusText->setText(note);
    });
    station_->RunDiscovery();
}

// Another program that polls the MASTER is named, and the operator chooses:
// its records from the archive, a second poller after a clear warning, or
// nothing. An archive out of reach holds nobody up: it is only told. The
// window waits for the archive's answer as it waits for the MASTER.
bool TMainForm::takeLease(QString* note)
{
    const QString master = station_->Master();
    auto answer = std::make_shared<std::optional<WindowLease::Outcome>>();
    lease_->Take(master, [answer](const WindowLease::Outcome& out) { *answer = out; });
    wait_->Wait(QStringLiteral("Sprawdzanie, czy MASTER %1 odpytuje inny program").arg(master),
                [this, &answer] { return answer->has_value() || !lease_->Taking(); });
    if (!answer->has_value()) {
        lease_->Release();
        StatusText->setText(
            QStringLiteral("Nie połączono: przerwano sprawdzanie, czy MASTER %1 odpytuje inny "
                           "program")
                .arg(master));
        return false;
    }
    const WindowLease::Outcome out = **answer;
    switch (out.taken) {
    case WindowLease::Taken::Held:
        return true;
    case WindowLease::Taken::Unreachable:
        *note = QStringLiteral("Nie sprawdzono, czy MASTER %1 odpytuje inny program: %2")
                    .arg(master, out.why);
        return true;
    case WindowLease::Taken::ByAnother:
        break;
    }
    switch (AskAboutHeldMaster(this, master, out.holder)) {
    case TLeaseBox::Answer::ViewArchive:
        OpenArchiveView(master, true);
        return false;
    case TLeaseBox::Answer::ConnectAnyway:
        *note = QStringLiteral("MASTER %1 odpytuje też %2").arg(master, out.holder.owner);
        return true;
    case TLeaseBox::Answer::Cancel:
        break;
    }
    return false;
}

// Asked before each of the reconnection's attempts (the station holds its
// passes meanwhile): a lease lost while the connection was down, and taken by
// a collector, keeps the window off the bus until it is free again.
bool TMainForm::reconnectionBarred()
{
    if (!preferences_.reconnect || station_->Connected()) {
        barredBy_.clear();
        return false;
    }
    LeaseHolder holder;
    if (!lease_->HeldByAnother(station_->Master(), &holder)) {
        barredBy_.clear();
        return false;
    }
    if (holder.owner != barredBy_) {
        barredBy_ = holder.owner;
        StatusText->setText(
            QStringLiteral("MASTER %1 odpytuje %2; ponowne łączenie czeka, aż go zwolni")
                .arg(station_->Master(), holder.owner));
    }
    return true;
}

// Another program holds the lease the window lost: the window stops polling,
// once the exchange under way (the lease's renewal may come during a wait for
// the MASTER) has ended.
void TMainForm::giveWay(const QString& text)
{
    if (station_->Link().IsWaiting()) {
        QTimer::singleShot(100, this, [this, text] { giveWay(text); });
        return;
    }
    if (station_->Connected())
        station_->Close();
    StatusText->setText(text);
}

// The lease goes once the window no longer polls nor means to: the
// connection lost and no attempt to come, or the attempts given up.
void TMainForm::releaseLeaseIfGivenUp()
{
    // A loss told while "Połącz" waits for the lease is over already.
    if (!station_->Connected() && !station_->Reconnecting() && !station_->Link().IsWaiting() &&
        !lease_->Taking())
        lease_->Release();
}

TArchiveViewForm* TMainForm::OpenArchiveView(const QString& master, bool show)
{
    if (!archiveView_)
        archiveView_ = new TArchiveViewForm(
            this, [this] { return station_->ArchiveInUse(); },
            [this](const QString& line) { station_->Log().Add(line); });
    archiveView_->ChooseMaster(master);
    archiveView_->show();
    archiveView_->raise();
    if (show)
        archiveView_->ShowRecords();
    return archiveView_;
}

// Discovery's module list, its first item shown (the station then shows its
// settings).
void TMainForm::showModules(const QStringList& items)
{
    moduleList->clear();
    moduleList->addItems(items);
    moduleList->setCurrentIndex(0);
    shownModuleItem_ = 0;
}

// The list shows the newest row the download reached, as the view scrolled to
// it: where it is seen, once an event-loop turn (each scroll recomputes the
// place of every row above it), and for a hidden list when it is shown again.
void TMainForm::followRecords(int row)
{
    if (!recordsFollow_)
        return;
    recordsToShow_ = row;
    if (recordsScrollPending_ || !recordView->isVisible())
        return;
    recordsScrollPending_ = true;
    QTimer::singleShot(0, recordView, [this] {
        recordsScrollPending_ = false;
        if (!recordsFollow_) {
            recordsToShow_ = -1;
            return;
        }
        const RecordList& records = station_->Records();
        // The newest row is the last one; scrollToBottom lays out the rows
        // just added first, where scrollTo would stop at the old end.
        if (recordsToShow_ == records.RowCount() - 1)
            recordView->scrollToBottom();
        else if (recordsToShow_ >= 0 && recordsToShow_ < records.RowCount())
            recordView->scrollTo(records.index(recordsToShow_, 0));
        recordsToShow_ = -1;
    });
}

void TMainForm::showConnected()
{
    connectButton->setText(QStringLiteral("Rozłącz"));
    connectionStatus->setText(QStringLiteral("Połączony z ") + station_->Master());
}

void TMainForm::SetAutoReconnect(bool on)
{
    preferences_.reconnect = on;
    SavePreferences(PreferencesPath(), preferences_);
    station_->SetReconnecting(on);
    releaseLeaseIfGivenUp();
}

void TMainForm::showDisconnected()
{
    connectButton->setText(QStringLiteral("Połącz"));
    connectionStatus->setText(QStringLiteral("Rozłączony..."));
}

// Each period is kept for the next start as soon as it is set.
void TMainForm::DownloadPeriodChanged()
{
    station_->SetDownloadPeriod(downloadPeriod->Value());
    preferences_.downloadPeriod = downloadPeriod->Value();
    SavePreferences(PreferencesPath(), preferences_);
}

void TMainForm::PreviewPeriodChanged()
{
    station_->SetPreviewPeriod(previewPeriod->Value());
    preferences_.previewPeriod = previewPeriod->Value();
    SavePreferences(PreferencesPath(), preferences_);
}

void TMainForm::SetDownloadOnEveryPage(bool on)
{
    preferences_.downloadOnEveryPage = on;
    SavePreferences(PreferencesPath(), preferences_);
    station_->SetDownloadOnEveryPage(on);
}

void TMainForm::PageChanged(int index)
{
    static constexpr Station::Page shown[] = {Station::Page::Records, Station::Page::Preview,
                                              Station::Page::Settings, Station::Page::Log};
    station_->ShowPage(index >= 0 && index < int(std::size(shown)) ? shown[index]
                                                                   : Station::Page::Log);
    if (index == Pomiary && recordsToShow_ >= 0)
        followRecords(recordsToShow_);
    else if (index == Konfiguracja)
        station_->Config().ShowRelayButtons();
}

void TMainForm::SortRecords(int column)
{
    RecordList& records = station_->Records();
    records.HeaderClick(column);
    recordView->horizontalHeader()->setSortIndicator(records.SortedColumn(), records.SortOrder());
}

void TMainForm::ListPreviewCell()
{
    const QModelIndex cell = previewView->currentIndex();
    if (cell.isValid())
        station_->LivePreview().ListCellSnapshot(cell.column(), cell.row());
}

void TMainForm::SaveRecords()
{
    if (station_->Records().RowCount() == 0) {
        ui::ShowMessage(ui::Icon::Warning, QStringLiteral("Nie ma danych do zapisania!"));
        return;
    }
    const QString chosen = ui::prompter().SaveFileName(
        this, QStringLiteral("Pliki tekstowe (*.txt)"), QStringLiteral("txt"), lastSaveName_);
    if (chosen.isEmpty())
        return;
    lastSaveName_ = WithDefaultSuffix(chosen);
    SaveRecordList(station_->Records(), lastSaveName_,
                   [this](const QString& line) { station_->Log().Add(line); });
}

void TMainForm::Quit()
{
    close();
}

void TMainForm::OpenNetworkSettings()
{
    QString address = station_->Address();
    QString port = station_->Port();
    OpenNetSettings(this, address, port, LocateSettings().write);
    station_->SetMaster(address, port);
}

void TMainForm::OpenClock()
{
    OpenClockSettings(this, station_->Link());
}

void TMainForm::ShowAbout()
{
    TInfoForm info(this);
    ui::prompter().Exec(info);
}

// Showing a module fills the grids anew: changes that were not sent are
// given up only when the operator says so.
void TMainForm::ShowSelectedModule()
{
    if ((station_->AnalogGrid().HasEdits() || station_->ContactGrid().HasEdits()) &&
        !ui::prompter().Ask(this, QStringLiteral("Telvaro"),
                            QStringLiteral("Zmienione ustawienia kanałów nie zostały przesłane do "
                                           "modułu. Odrzucić zmiany i pokazać wybrany moduł?"))) {
        const QSignalBlocker quiet(moduleList);
        moduleList->setCurrentIndex(shownModuleItem_);
        return;
    }
    shownModuleItem_ = moduleList->currentIndex();
    station_->Config().ShowSelectedModule();
}

// The status bar tells what the send did: the text stays until the next
// wait for the MASTER speaks there.
void TMainForm::SendChannelSettings()
{
    if (!station_->Config().SelectedModule()) {
        StatusText->setText(
            QStringLiteral("Nie przesłano ustawień kanałów: nie wybrano modułu (najpierw Połącz)"));
        return;
    }
    const QString module = moduleList->currentText();
    try {
        station_->Config().SendChannelSettings();
    } catch (...) {
        StatusText->setText(
            QStringLiteral("Nie przesłano wszystkich ustawień kanałów do modułu %1").arg(module));
        throw;
    }
    station_->AnalogGrid().ClearEdits();
    station_->ContactGrid().ClearEdits();
    StatusText->setText(
        QStringLiteral("Przesłano ustawienia kanałów do modułu %1 (%2)")
            .arg(module, QTime::currentTime().toString(QStringLiteral("hh:mm:ss"))));
}

void TMainForm::SwitchRelay(RelayButtons::Button button)
{
    station_->Config().SwitchRelay(button);
}

// The whole record memory of the module shown on "Konfiguracja", with its
// progress dialog. Ticks are passed over meanwhile, as during a pass.
void TMainForm::ReadWholeMemory()
{
    const int item = moduleList->currentIndex();
    if (item < 0 || item >= moduleList->count() || station_->Busy())
        return;
    if (!station_->Connected()) {
        ui::ShowMessage(ui::Icon::Warning, QStringLiteral("Brak połączenia z systemem"));
        return;
    }
    const int module = station_->Model().ModuleOfListItem[size_t(item)];
    station_->RunExclusive([&] {
        const std::unique_ptr<MemoryRead> read = station_->ReadWholeMemory(module);
        TMemoryReadForm form(
            this, module, [&read] { return read->Step(); },
            [&read] { return read->RecordsRead(); });
        const int result = ui::prompter().Exec(form);
        read->Finish(result == QDialog::Accepted);
        form.RethrowError();
        station_->ReportArchive();
        // The rows of the last replies are listed once the archive has them.
        station_->ListWhatIsKept(2000);
        StatusText->setText(
            MemoryReadSummary(read->RecordsRead(), read->RowsListed(), form.ElapsedMs()));
    });
}

void TMainForm::ExportFromArchive()
{
    TArchiveExportForm form(this);
    if (ui::prompter().Exec(form) != QDialog::Accepted)
        return;
    QString why;
    const std::optional<ArchiveQuery> query = form.Query(&why);
    if (!query)
        throw Error(why);
    const bool csv = form.Format() == ExportFormat::Csv;
    const QString chosen = ui::prompter().SaveFileName(
        this, csv ? QStringLiteral("Pliki CSV (*.csv)") : QStringLiteral("Pliki tekstowe (*.txt)"),
        csv ? QStringLiteral("csv") : QStringLiteral("txt"), QString());
    if (chosen.isEmpty())
        return;
    QString path = chosen;
    if (!QFileInfo(path).fileName().contains(u'.'))
        path += csv ? QStringLiteral(".csv") : QStringLiteral(".txt");
    // What waits in memory goes in first, so the file holds what the list showed.
    station_->FlushArchive();
    // A connection of the export's own: the station's belongs to its writer.
    RecordArchive archive(station_->ArchiveInUse());
    const qint64 n = ExportArchive(archive, *query, path, form.Format(), form.Numbers());
    ui::prompter().Message(this, ui::Icon::Information, QStringLiteral("Telvaro"),
                           QStringLiteral("Wyeksportowano rekordów: %1").arg(n));
}

void TMainForm::OpenArchiveSettings()
{
    TArchiveSettingsForm form(this, station_->ArchiveInUse());
    if (ui::prompter().Exec(form) != QDialog::Accepted)
        return;
    const ArchiveSettings chosen = form.Settings();
    SaveArchiveSettings(ArchiveSettingsPath(), chosen);
    station_->ReconfigureArchive(chosen);
}

// The broker is never reached from here: the publisher connects on its own
// thread and tells the status bar how it went.
void TMainForm::OpenMqttSettings()
{
    TMqttSettingsForm form(this, publisher_->Settings());
    if (ui::prompter().Exec(form) != QDialog::Accepted)
        return;
    const MqttSettings chosen = form.Settings();
    SaveMqttSettings(WindowPublisher::SettingsPath(), chosen);
    publisher_->Apply(chosen);
}

// The indicator shows how far the archive is behind; its fault is told once
// each time it falls behind, in a notice that holds nothing up: the passes go
// on while it is open, as its text promises, since a box that waited for OK
// would let the modules' memory overwrite what nobody downloaded.
void TMainForm::showArchiveState(size_t waiting, qint64 lost, const QString& fault)
{
    if (waiting == 0 && lost == 0 && fault.isEmpty()) {
        ArchiveState->hide();
        ArchiveState->clear();
    } else {
        QString text = QStringLiteral("Archiwum: %1 rekordów czeka na zapis").arg(waiting);
        if (lost > 0)
            text += QStringLiteral(", %1 utraconych").arg(lost);
        ArchiveState->setText(text);
        ArchiveState->setToolTip(fault);
        ArchiveState->show();
    }
    ArchiveDetails->setVisible(!fault.isEmpty());
}

void TMainForm::showArchiveNotice()
{
    const ArchiveWriter::State archive = station_->Writer().Current();
    if (archive.fault.isEmpty() || ui::Closing())
        return;
    ui::prompter().Notice(
        this, QStringLiteral("archiwum"), ui::Icon::Error, QStringLiteral("Błąd"),
        QStringLiteral("Nie można zapisać rekordów w archiwum pomiarów (%1): %2.\n"
                       "Pomiary są nadal odczytywane; rekordy czekają w pamięci "
                       "i zostaną zapisane, gdy archiwum znów zadziała.")
            .arg(ArchiveDescription(station_->ArchiveInUse()), archive.fault),
        archive.details);
}
