#include "app/MainFrmLayout.h"

#include "app/LogView.h"
#include "link/CommandLog.h"
#include "model/GridModel.h"
#include "monitor/RecordList.h"
#include "ui/CellEditor.h"
#include "ui/GridView.h"
#include "ui/SpinEditor.h"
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
void FitPeriodEditor(ui::SpinEditor& editor, QLabel& label)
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
    QWidget* configPage();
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
    anchors_->Add(Label5, Anchors::Wider);
    anchors_->Add(PageControl2, Anchors::Larger);

    TabSheet5 = new QWidget;
    GridView2 = ui::MakeGridView(
        TabSheet5, QStringLiteral("GridView2"), &models_.records,
        {14, QList<int>(RecordList::ColumnWidths.begin(), RecordList::ColumnWidths.end()), false});
    GridView2->setGeometry(0, 8, 545, 321);
    GridView2->setAccessibleName(QStringLiteral("Lista pomiarów"));
    GridView2->horizontalHeader()->setSortIndicatorShown(true);
    GridView2->horizontalHeader()->setSortIndicator(models_.records.SortedColumn(),
                                                    models_.records.SortOrder());
    GridView2->horizontalHeader()->setSectionsClickable(true);
    GridView2->setSelectionMode(QAbstractItemView::ExtendedSelection);
    GridView2->setSelectionBehavior(QAbstractItemView::SelectRows);
    CopyRecords = new QAction(QStringLiteral("Kopiuj"), GridView2);
    CopyRecords->setShortcut(QKeySequence::Copy);
    CopyRecords->setShortcutContext(Qt::WidgetShortcut);
    GridView2->addAction(CopyRecords);
    // Its context menu; a richer one of the window, where there is one, takes
    // these items in.
    GridView2->setContextMenuPolicy(Qt::ActionsContextMenu);
    QLabel* period1 = MakeLabel(TabSheet5, QStringLiteral("odswieżaj co [s]:"), 16, 344);
    SpinEditor1 = new ui::SpinEditor(TabSheet5);
    SpinEditor1->setObjectName(QStringLiteral("SpinEditor1"));
    SpinEditor1->setAccessibleName(QStringLiteral("Okres pobierania pomiarów [s]"));
    SpinEditor1->setGeometry(104, 337, 41, 20);
    FitPeriodEditor(*SpinEditor1, *period1);
    anchors_->Add(GridView2, Anchors::Larger);
    anchors_->Add(SpinEditor1, Anchors::Lower);
    anchors_->Add(period1, Anchors::Lower);

    TabSheet6 = new QWidget;
    QList<int> widths;
    for (int c = 0; c < models_.grid1.ColumnCount(); ++c)
        widths.append(models_.grid1.Column(c).width);
    GridView1 = ui::MakeGridView(TabSheet6, QStringLiteral("GridView1"), &models_.grid1,
                                 {14, widths, false});
    GridView1->setGeometry(0, 8, 545, 321);
    GridView1->setAccessibleName(QStringLiteral("Podgląd czujników"));
    fitColumns(*GridView1);
    QLabel* period2 = MakeLabel(TabSheet6, QStringLiteral("odswieżaj co [s]:"), 16, 344);
    SpinEditor2 = new ui::SpinEditor(TabSheet6);
    SpinEditor2->setObjectName(QStringLiteral("SpinEditor2"));
    SpinEditor2->setAccessibleName(QStringLiteral("Okres podglądu [s]"));
    SpinEditor2->SetMaximum(120);
    SpinEditor2->setGeometry(104, 337, 41, 20);
    FitPeriodEditor(*SpinEditor2, *period2);
    anchors_->Add(GridView1, Anchors::Larger);
    anchors_->Add(SpinEditor2, Anchors::Lower);
    anchors_->Add(period2, Anchors::Lower);

    TabSheet7 = configPage();

    TabSheet1 = new QWidget;
    Memo = new LogView(models_.log, TabSheet1);
    Memo->setObjectName(QStringLiteral("Memo"));
    Memo->setAccessibleName(QStringLiteral("Dziennik poleceń"));
    Memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo->setGeometry(8, 8, 529, 333);
    FollowLog = new QCheckBox(QStringLiteral("Śledź nowe"), TabSheet1);
    FollowLog->setObjectName(QStringLiteral("FollowLog"));
    FollowLog->setChecked(true);
    FollowLog->setGeometry(8, 346, 121, 17);
    anchors_->Add(Memo, Anchors::Larger);
    anchors_->Add(FollowLog, Anchors::Lower);

    PageControl2->addTab(TabSheet5, QStringLiteral("Pomiary"));
    PageControl2->addTab(TabSheet6, QStringLiteral("Podgląd czujników"));
    PageControl2->addTab(TabSheet7, QStringLiteral("Konfiguracja"));
    PageControl2->addTab(TabSheet1, QStringLiteral("Polecenia"));
    PageControl2->setCurrentIndex(Konfiguracja);

    menu();

    QStatusBar* bar = window_.statusBar();
    bar->setSizeGripEnabled(false);
    StatusText = new QLabel(bar);
    StatusText->setObjectName(QStringLiteral("StatusText"));
    bar->addWidget(StatusText, 1);
    btnAbort = new QPushButton(QStringLiteral("Przerwij"), bar);
    btnAbort->setObjectName(QStringLiteral("btnAbort"));
    bar->addPermanentWidget(btnAbort);
    ArchiveState = new QLabel(bar);
    ArchiveState->setObjectName(QStringLiteral("ArchiveState"));
    ArchiveState->hide();
    bar->addPermanentWidget(ArchiveState);
    ArchiveDetails = new QPushButton(QStringLiteral("Szczegóły..."), bar);
    ArchiveDetails->setObjectName(QStringLiteral("ArchiveDetails"));
    ArchiveDetails->setAccessibleDescription(
        QStringLiteral("Pokazuje, dlaczego archiwum pomiarów nie zapisuje rekordów"));
    ArchiveDetails->hide();
    bar->addPermanentWidget(ArchiveDetails);
    // As high with the button as without it, so that nothing moves when a
    // wait shows it.
    bar->setFixedHeight(btnAbort->sizeHint().height() + 6);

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

