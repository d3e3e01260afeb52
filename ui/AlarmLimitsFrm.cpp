#include "ui/AlarmLimitsFrm.h"

#include "model/Error.h"
#include "model/SystemModel.h"
#include "ui/Handlers.h"

#include <QComboBox>
#include <QDateTime>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <cmath>

namespace
{

QComboBox* Priorities(QWidget* parent, bool none)
{
    auto* box = new QComboBox(parent);
    if (none)
        box->addItem(QStringLiteral("brak"));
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
    const int i = p ? box.findData(int(*p)) : 0;
    box.setCurrentIndex(std::max(i, 0));
}

// The operator writes a comma or a point.
std::optional<double> Number(const QLineEdit& field, const QString& name)
{
    QString text = field.text().trimmed();
    if (text.isEmpty())
        return std::nullopt;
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

TAlarmLimitsForm::TAlarmLimitsForm(QWidget* parent, std::function<AlarmStore&()> store,
                                   const QStringList& masters, int module, int channel)
    : QDialog(parent), store_(std::move(store))
{
    setObjectName(QStringLiteral("AlarmLimitsForm"));
    setWindowTitle(QStringLiteral("Progi alarmowe"));
    master_ = new QComboBox(this);
    master_->setEditable(true);
    master_->addItems(masters);
    master_->setAccessibleName(QStringLiteral("MASTER"));
    module_ = new QSpinBox(this);
    module_->setRange(0, ModuleCount - 1);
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
    loopPriority_ = Priorities(this, true);
    loopPriority_->setAccessibleName(QStringLiteral("Priorytet błędu pętli"));
    stalePriority_ = Priorities(this, true);
    stalePriority_->setAccessibleName(QStringLiteral("Priorytet wartości nieaktualnych"));
    note_ = new QLabel(this);
    note_->setWordWrap(true);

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
    layout->addLayout(buttons);

    // The archive only: nothing goes to the MASTER.
    ui::ConnectFree(save, &QPushButton::clicked, this, [this] { Save(); });
    ui::ConnectFree(remove, &QPushButton::clicked, this, [this] { Remove(); });
    QObject::connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    ui::ConnectFree(master_, &QComboBox::activated, this, [this] { load(); });
    ui::ConnectFree(module_, &QSpinBox::valueChanged, this, [this] { load(); });
    ui::ConnectFree(channel_, &QComboBox::activated, this, [this] { load(); });
    load();
}

// A fault of the archive is told in the dialog's line: the operator may still
// enter the limits and try to save them.
void TAlarmLimitsForm::load()
{
    std::optional<ChannelLimits> found;
    try {
        for (const ChannelLimits& l : store_().Limits(master_->currentText().trimmed()))
            if (l.module == module_->value() && l.channel == channel_->currentIndex())
                found = l;
        note_->clear();
    } catch (const Error& e) {
        note_->setText(e.message());
    }
    Show(found);
}

void TAlarmLimitsForm::Show(const std::optional<ChannelLimits>& limits)
{
    const ChannelLimits l = limits.value_or(ChannelLimits{});
    lowLow_->setText(Shown(l.lowLow));
    low_->setText(Shown(l.low));
    high_->setText(Shown(l.high));
    highHigh_->setText(Shown(l.highHigh));
    deadband_->setText(Shown(l.deadband));
    delay_->setValue(l.delaySeconds);
    ChoosePriority(*priority_, l.priority);
    text_->setText(l.text);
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
    if (!l.Analog())
        l.loopPriority.reset();
    return l;
}

void TAlarmLimitsForm::Save()
{
    const ChannelLimits l = Entered();
    if (l.master.isEmpty())
        throw Error(QStringLiteral("Wybierz MASTER, którego kanału dotyczą progi"));
    ValidateLimits(l);
    change_ = store_().SaveLimits(l, OperatorName(), QDateTime::currentMSecsSinceEpoch());
    accept();
}

void TAlarmLimitsForm::Remove()
{
    change_ = store_().RemoveLimits(master_->currentText().trimmed(), module_->value(),
                                    channel_->currentIndex(), OperatorName(),
                                    QDateTime::currentMSecsSinceEpoch());
    accept();
}
