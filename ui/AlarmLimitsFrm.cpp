/*
 * Edits the alarm limits of one channel of a MASTER, with every read and change passed to the
 * alarm store through AlarmCalls. Picking a MASTER, module or channel starts load, whose answer
 * fills the fields through Show unless the operator has typed meanwhile. Save and Remove each
 * build a store call and hand it to keep, which queues it and waits; success closes the dialog,
 * while a failure or an ended wait leaves it open with a note. The members showing_, edited_,
 * reads_ and saving_ keep these overlapping steps apart.
 */
#include "ui/AlarmLimitsFrm.h"

#include "model/Error.h"
#include "model/SystemModel.h"
#include "ui/AlarmCalls.h"
#include "ui/Handlers.h"
#include "ui/Prompter.h"

#include <QComboBox>
#include <QDateTime>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QSpinBox>
#include <QVBoxLayout>
#include <cmath>
#include <memory>

namespace
{

QComboBox* Priorities(QWidget* parent, bool none)
{
    auto* box = new QComboBox(parent);
    // This entry carries no data, so PriorityChosen passes 0 for it, a number outside 1..4.
    if (none)
        box->addItem(QStringLiteral("brak"));
    // The priority's number travels as item data because its index depends on the list: priority 2
    // stands at index 1 without "brak" and at index 2 with it.
    for (int p = 1; p <= 4; ++p)
        box->addItem(PriorityText(AlarmPriority(p)), p);
    return box;
}

std::optional<AlarmPriority> PriorityChosen(const QComboBox& box)
{
    return PriorityOf(box.currentData().toInt());
}

void ChoosePriority(QComboBox& box, std::optional<AlarmPriority> p)
{
    // No priority selects the first entry, and so does one the list does not hold, for which
    // findData returns -1.
    const int i = p ? box.findData(int(*p)) : 0;
    box.setCurrentIndex(std::max(i, 0));
}

// The operator writes a comma or a point.
std::optional<double> Number(const QLineEdit& field, const QString& name)
{
    QString text = field.text().trimmed();
    if (text.isEmpty())
        return std::nullopt;
    // Both "2,5" and "2.5" are read as 2.5, but "1.234,5" turns into "1.234.5" and is refused.
    text.replace(u',', u'.');
    bool ok = false;
    const double v = text.toDouble(&ok);
    if (!ok || !std::isfinite(v))
        throw Error(QStringLiteral("Pole „%1” nie jest liczbą: %2").arg(name, field.text()));
    return v;
}

QString Shown(std::optional<double> v)
{
    return v ? QLocale().toString(*v, 'g', QLocale::FloatingPointShortest) : QString();
}

} // namespace

// A save or removal on its way to the archive.
struct TAlarmLimitsForm::Keeping {
    // Keeping is shared by the store's call, its answer and the waiting dialog, so it lives until
    // the last of them lets go. The change is written on the store's thread and read on the
    // window's only after the call has ended; it stays empty when the call throws.
    std::optional<AlarmEvent> change;
    QString fault;
    bool done = false;
    // Tells the answer who reports the result: the code after the wait while this is true, the
    // answer itself once it is false.
    bool awaited = true; // the dialog's wait is still for it
};

