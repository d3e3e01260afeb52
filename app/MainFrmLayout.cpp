#include "app/MainFrmLayout.h"

#include "app/LogView.h"
#include "link/CommandLog.h"
#include "model/GridModel.h"
#include "monitor/RecordList.h"
#include "ui/CellEditor.h"
#include "ui/GridView.h"
#include "ui/PeriodEditor.h"
#include "ui/WrapButton.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QStyle>
#include <QTabWidget>
#include <QTableView>
#include <algorithm>
#include <limits>
#include <vector>

namespace
{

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

// Where a control goes when the window is larger than its default size: a
// control keeps its left and top edges, and grows with the window or keeps its
// distance to the window's bottom. Controls inside a page count from the
// window as well: a page grows by exactly what the window grows.
class Anchors final : public QObject
{
public:
    enum Kind { Wider, Larger, Lower };

    Anchors(QWidget& client, QSize base) : QObject(&client), client_(client), base_(base)
    {
        client.installEventFilter(this);
    }

    void Add(QWidget* widget, Kind kind) { items_.push_back({widget, widget->geometry(), kind}); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == &client_ && event->type() == QEvent::Resize)
            place();
        return false;
    }

private:
    struct Item {
        QPointer<QWidget> widget;
        QRect base;
        Kind kind;
    };

    void place()
    {
        const int dx = std::max(client_.width() - base_.width(), 0);
        const int dy = std::max(client_.height() - base_.height(), 0);
        for (const Item& item : items_) {
            if (!item.widget)
                continue;
            QRect r = item.base;
            switch (item.kind) {
            case Wider:
                r.setWidth(r.width() + dx);
                break;
            case Larger:
                r.setSize(r.size() + QSize(dx, dy));
                break;
            case Lower:
                r.translate(0, dy);
                break;
            }
            item.widget->setGeometry(r);
        }
    }

    QWidget& client_;
    QSize base_;
    std::vector<Item> items_;
};

// A refresh period's editor wide enough for the longest period a timer takes
// (seven digits) in the font in use, and clear of its label, whose text ends
// past the editor's place in a font wider than the one it was laid out for;
// the label's text centred on the editor's line.
void FitPeriodEditor(ui::PeriodEditor& editor, QLabel& label)
{
    QSpinBox probe;
    probe.setFont(editor.font());
    probe.setRange(0, 9'999'999);
    const int x = std::max(editor.x(), label.geometry().right() + 6);
    editor.setGeometry(x, editor.y(), std::max(editor.width(), probe.sizeHint().width()),
                       editor.height());
    label.move(label.x(), editor.y() + (editor.height() - label.height()) / 2);
}

// A group box's line below its title, clear of the frame, and within the box.
QLabel* MakeCaptionLine(QGroupBox* box, const QString& text)
{
    auto* label = new QLabel(text, box);
    label->adjustSize();
    const int room = box->width() - 2;
    const int x = std::clamp((room - label->width()) / 2, 2, 8);
    label->move(x, std::max(16, box->contentsRect().top()));
    if (label->width() > room - x)
        label->resize(room - x, label->height());
    return label;
}

class Layout : public MainWindowControls
{
public:
    Layout(QMainWindow& window, const MainWindowModels& models);

private:
    QWidget* makeConfigPage();
    void menu();
    static void fitColumns(QTableView& view);

    QMainWindow& window_;
    const MainWindowModels& models_;
    Anchors* anchors_ = nullptr;
};

