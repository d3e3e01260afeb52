/*
 * Two dialogs gather the operator's choices for the archive: one edits the connection settings,
 * the other describes an export. Neither stores or exports anything itself. Their Save and Export
 * buttons merely accept the dialog, and the results are read from the widgets on demand, through
 * Settings() in the first and Query(), Format() and Numbers() in the second. Module text goes
 * through ParseModuleList, and ChooseModulesAndChannels joins it with the channel boxes into the
 * query, where an empty list stands for no restriction.
 */
#include "ui/ArchiveFrm.h"

#include "archive/RecordArchive.h"
#include "model/SystemModel.h"
#include "ui/Prompter.h"

#include <QApplication>
#include <QLocale>
#include <QScreen>
#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

TArchiveSettingsForm::TArchiveSettingsForm(QWidget* parent, const ArchiveSettings& s)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Archiwum pomiarów"));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    Backend = new QComboBox(this);
    Backend->addItem(QStringLiteral("SQLite (plik na tym komputerze)"));
    Backend->addItem(QStringLiteral("PostgreSQL (serwer archiwum zakładu)"));
    // The position in the box is the backend's code: 0 for SQLite, 1 for PostgreSQL. Settings()
    // and showBackend() test for index 1, so a change in the order of the items must be made there
    // too.
    Backend->setCurrentIndex(s.backend == ArchiveSettings::Backend::Postgres ? 1 : 0);
    form->addRow(QStringLiteral("Baza danych:"), Backend);
    File = new QLineEdit(s.file, this);
    // As wide as the path, so that it reads from its start, up to three
    // quarters of the screen; a longer one shows its end (the file's name) and is whole in
    // the tooltip.
    const QString widest =
        s.file.size() > DefaultArchiveFile().size() ? s.file : DefaultArchiveFile();
    const QScreen* screen = parent ? parent->screen() : QApplication::primaryScreen();
    // On a screen with 1920 usable pixels the field asks for at most 1440; with no screen known
    // the limit is 960.
    const int room = screen ? screen->availableGeometry().width() * 3 / 4 : 960;
    File->setMinimumWidth(std::min(room, File->fontMetrics().horizontalAdvance(widest) +
                                             2 * File->fontMetrics().averageCharWidth() + 8));
    File->setToolTip(s.file);
    // Keeps the tooltip in step with typing and with a path set by chooseFile(). The initial text
    // was set before this connection, hence the separate setToolTip above.
    connect(File, &QLineEdit::textChanged, File, &QLineEdit::setToolTip);
    ChooseFileButton = new QPushButton(QStringLiteral("..."), this);
    ChooseFileButton->setObjectName(QStringLiteral("ChooseFile"));
    ChooseFileButton->setAccessibleName(QStringLiteral("Wybierz plik archiwum"));
    ChooseFileButton->setFixedWidth(
        ChooseFileButton->fontMetrics().horizontalAdvance(QStringLiteral("...")) + 24);
    auto* fileRow = new QHBoxLayout;
    fileRow->addWidget(File, 1);
    fileRow->addWidget(ChooseFileButton);
    form->addRow(QStringLiteral("Plik:"), fileRow);
    Host = new QLineEdit(s.host, this);
    form->addRow(QStringLiteral("Serwer:"), Host);
    Port = new QSpinBox(this);
    // The range has to come before the value: a spin box starts with 0 to 99 and would cut a port
    // such as 5432 down to 99.
    Port->setRange(1, 65535);
    Port->setValue(s.port);
    form->addRow(QStringLiteral("Port:"), Port);
    Database = new QLineEdit(s.database, this);
    form->addRow(QStringLiteral("Baza:"), Database);
    User = new QLineEdit(s.user, this);
    form->addRow(QStringLiteral("Użytkownik:"), User);
    Service = new QLineEdit(s.service, this);
    form->addRow(QStringLiteral("Usługa (pg_service.conf):"), Service);
    layout->addLayout(form);
    auto* note = new QLabel(QStringLiteral("Hasło nie jest zapisywane w ustawieniach: serwer "
                                           "bierze je z pliku haseł (~/.pgpass) albo z usługi."),
                            this);
    note->setWordWrap(true);
    layout->addWidget(note);
    auto* buttons = new QHBoxLayout;
    TestButton = new QPushButton(QStringLiteral("Sprawdź połączenie"), this);
    SaveButton = new QPushButton(QStringLiteral("Zachowaj"), this);
    CancelButton = new QPushButton(QStringLiteral("Anuluj"), this);
    buttons->addWidget(TestButton);
    buttons->addStretch();
    buttons->addWidget(SaveButton);
    buttons->addWidget(CancelButton);
    layout->addLayout(buttons);
    connect(Backend, &QComboBox::currentIndexChanged, this, [this] { showBackend(); });
    connect(TestButton, &QPushButton::clicked, this, [this] { test(); });
    connect(ChooseFileButton, &QPushButton::clicked, this, [this] { chooseFile(); });
    // Saving does not depend on a connection test; the dialog just closes as accepted and its
    // fields stay readable through Settings().
    connect(SaveButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
    // The backend was selected before the signal was connected, so the fields are enabled or
    // disabled here once by hand.
    showBackend();
}

