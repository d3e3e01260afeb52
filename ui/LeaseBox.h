#pragma once

#include "archive/MasterLease.h"

#include <QMessageBox>

class QPushButton;

// The box of "Połącz" when another program polls the MASTER: who holds it and
// since when, and what the operator may do instead of a second poller on the
// bus.
class TLeaseBox : public QMessageBox
{
    Q_OBJECT
public:
    enum class Answer { ViewArchive, ConnectAnyway, Cancel };

    TLeaseBox(QWidget* parent, const QString& master, const LeaseHolder& holder);

    // The button clicked; Cancel for Escape and the window's frame.
    Answer Chosen() const;

    QPushButton* ViewButton;    // "Podgląd z archiwum"
    QPushButton* ConnectButton; // "Połącz mimo to..."
    QPushButton* CancelButton;  // "Anuluj"
};

// Asks through the prompter: the box, and for "Połącz mimo to..." the second
// warning, whose No (the default) makes it Cancel.
TLeaseBox::Answer AskAboutHeldMaster(QWidget* parent, const QString& master,
                                     const LeaseHolder& holder);

// The texts, for the window's status line and the tests.
QString HeldMasterText(const QString& master, const LeaseHolder& holder);
QString ConnectAnywayWarning(const QString& master);
