#include "app/MainFrm.h"

#include "app/OperatorViews.h"

#include "archive/ArchiveExport.h"
#include "discovery/Discovery.h"
#include "model/Convert.h"
#include "model/Error.h"
#include "monitor/MemoryRead.h"
#include "monitor/RecordFile.h"
#include "settings/NetSettings.h"
#include "settings/Preferences.h"
#include "ui/ArchiveFrm.h"
#include "ui/Handlers.h"
#include "ui/InfoFrm.h"
#include "ui/MemoryReadFrm.h"
#include "ui/NetFrm.h"
#include "ui/Prompter.h"
#include "ui/SpinEditor.h"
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
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QShortcut>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QTableView>
#include <QTime>

namespace
{

// A period change restarts the count; setting the period the timer already has
// changes nothing.
void ApplyPeriod(QTimer& timer, qint64 seconds)
{
    if (seconds <= 0) {
        timer.stop();
        return;
    }
    const int ms = int(std::min(seconds, TMainForm::LongestPeriodSeconds) * 1000);
    if (!timer.isActive() || timer.interval() != ms)
        timer.start(ms);
}

void StartIfStopped(QTimer& timer, qint64 seconds)
{
    if (seconds != 0 && !timer.isActive())
        timer.start();
}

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

// How often the archive, while it is behind, is tried again, and how many
// waiting records one attempt writes (the window stays responsive meanwhile).
constexpr int ArchiveRetryMs = 5000;
constexpr int ArchiveCatchUpMs = 50;
constexpr size_t ArchiveCatchUpRecords = 100'000;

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
// only shows the state: its signals are blocked, so no handler runs.
class TMainForm::RadioRelays final : public RelayButtons
{
public:
    explicit RadioRelays(const MainWindowControls& window)
        : buttons_{window.RadioButton1, window.RadioButton2, window.RadioButton3,
                   window.RadioButton4}
    {
    }

    bool IsChecked(int button) const override { return buttons_[size_t(button)]->isChecked(); }

