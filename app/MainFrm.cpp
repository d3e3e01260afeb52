#include "app/MainFrm.h"

#include "discovery/Discovery.h"
#include "model/Convert.h"
#include "model/Error.h"
#include "monitor/RecordFile.h"
#include "settings/NetSettings.h"
#include "ui/CellEditor.h"
#include "ui/GridView.h"
#include "ui/InfoFrm.h"
#include "ui/NetFrm.h"
#include "ui/Prompter.h"
#include "ui/SpinEditor.h"
#include "ui/TimeFrm.h"
#include "ui/WrapButton.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QListView>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QTableView>

namespace
{

enum Page { Pomiary = 0, Podglad = 1, Konfiguracja = 2, Polecenia = 3 };

// A period change restarts the count; setting the period the timer already has
// changes nothing.
void ApplyPeriod(QTimer& timer, qint64 seconds)
{
    if (seconds <= 0) {
        timer.stop();
        return;
    }
    const int ms = int(std::min(seconds, TMainForm::LongestPeriodSeconds) * 1000);
    if (!timer.isActive())
        timer.start(ms);
    else if (timer.interval() != ms)
        timer.start(ms);
}

void StartIfStopped(QTimer& timer, qint64 seconds)
{
    if (seconds != 0 && !timer.isActive())
        timer.start();
}

QLabel* MakeLabel(QWidget* parent, const QString& text, int x, int y)
{
    auto* label = new QLabel(text, parent);
    label->adjustSize();
    label->move(x, y);
    return label;
}

QRadioButton* MakeRadio(QWidget* parent, const QString& name, int y)
{
    auto* b = new QRadioButton(QStringLiteral("Włączony"), parent);
    if (name == QLatin1String("off"))
        b->setText(QStringLiteral("Wyłączony"));
    b->setGeometry(8, y, 97, 17);
    return b;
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

} // namespace

// The relay radio buttons as the settings view shows them. A check by program
// only shows the state: its signals are blocked, so no handler runs.
class TMainForm::RadioRelays final : public RelayButtons
{
public:
    explicit RadioRelays(TMainForm& form) : form_(form) {}

    bool IsChecked(int button) const override { return buttons()[size_t(button)]->isChecked(); }

    void Show(int button) override
    {
        QRadioButton* b = buttons()[size_t(button)];
        const QSignalBlocker quiet(b);
        b->setChecked(true);
    }

private:
    std::array<QRadioButton*, 4> buttons() const
    {
        return {form_.RadioButton1, form_.RadioButton2, form_.RadioButton3, form_.RadioButton4};
    }

