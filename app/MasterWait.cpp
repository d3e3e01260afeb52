#include "app/MasterWait.h"

#include "ui/Handlers.h"
#include "ui/Prompter.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QWidget>

namespace
{

// Beeps closer together than this come as one: a held key repeats.
constexpr int BeepGapMs = 250;

// The operator's input: refused during a wait when it goes to a control that
// starts an exchange, and carried out at once everywhere else.
bool IsInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Shortcut:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
    case QEvent::InputMethod:
        return true;
    default:
        return false;
    }
}

// The input that is an act of its own, and so is refused with a sign; the rest
// of it (a release, a move of the touch) goes with an act already signed.
bool IsAct(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::Shortcut:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::TabletPress:
        return true;
    default:
        return false;
    }
}

bool IsModifier(int key)
{
    switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
        return true;
    default:
        return false;
    }
}

} // namespace

MasterWait::MasterWait(QWidget& window, QLabel& status, QPushButton& abort)
    : window_(window), status_(status), abort_(abort)
{
    abort_.hide();
    QObject::connect(&abort_, &QPushButton::clicked, this, &MasterWait::Abort);
    look_.setSingleShot(true);
    // Outside a wait the handler goes on without waiting, or has ended.
    QObject::connect(&look_, &QTimer::timeout, this, [this] {
        if (active_)
            showBusy();
    });
    ui::SetRefusalSign([this] { refuse(); });
    ui::SetHandlerEnd([this] { Idle(); });
}

MasterWait::~MasterWait()
{
    ui::SetRefusalSign({});
    ui::SetHandlerEnd({});
    restore();
}

bool MasterWait::Wait(const QString& what, const std::function<bool()>& done)
{
    if (ui::Closing())
        return false;
    const bool outer = active_;
    const QScopedValueRollback<bool> active(active_, true);
    const QScopedValueRollback<QString> awaited(what_, what);
    const QScopedValueRollback<QElapsedTimer> since(waited_);
    const QScopedValueRollback<QPointer<QWidget>> own(ownDialog_,
                                                      QApplication::activeModalWidget());
    waited_.start();
    ended_ = false;
    const ui::MasterWaitScope scope;
    // The first wait of a handler starts the count to its busy look; while
    // the look holds, the status line tells each wait at once.
    if (busyShown_)
        showStatus(0, true);
    else if (!look_.isActive())
        look_.start(QuietMs);
    if (!outer) {
        // An arrow with the hour-glass: the window takes input meanwhile.
        QApplication::setOverrideCursor(Qt::BusyCursor);
        qApp->installEventFilter(this);
    }

    QTimer status;
    status.setInterval(250);
    // A box opened meanwhile holds the handler after its reply has come: the
    // count stops there.
    QObject::connect(&status, &QTimer::timeout, this, [&] {
        if (!done())
            showStatus(waited_.elapsed(), busyShown_);
    });
    status.start();
    while (!done() && !ended_)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);

    if (!outer) {
        qApp->removeEventFilter(this);
        QApplication::restoreOverrideCursor();
    }
    status_.clear();
    abort_.hide();
    restoreWhenIdle();
    return done();
}

void MasterWait::Wake()
{
    // Any thread: the event wakes the wait's event loop, which then looks.
    QCoreApplication::postEvent(this, new QEvent(QEvent::User));
}

void MasterWait::Abort()
{
    if (active_)
        ended_ = true;
}

void MasterWait::showStatus(qint64 elapsedMs, bool now)
{
    if (!now && elapsedMs < QuietMs)
        return;
    status_.setText(QStringLiteral("%1... %2 s").arg(what_).arg(elapsedMs / 1000));
    abort_.show();
}

// The sign: a beep, and at once what the window waits for, with "Przerwij",
// and the controls that start an exchange shown busy.
void MasterWait::refuse()
{
    ++refusals_;
    if (!lastBeep_.isValid() || lastBeep_.elapsed() >= BeepGapMs) {
        QApplication::beep();
        lastBeep_.start();
    }
    if (!active_)
        return;
    showStatus(waited_.elapsed(), true);
    showBusy();
}