    void Show(int button) override
    {
        QRadioButton* b = buttons_[size_t(button)];
        const QSignalBlocker quiet(b);
        b->setChecked(true);
    }

private:
    std::array<QRadioButton*, 4> buttons_;
};

TMainForm::TMainForm(QWidget* parent)
    : QMainWindow(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                              Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                              Qt::WindowCloseButtonHint),
      Grid1(Preview::Columns()), Grid3(ModuleConfig::Grid3Columns()),
      Grid4(ModuleConfig::Grid4Columns())
{
    static_cast<MainWindowControls&>(*this) =
        LayOutMainWindow(*this, {Grid1, Grid3, Grid4, Records, Log});
    wait_ = std::make_unique<MasterWait>(*this, *StatusText, *btnAbort);
    Client.SetWaiting(wait_.get());
    relays_ = std::make_unique<RadioRelays>(static_cast<const MainWindowControls&>(*this));
    download_ = std::make_unique<RecordDownload>(Client, Model, Records,
                                                 [this](int row) { followRecords(row); });
    archive_ = std::make_unique<RecordArchive>(LoadArchiveSettings(ArchiveSettingsPath()));
    archive_->Open();
    archiveRetry_.setInterval(ArchiveRetryMs);
    preview_ = std::make_unique<Preview>(Client, Model, Grid1, Records);
    views_ = std::make_unique<OperatorViews>(
        OperatorViews::Parts{*this, *this, Model, Client, *preview_, Grid1, Records, *archive_,
                             [this] { return MasterAddress + u':' + MasterPort; }});
    download_->SetSink(views_.get());
    config_ = std::make_unique<ModuleConfig>(
        Client, Model, Grid3, Grid4, *relays_, [this] { return ComboBox1->currentIndex(); },
        [this] { return ComboBox1->count(); });
    connectHandlers();
    FormCreate();
    archiveRetry_.start();
    // An archive that cannot be opened is reported once the window is up.
    if (!archive_->Fault().isEmpty())
        QTimer::singleShot(0, this, [this] { ui::Guarded([this] { reportArchive(); }); });
}

TMainForm::~TMainForm() = default;

void TMainForm::closeEvent(QCloseEvent* event)
{
    preferences_.windowGeometry = saveGeometry();
    SavePreferences(PreferencesPath(), preferences_);
    QMainWindow::closeEvent(event);
}

void TMainForm::FormCreate()
{
    preferences_ = LoadPreferences(PreferencesPath());
    {
        const QSignalBlocker quiet(AutoReconnect);
        AutoReconnect->setChecked(preferences_.reconnect);
    }
    if (!preferences_.windowGeometry.isEmpty())
        restoreGeometry(preferences_.windowGeometry);
    const NetSettings settings = LoadNetSettings(LocateSettings().read);
    MasterAddress = settings.address;
    MasterPort = settings.port;
    Grid1.AppendRows(32);
    Grid3.AppendRows(4);
    for (int k = 1; k <= 4; ++k)
        Grid3.SetText(Grid3Channel, k - 1, QStringLiteral("A%1").arg(k));
    Grid4.AppendRows(4);
    for (int j = 0; j < 4; ++j)
        Grid4.SetText(Grid4Channel, j, ChannelNames[size_t(4) + size_t(j)]);
}

// Every handler of the window is connected here, each inside the standard
// error-box guard.
void TMainForm::connectHandlers()
{
    using ui::ConnectGuarded;
    ConnectGuarded(btnConnect, &QPushButton::clicked, this, [this] { btnConnectClick(); });
    // Not passed over during a wait: a loss noticed then must show at once.
    QObject::connect(&Client, &MasterLink::ConnectionLost, this,
                     [this] { ui::Guarded([this] { connectionLost(); }); });
    ConnectGuarded(AutoReconnect, &QAction::toggled, this,
                   [this](bool on) { AutoReconnectClick(on); });
    // Not passed over during a wait, or the attempt would be lost: the handler
    // itself waits for the wait to end.
    QObject::connect(&reconnect_, &QTimer::timeout, this,
                     [this] { ui::Guarded([this] { ReconnectTimer(); }); });
    ConnectGuarded(SpinEditor1, &ui::SpinEditor::Changed, this, [this] { SpinEditor1Change(); });
    ConnectGuarded(SpinEditor2, &ui::SpinEditor::Changed, this, [this] { SpinEditor2Change(); });
    ConnectGuarded(PageControl2, &QTabWidget::currentChanged, this,
                   [this](int index) { PageControl2Change(index); });
    ConnectGuarded(&Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
    ConnectGuarded(&Timer2, &QTimer::timeout, this, [this] { Timer2Timer(); });
    ConnectGuarded(GridView1, &QTableView::doubleClicked, this, [this] { GridView1DblClick(); });
    ConnectGuarded(GridView2->horizontalHeader(), &QHeaderView::sectionClicked, this,
                   [this](int column) { GridView2HeaderClick(column); });
    // Rows that come after a sort stand at the end, out of its order: the
    // arrow no longer tells the list's order.
    QObject::connect(&Records, &QAbstractItemModel::rowsInserted, this, [this] {
        if (GridView2->horizontalHeader()->sortIndicatorSection() >= 0)
            GridView2->horizontalHeader()->setSortIndicator(-1, Records.SortOrder());
    });
    // The list follows its newest row only while its last row is in view.
    QObject::connect(
        GridView2->verticalScrollBar(), &QScrollBar::valueChanged, this,
        [this](int value) { recordsFollow_ = value >= GridView2->verticalScrollBar()->maximum(); });
    QObject::connect(CopyRecords, &QAction::triggered, this, [this] {
        QApplication::clipboard()->setText(SelectedRows(*GridView2, Records));
    });
    // The log view follows its newest line by itself; the toggle shows and sets it.
    QObject::connect(FollowLog, &QCheckBox::toggled, Memo, &LogView::SetFollowing);
    QObject::connect(Memo, &LogView::FollowingChanged, FollowLog, &QCheckBox::setChecked);
    // Ctrl+Tab and Ctrl+Shift+Tab go through the pages from anywhere in the
    // window, not only from the page tabs; F10 opens the menu bar.
    const auto turnPage = [this](int by) {
        const int n = PageControl2->count();
        PageControl2->setCurrentIndex((PageControl2->currentIndex() + by + n) % n);
    };
    QObject::connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Tab), this),
                     &QShortcut::activated, this, [turnPage] { turnPage(1); });
    for (const QKeySequence& back : {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab),
                                     QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab)})
        QObject::connect(new QShortcut(back, this), &QShortcut::activated, this,
                         [turnPage] { turnPage(-1); });
    QObject::connect(new QShortcut(QKeySequence(Qt::Key_F10), this), &QShortcut::activated, this,
                     [this] { menuBar()->setActiveAction(menuBar()->actions().value(0)); });
    ConnectGuarded(Zapiszdane1, &QAction::triggered, this, [this] { Zapiszdane1Click(); });
    ConnectGuarded(Zakocz1, &QAction::triggered, this, [this] { Zakocz1Click(); });
    ConnectGuarded(Ustawieniasieciowe1, &QAction::triggered, this,
                   [this] { Ustawieniasieciowe1Click(); });
    ConnectGuarded(Zegaridata1, &QAction::triggered, this, [this] { Zegaridata1Click(); });
    ConnectGuarded(Oprogramie1, &QAction::triggered, this, [this] { Oprogramie1Click(); });
    // Opens a notice and starts no exchange: it is not passed over.
    QObject::connect(ArchiveDetails, &QPushButton::clicked, this,
                     [this] { ui::Guarded([this] { showArchiveNotice(); }); });
    ConnectGuarded(Eksportarchiwum1, &QAction::triggered, this,
                   [this] { Eksportarchiwum1Click(); });
    ConnectGuarded(Archiwumpomiarow1, &QAction::triggered, this,
                   [this] { Archiwumpomiarow1Click(); });
    ConnectGuarded(Button5, &QPushButton::clicked, this, [this] { Button5Click(); });
    ConnectGuarded(&archiveRetry_, &QTimer::timeout, this, [this] { ArchiveRetryTimer(); });
    // The user's selection only: discovery's own selection must not run it.
    ConnectGuarded(ComboBox1, &QComboBox::activated, this, [this] { ComboBox1Change(); });
    ConnectGuarded(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
    // A button that becomes checked by the operator (mouse or keyboard); the
    // settings view's own checks block the signal.
    const std::pair<QRadioButton*, void (TMainForm::*)()> relays[] = {
        {RadioButton1, &TMainForm::RadioButton1Click},
        {RadioButton2, &TMainForm::RadioButton2Click},
        {RadioButton3, &TMainForm::RadioButton3Click},
        {RadioButton4, &TMainForm::RadioButton4Click},
    };
    for (const auto& relay : relays) {
        const auto handler = relay.second;
        ConnectGuarded(relay.first, &QRadioButton::toggled, this, [this, handler](bool on) {
            if (on)
                (this->*handler)();
        });
    }
}

