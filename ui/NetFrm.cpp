#include "ui/NetFrm.h"

#include "settings/NetSettings.h"
#include "ui/Prompter.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>

namespace
{

QLabel* PlacedLabel(QWidget* parent, const QString& text, int x, int y)
{
    auto* label = new QLabel(text, parent);
    label->move(x, y);
    label->adjustSize();
    return label;
}

QLineEdit* PlacedEdit(QWidget* parent, const QString& text, const QRect& geometry)
{
    auto* edit = new QLineEdit(text, parent);
    edit->setGeometry(geometry);
    return edit;
}

QPushButton* PlacedButton(QWidget* parent, const QString& text, const QRect& geometry)
{
    auto* button = new QPushButton(text, parent);
    button->setGeometry(geometry);
    return button;
}

} // namespace

TNetForm::TNetForm(QWidget* parent, QString& masterAddress, QString& masterPort,
                   QString settingsPath)
    : QDialog(parent), masterAddress_(masterAddress), masterPort_(masterPort),
      settingsPath_(std::move(settingsPath))
{
    setWindowTitle(QStringLiteral("Ustawienia sieciowe"));
    setFixedSize(387, 256);

    GroupBox1 = new QGroupBox(QStringLiteral("Ustawienia sieciowe modulu MASTER"), this);
    GroupBox1->setGeometry(48, 16, 281, 121);
    Label1 = PlacedLabel(GroupBox1, QStringLiteral("Adres IP"), 88, 40);
    Edit1 = PlacedEdit(GroupBox1, masterAddress, QRect(144, 32, 105, 21));
    Label2 = PlacedLabel(GroupBox1, QStringLiteral("Port TCP"), 88, 80);
    Edit2 = PlacedEdit(GroupBox1, masterPort, QRect(144, 72, 65, 21));

    Label3 = new QLabel(QStringLiteral("Uwaga: Podany adres IP musi odpowiadac adresowi, który "
                                       "zostal skonfigurowany w module MASTER"),
                        this);
    Label3->setWordWrap(true);
    // 26 pixels hold two lines of a small dialog font; a larger system font
    // wraps the notice over more lines, and a clipped notice would hide it.
    Label3->setGeometry(48, 144, 280, std::max(26, Label3->heightForWidth(280)));

    Button2 = PlacedButton(this, QStringLiteral("Anuluj"), QRect(104, 184, 75, 25));
    Button1 = PlacedButton(this, QStringLiteral("Zachowaj"), QRect(208, 184, 75, 25));

    // The edits' labels stand beside them, not in them: name the edits for a
    // screen reader, and tie each label to its edit.
    Label1->setBuddy(Edit1);
    Label2->setBuddy(Edit2);
    Edit1->setAccessibleName(Label1->text());
    Edit2->setAccessibleName(Label2->text());

    setTabOrder(Button1, Button2);
    setTabOrder(Button2, Edit1);
    setTabOrder(Edit1, Edit2);
    Button1->setFocus();

    connect(Button1, &QPushButton::clicked, this, &TNetForm::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TNetForm::Button2Click);
}

void TNetForm::Button1Click()
{
    ui::Guarded([this] { SaveAndClose(); });
}

void TNetForm::Button2Click()
{
    reject();
}

// On a failed write the fields keep their old values and the dialog stays open,
// so the operator can try again or cancel.
void TNetForm::SaveAndClose()
{
    const QString address = Edit1->text();
    const QString port = Edit2->text();
    SaveNetSettings(settingsPath_, address, port);
    masterAddress_ = address;
    masterPort_ = port;
    accept();
}

void OpenNetSettings(QWidget* parent, QString& masterAddress, QString& masterPort,
                     const QString& settingsPath)
{
    TNetForm dialog(parent, masterAddress, masterPort, settingsPath);
    ui::prompter().Exec(dialog);
}
