/*
 * Edits a copy of the MQTT settings in a dialog. The constructor fills the widgets from the
 * settings given, Settings() puts their present state together again, and save() checks that
 * result before it accepts. Nothing is written here: after an accepted dialog the caller fetches
 * the values with Settings(). The password itself has no widget and is blanked in what Settings()
 * returns.
 */
#include "ui/MqttFrm.h"

#include "model/Error.h"
#include "ui/Prompter.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

// shown_ keeps the settings as they were given, as the base that Settings() starts from.
TMqttSettingsForm::TMqttSettingsForm(QWidget* parent, const MqttSettings& s)
    : QDialog(parent), shown_(s)
{
    setWindowTitle(QStringLiteral("Publikowanie MQTT"));
    auto* layout = new QVBoxLayout(this);
    Enabled = new QCheckBox(QStringLiteral("Publikuj do brokera MQTT"), this);
    Enabled->setChecked(s.enabled);
    layout->addWidget(Enabled);
    auto* form = new QFormLayout;
    Host = new QLineEdit(s.host, this);
    form->addRow(QStringLiteral("Broker:"), Host);
    Port = new QSpinBox(this);
    // The range has to be set before the value: a spin box starts with 0 to 99 and would cut a
    // port such as 1883 down to 99.
    Port->setRange(1, 65535);
    Port->setValue(s.port);
    form->addRow(QStringLiteral("Port:"), Port);
    Tls = new QCheckBox(QStringLiteral("TLS"), this);
    Tls->setChecked(s.tls);
    form->addRow(QString(), Tls);
    CaFile = new QLineEdit(s.caFile, this);
    form->addRow(QStringLiteral("Plik CA:"), CaFile);
    CertFile = new QLineEdit(s.certFile, this);
    form->addRow(QStringLiteral("Certyfikat klienta:"), CertFile);
    KeyFile = new QLineEdit(s.keyFile, this);
    form->addRow(QStringLiteral("Klucz klienta:"), KeyFile);
    User = new QLineEdit(s.user, this);
    form->addRow(QStringLiteral("Użytkownik:"), User);
    PasswordFile = new QLineEdit(s.passwordFile, this);
    form->addRow(QStringLiteral("Plik hasła:"), PasswordFile);
    ClientId = new QLineEdit(s.clientId, this);
    form->addRow(QStringLiteral("Identyfikator klienta:"), ClientId);
    Prefix = new QLineEdit(s.prefix, this);
    form->addRow(QStringLiteral("Prefiks tematów:"), Prefix);
    Keepalive = new QSpinBox(this);
    // A stored value below 5 is shown as 5, and is returned as 5 even if the operator touches
    // nothing.
    Keepalive->setRange(5, 65535);
    Keepalive->setValue(s.keepalive);
    Keepalive->setSuffix(QStringLiteral(" s"));
    form->addRow(QStringLiteral("Keepalive:"), Keepalive);
    Protocol = new QComboBox(this);
    Protocol->addItem(QStringLiteral("MQTT 5"));
    Protocol->addItem(QStringLiteral("MQTT 3.1.1"));
    // The index stands for the protocol here and in Settings(): 0 is MQTT 5, and whatever else is
    // 3.1.1. Reordering the items means changing both places.
    Protocol->setCurrentIndex(s.protocol == MqttSettings::Protocol::V5 ? 0 : 1);
    form->addRow(QStringLiteral("Protokół:"), Protocol);
    layout->addLayout(form);
    auto* note = new QLabel(
        QStringLiteral("Hasło nie jest zapisywane w ustawieniach: program czyta je z pliku "
                       "hasła (pierwszy wiersz; plik tylko dla właściciela, prawa 0600) albo, "
                       "gdy pliku nie podano, ze zmiennej środowiskowej %1.")
            .arg(QString::fromLatin1(MqttPasswordVariable)),
        this);
    note->setObjectName(QStringLiteral("PasswordNote"));
    note->setWordWrap(true);
    layout->addWidget(note);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    SaveButton = new QPushButton(QStringLiteral("Zachowaj"), this);
    // Enter in one of the line edits then acts as a click on this button, and so goes through the
    // checks of save().
    SaveButton->setDefault(true);
    CancelButton = new QPushButton(QStringLiteral("Anuluj"), this);
    buttons->addWidget(SaveButton);
    buttons->addWidget(CancelButton);
    layout->addLayout(buttons);
    connect(SaveButton, &QPushButton::clicked, this, [this] { save(); });
    connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

MqttSettings TMqttSettingsForm::Settings() const
{
    // Starting from the copy lets a field that has no widget keep the value it came with.
    MqttSettings s = shown_;
    // A password present in the given settings must not travel on with the result.
    s.password.clear();
    // Blanks around a pasted text are cut off, so a host of blanks alone becomes empty and is
    // caught by save().
    s.host = Host->text().trimmed();
    s.enabled = Enabled->isChecked();
    s.port = Port->value();
    s.tls = Tls->isChecked();
    s.caFile = CaFile->text().trimmed();
    s.certFile = CertFile->text().trimmed();
    s.keyFile = KeyFile->text().trimmed();
    s.user = User->text().trimmed();
    s.passwordFile = PasswordFile->text().trimmed();
    s.clientId = ClientId->text().trimmed();
    s.prefix = Prefix->text().trimmed();
    s.keepalive = Keepalive->value();
    s.protocol =
        Protocol->currentIndex() == 0 ? MqttSettings::Protocol::V5 : MqttSettings::Protocol::V311;
    return s;
}

// What the publisher would refuse is said here, with the form still open.
void TMqttSettingsForm::save()
{
    // The checks look at the trimmed values the caller will get, not at the raw text of the
    // widgets.
    const MqttSettings s = Settings();
    QString fault;
    // With publishing off neither check applies, so a half-filled form can be kept for later.
    if (s.enabled && s.host.isEmpty())
        fault = QStringLiteral("Podaj adres brokera MQTT albo wyłącz publikowanie.");
    else if (s.enabled && !s.passwordFile.isEmpty()) {
        // The file is read only to learn whether it can be: the password returned is dropped, and
        // the message of an Error becomes the fault shown.
        try {
            ReadMqttPasswordFile(s.passwordFile);
        } catch (const Error& e) {
            fault = e.message();
        }
    }
    // Returning without accept() leaves the dialog open with all that was typed.
    if (!fault.isEmpty()) {
        ui::prompter().Message(this, ui::Icon::Error, QStringLiteral("Publikowanie MQTT"), fault);
        return;
    }
    accept();
}