void TMainForm::btnConnectClick()
{
    stopReconnecting();
    if (Client.Connected()) {
        Timer1.stop();
        Timer2.stop();
        Client.Close();
        showDisconnected();
        return;
    }
    const int port = StrToInt(MasterPort);
    BusyCursor busy;
    try {
        Client.Open(MasterAddress, port);
        showConnected();
    } catch (const WaitEnded&) {
        throw; // the operator's own end of the wait, with its box
    } catch (const std::exception&) {
        ui::ShowMessage(ui::Icon::Error, QStringLiteral("Nie można połączyc się z systemem"));
        return;
    }
    runDiscovery();
}

void TMainForm::runDiscovery()
{
    const QStringList items = Discover(Client, Model);
    ComboBox1->clear();
    ComboBox1->addItems(items);
    ComboBox1->setCurrentIndex(0);
    shownModuleItem_ = 0;
    config_->ShowModuleSettings();
}

// The list shows the newest row the download reached, as the view scrolled to
// it: where it is seen, once an event-loop turn (each scroll recomputes the
// place of every row above it), and for a hidden list when it is shown again.
void TMainForm::followRecords(int row)
{
    if (!recordsFollow_)
        return;
    recordsToShow_ = row;
    if (recordsScrollPending_ || !GridView2->isVisible())
        return;
    recordsScrollPending_ = true;
    QTimer::singleShot(0, GridView2, [this] {
        recordsScrollPending_ = false;
        if (!recordsFollow_) {
            recordsToShow_ = -1;
            return;
        }
        // The newest row is the last one; scrollToBottom lays out the rows
        // just added first, where scrollTo would stop at the old end.
        if (recordsToShow_ == Records.RowCount() - 1)
            GridView2->scrollToBottom();
        else if (recordsToShow_ >= 0 && recordsToShow_ < Records.RowCount())
            GridView2->scrollTo(Records.index(recordsToShow_, 0));
        recordsToShow_ = -1;
    });
}

