#pragma once

#include "link/Waiting.h"

#include <QObject>
#include <QString>

class QLabel;
class QPushButton;
class QWidget;

// The main window's wait for the MASTER. While the link's worker waits, the
// window keeps painting: the events of the user-interface thread run, all
// but the operator's input, which is dropped (not kept for later), and every
// handler that something else would start is passed over (ui::ConnectGuarded).
// The pointer shows the busy state. After half a second the status bar says
// what is awaited, counting the seconds, beside the button "Przerwij".
//
// Escape or "Przerwij" end the wait: the handler fails with "Przerwano
// oczekiwanie na odpowiedź". Closing the window ends the wait as well, and
// then the program, once the handler has unwound (without its box).
class MasterWait final : public QObject, public Waiting
{
public:
    // How long a wait runs before the status bar speaks of it.
    static constexpr int QuietMs = 500;

    MasterWait(QWidget& window, QLabel& status, QPushButton& abort);
    ~MasterWait() override;

    bool Wait(const QString& what, const std::function<bool()>& done) override;
    void Wake() override;

    // Ends the wait in progress, if any.
    void Abort();

    // A button the operator may press during a wait besides "Przerwij" (a
    // dialog's own end of a long read); its click does not end the wait.
    void LetThrough(QWidget* button) { letThrough_ = button; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showStatus(const QString& what, qint64 elapsedMs);

    QWidget& window_;
    QLabel& status_;
    QPushButton& abort_;
    QWidget* letThrough_ = nullptr;
    bool active_ = false;
    bool ended_ = false;
};