QWidget* Layout::configPage()
{
    auto* page = new QWidget;
    QLabel* label = MakeLabel(page, QStringLiteral("Moduł"), 64, 16);
    ComboBox1 = new QComboBox(page);
    ComboBox1->setObjectName(QStringLiteral("ComboBox1"));
    ComboBox1->setAccessibleName(QStringLiteral("Moduł"));
    ComboBox1->setEditable(false);
    ComboBox1->setGeometry(104, 8, 105, 21);
    label->setBuddy(ComboBox1);
    // On the list's line, whatever the font's height.
    label->move(label->x(), ComboBox1->y() + (ComboBox1->height() - label->height()) / 2);

    auto* box6 = new QGroupBox(QStringLiteral(" Ustawienia wybranego modułu "), page);
    box6->setGeometry(32, 40, 465, 321);

    const auto widthsOf = [](const GridModel& g) {
        QList<int> w;
        for (int c = 0; c < g.ColumnCount(); ++c)
            w.append(g.Column(c).width);
        return w;
    };
    GridView3 = ui::MakeGridView(box6, QStringLiteral("GridView3"), &models_.grid3,
                                 {24, widthsOf(models_.grid3), true});
    GridView3->setGeometry(8, 24, 449, 121);
    GridView3->setAccessibleName(QStringLiteral("Ustawienia wejść analogowych"));
    GridView3->setItemDelegate(new CellEditorDelegate(GridView3));
    GridView4 = ui::MakeGridView(box6, QStringLiteral("GridView4"), &models_.grid4,
                                 {24, widthsOf(models_.grid4), true});
    GridView4->setGeometry(8, 152, 161, 121);
    GridView4->setAccessibleName(QStringLiteral("Ustawienia pozostałych kanałów"));
    GridView4->setItemDelegate(new CellEditorDelegate(GridView4));

    auto* box2 = new QGroupBox(QStringLiteral("Przekaźnik C1 "), box6);
    box2->setGeometry(184, 152, 121, 89);
    MakeCaptionLine(box2, QStringLiteral("(elektromechaniczny)"));
    RadioButton1 = MakeRadio(box2, QStringLiteral("on"), 40);
    RadioButton2 = MakeRadio(box2, QStringLiteral("off"), 64);
    RadioButton1->setAccessibleName(QStringLiteral("Przekaźnik C1 włączony"));
    RadioButton2->setAccessibleName(QStringLiteral("Przekaźnik C1 wyłączony"));

    auto* box5 = new QGroupBox(QStringLiteral("Przekaźnik C2 "), box6);
    box5->setGeometry(320, 152, 121, 89);
    MakeCaptionLine(box5, QStringLiteral("(elektroniczny)"));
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

void Layout::menu()
{
    // The menus' mnemonics: Alt+P, Alt+U, Alt+O. Their accessible names are
    // the texts without the ampersand.
    QMenu* plik = window_.menuBar()->addMenu(QStringLiteral("&Plik"));
    Zapiszdane1 = plik->addAction(QStringLiteral("Zapisz dane"));
    Zapiszdane1->setShortcut(QKeySequence::Save);
    Eksportarchiwum1 = plik->addAction(QStringLiteral("Eksport archiwum..."));
    Zakocz1 = plik->addAction(QStringLiteral("Zakończ"));
    QMenu* ustawienia = window_.menuBar()->addMenu(QStringLiteral("&Ustawienia"));
    Ustawieniasieciowe1 = ustawienia->addAction(QStringLiteral("Ustawienia sieciowe"));
    Zegaridata1 = ustawienia->addAction(QStringLiteral("Zegar i data"));
    Archiwumpomiarow1 = ustawienia->addAction(QStringLiteral("Archiwum pomiarów..."));
    ustawienia->addSeparator();
    AutoReconnect = ustawienia->addAction(QStringLiteral("Łącz ponownie automatycznie"));
    AutoReconnect->setCheckable(true);
    QMenu* pomoc = window_.menuBar()->addMenu(QStringLiteral("P&omoc"));
    Oprogramie1 = pomoc->addAction(QStringLiteral("O programie..."));
}

} // namespace

MainWindowControls LayOutMainWindow(QMainWindow& window, const MainWindowModels& models)
{
    return Layout(window, models);
}