Layout::Layout(QMainWindow& window, const MainWindowModels& models)
    : window_(window), models_(models)
{
    window_.setWindowTitle(QStringLiteral("Telvaro"));
    auto* client = new QWidget(&window_);
    // The default size is the smallest: the pages are laid out for it.
    const QSize clientSize(571, 456);
    client->setMinimumSize(clientSize);
    client->resize(clientSize);
    window_.setCentralWidget(client);
    anchors_ = new Anchors(*client, clientSize);

    connectButton = new QPushButton(QStringLiteral("Połącz"), client);
    connectButton->setObjectName(QStringLiteral("btnConnect"));
    connectButton->setGeometry(16, 16, 73, 25);

    connectionStatus = new QLabel(QStringLiteral("Rozłączony..."), client);
    connectionStatus->setObjectName(QStringLiteral("Label5"));
    QFont bold = connectionStatus->font();
    bold.setBold(true);
    connectionStatus->setFont(bold);
    connectionStatus->setGeometry(104, 24, 440, 14);
    // The label's text is the state: a name of its own would read instead of it.
    connectionStatus->setAccessibleDescription(QStringLiteral("Stan połączenia"));

    pages = new QTabWidget(client);
    pages->setObjectName(QStringLiteral("PageControl2"));
    pages->setGeometry(8, 48, 553, 401);
    anchors_->Add(connectionStatus, Anchors::Wider);
    anchors_->Add(pages, Anchors::Larger);

    recordsPage = new QWidget;
    recordsPage->setObjectName(QStringLiteral("TabSheet5"));
    recordView = ui::MakeGridView(
        recordsPage, QStringLiteral("GridView2"), &models_.records,
        {14, QList<int>(RecordList::ColumnWidths.begin(), RecordList::ColumnWidths.end()), false,
         true});
    recordView->setGeometry(0, 8, 545, 321);
    // "Lp." as wide as the largest row number the list can hold, in the font
    // in use: past 100,000 rows the laid-out width showed "1385…".
    const QString largestNumber(QString::number(std::numeric_limits<int>::max()).size(), u'9');
    recordView->setColumnWidth(RecordList::NumberColumn,
                               std::max(recordView->columnWidth(RecordList::NumberColumn),
                                        ui::ColumnWidthFor(*recordView, largestNumber)));
    recordView->setAccessibleName(QStringLiteral("Lista pomiarów"));
    recordView->horizontalHeader()->setSortIndicatorShown(true);
    recordView->horizontalHeader()->setSortIndicator(models_.records.SortedColumn(),
                                                     models_.records.SortOrder());
    recordView->horizontalHeader()->setSectionsClickable(true);
    recordView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    recordView->setSelectionBehavior(QAbstractItemView::SelectRows);
    CopyRecords = new QAction(QStringLiteral("Kopiuj"), recordView);
    CopyRecords->setShortcut(QKeySequence::Copy);
    CopyRecords->setShortcutContext(Qt::WidgetShortcut);
    recordView->addAction(CopyRecords);
    // Its context menu; a richer one of the window, where there is one, takes
    // these items in.
    recordView->setContextMenuPolicy(Qt::ActionsContextMenu);
    QLabel* period1 = MakeLabel(recordsPage, QStringLiteral("odswieżaj co [s]:"), 16, 344);
    downloadPeriod = new ui::PeriodEditor(recordsPage);
    downloadPeriod->setObjectName(QStringLiteral("SpinEditor1"));
    downloadPeriod->setAccessibleName(QStringLiteral("Okres pobierania pomiarów [s]"));
    downloadPeriod->setGeometry(104, 337, 41, 20);
    FitPeriodEditor(*downloadPeriod, *period1);
    anchors_->Add(recordView, Anchors::Larger);
    anchors_->Add(downloadPeriod, Anchors::Lower);
    anchors_->Add(period1, Anchors::Lower);

    previewPage = new QWidget;
    previewPage->setObjectName(QStringLiteral("TabSheet6"));
    QList<int> widths;
    for (int c = 0; c < models_.previewGrid.ColumnCount(); ++c)
        widths.append(models_.previewGrid.Column(c).width);
    previewView = ui::MakeGridView(previewPage, QStringLiteral("GridView1"), &models_.previewGrid,
                                   {14, widths, false});
    previewView->setGeometry(0, 8, 545, 321);
    previewView->setAccessibleName(QStringLiteral("Podgląd czujników"));
    fitColumns(*previewView);
    // A value in the exponent form with a long unit ("-1.235E004  kg/m3/h")
    // is wider than any laid-out width: its column widens to it.
    ui::WidenColumnsToTexts(*previewView);
    QLabel* period2 = MakeLabel(previewPage, QStringLiteral("odswieżaj co [s]:"), 16, 344);
    previewPeriod = new ui::PeriodEditor(previewPage);
    previewPeriod->setObjectName(QStringLiteral("SpinEditor2"));
    previewPeriod->setAccessibleName(QStringLiteral("Okres podglądu [s]"));
    previewPeriod->SetMaximum(120);
    previewPeriod->setGeometry(104, 337, 41, 20);
    FitPeriodEditor(*previewPeriod, *period2);
    anchors_->Add(previewView, Anchors::Larger);
    anchors_->Add(previewPeriod, Anchors::Lower);
    anchors_->Add(period2, Anchors::Lower);

    configPage = makeConfigPage();
    configPage->setObjectName(QStringLiteral("TabSheet7"));

    logPage = new QWidget;
    logPage->setObjectName(QStringLiteral("TabSheet1"));
    commandLog = new LogView(models_.log, logPage);
    commandLog->setObjectName(QStringLiteral("Memo"));
    commandLog->setAccessibleName(QStringLiteral("Dziennik poleceń"));
    commandLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    commandLog->setGeometry(8, 8, 529, 333);
    FollowLog = new QCheckBox(QStringLiteral("Śledź nowe"), logPage);
    FollowLog->setObjectName(QStringLiteral("FollowLog"));
    FollowLog->setChecked(true);
    FollowLog->setGeometry(8, 346, 121, 17);
    anchors_->Add(commandLog, Anchors::Larger);
    anchors_->Add(FollowLog, Anchors::Lower);

    pages->addTab(recordsPage, QStringLiteral("Pomiary"));
    pages->addTab(previewPage, QStringLiteral("Podgląd czujników"));
    pages->addTab(configPage, QStringLiteral("Konfiguracja"));
    pages->addTab(logPage, QStringLiteral("Polecenia"));
    pages->setCurrentIndex(Konfiguracja);

    menu();

    QStatusBar* bar = window_.statusBar();
    bar->setSizeGripEnabled(false);
    StatusText = new QLabel(bar);
    StatusText->setObjectName(QStringLiteral("StatusText"));
    bar->addWidget(StatusText, 1);
    abortButton = new QPushButton(QStringLiteral("Przerwij"), bar);
    abortButton->setObjectName(QStringLiteral("btnAbort"));
    bar->addPermanentWidget(abortButton);
    ArchiveState = new QLabel(bar);
    ArchiveState->setObjectName(QStringLiteral("ArchiveState"));
    ArchiveState->hide();
    bar->addPermanentWidget(ArchiveState);
    MqttState = new QLabel(bar);
    MqttState->setObjectName(QStringLiteral("MqttState"));
    MqttState->hide();
    bar->addPermanentWidget(MqttState);
    ArchiveDetails = new QPushButton(QStringLiteral("Szczegóły..."), bar);
    ArchiveDetails->setObjectName(QStringLiteral("ArchiveDetails"));
    ArchiveDetails->setAccessibleDescription(
        QStringLiteral("Pokazuje, dlaczego archiwum pomiarów nie zapisuje rekordów"));
    ArchiveDetails->hide();
    bar->addPermanentWidget(ArchiveDetails);
    // Short enough to leave room for a wait's text in the smallest window;
    // the whole reason in its tooltip and description.
    DownloadPaused = new QLabel(
        QStringLiteral("Pobieranie wstrzymane (Ustawienia / Pobieraj pomiary na każdej stronie)"),
        bar);
    DownloadPaused->setObjectName(QStringLiteral("DownloadPaused"));
    const QString whyPaused = QStringLiteral(
        "Pomiary są pobierane tylko wtedy, gdy widać stronę „Pomiary”. Aby "
        "pobierać je zawsze, włącz Ustawienia / Pobieraj pomiary na każdej stronie.");
    DownloadPaused->setToolTip(whyPaused);
    DownloadPaused->setAccessibleDescription(whyPaused);
    DownloadPaused->hide();
    bar->addPermanentWidget(DownloadPaused);
    // As high with the button as without it, so that nothing moves when a
    // wait shows it.
    bar->setFixedHeight(abortButton->sizeHint().height() + 6);

    // The default client area is 571 x 456 between the menu bar and the
    // status bar; the window grows from there.
    const QSize size(clientSize.width(),
                     clientSize.height() + window_.menuBar()->sizeHint().height() + bar->height());
    window_.setMinimumSize(size);
    window_.resize(size);
}