    TMainForm& form_;
};

TMainForm::TMainForm(QWidget* parent)
    : QMainWindow(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                              Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      Grid1(Preview::Columns()), Grid3(ModuleConfig::Grid3Columns()),
      Grid4(ModuleConfig::Grid4Columns())
{
    buildWindow();
    relays_ = std::make_unique<RadioRelays>(*this);
    download_ = std::make_unique<RecordDownload>(
        Client, Model, Records, [this](int row) { GridView2->scrollTo(Records.index(row, 0)); });
    preview_ = std::make_unique<Preview>(Client, Model, Grid1, Records);
    config_ = std::make_unique<ModuleConfig>(
        Client, Model, Grid3, Grid4, *relays_, [this] { return ComboBox1->currentIndex(); },
        [this] { return ComboBox1->count(); });
    connectHandlers();
    FormCreate();
}

TMainForm::~TMainForm() = default;

void TMainForm::FormCreate()
{
    const NetSettings settings = LoadNetSettings(SettingsPath());
    MasterAddress = settings.address;
    MasterPort = settings.port;
    Grid1.AppendRows(32);
    Grid3.AppendRows(4);
    for (int k = 1; k <= 4; ++k)
        Grid3.SetText(0, k - 1, QStringLiteral("A%1").arg(k));
    Grid4.AppendRows(4);
    for (int j = 0; j < 4; ++j)
        Grid4.SetText(0, j, ChannelNames[4 + j]);
}

void TMainForm::buildWindow()
{
    setWindowTitle(QStringLiteral("Telvaro"));
    auto* client = new QWidget(this);
    client->setFixedSize(571, 456);
    setCentralWidget(client);

    btnConnect = new QPushButton(QStringLiteral("Połącz"), client);
    btnConnect->setObjectName(QStringLiteral("btnConnect"));
    btnConnect->setGeometry(16, 16, 73, 25);

    Label5 = new QLabel(QStringLiteral("Rozłączony..."), client);
    Label5->setObjectName(QStringLiteral("Label5"));
    QFont bold = Label5->font();
    bold.setBold(true);
    Label5->setFont(bold);
    Label5->setGeometry(104, 24, 440, 14);
    // The label's text is the state: a name of its own would read instead of it.
    Label5->setAccessibleDescription(QStringLiteral("Stan połączenia"));

    PageControl2 = new QTabWidget(client);
    PageControl2->setObjectName(QStringLiteral("PageControl2"));
    PageControl2->setGeometry(8, 48, 553, 401);

    TabSheet5 = new QWidget;
    GridView2 = ui::MakeGridView(
        TabSheet5, QStringLiteral("GridView2"), &Records,
        {14, QList<int>(RecordList::ColumnWidths.begin(), RecordList::ColumnWidths.end()), false});
    GridView2->setGeometry(0, 8, 545, 321);
    GridView2->setAccessibleName(QStringLiteral("Lista pomiarów"));
    GridView2->horizontalHeader()->setSortIndicatorShown(true);
    GridView2->horizontalHeader()->setSortIndicator(Records.SortedColumn(), Records.SortOrder());
    GridView2->horizontalHeader()->setSectionsClickable(true);
    MakeLabel(TabSheet5, QStringLiteral("odswieżaj co [s]:"), 16, 344);
    SpinEditor1 = new ui::SpinEditor(TabSheet5);
    SpinEditor1->setObjectName(QStringLiteral("SpinEditor1"));
    SpinEditor1->setAccessibleName(QStringLiteral("Okres pobierania pomiarów [s]"));
    SpinEditor1->setGeometry(104, 337, 41, 20);

    TabSheet6 = new QWidget;
    QList<int> widths;
    for (int c = 0; c < Grid1.ColumnCount(); ++c)
        widths.append(Grid1.Column(c).width);
    GridView1 =
        ui::MakeGridView(TabSheet6, QStringLiteral("GridView1"), &Grid1, {14, widths, false});
    GridView1->setGeometry(0, 8, 545, 321);
    GridView1->setAccessibleName(QStringLiteral("Podgląd czujników"));
    MakeLabel(TabSheet6, QStringLiteral("odswieżaj co [s]:"), 16, 344);
    SpinEditor2 = new ui::SpinEditor(TabSheet6);
    SpinEditor2->setObjectName(QStringLiteral("SpinEditor2"));
    SpinEditor2->setAccessibleName(QStringLiteral("Okres podglądu [s]"));
    SpinEditor2->SetMaximum(120);
    SpinEditor2->setGeometry(104, 337, 41, 20);

    TabSheet7 = buildConfigPage();

    TabSheet1 = new QWidget;
    Memo = new QListView(TabSheet1);
    Memo->setObjectName(QStringLiteral("Memo"));
    Memo->setAccessibleName(QStringLiteral("Dziennik poleceń"));
    Memo->setModel(&Log);
    Memo->setUniformItemSizes(true);
    Memo->setEditTriggers(QAbstractItemView::NoEditTriggers);
    Memo->setSelectionMode(QAbstractItemView::ExtendedSelection);
    Memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo->setGeometry(8, 8, 529, 353);

    PageControl2->addTab(TabSheet5, QStringLiteral("Pomiary"));
    PageControl2->addTab(TabSheet6, QStringLiteral("Podgląd czujników"));
    PageControl2->addTab(TabSheet7, QStringLiteral("Konfiguracja"));
    PageControl2->addTab(TabSheet1, QStringLiteral("Polecenia"));
    PageControl2->setCurrentIndex(Konfiguracja);

    buildMenu();
    // The border is fixed: the client area is 571 x 456 below the menu bar.
    setFixedSize(571, 456 + menuBar()->sizeHint().height());
}

QWidget* TMainForm::buildConfigPage()
{
    auto* page = new QWidget;
    QLabel* label = MakeLabel(page, QStringLiteral("Moduł"), 64, 16);
    ComboBox1 = new QComboBox(page);
    ComboBox1->setObjectName(QStringLiteral("ComboBox1"));
    ComboBox1->setAccessibleName(QStringLiteral("Moduł"));
    ComboBox1->setEditable(false);
    ComboBox1->setGeometry(104, 8, 105, 21);
    label->setBuddy(ComboBox1);

    auto* box6 = new QGroupBox(QStringLiteral(" Ustawienia wybranego modułu "), page);
    box6->setGeometry(32, 40, 465, 321);

    const auto widthsOf = [](const GridModel& g) {
        QList<int> w;
        for (int c = 0; c < g.ColumnCount(); ++c)
            w.append(g.Column(c).width);
        return w;
    };
    GridView3 =
        ui::MakeGridView(box6, QStringLiteral("GridView3"), &Grid3, {24, widthsOf(Grid3), true});
    GridView3->setGeometry(8, 24, 449, 121);
    GridView3->setAccessibleName(QStringLiteral("Ustawienia wejść analogowych"));
    GridView3->setItemDelegate(new CellEditorDelegate(GridView3));
    GridView4 =
        ui::MakeGridView(box6, QStringLiteral("GridView4"), &Grid4, {24, widthsOf(Grid4), true});
    GridView4->setGeometry(8, 152, 161, 121);
    GridView4->setAccessibleName(QStringLiteral("Ustawienia pozostałych kanałów"));
    GridView4->setItemDelegate(new CellEditorDelegate(GridView4));

    auto* box2 = new QGroupBox(QStringLiteral("Przekaźnik C1 "), box6);
    box2->setGeometry(184, 152, 121, 89);
    MakeLabel(box2, QStringLiteral("(elektromechaniczny)"), 8, 16);
    RadioButton1 = MakeRadio(box2, QStringLiteral("on"), 40);
    RadioButton2 = MakeRadio(box2, QStringLiteral("off"), 64);
    RadioButton1->setAccessibleName(QStringLiteral("Przekaźnik C1 włączony"));
    RadioButton2->setAccessibleName(QStringLiteral("Przekaźnik C1 wyłączony"));

    auto* box5 = new QGroupBox(QStringLiteral("Przekaźnik C2 "), box6);
    box5->setGeometry(320, 152, 121, 89);
    MakeLabel(box5, QStringLiteral("(elektroniczny)"), 8, 16);
    RadioButton3 = MakeRadio(box5, QStringLiteral("on"), 40);
    RadioButton4 = MakeRadio(box5, QStringLiteral("off"), 64);
    RadioButton3->setAccessibleName(QStringLiteral("Przekaźnik C2 włączony"));
    RadioButton4->setAccessibleName(QStringLiteral("Przekaźnik C2 wyłączony"));

    Button1 = new ui::WrapButton(QStringLiteral("Prześlij ustawienia kanałów do modułu"), box6);
    Button1->setGeometry(320, 264, 121, 41);
    Button5 = new ui::WrapButton(QStringLiteral("Odczytaj całą pamięć pomiarów"), box6);
    Button5->setGeometry(184, 264, 97, 41);
    return page;
}

void TMainForm::buildMenu()
{
    QMenu* plik = menuBar()->addMenu(QStringLiteral("Plik"));
    Zapiszdane1 = plik->addAction(QStringLiteral("Zapisz dane"));
    Zakocz1 = plik->addAction(QStringLiteral("Zakończ"));
    QMenu* ustawienia = menuBar()->addMenu(QStringLiteral("Ustawienia"));
    Ustawieniasieciowe1 = ustawienia->addAction(QStringLiteral("Ustawienia sieciowe"));
    Zegaridata1 = ustawienia->addAction(QStringLiteral("Zegar i data"));
    QMenu* pomoc = menuBar()->addMenu(QStringLiteral("Pomoc"));
    Oprogramie1 = pomoc->addAction(QStringLiteral("O programie..."));
}

void TMainForm::connectHandlers()
{
    QObject::connect(btnConnect, &QPushButton::clicked, this, &TMainForm::btnConnectClick);
    QObject::connect(&Client, &MasterLink::ConnectionLost, this, &TMainForm::showDisconnected);
    QObject::connect(SpinEditor1, &ui::SpinEditor::Changed, this, &TMainForm::SpinEditor1Change);
    QObject::connect(SpinEditor2, &ui::SpinEditor::Changed, this, &TMainForm::SpinEditor2Change);
    QObject::connect(PageControl2, &QTabWidget::currentChanged, this,
                     &TMainForm::PageControl2Change);
    QObject::connect(&Timer1, &QTimer::timeout, this, &TMainForm::Timer1Timer);
    QObject::connect(&Timer2, &QTimer::timeout, this, &TMainForm::Timer2Timer);
    QObject::connect(GridView1, &QTableView::doubleClicked, this, &TMainForm::GridView1DblClick);
    QObject::connect(GridView2->horizontalHeader(), &QHeaderView::sectionClicked, this,
                     [this](int column) { GridView2HeaderClick(column); });
    QObject::connect(&Log, &QAbstractItemModel::rowsInserted, Memo, &QListView::scrollToBottom);
    QObject::connect(Zapiszdane1, &QAction::triggered, this, &TMainForm::Zapiszdane1Click);
    QObject::connect(Zakocz1, &QAction::triggered, this, &TMainForm::Zakocz1Click);
    QObject::connect(Ustawieniasieciowe1, &QAction::triggered, this,
                     &TMainForm::Ustawieniasieciowe1Click);
    QObject::connect(Zegaridata1, &QAction::triggered, this, &TMainForm::Zegaridata1Click);
    QObject::connect(Oprogramie1, &QAction::triggered, this, &TMainForm::Oprogramie1Click);
    // The user's selection only: discovery's own selection must not run it.
    QObject::connect(ComboBox1, &QComboBox::activated, this, &TMainForm::ComboBox1Change);
    QObject::connect(Button1, &QPushButton::clicked, this, &TMainForm::Button1Click);
    QObject::connect(RadioButton1, &QRadioButton::toggled, this, [this](bool on) {
        if (on)
            RadioButton1Click();
    });
    QObject::connect(RadioButton2, &QRadioButton::toggled, this, [this](bool on) {
        if (on)
            RadioButton2Click();
    });
    QObject::connect(RadioButton3, &QRadioButton::toggled, this, [this](bool on) {
        if (on)
            RadioButton3Click();
    });
    QObject::connect(RadioButton4, &QRadioButton::toggled, this, [this](bool on) {
        if (on)
            RadioButton4Click();
    });
}

void TMainForm::btnConnectClick()
{
    ui::Guarded([this] {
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
            btnConnect->setText(QStringLiteral("Rozłącz"));
            Label5->setText(QStringLiteral("Połączony z ") + MasterAddress + u':' + MasterPort);
        } catch (const std::exception&) {
            ui::ShowMessage(ui::Icon::Error, QStringLiteral("Nie można połączyc się z systemem"));
            return;
        }
        runDiscovery();
    });
}

void TMainForm::runDiscovery()
{
    const QStringList items = Discover(Client, Model);
    ComboBox1->clear();
    ComboBox1->addItems(items);
    ComboBox1->setCurrentIndex(0);
    config_->ShowModuleSettings();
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
        break;
    case Podglad:
        Timer1.stop();
        StartIfStopped(Timer2, SpinEditor2->Value());
        break;
    case Konfiguracja:
        Timer1.stop();
        Timer2.stop();
        ui::Guarded([this] { config_->ShowRelayButtons(); });
        break;
    default:
        break;
    }
}

