#include "app/MainFrm.h"

#include "app/OperatorViews.h"

#include "archive/ArchiveExport.h"
#include "discovery/Discovery.h"
#include "model/Convert.h"
#include "model/Error.h"
#include "monitor/MemoryRead.h"
#include "monitor/RecordFile.h"
#include "settings/NetSettings.h"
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
#include <QComboBox>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QRadioButton>
#include <QScopedValueRollback>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QTableView>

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
                              Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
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

void TMainForm::FormCreate()
{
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
                     [this] { ui::Guarded([this] { showDisconnected(); }); });
    ConnectGuarded(SpinEditor1, &ui::SpinEditor::Changed, this, [this] { SpinEditor1Change(); });
    ConnectGuarded(SpinEditor2, &ui::SpinEditor::Changed, this, [this] { SpinEditor2Change(); });
    ConnectGuarded(PageControl2, &QTabWidget::currentChanged, this,
                   [this](int index) { PageControl2Change(index); });
    ConnectGuarded(&Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
    ConnectGuarded(&Timer2, &QTimer::timeout, this, [this] { Timer2Timer(); });
    ConnectGuarded(GridView1, &QTableView::doubleClicked, this, [this] { GridView1DblClick(); });
    ConnectGuarded(GridView2->horizontalHeader(), &QHeaderView::sectionClicked, this,
                   [this](int column) { GridView2HeaderClick(column); });
    // The log follows its newest line, but only where it is seen, and once an
    // event-loop turn: a scroll for every line lays the whole list out again
    // and measures the last line (a record reply is 16 KB of text).
    QObject::connect(&Log, &QAbstractItemModel::rowsInserted, this, [this] { followLog(); });
    ConnectGuarded(Zapiszdane1, &QAction::triggered, this, [this] { Zapiszdane1Click(); });
    ConnectGuarded(Zakocz1, &QAction::triggered, this, [this] { Zakocz1Click(); });
    ConnectGuarded(Ustawieniasieciowe1, &QAction::triggered, this,
                   [this] { Ustawieniasieciowe1Click(); });
    ConnectGuarded(Zegaridata1, &QAction::triggered, this, [this] { Zegaridata1Click(); });
    ConnectGuarded(Oprogramie1, &QAction::triggered, this, [this] { Oprogramie1Click(); });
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
        archive_->SetMaster(MasterAddress + u':' + MasterPort);
        btnConnect->setText(QStringLiteral("Rozłącz"));
        Label5->setText(QStringLiteral("Połączony z ") + MasterAddress + u':' + MasterPort);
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
    config_->ShowModuleSettings();
}

void TMainForm::followLog()
{
    if (logScrollPending_ || !Memo->isVisible())
        return;
    logScrollPending_ = true;
    QTimer::singleShot(0, Memo, [this] {
        logScrollPending_ = false;
        Memo->scrollToBottom();
    });
}

// The list shows the newest row the download reached, as the view scrolled to
// it: where it is seen, once an event-loop turn (each scroll recomputes the
// place of every row above it), and for a hidden list when it is shown again.
void TMainForm::followRecords(int row)
{
    recordsToShow_ = row;
    if (recordsScrollPending_ || !GridView2->isVisible())
        return;
    recordsScrollPending_ = true;
    QTimer::singleShot(0, GridView2, [this] {
        recordsScrollPending_ = false;
        // The newest row is the last one; scrollToBottom lays out the rows
        // just added first, where scrollTo would stop at the old end.
        if (recordsToShow_ == Records.RowCount() - 1)
            GridView2->scrollToBottom();
        else if (recordsToShow_ >= 0 && recordsToShow_ < Records.RowCount())
            GridView2->scrollTo(Records.index(recordsToShow_, 0));
        recordsToShow_ = -1;
    });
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
    case Polecenia:
        followLog();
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
    ui::Guarded(pass);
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

void TMainForm::ComboBox1Change()
{
    config_->ComboBox1Change();
}

void TMainForm::Button1Click()
{
    config_->Button1Click();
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
// each time it falls behind.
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
    if (const std::optional<QString> fault = archive_->TakeFaultToReport())
        ui::ShowMessage(ui::Icon::Error,
                        QStringLiteral("Nie można zapisać rekordów w archiwum pomiarów (%1): %2.\n"
                                       "Pomiary są nadal odczytywane; rekordy czekają w pamięci "
                                       "i zostaną zapisane, gdy archiwum znów zadziała.")
                            .arg(ArchiveDescription(archive_->Settings()), *fault));
}