// The preview's columns as wide as they are laid out, less what the vertical
// scroll bar takes: the analog channels give it up, so that no horizontal
// scroll bar hides the last column.
void Layout::fitColumns(QTableView& view)
{
    const int room = view.width() - 2 * view.frameWidth() -
                     view.style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, &view);
    int total = 0;
    for (int c = 0; c < view.model()->columnCount(); ++c)
        total += view.columnWidth(c);
    const int excess = total - room;
    if (excess <= 0)
        return;
    const int analog = 4;
    for (int c = 1; c <= analog; ++c)
        view.setColumnWidth(c, view.columnWidth(c) - (excess + analog - 1) / analog);
}

QWidget* Layout::makeConfigPage()
{
    auto* page = new QWidget;
    QLabel* label = MakeLabel(page, QStringLiteral("Moduł"), 64, 16);
    moduleList = new QComboBox(page);
    moduleList->setObjectName(QStringLiteral("ComboBox1"));
    moduleList->setAccessibleName(QStringLiteral("Moduł"));
    moduleList->setEditable(false);
    moduleList->setGeometry(104, 8, 105, 21);
    label->setBuddy(moduleList);
    // On the list's line, whatever the font's height.
    label->move(label->x(), moduleList->y() + (moduleList->height() - label->height()) / 2);

    auto* box6 = new QGroupBox(QStringLiteral(" Ustawienia wybranego modułu "), page);
    box6->setGeometry(32, 40, 465, 321);

    const auto widthsOf = [](const GridModel& g) {
        QList<int> w;
        for (int c = 0; c < g.ColumnCount(); ++c)
            w.append(g.Column(c).width);
        return w;
    };
    analogSettingsView = ui::MakeGridView(box6, QStringLiteral("GridView3"), &models_.analogGrid,
                                          {24, widthsOf(models_.analogGrid), true});
    analogSettingsView->setGeometry(8, 24, 449, 121);
    analogSettingsView->setAccessibleName(QStringLiteral("Ustawienia wejść analogowych"));
    analogSettingsView->setItemDelegate(new CellEditorDelegate(analogSettingsView));
    contactSettingsView = ui::MakeGridView(box6, QStringLiteral("GridView4"), &models_.contactGrid,
                                           {24, widthsOf(models_.contactGrid), true});
    contactSettingsView->setGeometry(8, 152, 161, 121);
    contactSettingsView->setAccessibleName(QStringLiteral("Ustawienia pozostałych kanałów"));
    contactSettingsView->setItemDelegate(new CellEditorDelegate(contactSettingsView));

    auto* box2 = new QGroupBox(QStringLiteral("Przekaźnik C1 "), box6);
    box2->setGeometry(184, 152, 121, 89);
    MakeCaptionLine(box2, QStringLiteral("(elektromechaniczny)"));
    relayC1On = MakeRadio(box2, QStringLiteral("on"), 40);
    relayC1On->setObjectName(QStringLiteral("RadioButton1"));
    relayC1Off = MakeRadio(box2, QStringLiteral("off"), 64);
    relayC1Off->setObjectName(QStringLiteral("RadioButton2"));
    relayC1On->setAccessibleName(QStringLiteral("Przekaźnik C1 włączony"));
    relayC1Off->setAccessibleName(QStringLiteral("Przekaźnik C1 wyłączony"));

    auto* box5 = new QGroupBox(QStringLiteral("Przekaźnik C2 "), box6);
    box5->setGeometry(320, 152, 121, 89);
    MakeCaptionLine(box5, QStringLiteral("(elektroniczny)"));
    relayC2On = MakeRadio(box5, QStringLiteral("on"), 40);
    relayC2On->setObjectName(QStringLiteral("RadioButton3"));
    relayC2Off = MakeRadio(box5, QStringLiteral("off"), 64);
    relayC2Off->setObjectName(QStringLiteral("RadioButton4"));
    relayC2On->setAccessibleName(QStringLiteral("Przekaźnik C2 włączony"));
    relayC2Off->setAccessibleName(QStringLiteral("Przekaźnik C2 wyłączony"));

    sendSettingsButton =
        new ui::WrapButton(QStringLiteral("Prześlij ustawienia kanałów do modułu"), box6);
    sendSettingsButton->setObjectName(QStringLiteral("Button1"));
    sendSettingsButton->setGeometry(320, 264, 121, 41);
    readMemoryButton = new ui::WrapButton(QStringLiteral("Odczytaj całą pamięć pomiarów"), box6);
    readMemoryButton->setObjectName(QStringLiteral("Button5"));
    readMemoryButton->setGeometry(184, 264, 97, 41);
    return page;
}