TAlarmLimitsForm::TAlarmLimitsForm(QWidget* parent, AlarmCalls& calls, const QStringList& masters,
                                   int module, int channel)
    : QDialog(parent), calls_(calls)
{
    setObjectName(QStringLiteral("AlarmLimitsForm"));
    setWindowTitle(QStringLiteral("Progi alarmowe"));
    master_ = new QComboBox(this);
    master_->setEditable(true);
    master_->addItems(masters);
    master_->setAccessibleName(QStringLiteral("MASTER"));
    module_ = new QSpinBox(this);
    module_->setRange(0, ModuleCount - 1);
    // A module or channel outside its range is brought to the nearest valid one, so the form opens
    // on an existing channel.
    module_->setValue(std::clamp(module, 0, ModuleCount - 1));
    module_->setAccessibleName(QStringLiteral("Moduł"));
    channel_ = new QComboBox(this);
    for (const QString& name : ChannelNames)
        channel_->addItem(name);
    channel_->setCurrentIndex(std::clamp(channel, 0, ChannelCount - 1));
    channel_->setAccessibleName(QStringLiteral("Kanał"));
    const auto field = [this](const QString& name) {
        auto* f = new QLineEdit(this);
        f->setAccessibleName(name);
        return f;
    };
    lowLow_ = field(QStringLiteral("Bardzo niski (LL)"));
    low_ = field(QStringLiteral("Niski (L)"));
    high_ = field(QStringLiteral("Wysoki (H)"));
    highHigh_ = field(QStringLiteral("Bardzo wysoki (HH)"));
    deadband_ = field(QStringLiteral("Histereza"));
    delay_ = new QSpinBox(this);
    delay_->setRange(0, 86400);
    delay_->setSuffix(QStringLiteral(" s"));
    delay_->setAccessibleName(QStringLiteral("Zwłoka"));
    priority_ = Priorities(this, false);
    priority_->setAccessibleName(QStringLiteral("Priorytet"));
    text_ = field(QStringLiteral("Opis alarmu"));
    state_ = new QComboBox(this);
    state_->addItems({QStringLiteral("brak"), QStringLiteral("0"), QStringLiteral("1")});
    state_->setAccessibleName(QStringLiteral("Stan alarmowy"));
    // Unlike the main priority, this one and the next may be none.
    loopPriority_ = Priorities(this, true);
    loopPriority_->setAccessibleName(QStringLiteral("Priorytet błędu pętli"));
    stalePriority_ = Priorities(this, true);
    stalePriority_->setAccessibleName(QStringLiteral("Priorytet wartości nieaktualnych"));
    note_ = new QLabel(this);
    note_->setObjectName(QStringLiteral("LimitsNote"));
    note_->setWordWrap(true);
    waitNote_ = new QLabel(this);
    waitNote_->hide();
    abort_ = new QPushButton(QStringLiteral("Przerwij"), this);
    abort_->setObjectName(QStringLiteral("LimitsAbortButton"));
    // Without this a dialog's button can become the one that Enter presses.
    abort_->setAutoDefault(false);
    abort_->hide();
    // Four ticks a second keep the count of whole seconds from visibly lagging behind the clock.
    waitCount_.setInterval(250);
    QObject::connect(&waitCount_, &QTimer::timeout, this, [this] {
        waitNote_->setText(
            QStringLiteral("Zapisywanie progów w archiwum... %1 s").arg(waited_.elapsed() / 1000));
    });

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("MASTER:"), master_);
    form->addRow(QStringLiteral("Moduł:"), module_);
    form->addRow(QStringLiteral("Kanał:"), channel_);
    form->addRow(QStringLiteral("LL:"), lowLow_);
    form->addRow(QStringLiteral("L:"), low_);
    form->addRow(QStringLiteral("H:"), high_);
    form->addRow(QStringLiteral("HH:"), highHigh_);
    form->addRow(QStringLiteral("Histereza:"), deadband_);
    form->addRow(QStringLiteral("Zwłoka:"), delay_);
    form->addRow(QStringLiteral("Stan alarmowy (B1, B2, C1, C2):"), state_);
    form->addRow(QStringLiteral("Priorytet:"), priority_);
    form->addRow(QStringLiteral("Błąd pętli:"), loopPriority_);
    form->addRow(QStringLiteral("Wartości nieaktualne:"), stalePriority_);
    form->addRow(QStringLiteral("Opis:"), text_);
    auto* save = new QPushButton(QStringLiteral("Zapisz"), this);
    save->setObjectName(QStringLiteral("SaveLimitsButton"));
    save->setDefault(true);
    auto* remove = new QPushButton(QStringLiteral("Usuń progi"), this);
    remove->setObjectName(QStringLiteral("RemoveLimitsButton"));
    auto* cancel = new QPushButton(QStringLiteral("Anuluj"), this);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(save);
    buttons->addWidget(remove);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(note_);
    auto* waiting = new QHBoxLayout;
    waiting->addWidget(waitNote_, 1);
    waiting->addWidget(abort_);
    layout->addLayout(waiting);
    layout->addLayout(buttons);

    // The archive only: nothing goes to the MASTER. A save waits for the
    // archive as the window waits for the MASTER, so it never runs inside
    // another wait.
    ui::ConnectGuarded(save, &QPushButton::clicked, this, [this] { Save(); });
    ui::ConnectGuarded(remove, &QPushButton::clicked, this, [this] { Remove(); });
    QObject::connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // Connected directly rather than through ConnectGuarded, since this button has to act while a
    // save is being waited for.
    QObject::connect(abort_, &QPushButton::clicked, this, &TAlarmLimitsForm::EndWait);
    ui::ConnectFree(master_, &QComboBox::activated, this, [this] { load(); });
    ui::ConnectFree(module_, &QSpinBox::valueChanged, this, [this] { load(); });
    ui::ConnectFree(channel_, &QComboBox::activated, this, [this] { load(); });
    for (QLineEdit* f : {lowLow_, low_, high_, highHigh_, deadband_, text_})
        QObject::connect(f, &QLineEdit::textEdited, this, [this] { edited(); });
    // Unlike textEdited and activated, valueChanged also fires when Show sets the value; showing_
    // keeps that from counting as the operator's edit.
    QObject::connect(delay_, &QSpinBox::valueChanged, this, [this] { edited(); });
    for (QComboBox* c : {priority_, state_, loopPriority_, stalePriority_})
        QObject::connect(c, &QComboBox::activated, this, [this] { edited(); });
    // Comes last because load reads the selectors and, through showKind, touches fields that must
    // exist by then.
    load();
}

