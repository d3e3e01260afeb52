#pragma once

#include "link/Waiting.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <vector>

class QLabel;
class QPushButton;
class QWidget;

// The main window's wait for the MASTER. While the link's worker waits, the
// window's event loop runs: it paints, and the operator's input that starts
// no exchange goes through at once (a page, scrolling, selection, copy, the
// log's search, a menu, a view window, a box and its buttons). What would
// start one, the controls marked by ui::MarkStartsExchange and every handler
// of ui::ConnectGuarded, is refused with a sign: a beep and the wait's status
// at once; nothing is kept for later. A handler never runs inside another.
//
// The pointer shows the busy state. After half a second of a wait the status
// bar says what is awaited, counting the seconds, beside the button
// "Przerwij". Half a second into a handler's or pass's waits the marked
// controls are shown disabled, with that status, until the handler or pass
// has ended (Idle), or at the latest until the event loop turns without a
// wait: the look holds over the waits of one pass instead of flickering with
// each, and a click on such a control before it shows is refused all the
// same.
//
// Escape or "Przerwij" end the wait: the handler fails with "Przerwano
// oczekiwanie na odpowiedź". Escape in a box or dialog opened meanwhile, or in
// an open menu, is that window's own. Closing the window ends the wait as
// well, and then the program, once the handler has unwound (without its box).
class MasterWait final : public QObject, public Waiting
{
public:
    // How long a wait runs before the status bar speaks of it, and how long
    // the waits of one handler run before its controls show busy.
    static constexpr int QuietMs = 500;

    MasterWait(QWidget& window, QLabel& status, QPushButton& abort);
    ~MasterWait() override;

    bool Wait(const QString& what, const std::function<bool()>& done) override;
    void Wake() override;

    // Ends the wait in progress, if any.
    void Abort();

    // The handler or pass has ended: the controls shown busy are given back
    // at once (else at the event loop's next turn without a wait).
    void Idle();

    // The operator's acts refused so far, each with its sign.
    int Refusals() const { return refusals_; }
    // The marked controls are shown busy (disabled by the wait).
    bool ShowsBusy() const { return busyShown_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showStatus(qint64 elapsedMs, bool now = false);
    void refuse();
    void showBusy();
    void restoreWhenIdle();
    void restore();
    bool escapeIsTheirs(QObject* watched) const;

    QWidget& window_;
    QLabel& status_;
    QPushButton& abort_;
    bool active_ = false;
    bool ended_ = false;
    // The wait in progress: what it awaits, since when, and the modal dialog
    // in whose loop it runs (none: the window's own).
    QString what_;
    QElapsedTimer waited_;
    QPointer<QWidget> ownDialog_;
    // The busy look: from the first wait of a handler until the event loop
    // finds no wait running.
    QTimer look_;
    bool busyShown_ = false;
    bool restorePending_ = false;
    std::vector<QPointer<QObject>> disabled_;
    QPointer<QWidget> focusBefore_;  // had the focus when its control was disabled
    QPointer<QWidget> focusMovedTo_; // where Qt moved it then
    QElapsedTimer lastBeep_;
    int refusals_ = 0;
};
