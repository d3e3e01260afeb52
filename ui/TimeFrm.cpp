#include "ui/TimeFrm.h"

#include "model/Error.h"
#include "protocol/Commander.h"
#include "protocol/Commands.h"
#include "protocol/Replies.h"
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

    Label1 = label(this, QStringLiteral("Czas [gg:mm:ss]"), {16, 8, 76, 13});
    Edit1 = edit(this, Label1->text(), {16, 24, 121, 21});
    Label2 = label(this, QStringLiteral("Data [rr-mm-dd]"), {16, 56, 72, 13});
    Edit2 = edit(this, Label2->text(), {16, 72, 121, 21});
    Button1 = button(this, QStringLiteral("Anuluj"), {184, 72, 75, 25});
    Button2 = button(this, QStringLiteral("Zachowaj"), {184, 24, 75, 25});
    Button3 = button(this, QStringLiteral("Czas z komputera"), {16, 100, 121, 23});
    Label1->setBuddy(Edit1);
    Label2->setBuddy(Edit2);

    setTabOrder(Edit1, Edit2);
    setTabOrder(Edit2, Button1);
    setTabOrder(Button1, Button2);
    setTabOrder(Button2, Button3);

    connect(Button1, &QPushButton::clicked, this, &TTimeForm::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TTimeForm::Button2Click);
    connect(Button3, &QPushButton::clicked, this, &TTimeForm::Button3Click);
    for (QLineEdit* e : {Edit1, Edit2})
        connect(e, &QLineEdit::textEdited, this, [this] { ticking_ = false; });
    ticker_ = new QTimer(this);
    ticker_->setInterval(1000);
    connect(ticker_, &QTimer::timeout, this, &TTimeForm::Tick);
    ticker_->start();
}

void TTimeForm::Button3Click()
{
    show(QDateTime::currentDateTime(), -2000); // "rr": the year within its century
    ticking_ = true;
}

void TTimeForm::show(const QDateTime& clock, int yearOffset)
{
    const int year = clock.date().year() + yearOffset;
    Edit1->setText(clock.time().toString(QStringLiteral("hh:mm:ss")));
    Edit2->setText(QStringLiteral("%1-%2")
                       .arg(year, 2, 10, QLatin1Char('0'))
                       .arg(clock.date().toString(QStringLiteral("MM-dd"))));
}

// Fields that do not read as a clock (the MASTER's reply did not fill them)
// stay as they are.
void TTimeForm::Tick()
{
    if (!ticking_)
        return;
    if (const std::optional<FieldClock> c = ClockOfFields(Edit1->text(), Edit2->text()))
        show(c->clock.addSecs(1), c->yearOffset);
}

void TTimeForm::ShowClock(const QString& reply)
{
    const ClockFields clock = ClockFieldsOfReply(reply);
    Edit1->setText(clock.time);
    Edit2->setText(clock.date);
}

void TTimeForm::Button1Click()
{
    reject();
}

// A failing exchange leaves the dialog open: the close comes only after it.
// The fields go out as typed, empty ones included (the module judges what it
// accepts), except for a character that would shift or split the command's
// fields, or a time or date that no clock shows (25:99:00, 05-02-30): that is
// refused, naming the field, and nothing is sent.
void TTimeForm::Button2Click()
{
    ui::Guarded([this] {
        for (const auto& [label, edit] : {std::pair{Label1, Edit1}, std::pair{Label2, Edit2}}) {
            if (const auto c = ForbiddenFieldChar(edit->text()))
                throw Error(QStringLiteral("Pole \"%1\" zawiera niedozwolony znak %2")
                                .arg(label->text(), DescribeFieldChar(*c)));
        }
        if (!Edit1->text().isEmpty() && !TimeOfField(Edit1->text()))
            throw Error(QStringLiteral("Czas \"%1\" jest nieprawidłowy: godzina od 00 do 23, "
                                       "minuty i sekundy od 00 do 59 (gg:mm:ss)")
                            .arg(Edit1->text()));
        if (!Edit2->text().isEmpty() && !DateOfField(Edit2->text()))
            throw Error(QStringLiteral("Data \"%1\" jest nieprawidłowa: rok, miesiąc od 01 do 12 "
                                       "i dzień tego miesiąca (rr-mm-dd)")
                            .arg(Edit2->text()));
        link_.SendCommand(Cmd::SetClock(Edit2->text(), Edit1->text()));
        accept();
    });
}

// Escape cancels as "Anuluj" does; Enter closes nothing, as neither button
// is the dialog's default.
void TTimeForm::keyPressEvent(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Cancel)) {
        Button1Click();
        return;
    }
    QDialog::keyPressEvent(event);
}

void Zegaridata(QWidget* parent, Commander& link)
{
    if (!link.Connected()) {
        ui::ShowMessage(ui::Icon::Warning, QStringLiteral("Brak połączenia z systemem"));
        return;
    }
    TTimeForm dialog(parent, link);
    dialog.ShowClock(link.SendCommand(Cmd::ReadClock()));
    ui::prompter().Exec(dialog);
}