void TMainForm::showConnected()
{
    archive_->SetMaster(MasterAddress + u':' + MasterPort);
    btnConnect->setText(QStringLiteral("Rozłącz"));
    Label5->setText(QStringLiteral("Połączony z ") + MasterAddress + u':' + MasterPort);
}

void TMainForm::connectionLost()
{
    showDisconnected();
    if (AutoReconnect->isChecked())
        scheduleReconnect(QStringLiteral("Połączenie z systemem zostało przerwane"));
}

// The next attempt after its pause; each is told in the status bar.
void TMainForm::scheduleReconnect(const QString& why)
{
    const size_t last = reconnectPausesMs_.size() - 1;
    const int pause = reconnectPausesMs_[std::min(size_t(reconnectAttempts_), last)];
    reconnectNote_ = QStringLiteral("%1; ponowna próba połączenia za %2 s")
                         .arg(why, QLocale(QLocale::Polish).toString(pause / 1000.0, 'g', 3));
    StatusText->setText(reconnectNote_);
    reconnect_.setSingleShot(true);
    reconnect_.start(pause);
}

void TMainForm::stopReconnecting()
{
    reconnect_.stop();
    reconnectAttempts_ = 0;
}

void TMainForm::AutoReconnectClick(bool on)
{
    preferences_.reconnect = on;
    SavePreferences(PreferencesPath(), preferences_);
    if (!on && reconnect_.isActive()) {
        stopReconnecting();
        StatusText->setText(QStringLiteral("Ponowne łączenie wyłączone"));
    }
}

// An attempt waits until no pass and no box of one is up, then connects and
// runs discovery as "Połącz" does; the timers' passes go on by themselves.
void TMainForm::ReconnectTimer()
{
    if (Client.Connected()) {
        stopReconnecting();
        return;
    }
    if (passRunning_ || Client.IsWaiting()) {
        reconnect_.start(100);
        return;
    }
    ++reconnectAttempts_;
    const int attempt = reconnectAttempts_;
    StatusText->setText(QStringLiteral("Łączenie ponowne z %1:%2 (próba %3)...")
                            .arg(MasterAddress, MasterPort)
                            .arg(attempt));
    const QScopedValueRollback<bool> running(passRunning_, true);
    try {
        Client.Open(MasterAddress, StrToInt(MasterPort));
    } catch (const WaitEnded&) {
        stopReconnecting();
        StatusText->setText(QStringLiteral("Łączenie ponowne przerwane"));
        throw;
    } catch (const std::exception&) {
        scheduleReconnect(
            QStringLiteral("Nie można połączyć się z systemem (próba %1)").arg(attempt));
        return;
    }
    showConnected();
    try {
        runDiscovery();
    } catch (const WaitEnded&) {
        throw;
    } catch (const std::exception&) {
        if (!Client.Connected()) {
            // Lost again: the loss has scheduled the next attempt; its note
            // stands again once the wait that cleared the status bar is over.
            StatusText->setText(reconnectNote_);
            return;
        }
        throw;
    }
    stopReconnecting();
    StatusText->setText(QStringLiteral("Połączono ponownie z %1:%2 (próba %3, %4)")
                            .arg(MasterAddress, MasterPort)
                            .arg(attempt)
                            .arg(QTime::currentTime().toString(QStringLiteral("hh:mm:ss"))));
}

void TMainForm::showDisconnected()
{
    btnConnect->setText(QStringLiteral("Połącz"));
    Label5->setText(QStringLiteral("Rozłączony..."));
}

void TMainForm::SpinEditor1Change()
{
    ApplyPeriod(Timer1, SpinEditor1->Value());
}

void TMainForm::SpinEditor2Change()
{
    ApplyPeriod(Timer2, SpinEditor2->Value());
}

void TMainForm::PageControl2Change(int index)
{
    switch (index) {
    case Pomiary:
        Timer2.stop();
        StartIfStopped(Timer1, SpinEditor1->Value());
        if (recordsToShow_ >= 0)
            followRecords(recordsToShow_);
        break;
    case Podglad:
        Timer1.stop();
        StartIfStopped(Timer2, SpinEditor2->Value());
        break;
    case Konfiguracja:
        Timer1.stop();
        Timer2.stop();
        config_->ShowRelayButtons();
        break;
    default:
        break;
    }
}