// A tick that comes while a pass or its error box is still up is passed over:
// a modal box runs its own message loop, and ticks must neither stack boxes
// nor start a pass inside a pass.
void TMainForm::runPass(const std::function<void()>& pass)
{
    if (passRunning_)
        return;
    passRunning_ = true;
    ui::Guarded(pass);
    passRunning_ = false;
}

void TMainForm::Timer1Timer()
{
    runPass([this] { download_->Timer1Timer(); });
}

void TMainForm::Timer2Timer()
{
    runPass([this] { preview_->Timer2Timer(); });
}

void TMainForm::GridView2HeaderClick(int column)
{
    ui::Guarded([this, column] {
        Records.HeaderClick(column);
        GridView2->horizontalHeader()->setSortIndicator(Records.SortedColumn(),
                                                        Records.SortOrder());
    });
}

void TMainForm::GridView1DblClick()
{
    const QModelIndex cell = GridView1->currentIndex();
    if (!cell.isValid())
        return;
    ui::Guarded([&] { preview_->GridView1DblClick(cell.column(), cell.row()); });
}

void TMainForm::Zapiszdane1Click()
{
    ui::Guarded([this] {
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
    });
}

void TMainForm::Zakocz1Click()
{
    close();
}

void TMainForm::Ustawieniasieciowe1Click()
{
    ui::Guarded([this] { OpenNetSettings(this, MasterAddress, MasterPort, SettingsPath()); });
}

void TMainForm::Zegaridata1Click()
{
    ui::Guarded([this] { Zegaridata(this, Client); });
}

void TMainForm::Oprogramie1Click()
{
    ui::Guarded([this] {
        TInfoForm info(this);
        ui::prompter().Exec(info);
    });
}

void TMainForm::ComboBox1Change()
{
    ui::Guarded([this] { config_->ComboBox1Change(); });
}

void TMainForm::Button1Click()
{
    ui::Guarded([this] { config_->Button1Click(); });
}

// The user's click: a button that becomes checked runs its handler (a check by
// program runs it through RadioRelays instead).
void TMainForm::relayClick(int button)
{
    ui::Guarded([this, button] { config_->RadioButtonClick(button); });
}

void TMainForm::RadioButton1Click()
{
    relayClick(0);
}

void TMainForm::RadioButton2Click()
{
    relayClick(1);
}

void TMainForm::RadioButton3Click()
{
    relayClick(2);
}

void TMainForm::RadioButton4Click()
{
    relayClick(3);
}