// Reads the widgets as they stand, so it also works while the dialog is open, as test() needs. The
// fields of the backend not chosen are returned too, so switching backends does not lose them.
ArchiveSettings TArchiveSettingsForm::Settings() const
{
    ArchiveSettings s;
    s.backend = Backend->currentIndex() == 1 ? ArchiveSettings::Backend::Postgres
                                             : ArchiveSettings::Backend::Sqlite;
    s.file = File->text().trimmed();
    // A blank path, or one of spaces only, becomes the default file, so the result does not carry
    // an empty path typed by the operator.
    if (s.file.isEmpty())
        s.file = DefaultArchiveFile();
    s.host = Host->text().trimmed();
    s.port = Port->value();
    s.database = Database->text().trimmed();
    s.user = User->text().trimmed();
    s.service = Service->text().trimmed();
    return s;
}

void TArchiveSettingsForm::showBackend()
{
    // Disabling a field leaves its text alone, so switching to the other backend and back brings
    // the same entries.
    const bool postgres = Backend->currentIndex() == 1;
    File->setEnabled(!postgres);
    ChooseFileButton->setEnabled(!postgres);
    for (QWidget* w :
         {static_cast<QWidget*>(Host), static_cast<QWidget*>(Port), static_cast<QWidget*>(Database),
          static_cast<QWidget*>(User), static_cast<QWidget*>(Service)})
        w->setEnabled(postgres);
}

// An archive that is not there yet is made at its first open, so a new name
// is as good as an existing file.
void TArchiveSettingsForm::chooseFile()
{
    const QString current = File->text().trimmed();
    const QString chosen = ui::prompter().ChooseFileName(
        this, QStringLiteral("Plik archiwum pomiarów"),
        QStringLiteral("Archiwum pomiarów (*.sqlite *.db);;Wszystkie pliki (*)"),
        current.isEmpty() ? DefaultArchiveFile() : current);
    // An empty name leaves the field as it was.
    if (!chosen.isEmpty())
        File->setText(chosen);
}

// Tries the values now in the fields, saved or not. The click handler waits for TestConnection to
// return, and an empty string from it means success.
void TArchiveSettingsForm::test()
{
    const ArchiveSettings s = Settings();
    const QString problem = RecordArchive::TestConnection(s);
    if (problem.isEmpty())
        ui::prompter().Message(
            this, ui::Icon::Information, QStringLiteral("Telvaro"),
            QStringLiteral("Połączenie z archiwum %1 działa.").arg(ArchiveDescription(s)));
    else
        ui::prompter().Message(
            this, ui::Icon::Error, QStringLiteral("Błąd"),
            QStringLiteral("Nie można użyć archiwum %1: %2").arg(ArchiveDescription(s), problem));
}

