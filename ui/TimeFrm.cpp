#include "ui/TimeFrm.h"

#include "model/Error.h"
#include "protocol/Commander.h"
#include "protocol/Commands.h"
#include "protocol/Replies.h"
#include "ui/Handlers.h"
#include "ui/Prompter.h"

#include <QDateTime>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <algorithm>
#include <optional>
#include <utility>

namespace
{

// The dialog is laid out for an outer size of 283 x 154; its frame, as a
// common desktop theme draws it, takes 4 pixels each side and a 23-pixel
// caption, which leaves this client area.
constexpr QSize ClientSize(283 - 8, 154 - 27);

QLabel* label(QWidget* parent, const QString& text, const QRect& geometry)
{
    auto* l = new QLabel(text, parent);
    l->setGeometry(QRect(geometry.topLeft(), l->sizeHint().expandedTo(geometry.size())));
    return l;
}

QLineEdit* edit(QWidget* parent, const QString& name, const QRect& geometry)
{
    auto* e = new QLineEdit(parent);
    e->setGeometry(geometry);
    e->setAccessibleName(name);
    return e;
}

// Neither button answers Enter: the dialog has no default button.
QPushButton* button(QWidget* parent, const QString& text, const QRect& geometry)
{
    auto* b = new QPushButton(text, parent);
    b->setGeometry(geometry);
    b->setAutoDefault(false);
    b->setDefault(false);
    return b;
}

// The fields as a clock: "gg:mm:ss" and "rr-mm-dd" (one or two digits each,
// the year any number of digits, read within its century for the calendar).
struct FieldClock {
    QDateTime clock;
    int yearOffset = 0; // what the year field adds to the calendar's year
};

std::optional<QTime> TimeOfField(const QString& text)
{
    static const QRegularExpression form(QStringLiteral("^(\\d{1,2}):(\\d{1,2}):(\\d{1,2})$"));
    const QRegularExpressionMatch m = form.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const QTime t(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    return t.isValid() ? std::optional(t) : std::nullopt;
}

std::optional<std::pair<QDate, int>> DateOfField(const QString& text)
{
    static const QRegularExpression form(QStringLiteral("^(\\d{1,4})-(\\d{1,2})-(\\d{1,2})$"));
    const QRegularExpressionMatch m = form.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const int year = m.captured(1).toInt();
    const QDate d(2000 + year % 100, m.captured(2).toInt(), m.captured(3).toInt());
    if (!d.isValid())
        return std::nullopt;
    return std::pair{d, year - year % 100 - 2000};
}

std::optional<FieldClock> ClockOfFields(const QString& time, const QString& date)
{
    const std::optional<QTime> t = TimeOfField(time);
    const auto d = DateOfField(date);
    if (!t || !d)
        return std::nullopt;
    return FieldClock{QDateTime(d->first, *t), d->second};
}

} // namespace

TTimeForm::TTimeForm(QWidget* parent, Commander& link) : QDialog(parent), link_(link)
{
    setWindowTitle(QStringLiteral("Ustawienie zegara systemu"));
    // As wide as the caption needs beside the frame's buttons, so that it is
    // not cut ("Ustawienie …ara systemu"); the controls stand where they are.
    const QFontMetrics title(QFontDatabase::systemFont(QFontDatabase::TitleFont));
    constexpr int FrameButtons = 110;
    setFixedSize(
        std::max(ClientSize.width(), title.horizontalAdvance(windowTitle()) + FrameButtons),
        ClientSize.height());

    timeLabel = label(this, QStringLiteral("Czas [gg:mm:ss]"), {16, 8, 76, 13});
    timeLabel->setObjectName(QStringLiteral("Label1"));
    timeEdit = edit(this, timeLabel->text(), {16, 24, 121, 21});
    timeEdit->setObjectName(QStringLiteral("Edit1"));
    dateLabel = label(this, QStringLiteral("Data [rr-mm-dd]"), {16, 56, 72, 13});
    dateLabel->setObjectName(QStringLiteral("Label2"));
    dateEdit = edit(this, dateLabel->text(), {16, 72, 121, 21});
    dateEdit->setObjectName(QStringLiteral("Edit2"));
    cancelButton = button(this, QStringLiteral("Anuluj"), {184, 72, 75, 25});
    cancelButton->setObjectName(QStringLiteral("Button1"));
    saveButton = button(this, QStringLiteral("Zachowaj"), {184, 24, 75, 25});
    saveButton->setObjectName(QStringLiteral("Button2"));
    computerTimeButton = button(this, QStringLiteral("Czas z komputera"), {16, 100, 121, 23});
    computerTimeButton->setObjectName(QStringLiteral("Button3"));
    timeLabel->setBuddy(timeEdit);
    dateLabel->setBuddy(dateEdit);

    setTabOrder(timeEdit, dateEdit);
    setTabOrder(dateEdit, cancelButton);
    setTabOrder(cancelButton, saveButton);
    setTabOrder(saveButton, computerTimeButton);

    connect(cancelButton, &QPushButton::clicked, this, &TTimeForm::Cancel);
    // Sends the clock: not again while its own wait runs.
    ui::ConnectGuarded(saveButton, &QPushButton::clicked, this, [this] { SendClock(); });
    connect(computerTimeButton, &QPushButton::clicked, this, &TTimeForm::UseComputerTime);
    for (QLineEdit* e : {timeEdit, dateEdit})
        connect(e, &QLineEdit::textEdited, this, [this] { ticking_ = false; });
    ticker_ = new QTimer(this);
    ticker_->setInterval(1000);
    connect(ticker_, &QTimer::timeout, this, &TTimeForm::Tick);
    ticker_->start();
}

void TTimeForm::UseComputerTime()
{
    show(QDateTime::currentDateTime(), -2000); // "rr": the year within its century
    ticking_ = true;
}

void TTimeForm::show(const QDateTime& clock, int yearOffset)
{
    const int year = clock.date().year() + yearOffset;
    timeEdit->setText(clock.time().toString(QStringLiteral("hh:mm:ss")));
    dateEdit->setText(QStringLiteral("%1-%2")
                          .arg(year, 2, 10, QLatin1Char('0'))
                          .arg(clock.date().toString(QStringLiteral("MM-dd"))));
}

// Fields that do not read as a clock (the MASTER's reply did not fill them)
// stay as they are.
void TTimeForm::Tick()
{
    if (!ticking_)
        return;
    if (const std::optional<FieldClock> c = ClockOfFields(timeEdit->text(), dateEdit->text()))
        show(c->clock.addSecs(1), c->yearOffset);
}

void TTimeForm::ShowClock(const QString& reply)
{
    const ClockFields clock = ClockFieldsOfReply(reply);
    timeEdit->setText(clock.time);
    dateEdit->setText(clock.date);
}

void TTimeForm::Cancel()
{
    reject();
}

// A failing exchange leaves the dialog open: the close comes only after it.
// The fields go out as typed, empty ones included (the module judges what it
// accepts), except for a character that would shift or split the command's
// fields, or a time or date that no clock shows (25:99:00, 05-02-30): that is
// refused, naming the field, and nothing is sent.
void TTimeForm::SendClock()
{
    ui::Guarded([this] {
        for (const auto& [label, edit] :
             {std::pair{timeLabel, timeEdit}, std::pair{dateLabel, dateEdit}}) {
            if (const auto c = ForbiddenFieldChar(edit->text()))
                throw Error(QStringLiteral("Pole \"%1\" zawiera niedozwolony znak %2")
                                .arg(label->text(), DescribeFieldChar(*c)));
        }
        if (!timeEdit->text().isEmpty() && !TimeOfField(timeEdit->text()))
            throw Error(QStringLiteral("Czas \"%1\" jest nieprawidłowy: godzina od 00 do 23, "
                                       "minuty i sekundy od 00 do 59 (gg:mm:ss)")
                            .arg(timeEdit->text()));
        if (!dateEdit->text().isEmpty() && !DateOfField(dateEdit->text()))
            throw Error(QStringLiteral("Data \"%1\" jest nieprawidłowa: rok, miesiąc od 01 do 12 "
                                       "i dzień tego miesiąca (rr-mm-dd)")
                            .arg(dateEdit->text()));
        link_.SendCommand(Cmd::SetClock(dateEdit->text(), timeEdit->text()));
        accept();
    });
}

// Escape cancels as "Anuluj" does; Enter closes nothing, as neither button
// is the dialog's default.
void TTimeForm::keyPressEvent(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Cancel)) {
        Cancel();
        return;
    }
    QDialog::keyPressEvent(event);
}

void OpenClockSettings(QWidget* parent, Commander& link)
{
    if (!link.Connected()) {
        ui::ShowMessage(ui::Icon::Warning, QStringLiteral("Brak połączenia z systemem"));
        return;
    }
    TTimeForm dialog(parent, link);
    dialog.ShowClock(link.SendCommand(Cmd::ReadClock()));
    ui::prompter().Exec(dialog);
}
