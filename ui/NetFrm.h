#pragma once

#include <QDialog>
#include <QString>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

// "Ustawienia sieciowe": the MASTER's address and port. "Zachowaj" writes them to
// the settings file and, once written, hands them to the main window's fields;
// "Anuluj" and the close button leave file and fields alone. The texts are taken
// as typed: the port is checked by the next connect.
class TNetForm : public QDialog
{
    Q_OBJECT
public:
    TNetForm(QWidget* parent, QString& masterAddress, QString& masterPort, QString settingsPath);

    QGroupBox* masterBox;
    QLabel* addressLabel;
    QLineEdit* addressEdit;
    QLabel* portLabel;
    QLineEdit* portEdit;
    QLabel* noticeLabel;
    QPushButton* cancelButton;
    QPushButton* saveButton;

public Q_SLOTS:
    void Save();
    void Cancel();

private:
    void SaveAndClose();

    QString& masterAddress_;
    QString& masterPort_;
    const QString settingsPath_;
};

// Opens a fresh dialog filled from the two fields, shows it modally through the
// prompter and destroys it when it has closed.
void OpenNetSettings(QWidget* parent, QString& masterAddress, QString& masterPort,
                     const QString& settingsPath);