void Layout::menu()
{
    // The menus' mnemonics: Alt+P, Alt+U, Alt+O. Their accessible names are
    // the texts without the ampersand.
    QMenu* plik = window_.menuBar()->addMenu(QStringLiteral("&Plik"));
    // "..." where the item opens a dialog before anything is done, not where
    // it acts at once or opens a window to look at (app/README.md).
    saveRecordsAction = plik->addAction(QStringLiteral("Zapisz dane..."));
    saveRecordsAction->setObjectName(QStringLiteral("Zapiszdane1"));
    saveRecordsAction->setShortcut(QKeySequence::Save);
    exportArchiveAction = plik->addAction(QStringLiteral("Eksport archiwum..."));
    exportArchiveAction->setObjectName(QStringLiteral("Eksportarchiwum1"));
    viewArchiveAction = plik->addAction(QStringLiteral("Podgląd archiwum..."));
    viewArchiveAction->setObjectName(QStringLiteral("Podgladarchiwum1"));
    quitAction = plik->addAction(QStringLiteral("Zakończ"));
    quitAction->setObjectName(QStringLiteral("Zakocz1"));
    QMenu* ustawienia = window_.menuBar()->addMenu(QStringLiteral("&Ustawienia"));
    networkSettingsAction = ustawienia->addAction(QStringLiteral("Ustawienia sieciowe..."));
    networkSettingsAction->setObjectName(QStringLiteral("Ustawieniasieciowe1"));
    clockAction = ustawienia->addAction(QStringLiteral("Zegar i data..."));
    clockAction->setObjectName(QStringLiteral("Zegaridata1"));
    archiveSettingsAction = ustawienia->addAction(QStringLiteral("Archiwum pomiarów..."));
    archiveSettingsAction->setObjectName(QStringLiteral("Archiwumpomiarow1"));
    mqttSettingsAction = ustawienia->addAction(QStringLiteral("Publikowanie MQTT..."));
    mqttSettingsAction->setObjectName(QStringLiteral("PublikowanieMQTT1"));
    ustawienia->addSeparator();
    AutoReconnect = ustawienia->addAction(QStringLiteral("Łącz ponownie automatycznie"));
    AutoReconnect->setCheckable(true);
    DownloadOnEveryPage =
        ustawienia->addAction(QStringLiteral("Pobieraj pomiary na każdej stronie"));
    DownloadOnEveryPage->setObjectName(QStringLiteral("DownloadOnEveryPage"));
    DownloadOnEveryPage->setCheckable(true);
    QMenu* pomoc = window_.menuBar()->addMenu(QStringLiteral("P&omoc"));
    guideAction = pomoc->addAction(QStringLiteral("Podręcznik"));
    guideAction->setObjectName(QStringLiteral("Podrecznik1"));
    guideAction->setShortcut(QKeySequence::HelpContents);
    guideAction->setShortcutContext(Qt::ApplicationShortcut);
    aboutAction = pomoc->addAction(QStringLiteral("O programie..."));
    aboutAction->setObjectName(QStringLiteral("Oprogramie1"));
}

} // namespace

MainWindowControls LayOutMainWindow(QMainWindow& window, const MainWindowModels& models)
{
    return Layout(window, models);
}