void TAlarmLimitsForm::edited()
{
    if (!showing_)
        edited_ = true;
}

// A fault of the archive is told in the dialog's line: the operator may still
// enter the limits and try to save them. What the operator entered while the
// read was on its way stays.
void TAlarmLimitsForm::load()
{
    // Numbers each read so that only the latest answer counts. If module 0 is read as 1 and the
    // operator moves on to module 1, read as 2, the answer to 1 finds reads_ at 2 and is dropped.
    const quint64 read = ++reads_;
    loading_ = true;
    // Cleared for the newly picked channel; only edits made from here on keep the answer from
    // filling the fields.
    edited_ = false;
    showKind();
    note_->setText(QStringLiteral("Wczytywanie progów z archiwum..."));
    auto found = std::make_shared<std::optional<ChannelLimits>>();
    // The selectors are copied into the call here, on the window's thread, because the call runs
    // on the store's thread and may not touch widgets.
    calls_.Read(
        this,
        [found, master = master_->currentText().trimmed(), module = module_->value(),
         channel = channel_->currentIndex()](AlarmStore& store) {
            for (ChannelLimits& l : store.Limits(master))
                if (l.module == module && l.channel == channel)
                    *found = std::move(l);
        },
        [this, read, found](const QString& fault) {
            if (read != reads_)
                return;
            loading_ = false;
            if (edited_) {
                note_->setText(
                    fault.isEmpty()
                        ? QStringLiteral("Pola zostawiono tak, jak je wpisano; w archiwum: %1")
                              .arg(found->has_value() ? LimitsText(*found)
                                                      : QStringLiteral("brak progów"))
                        : fault);
                return;
            }
            // After a good read the fault is empty, which clears the loading text. After a failed
            // one the fault stays in view and the fields get their defaults, since nothing was
            // found.
            note_->setText(fault);
            Show(*found);
        });
}

