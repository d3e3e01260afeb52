#pragma once

#include "publish/MqttSettings.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QSpinBox;

// "Ustawienia / Publikowanie MQTT...": the broker the window publishes its
// MASTER's records, live values and bus health to, off until turned on. The
// password is never asked for nor kept: it is the first line of a password
// file that only its owner may read (mode 0600), or the environment variable
// TELVARO_MQTT_PASSWORD.
class TMqttSettingsForm : public QDialog
{
    Q_OBJECT
public:
    TMqttSettingsForm(QWidget* parent, const MqttSettings& settings);

    // What the form shows, the password left out.
    MqttSettings Settings() const;

    QCheckBox* Enabled; // "Publikuj do brokera MQTT"
    QLineEdit* Host;
    QSpinBox* Port;
    QCheckBox* Tls;
    QLineEdit* CaFile;
    QLineEdit* CertFile;
    QLineEdit* KeyFile;
    QLineEdit* User;
    QLineEdit* PasswordFile;
    QLineEdit* ClientId;
    QLineEdit* Prefix;
    QSpinBox* Keepalive;
    QComboBox* Protocol;
    QPushButton* SaveButton; // "Zachowaj"
    QPushButton* CancelButton;

private:
    void save();

    MqttSettings shown_;
};
