#pragma once

#include <QDialog>

class Commander;
class QLabel;
class QLineEdit;
class QDateTime;
class QPushButton;
class QTimer;

// The dialog "Ustawienie zegara systemu": the clock of the measuring system,
// time and date, as read from the MASTER, to edit and send back.
class TTimeForm : public QDialog
{
    Q_OBJECT
public:
    TTimeForm(QWidget* parent, Commander& link);

    // Fills the fields from a reply to the clock read; a reply without the
    // clock leaves them empty.
    void ShowClock(const QString& reply);

    void Cancel();          // "Anuluj"
    void SendClock();       // "Zachowaj": the fields to the MASTER's clock
    void UseComputerTime(); // "Czas z komputera"
    // One second on: the fields tick while the dialog is open, until the
    // operator types in them ("Czas z komputera" starts them again).
    void Tick();

    QLabel* timeLabel;
    QLineEdit* timeEdit; // "gg:mm:ss"
    QLabel* dateLabel;
    QLineEdit* dateEdit; // "rr-mm-dd"
    QPushButton* cancelButton;
    QPushButton* saveButton;
    QPushButton* computerTimeButton;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void show(const QDateTime& clock, int yearOffset);

    Commander& link_;
    QTimer* ticker_;
    bool ticking_ = true;
};

// The menu item "Zegar i data": reads the clock and shows it in the dialog
// while connected, else only the warning box. An error of the clock read comes
// out to the caller's guard before the dialog is shown.
void OpenClockSettings(QWidget* parent, Commander& link);