void TAlarmLimitsForm::Show(const std::optional<ChannelLimits>& limits)
{
    // Marks the changes below as the program's own; the earlier value comes back on leaving, even
    // by an exception.
    const QScopedValueRollback<bool> programs(showing_, true);
    // A channel without limits is shown with the defaults of ChannelLimits, so nothing of the
    // channel shown before remains.
    const ChannelLimits l = limits.value_or(ChannelLimits{});
    lowLow_->setText(Shown(l.lowLow));
    low_->setText(Shown(l.low));
    high_->setText(Shown(l.high));
    highHigh_->setText(Shown(l.highHigh));
    deadband_->setText(Shown(l.deadband));
    delay_->setValue(l.delaySeconds);
    ChoosePriority(*priority_, l.priority);
    text_->setText(l.text);
    // Index 0 is "brak", so state 0 stands at index 1 and state 1 at index 2; Entered subtracts
    // the 1 again.
    state_->setCurrentIndex(l.alarmingState ? 1 + *l.alarmingState : 0);
    ChoosePriority(*loopPriority_, l.loopPriority);
    ChoosePriority(*stalePriority_, l.stalePriority);
    showKind();
}

// An analog input has the four limits and a deadband, a two-state channel
// the alarming state.
void TAlarmLimitsForm::showKind()
{
    const bool analog = channel_->currentIndex() < AnalogCount;
    for (QLineEdit* f : {lowLow_, low_, high_, highHigh_, deadband_})
        f->setEnabled(analog);
    state_->setEnabled(!analog);
    loopPriority_->setEnabled(analog);
}

ChannelLimits TAlarmLimitsForm::Entered() const
{
    // Reads the fields as they stand and throws at the first one that is not a number. An empty
    // limit means no limit, whereas an empty deadband means 0.
    ChannelLimits l;
    l.master = master_->currentText().trimmed();
    l.module = module_->value();
    l.channel = channel_->currentIndex();
    l.lowLow = Number(*lowLow_, QStringLiteral("LL"));
    l.low = Number(*low_, QStringLiteral("L"));
    l.high = Number(*high_, QStringLiteral("H"));
    l.highHigh = Number(*highHigh_, QStringLiteral("HH"));
    l.deadband = Number(*deadband_, QStringLiteral("Histereza")).value_or(0);
    l.delaySeconds = delay_->value();
    l.priority = PriorityChosen(*priority_).value_or(AlarmPriority::Medium);
    l.text = text_->text().trimmed();
    if (state_->currentIndex() > 0)
        l.alarmingState = state_->currentIndex() - 1;
    l.loopPriority = PriorityChosen(*loopPriority_);
    l.stalePriority = PriorityChosen(*stalePriority_);
    // The disabled box of a two-state channel can still hold a priority, so it is dropped here
    // instead of being stored.
    if (!l.Analog())
        l.loopPriority.reset();
    return l;
}

void TAlarmLimitsForm::Save()
{
    // Reading and checking are finished before keep is called, so a bad entry throws with nothing
    // queued.
    const ChannelLimits l = Entered();
    if (l.master.isEmpty())
        throw Error(QStringLiteral("Wybierz MASTER, którego kanału dotyczą progi"));
    ValidateLimits(l);
    // The limits are captured by value: the call may run after the fields have changed or the
    // dialog has gone.
    keep(QStringLiteral("Nie zapisano progów alarmowych"),
         QStringLiteral("Zapisano progi alarmowe"), [l](AlarmStore& store) {
             // The operator's name and the time are taken when the store runs the call, not when
             // the button is pressed, so a save that waited in the queue carries the later time.
             return store.SaveLimits(l, OperatorName(), QDateTime::currentMSecsSinceEpoch());
         });
}

void TAlarmLimitsForm::Remove()
{
    // Only the selectors are read, so limits that are not valid numbers do not stand in the way of
    // a removal.
    keep(QStringLiteral("Nie usunięto progów alarmowych"),
         QStringLiteral("Usunięto progi alarmowe"),
         [master = master_->currentText().trimmed(), module = module_->value(),
          channel = channel_->currentIndex()](AlarmStore& store) {
             return store.RemoveLimits(master, module, channel, OperatorName(),
                                       QDateTime::currentMSecsSinceEpoch());
         });
}

