#pragma once

#include "archive/ArchiveExport.h"
#include "archive/ArchiveSettings.h"

#include <QDialog>
#include <array>
#include <optional>

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;

// "Archiwum pomiarów...": where the archive lives, SQLite in a file or a
// PostgreSQL server, and a test of the connection. The password is never
// asked for: libpq takes it from its password file or a service.
class TArchiveSettingsForm : public QDialog
{
    Q_OBJECT
public:
    TArchiveSettingsForm(QWidget* parent, const ArchiveSettings& settings);

    ArchiveSettings Settings() const;

    QComboBox* Backend;
    QLineEdit* File;
    QPushButton* ChooseFileButton; // "...": the file dialog for the archive's file
    QLineEdit* Host;
    QSpinBox* Port;
    QLineEdit* Database;
    QLineEdit* User;
    QLineEdit* Service;
    QPushButton* TestButton; // "Sprawdź połączenie"
    QPushButton* SaveButton; // "Zachowaj"
    QPushButton* CancelButton;

private:
    void showBackend();
    void test();
    void chooseFile();
};

// "Eksport archiwum...": the time range of the device's clock, the modules and
// channels, and the format.
class TArchiveExportForm : public QDialog
{
    Q_OBJECT
public:
    explicit TArchiveExportForm(QWidget* parent);

    QDateTimeEdit* From;
    QDateTimeEdit* To;
    QLineEdit* Modules; // "0-3,7"; empty: all
    std::array<QCheckBox*, 8> Channels;
    QRadioButton* AsList; // the format of "Zapisz dane"
    QRadioButton* AsCsv;
    QComboBox* CsvForm; // the CSV's numbers: "56,560" and ";" or "56.560" and ","
    QPushButton* ExportButton;
    QPushButton* CancelButton;

    // The query the fields make; nullopt with the reason in `why` when the
    // modules cannot be read.
    std::optional<ArchiveQuery> Query(QString* why) const;
    ExportFormat Format() const;
    CsvNumbers Numbers() const;
};

// "0-3,7" as module numbers 0..31; nullopt when it holds anything else.
std::optional<QList<int>> ParseModuleList(const QString& text);

// The query's modules and channels as a dialog's fields give them (a module
// list, a box a channel A1..C2): false with the reason in `why` when the
// modules cannot be read.
bool ChooseModulesAndChannels(ArchiveQuery& query, const QString& modules,
                              const std::array<QCheckBox*, 8>& channels, QString* why);
