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

    masterBox = new QGroupBox(QStringLiteral("Ustawienia sieciowe modulu MASTER"), this);
    masterBox->setObjectName(QStringLiteral("GroupBox1"));
    masterBox->setGeometry(48, 16, 281, 121);
    addressLabel = PlacedLabel(masterBox, QStringLiteral("Adres IP"), 88, 40);
    addressLabel->setObjectName(QStringLiteral("Label1"));
    addressEdit = PlacedEdit(masterBox, masterAddress, QRect(144, 32, 105, 21));
    addressEdit->setObjectName(QStringLiteral("Edit1"));
    portLabel = PlacedLabel(masterBox, QStringLiteral("Port TCP"), 88, 80);
    portLabel->setObjectName(QStringLiteral("Label2"));
    portEdit = PlacedEdit(masterBox, masterPort, QRect(144, 72, 65, 21));
    portEdit->setObjectName(QStringLiteral("Edit2"));

    noticeLabel =
        new QLabel(QStringLiteral("Uwaga: Podany adres IP musi odpowiadac adresowi, który "
                                  "zostal skonfigurowany w module MASTER"),
                   this);
    noticeLabel->setObjectName(QStringLiteral("Label3"));
    noticeLabel->setWordWrap(true);
    // 26 pixels hold two lines of a small dialog font; a larger system font
    // wraps the notice over more lines, and a clipped notice would hide it.
    noticeLabel->setGeometry(48, 144, 280, std::max(26, noticeLabel->heightForWidth(280)));

    cancelButton = PlacedButton(this, QStringLiteral("Anuluj"), QRect(104, 184, 75, 25));
    cancelButton->setObjectName(QStringLiteral("Button2"));
    saveButton = PlacedButton(this, QStringLiteral("Zachowaj"), QRect(208, 184, 75, 25));
    saveButton->setObjectName(QStringLiteral("Button1"));

    // The edits' labels stand beside them, not in them: name the edits for a
    // screen reader, and tie each label to its edit.
    addressLabel->setBuddy(addressEdit);
    portLabel->setBuddy(portEdit);
    addressEdit->setAccessibleName(addressLabel->text());
    portEdit->setAccessibleName(portLabel->text());

    setTabOrder(saveButton, cancelButton);
    setTabOrder(cancelButton, addressEdit);
    setTabOrder(addressEdit, portEdit);
    saveButton->setFocus();

    connect(saveButton, &QPushButton::clicked, this, &TNetForm::Save);
    connect(cancelButton, &QPushButton::clicked, this, &TNetForm::Cancel);
}

void TNetForm::Save()
{
    ui::Guarded([this] { SaveAndClose(); });
}

void TNetForm::Cancel()
{
    reject();
}

// On a failed write the fields keep their old values and the dialog stays open,
// so the operator can try again or cancel.
void TNetForm::SaveAndClose()
{
    const QString address = addressEdit->text();
    const QString port = portEdit->text();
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
