#include "ui/TimeFrm.h"

#include "model/Error.h"
#include "protocol/Commander.h"
#include "protocol/Commands.h"
#include "protocol/Replies.h"
#include "ui/Prompter.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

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

} // namespace

TTimeForm::TTimeForm(QWidget* parent, Commander& link) : QDialog(parent), link_(link)
{
    setWindowTitle(QStringLiteral("Ustawienie zegara systemu"));
    setFixedSize(ClientSize);

    Label1 = label(this, QStringLiteral("Czas [gg:mm:ss]"), {16, 8, 76, 13});
    Edit1 = edit(this, Label1->text(), {16, 24, 121, 21});
    Label2 = label(this, QStringLiteral("Data [rr-mm-dd]"), {16, 56, 72, 13});
    Edit2 = edit(this, Label2->text(), {16, 72, 121, 21});
    Button1 = button(this, QStringLiteral("Anuluj"), {184, 72, 75, 25});
    Button2 = button(this, QStringLiteral("Zachowaj"), {184, 24, 75, 25});
    Label1->setBuddy(Edit1);
    Label2->setBuddy(Edit2);

    setTabOrder(Edit1, Edit2);
    setTabOrder(Edit2, Button1);
    setTabOrder(Button1, Button2);

    connect(Button1, &QPushButton::clicked, this, &TTimeForm::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TTimeForm::Button2Click);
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
// fields: that is refused, naming the field, and nothing is sent.
void TTimeForm::Button2Click()
{
    ui::Guarded([this] {
        for (const auto& [label, edit] : {std::pair{Label1, Edit1}, std::pair{Label2, Edit2}}) {
            if (const auto c = ForbiddenFieldChar(edit->text()))
                throw Error(QStringLiteral("Pole \"%1\" zawiera niedozwolony znak %2")
                                .arg(label->text(), DescribeFieldChar(*c)));
        }
        link_.SendCommand(Cmd::SetClock(Edit2->text(), Edit1->text()));
        accept();
    });
}

// Neither button is the dialog's cancel button, so Escape does not close it;
// the window frame does.
void TTimeForm::keyPressEvent(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Cancel)) {
        event->ignore();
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
