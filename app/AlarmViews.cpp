/*
 * Puts the station's alarms into the main window: menu actions, a status bar label, a bell, and
 * marks and limit lines for the operator views. A timer, the signals of the alarm evaluation and
 * the two alarm windows lead to Refresh, which reads the current alarms and this MASTER's limits
 * on the lane's thread. The answer returns to show on the window's thread, which renews the cached
 * lists and then the label, the list and the marks. The views' callbacks answer from that cache,
 * without a read of the archive.
 */
#include "app/AlarmViews.h"

#include "app/AlarmLane.h"
#include "app/MasterWait.h"
#include "model/Error.h"
#include "model/SystemModel.h"
#include "session/Station.h"
#include "settings/Preferences.h"
#include "ui/AlarmLimitsFrm.h"
#include "ui/AlarmsFrm.h"
#include "ui/Handlers.h"
#include "ui/Prompter.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QStatusBar>
#include <QSysInfo>
#include <memory>

namespace
{

// Compares the title with the '&' of keyboard shortcuts removed, so "&Widok" is found as "Widok".
// Null when no menu matches; the caller then adds no action there.
QMenu* MenuOf(QMainWindow& window, const QString& title)
{
    for (QAction* a : window.menuBar()->actions())
        if (a->menu() && QString(a->text()).remove(u'&') == title)
            return a->menu();
    return nullptr;
}

} // namespace

AlarmViews::AlarmViews(const Parts& parts)
    : parts_(parts),
      alarms_(parts.station, QStringLiteral("telvaro ") + QSysInfo::machineHostName()),
      bell_([] { QApplication::beep(); })
{
    if (QMenu* widok = MenuOf(parts_.window, QStringLiteral("Widok"))) {
        alarmsAction = widok->addAction(QStringLiteral("Alarmy"));
        alarmsAction->setObjectName(QStringLiteral("Alarmy1"));
    }
    if (QMenu* ustawienia = MenuOf(parts_.window, QStringLiteral("Ustawienia"))) {
        // With fewer than four actions value(3) is null, and insertAction then appends at the end.
        QAction* before = ustawienia->actions().value(3); // after "Archiwum pomiarów..."
        limitsAction = new QAction(QStringLiteral("Progi alarmowe..."), ustawienia);
        limitsAction->setObjectName(QStringLiteral("Progialarmowe1"));
        ustawienia->insertAction(before, limitsAction);
        soundAction = ustawienia->addAction(QStringLiteral("Sygnał nowych alarmów"));
        soundAction->setObjectName(QStringLiteral("AlarmSound"));
        soundAction->setCheckable(true);
        // Set before the toggled signal is connected below, so loading the preference does not
        // write it back.
        soundAction->setChecked(LoadAlarmSound(PreferencesPath()));
    }
    status = new QLabel(parts_.window.statusBar());
    status->setObjectName(QStringLiteral("AlarmState"));
    status->hide();
    parts_.window.statusBar()->addPermanentWidget(status);

    // Views and the archive only: nothing of them waits for the MASTER.
    if (alarmsAction)
        ui::ConnectFree(alarmsAction, &QAction::triggered, this, [this] { OpenAlarms(); });
    if (limitsAction)
        ui::ConnectFree(limitsAction, &QAction::triggered, this, [this] { OpenLimits(0, 0); });
    if (soundAction)
        ui::ConnectFree(soundAction, &QAction::toggled, this,
                        [](bool on) { SaveAlarmSound(PreferencesPath(), on); });
    ui::ConnectFree(&parts_.views, &OperatorViews::LimitsRequested, this,
                    [this](int module, int channel) { OpenLimits(module, channel); });

    // The lease may come or go while connected (taken once the archive is
    // back, lost to a collector): looked at again with every refresh.
    QObject::connect(&station(), &Station::Opened, this, [this] { evaluateIfHeld(); });
    QObject::connect(&station(), &Station::Closed, this, [this] { evaluateIfHeld(); });
    QObject::connect(&alarms_, &StationAlarms::Kept, this, [this] { refreshSoon(); });
    QObject::connect(&alarms_, &StationAlarms::StoreState, this, [this] { refreshSoon(); });

    parts_.views.SetAlarmLimits([this](int sensor) {
        std::vector<double> lines;
        if (const std::optional<ChannelLimits> l = LimitsOf(sensor))
            for (const std::optional<double>& v : {l->lowLow, l->low, l->high, l->highHigh})
                if (v)
                    lines.push_back(*v);
        return lines;
    });
    parts_.views.SetAlarmMarks([this](int sensor) { return MarkOf(sensor); });
    lane_ = std::make_unique<AlarmLane>([this] { return station().ArchiveInUse(); }, parts_.wait);
    // Restarted by each read and stopped by its answer, so the loading sign appears only for a
    // read that outlasts QuietMs.
    loadingSign_.setSingleShot(true);
    loadingSign_.setInterval(MasterWait::QuietMs);
    QObject::connect(&loadingSign_, &QTimer::timeout, this, [this] {
        if (form_ && reading_)
            form_->ShowLoading(true);
    });
    refresh_.setInterval(RefreshMs);
    QObject::connect(&refresh_, &QTimer::timeout, this, [this] { Refresh(); });
    refresh_.start();
    // The first read waits for the event loop, when the constructor has finished.
    QTimer::singleShot(0, this, [this] { Refresh(); });
}

