#include "app/MasterWait.h"

#include "ui/Handlers.h"
#include "ui/Prompter.h"
#include "ui/TrendFrm.h"

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QTimer>
#include <QWidget>

namespace
{

// The operator's input: dropped during a wait, so that nothing given meanwhile
// is carried out when it ends.
bool IsInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Shortcut:
    case QEvent::ShortcutOverride:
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

} // namespace

MasterWait::MasterWait(QWidget& window, QLabel& status, QPushButton& abort)
    : window_(window), status_(status), abort_(abort)
{
    abort_.hide();
    QObject::connect(&abort_, &QPushButton::clicked, this, &MasterWait::Abort);
}

MasterWait::~MasterWait() = default;

bool MasterWait::Wait(const QString& what, const std::function<bool()>& done)
{
    if (ui::Closing())
        return false;
    const QScopedValueRollback<bool> active(active_, true);
    ended_ = false;
    const ui::MasterWaitScope scope;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    qApp->installEventFilter(this);

    QElapsedTimer clock;
    clock.start();
    QTimer status;
    status.setInterval(250);
    QObject::connect(&status, &QTimer::timeout, this, [&] { showStatus(what, clock.elapsed()); });
    status.start();
    while (!done() && !ended_)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);

    qApp->removeEventFilter(this);
    QApplication::restoreOverrideCursor();
    status_.clear();
    abort_.hide();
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

void MasterWait::showStatus(const QString& what, qint64 elapsedMs)
{
    if (elapsedMs < QuietMs)
        return;
    status_.setText(QStringLiteral("%1... %2 s").arg(what).arg(elapsedMs / 1000));
    abort_.show();
}

bool MasterWait::eventFilter(QObject* watched, QEvent* event)
{
    // A window's events go on to its widgets, where they are judged.
    if (watched->isWindowType())
        return false;
    if (event->type() == QEvent::Close) {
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
    if (!IsInput(event->type()))
        return false;
    if (event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        Abort();
        return true;
    }
    // The trend and bus health windows stay usable while the program downloads.
    if (const auto* w = qobject_cast<QWidget*>(watched);
        w && w->window()->property(ui::FreeDuringWaits).toBool())
        return false;
    const bool onAbort =
        (watched == &abort_ || (letThrough_ && watched == letThrough_)) &&
        (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease);
    return !onAbort;
}