// A tick that comes while a pass or its error box is still up is passed over:
// a modal box runs its own message loop, and ticks must neither stack boxes
// nor start a pass inside a pass. So the pass's box is shown here, while the
// flag still holds; the flag is restored on every way out.
void TMainForm::runPass(const std::function<void()>& pass)
{
    if (passRunning_ || Client.IsWaiting())
        return;
    const QScopedValueRollback<bool> running(passRunning_, true);
    ui::Guarded([&] {
        try {
            pass();
        } catch (const WaitEnded&) {
            throw;
        } catch (const std::exception&) {
            // The loss of the connection while the link comes back by itself
            // is told in the status bar, not in a box that would hold the
            // attempts up until someone closes it.
            if (reconnect_.isActive()) {
                StatusText->setText(reconnectNote_); // the wait's end cleared it
                return;
            }
            throw;
        }
    });
}

void TMainForm::Timer1Timer()
{
    runPass([this] { download_->Timer1Timer(); });
    // Apart from the pass, so that its state is told however the pass ended.
    runPass([this] { reportArchive(); });
}

void TMainForm::Timer2Timer()
{
    runPass([this] { preview_->Timer2Timer(); });
}

void TMainForm::GridView2HeaderClick(int column)
{
    Records.HeaderClick(column);
    GridView2->horizontalHeader()->setSortIndicator(Records.SortedColumn(), Records.SortOrder());
}

void TMainForm::GridView1DblClick()
{
    const QModelIndex cell = GridView1->currentIndex();
    if (cell.isValid())
        preview_->GridView1DblClick(cell.column(), cell.row());
}

void TMainForm::Zapiszdane1Click()
{
    if (Records.RowCount() == 0) {
        ui::ShowMessage(ui::Icon::Warning, QStringLiteral("Nie ma danych do zapisania!"));
        return;
    }
    const QString chosen = ui::prompter().SaveFileName(
        this, QStringLiteral("Pliki tekstowe (*.txt)"), QStringLiteral("txt"), lastSaveName_);
    if (chosen.isEmpty())
        return;
    lastSaveName_ = WithDefaultSuffix(chosen);
    SaveRecordList(Records, lastSaveName_, [this](const QString& line) { Log.Add(line); });
}

void TMainForm::Zakocz1Click()
{
    close();
}

void TMainForm::Ustawieniasieciowe1Click()
{
    OpenNetSettings(this, MasterAddress, MasterPort, LocateSettings().write);
}

void TMainForm::Zegaridata1Click()
{
    Zegaridata(this, Client);
}

void TMainForm::Oprogramie1Click()
{
    TInfoForm info(this);
    ui::prompter().Exec(info);
}

// Showing a module fills the grids anew: changes that were not sent are
// given up only when the operator says so.
void TMainForm::ComboBox1Change()
{
    if ((Grid3.HasEdits() || Grid4.HasEdits()) &&
        !ui::prompter().Ask(this, QStringLiteral("Telvaro"),
                            QStringLiteral("Zmienione ustawienia kanałów nie zostały przesłane do "
                                           "modułu. Odrzucić zmiany i pokazać wybrany moduł?"))) {
        const QSignalBlocker quiet(ComboBox1);
        ComboBox1->setCurrentIndex(shownModuleItem_);
        return;
    }
    shownModuleItem_ = ComboBox1->currentIndex();
    config_->ComboBox1Change();
}

// The status bar tells what the send did: the text stays until the next
// wait for the MASTER speaks there.
void TMainForm::Button1Click()
{
    if (!config_->SelectedModule()) {
        StatusText->setText(
            QStringLiteral("Nie przesłano ustawień kanałów: nie wybrano modułu (najpierw Połącz)"));
        return;
    }
    const QString module = ComboBox1->currentText();
    try {
        config_->Button1Click();
    } catch (...) {
        StatusText->setText(
            QStringLiteral("Nie przesłano wszystkich ustawień kanałów do modułu %1").arg(module));
        throw;
    }
    Grid3.ClearEdits();
    Grid4.ClearEdits();
    StatusText->setText(
        QStringLiteral("Przesłano ustawienia kanałów do modułu %1 (%2)")
            .arg(module, QTime::currentTime().toString(QStringLiteral("hh:mm:ss"))));
}

void TMainForm::RadioButton1Click()
{
    config_->RadioButtonClick(RelayButtons::C1On);
}