AlarmViews::~AlarmViews()
{
    // The window "Alarmy" asks the lane: it goes before it.
    delete form_.data();
    lane_.reset();
    // Both callbacks capture this object, and the views may ask again after it is gone.
    parts_.views.SetAlarmMarks({});
    parts_.views.SetAlarmLimits({});
}

// A missing holdsLease function counts as no lease: evaluation is then off.
void AlarmViews::evaluateIfHeld()
{
    alarms_.SetEvaluating(station().Connected() && parts_.holdsLease && parts_.holdsLease());
}

// Several signals in one pass of the event loop end in one read: the flag holds back further
// timers until Refresh clears it.
void AlarmViews::refreshSoon()
{
    if (refreshPending_)
        return;
    refreshPending_ = true;
    QTimer::singleShot(0, this, [this] { Refresh(); });
}

void AlarmViews::Refresh()
{
    refreshPending_ = false;
    evaluateIfHeld();
    // A read of an archive chosen before may hang there: the new one is
    // read at once, and the old read's answer passed over.
    if (reading_ && readArchive_ == station().ArchiveInUse()) {
        // One flag however many ask meanwhile: show starts a single further read, which sees all
        // that was kept before it.
        readAgain_ = true;
        return;
    }
    reading_ = true;
    readArchive_ = station().ArchiveInUse();
    // Numbers the read so that a late answer is recognised: if read 5 hangs in the old archive and
    // read 6 is asked of the new one, the answer to 5 no longer equals readAsked_ and is dropped.
    const quint64 read = ++readAsked_;
    loadingSign_.start();
    // Filled on the lane's thread and read on the window's only once the answer arrives, so the
    // two never use it at the same time and it needs no lock.
    auto r = std::make_shared<Result>();
    lane_->Read(
        this,
        [r, master = station().Master()](AlarmStore& store) {
            r->current = store.Current();
            r->limits = store.Limits(master);
        },
        [this, r, read](const QString& fault) {
            if (read != readAsked_)
                return;
            r->fault = fault;
            show(std::move(*r));
        });
}