TArchiveExportForm::TArchiveExportForm(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Eksport archiwum"));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    const QDateTime now = QDateTime::currentDateTime();
    // The range first offered is the day up to now by this computer's clock; both ends come from
    // the same reading.
    From = new QDateTimeEdit(now.addDays(-1), this);
    From->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    To = new QDateTimeEdit(now, this);
    To->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    form->addRow(QStringLiteral("Od (czas modułów):"), From);
    form->addRow(QStringLiteral("Do:"), To);
    Modules = new QLineEdit(this);
    Modules->setPlaceholderText(QStringLiteral("wszystkie, np. 0-3,7"));
    form->addRow(QStringLiteral("Moduły:"), Modules);
    layout->addLayout(form);
    auto* channels = new QGroupBox(QStringLiteral("Kanały"), this);
    auto* grid = new QGridLayout(channels);
    for (size_t k = 0; k < Channels.size(); ++k) {
        Channels[k] = new QCheckBox(ChannelNames[k], channels);
        Channels[k]->setChecked(true);
        // Four boxes a row: channel 5 lands in row 1, column 1, counted from 0.
        grid->addWidget(Channels[k], int(k / 4), int(k % 4));
    }
    layout->addWidget(channels);
    auto* format = new QGroupBox(QStringLiteral("Format"), this);
    auto* formats = new QVBoxLayout(format);
    AsList =
        new QRadioButton(QStringLiteral("jak \"Zapisz dane\" (Windows-1250, tabulatory)"), format);
    AsCsv = new QRadioButton(QStringLiteral("CSV dla arkusza (UTF-8, z nagłówkiem)"), format);
    // Radio buttons under one parent exclude each other, so checking this one is enough to settle
    // the pair, and Format() needs to look at AsCsv only.
    AsList->setChecked(true);
    formats->addWidget(AsList);
    formats->addWidget(AsCsv);
    // The spreadsheet takes the numbers of its own locale only; the
    // operator's is the likely one.
    CsvForm = new QComboBox(format);
    CsvForm->setObjectName(QStringLiteral("CsvForm"));
    CsvForm->setAccessibleName(QStringLiteral("Liczby w pliku CSV"));
    // Each item carries its CsvNumbers value as data, which Numbers() reads back, so that the
    // texts can change freely.
    CsvForm->addItem(
        QStringLiteral("liczby 56,560, pola rozdzielone średnikiem (arkusz po polsku)"),
        int(CsvNumbers::DecimalComma));
    CsvForm->addItem(
        QStringLiteral("liczby 56.560, pola rozdzielone przecinkiem (arkusz po angielsku)"),
        int(CsvNumbers::DecimalPoint));
    // This selection does go by position: 1 is the decimal point item, and every other answer
    // falls to the comma.
    CsvForm->setCurrentIndex(CsvNumbersOf(QLocale::system()) == CsvNumbers::DecimalPoint ? 1 : 0);
    // The list format is checked before the connection below exists, so the box must start
    // disabled here; from then on it follows AsCsv.
    CsvForm->setEnabled(false);
    connect(AsCsv, &QRadioButton::toggled, CsvForm, &QWidget::setEnabled);
    formats->addWidget(CsvForm);
    layout->addWidget(format);
    auto* buttons = new QHBoxLayout;
    ExportButton = new QPushButton(QStringLiteral("Eksportuj"), this);
    CancelButton = new QPushButton(QStringLiteral("Anuluj"), this);
    buttons->addStretch();
    buttons->addWidget(ExportButton);
    buttons->addWidget(CancelButton);
    layout->addLayout(buttons);
    connect(ExportButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

// The reason is written only on failure, through a pointer that is not checked, so the caller must
// pass a valid one.
std::optional<ArchiveQuery> TArchiveExportForm::Query(QString* why) const
{
    ArchiveQuery q;
    q.from = DeviceTimeKey(From->dateTime());
    q.to = DeviceTimeKey(To->dateTime());
    if (!ChooseModulesAndChannels(q, Modules->text(), Channels, why))
        return std::nullopt;
    return q;
}

ExportFormat TArchiveExportForm::Format() const
{
    return AsCsv->isChecked() ? ExportFormat::Csv : ExportFormat::RecordList;
}

// Gives the box's choice even while the box is disabled; it matters only when Format() is Csv.
CsvNumbers TArchiveExportForm::Numbers() const
{
    return CsvNumbers(CsvForm->currentData().toInt());
}

bool ChooseModulesAndChannels(ArchiveQuery& query, const QString& modules,
                              const std::array<QCheckBox*, 8>& channels, QString* why)
{
    // Parsing comes before any change, so a refused list leaves the query untouched.
    const std::optional<QList<int>> parsed = ParseModuleList(modules);
    if (!parsed) {
        *why = QStringLiteral("Lista modułów \"%1\" nie jest poprawna (np. 0-3,7)").arg(modules);
        return false;
    }
    query.modules = *parsed;
    query.channels.clear();
    for (size_t k = 0; k < channels.size(); ++k)
        if (channels[k]->isChecked())
            query.channels.append(int(k));
    // With all eight boxes ticked the list is emptied, meaning no channel filter; ticking only
    // boxes 0 and 2 gives {0, 2}. Since empty already means all, no box ticked needs a value of
    // its own.
    if (query.channels.size() == int(channels.size()))
        query.channels.clear();
    else if (query.channels.isEmpty())
        query.channels = {-1}; // none: nothing matches
    return true;
}

// Numbers keep the order of their first appearance and repeats are dropped: "5,0-3,2" gives 5, 0,
// 1, 2, 3. Blank text is valid and gives an empty list, which callers must tell apart from
// nullopt.
std::optional<QList<int>> ParseModuleList(const QString& text)
{
    QList<int> modules;
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return modules;
    // Empty parts are kept by the split, so "3," has a second part that fails as a number and the
    // whole text is refused.
    for (const QString& part : trimmed.split(u',')) {
        const QStringList ends = part.trimmed().split(u'-');
        if (ends.size() > 2)
            return std::nullopt;
        // ok2 starts true because a single number has no second end to convert. "-3" splits into
        // an empty first end and "3", so it fails on ok1.
        bool ok1 = false, ok2 = true;
        const int first = ends[0].trimmed().toInt(&ok1);
        const int last = ends.size() == 2 ? ends[1].trimmed().toInt(&ok2) : first;
        // Bounding last by 31 and first by last bounds both ends. A reversed range such as "7-3"
        // is refused, not swapped.
        if (!ok1 || !ok2 || first < 0 || last > 31 || first > last)
            return std::nullopt;
        for (int m = first; m <= last; ++m)
            if (!modules.contains(m))
                modules.append(m);
    }
    return modules;
}