void TMainForm::RadioButton2Click()
{
    config_->RadioButtonClick(RelayButtons::C1Off);
}

void TMainForm::RadioButton3Click()
{
    config_->RadioButtonClick(RelayButtons::C2On);
}

void TMainForm::RadioButton4Click()
{
    config_->RadioButtonClick(RelayButtons::C2Off);
}

// The whole record memory of the module shown on "Konfiguracja", with its
// progress dialog. Ticks are passed over meanwhile, as during a pass.
void TMainForm::Button5Click()
{
    const int item = ComboBox1->currentIndex();
    if (item < 0 || item >= ComboBox1->count() || passRunning_ || Client.IsWaiting())
        return;
    if (!Client.Connected()) {
        ui::ShowMessage(ui::Icon::Warning, QStringLiteral("Brak połączenia z systemem"));
        return;
    }
    const int module = Model.ModuleOfListItem[size_t(item)];
    const QScopedValueRollback<bool> running(passRunning_, true);
    MemoryRead read(Client, Model, Records, archive_.get(), module,
                    [this](int row) { followRecords(row); });
    TMemoryReadForm form(
        this, module, [&read] { return read.Step(); }, [&read] { return read.RecordsRead(); });
    wait_->LetThrough(form.Button1);
    const int result = ui::prompter().Exec(form);
    wait_->LetThrough(nullptr);
    read.Finish(result == QDialog::Accepted);
    form.RethrowError();
    reportArchive();
}

void TMainForm::Eksportarchiwum1Click()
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
    archive_->Retry();
    const qint64 n = ExportArchive(*archive_, *query, path, form.Format());
    ui::prompter().Message(this, ui::Icon::Information, QStringLiteral("Telvaro"),
                           QStringLiteral("Wyeksportowano rekordów: %1").arg(n));
}

void TMainForm::Archiwumpomiarow1Click()
{
    TArchiveSettingsForm form(this, archive_->Settings());
    if (ui::prompter().Exec(form) != QDialog::Accepted)
        return;
    const ArchiveSettings chosen = form.Settings();
    SaveArchiveSettings(ArchiveSettingsPath(), chosen);
    archive_->Reconfigure(chosen);
    reportArchive();
}

// Passed over while a pass or its box is up, as a tick is.
void TMainForm::ArchiveRetryTimer()
{
    if (archive_->Backlog() == 0 && archive_->Fault().isEmpty())
        return;
    runPass([this] {
        archive_->Retry(ArchiveCatchUpRecords);
        // While it catches up, the next portion follows soon.
        archiveRetry_.setInterval(archive_->IsOpen() && archive_->Backlog() > 0 ? ArchiveCatchUpMs
                                                                                : ArchiveRetryMs);
        reportArchive();
    });
}

// The indicator shows how far the archive is behind; its fault is told once
// each time it falls behind, in a notice that holds nothing up: the passes go
// on while it is open, as its text promises, since a box that waited for OK
// would let the modules' memory overwrite what nobody downloaded.
void TMainForm::reportArchive()
{
    const size_t waiting = archive_->Backlog();
    const qint64 lost = archive_->Lost();
    if (waiting == 0 && lost == 0 && archive_->Fault().isEmpty()) {
        ArchiveState->hide();
        ArchiveState->clear();
    } else {
        QString text = QStringLiteral("Archiwum: %1 rekordów czeka na zapis").arg(waiting);
        if (lost > 0)
            text += QStringLiteral(", %1 utraconych").arg(lost);
        ArchiveState->setText(text);
        ArchiveState->setToolTip(archive_->Fault());
        ArchiveState->show();
    }
    ArchiveDetails->setVisible(!archive_->Fault().isEmpty());
    if (archive_->TakeFaultToReport())
        showArchiveNotice();
}

void TMainForm::showArchiveNotice()
{
    if (archive_->Fault().isEmpty() || ui::Closing())
        return;
    ui::prompter().Notice(
        this, QStringLiteral("archiwum"), ui::Icon::Error, QStringLiteral("Błąd"),
        QStringLiteral("Nie można zapisać rekordów w archiwum pomiarów (%1): %2.\n"
                       "Pomiary są nadal odczytywane; rekordy czekają w pamięci "
                       "i zostaną zapisane, gdy archiwum znów zadziała.")
            .arg(ArchiveDescription(archive_->Settings()), archive_->Fault()),
        QString());
}