// Disables the controls that start an exchange and are enabled; a control
// disabled by itself stays as it is, and is not enabled afterwards.
void MasterWait::showBusy()
{
    if (busyShown_)
        return;
    busyShown_ = true;
    look_.stop();
    QWidget* const had = QApplication::focusWidget();
    for (QObject* c : ui::ExchangeControls()) {
        if (auto* w = qobject_cast<QWidget*>(c)) {
            if (w->testAttribute(Qt::WA_ForceDisabled))
                continue;
            w->setEnabled(false);
        } else if (auto* a = qobject_cast<QAction*>(c)) {
            if (!a->isEnabled())
                continue;
            a->setEnabled(false);
        } else {
            continue;
        }
        disabled_.emplace_back(c);
    }
    if (active_)
        showStatus(waited_.elapsed(), true);
    // A disabled control gives its focus to the next one: it gets it back.
    if (QApplication::focusWidget() != had) {
        focusBefore_ = had;
        focusMovedTo_ = QApplication::focusWidget();
    }
}

void MasterWait::Idle()
{
    if (!active_)
        restore();
}

// Once the event loop runs with no wait in progress, the handler has unwound
// (or shows a box of its own): the controls are given back, if the handler's
// or the pass's end has not done so already. Between the waits of one pass no
// event is handled, so the look holds over the whole pass.
void MasterWait::restoreWhenIdle()
{
    if (restorePending_)
        return;
    restorePending_ = true;
    QTimer::singleShot(0, this, [this] {
        restorePending_ = false;
        // Else the end of the wait in progress looks again.
        if (!active_)
            restore();
    });
}

void MasterWait::restore()
{
    look_.stop();
    if (!busyShown_)
        return;
    busyShown_ = false;
    for (const QPointer<QObject>& c : disabled_) {
        if (auto* w = qobject_cast<QWidget*>(c.data()))
            w->setEnabled(true);
        else if (auto* a = qobject_cast<QAction*>(c.data()))
            a->setEnabled(true);
    }
    disabled_.clear();
    if (focusBefore_ && focusBefore_->isEnabled() && focusBefore_->isVisible() &&
        QApplication::focusWidget() == focusMovedTo_)
        focusBefore_->setFocus(Qt::OtherFocusReason);
    focusBefore_.clear();
    focusMovedTo_.clear();
}

// Escape answers a box or dialog opened during the wait (a notice as well),
// and closes an open menu or list; everywhere else it ends the wait.
bool MasterWait::escapeIsTheirs(QObject* watched) const
{
    if (QApplication::activePopupWidget())
        return true;
    const auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget)
        return false;
    QWidget* const window = widget->window();
    return qobject_cast<QDialog*>(window) && window != ownDialog_;
}

bool MasterWait::eventFilter(QObject* watched, QEvent* event)
{
    // A window's events go on to its widgets, where they are judged.
    if (watched->isWindowType())
        return false;
    const QEvent::Type type = event->type();
    if (type == QEvent::Close) {
        if (watched == &window_) {
            // The window closes once the handler has unwound; until then
            // the close is refused, so nothing is destroyed under it.
            event->ignore();
            ui::SetClosing();
            ended_ = true;
            QMetaObject::invokeMethod(qApp, &QApplication::closeAllWindows, Qt::QueuedConnection);
        }
        return watched == &window_;
    }
    if (type == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Escape && !escapeIsTheirs(watched)) {
            Abort();
            return true;
        }
        // The focus moves on past a busy control, and a shortcut begins.
        if (key == Qt::Key_Tab || key == Qt::Key_Backtab || IsModifier(key))
            return false;
    }
    if (!IsInput(type))
        return false;
    // A menu's item that starts an exchange is not triggered: a checkable one
    // would show a state its handler never set. Shown disabled, the menu
    // would take the click without a word.
    if (auto* menu = qobject_cast<QMenu*>(watched)) {
        QAction* item = nullptr;
        if (type == QEvent::MouseButtonRelease)
            item = menu->actionAt(static_cast<QMouseEvent*>(event)->position().toPoint());
        else if (type == QEvent::KeyPress)
            switch (static_cast<QKeyEvent*>(event)->key()) {
            case Qt::Key_Return:
            case Qt::Key_Enter:
            case Qt::Key_Space:
                item = menu->activeAction();
                break;
            default:
                break;
            }
        if (!item || !ui::StartsExchange(item))
            return false;
        refuse();
        return true;
    }
    if (!ui::StartsExchange(watched))
        return false;
    if (IsAct(type))
        refuse();
    return true;
}