// True means that the awaited read was answered, even with a fault, since show counts failed reads
// too. With reads_ at 7 and a read under way the target is 9: the running read makes 8, the one
// asked here 9. The answers arrive as queued events, so the loop must process events, and other
// handlers may run inside it.
bool AlarmViews::RefreshAndWait(int ms)
{
    // A read under way may have begun before what the caller wants seen.
    const qint64 target = reads_ + (reading_ ? 2 : 1);
    Refresh();
    QDeadlineTimer deadline(ms);
    while (reads_ < target && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return reads_ >= target;
}

void AlarmViews::show(Result r)
{
    reading_ = false;
    loadingSign_.stop();
    ++reads_;
    // A failed read leaves the last good alarms and limits in place. A good one empties limits_
    // first, or a channel whose limits were removed would keep the old ones.
    if (r.fault.isEmpty()) {
        current_ = std::move(r.current);
        limits_.fill(std::nullopt);
        for (ChannelLimits& l : r.limits)
            if (l.Sensor() >= 0 && l.Sensor() < 256)
                limits_[size_t(l.Sensor())] = std::move(l);
    }
    QString fault = r.fault;
    if (fault.isEmpty())
        fault = alarms_.Fault();

    // The list is in the store's order: the first alarm of a channel is its
    // most urgent active one.
    markOf_.fill(0);
    // markOf_ holds the index in current_ plus one, so that 0 can mean no alarm: the alarm at
    // index 0 is stored as 1.
    const QString master = station().Master();
    // Kept apart from newestSeen_ during the loop: with 10 seen and ids 12 and 11 in the list,
    // raising the mark at 12 would pass over 11. While newestSeen_ is negative nothing rings;
    // after the loop it is at least 0.
    qint64 newest = newestSeen_;
    bool ring = false;
    for (size_t i = 0; i < current_.size(); ++i) {
        const AlarmState& a = current_[i];
        if (a.Active() && a.raised.master == master && a.raised.Sensor() >= 0 &&
            a.raised.Sensor() < 256 && markOf_[size_t(a.raised.Sensor())] == 0)
            markOf_[size_t(a.raised.Sensor())] = int(i) + 1;
        if (a.raised.id > newestSeen_) {
            ring |=
                newestSeen_ >= 0 && a.Active() && !a.Acknowledged() && SoundsFor(a.raised.priority);
            newest = std::max(newest, a.raised.id);
        }
    }
    newestSeen_ = std::max<qint64>(newest, 0);
    // One beep for the whole read, however many new alarms it brought.
    if (ring && soundAction && soundAction->isChecked() && bell_)
        bell_();

    shownFault_ = fault;
    showStatus(fault);
    if (form_) {
        form_->ShowCurrent(current_);
        form_->ShowFault(fault);
        form_->ShowLoading(false);
    }
    // Announced only now because MarkOf looks up current_ through markOf_, and both must come from
    // the same read.
    parts_.views.AlarmMarksChanged();
    emit Refreshed();
    if (readAgain_) {
        readAgain_ = false;
        Refresh();
    }
}

void AlarmViews::showStatus(const QString& fault)
{
    if (!fault.isEmpty()) {
        status->setText(QStringLiteral("Alarmy: niedostępne"));
        status->setToolTip(fault);
        status->show();
        return;
    }
    status->setToolTip({});
    if (current_.empty()) {
        status->hide();
        status->clear();
        return;
    }
    // The more urgent priority has the smaller number, so min finds it: Medium (3) and High (2)
    // give High. Count and priority cover the whole list, not only this MASTER's alarms as the
    // marks do.
    AlarmPriority highest = AlarmPriority::Low;
    for (const AlarmState& a : current_)
        highest = std::min(highest, a.raised.priority);
    status->setText(
        QStringLiteral("Alarmy: %1 (%2)").arg(current_.size()).arg(PriorityText(highest)));
    status->show();
}

std::optional<AlarmMark> AlarmViews::MarkOf(int sensor) const
{
    if (sensor < 0 || sensor >= 256 || markOf_[size_t(sensor)] == 0)
        return std::nullopt;
    const AlarmState& a = current_[size_t(markOf_[size_t(sensor)] - 1)];
    const QString text = QStringLiteral("Alarm (%1, %2): %3")
                             .arg(PriorityText(a.raised.priority),
                                  a.Acknowledged() ? QStringLiteral("potwierdzony")
                                                   : QStringLiteral("niepotwierdzony"),
                                  a.raised.text);
    return AlarmMark{AlarmColour(a.raised.priority), text};
}

std::optional<ChannelLimits> AlarmViews::LimitsOf(int sensor) const
{
    if (sensor < 0 || sensor >= 256)
        return std::nullopt;
    return limits_[size_t(sensor)];
}

// One window is kept and raised again. A new one is filled from the last read at once, and shows
// the loading sign only if the read under way has already outlasted its timer.
TAlarmsForm* AlarmViews::OpenAlarms()
{
    if (!form_) {
        form_ = new TAlarmsForm(&parts_.window, *lane_);
        QObject::connect(form_, &TAlarmsForm::Acknowledged, this, [this] { Refresh(); });
        form_->ShowCurrent(current_);
        form_->ShowFault(shownFault_);
        form_->ShowLoading(reading_ && !loadingSign_.isActive());
    }
    form_->show();
    form_->raise();
    return form_;
}

// False when the dialog is cancelled, and also when it is accepted without a change to report.
bool AlarmViews::OpenLimits(int module, int channel)
{
    QStringList masters{station().Master()};
    TAlarmLimitsForm form(&parts_.window, *lane_, masters, module, channel);
    if (ui::prompter().Exec(form) != QDialog::Accepted)
        return false;
    // This station evaluates the new limits at once, not at its next poll.
    alarms_.Poll();
    Refresh();
    return form.Change().has_value();
}