// The change goes to the store's queue, and the dialog waits for its word.
// Once the wait was ended, the word is told when it comes: to the dialog if
// it is still open, and in a notice (kept) or the error box (failed).
void TAlarmLimitsForm::keep(const QString& what, const QString& done,
                            std::function<std::optional<AlarmEvent>(AlarmStore&)> change)
{
    // Put together now, because a late notice must name the channel the change was for, even if
    // the selectors have moved on since.
    const QString channel = QStringLiteral("%1, moduł %2, kanał %3")
                                .arg(master_->currentText().trimmed())
                                .arg(module_->value())
                                .arg(channel_->currentText());
    auto keeping = std::make_shared<Keeping>();
    // Both pointers turn null when their widget is destroyed, which can happen before the answer
    // comes.
    QPointer<TAlarmLimitsForm> self(this);
    QPointer<QWidget> window(parentWidget());
    // Answered while the window lives, whether the dialog does or not.
    calls_.Write(
        parentWidget() ? static_cast<QObject*>(parentWidget()) : static_cast<QObject*>(this), what,
        [keeping, change = std::move(change)](AlarmStore& store) {
            keeping->change = change(store);
        },
        [keeping, self, window, done, channel](const QString& fault) {
            // Set on the window's thread, the same one that tests it in the wait below, so the
            // flag needs no lock.
            keeping->done = true;
            keeping->fault = fault;
            if (keeping->awaited)
                return true; // the dialog's wait tells it
            if (!fault.isEmpty()) {
                if (self)
                    self->note_->setText(fault);
                // Returning false leaves the failure to the standard error box of Write; the
                // dialog's line is only an addition.
                return false;
            }
            if (self) {
                self->change_ = keeping->change;
                self->note_->setText(done + u'.');
            }
            ui::prompter().Notice(window, QStringLiteral("progi alarmowe"), ui::Icon::Information,
                                  QStringLiteral("Telvaro"), done + QStringLiteral(": ") + channel,
                                  {});
            return true;
        });

    // Set before the wait starts, so that closing the dialog or pressing "Przerwij" during it ends
    // the wait.
    saving_ = true;
    // Only "Przerwij" stays usable, so no second save or removal can be started from the buttons
    // while this one is pending.
    for (QPushButton* b : findChildren<QPushButton*>())
        if (b != abort_)
            b->setEnabled(false);
    waited_.start();
    waitNote_->setText(QStringLiteral("Zapisywanie progów w archiwum... 0 s"));
    waitNote_->show();
    abort_->show();
    waitCount_.start();
    // The returned value is not used: keeping->done says whether the answer came, however the wait
    // ended.
    calls_.Wait(QStringLiteral("Zapisywanie progów alarmowych w archiwum"),
                [keeping] { return keeping->done; });
    // The wait lets events through, so the dialog may be gone by now and no member may be touched.
    if (!self)
        return;
    // Answers run on this same thread, so none can slip in between the end of the wait and this
    // line. One that comes later sees false and reports itself.
    keeping->awaited = false;
    saving_ = false;
    waitCount_.stop();
    waitNote_->hide();
    abort_->hide();
    for (QPushButton* b : findChildren<QPushButton*>())
        b->setEnabled(true);
    // Ending the wait does not withdraw the change: it stays queued and may still be carried out.
    if (!keeping->done) {
        note_->setText(QStringLiteral("Archiwum jeszcze nie odpowiedziało: zapis czeka w kolejce, "
                                      "a jego wynik zostanie podany, gdy archiwum odpowie."));
        return;
    }
    // The buttons are enabled again by this point, so after the error the operator can correct the
    // fields and try once more.
    if (!keeping->fault.isEmpty()) {
        note_->setText(keeping->fault);
        throw Error(what + QStringLiteral(": ") + keeping->fault);
    }
    // Stored before accept, so the change is in place when the dialog reports success.
    change_ = keeping->change;
    accept();
}

void TAlarmLimitsForm::EndWait()
{
    // Outside a save this does nothing, so it cannot end a wait that the dialog did not start.
    if (saving_)
        calls_.EndWait();
}

// Closing the dialog (Escape, "Anuluj", its frame) during a save's wait ends
// the wait first; the dialog stays open with what it says of the save.
void TAlarmLimitsForm::reject()
{
    // EndWait only asks the wait to finish; keep then clears saving_ as it resumes, and the next
    // attempt to close goes through.
    if (saving_) {
        EndWait();
        return;
    }
    QDialog::reject();
}
