#pragma once

#include <QByteArray>
#include <QString>

class IniFile;

// One broker the publisher talks to, as the section [MQTT] of the collector's
// settings file (or of the window's own) names it. The password is never a
// key of that file: it comes from a file of mode 0600 (PasswordFile) or from
// the environment (TELVARO_MQTT_PASSWORD), and it is never logged.
struct MqttSettings {
    enum class Protocol { V311, V5 };
    // Where a publisher starts that has no acknowledged position yet for its
    // broker: the archive's newest record (End), or its first (Beginning).
    enum class FirstStart { End, Beginning };

    bool enabled = false; // a Host is named and Enabled is not 0
    QString host;
    int port = 1883; // 8883 with TLS
    bool tls = false;
    QString caFile, certFile, keyFile;
    QString user;
    QString passwordFile;
    QByteArray password; // read by LoadMqttSettings; empty: none
    QString clientId;    // default "telvaro-<station>"
    QString prefix = QStringLiteral("telvaro");
    QString station; // the <station> of <prefix>/<station>/status
    int keepalive = 30;
    Protocol protocol = Protocol::V5;
    int maxInflight = 100; // records sent and not yet acknowledged
    int rate = 5000;       // records a second while catching up; 0: no bound
    FirstStart firstStart = FirstStart::End;

    bool operator==(const MqttSettings&) const = default;

    // "host:port", for messages and the key of the acknowledged position.
    QString Broker() const;
};

constexpr const char* MqttPasswordVariable = "TELVARO_MQTT_PASSWORD";

// Reads the section `section` of `file`. A missing section gives a publisher
// that is off. Throws Error with one Polish sentence naming the file and the
// key when a value is wrong: a password in the file itself (never read), a
// password file that is missing or readable by group or others, a TLS key
// without its certificate, a port, keepalive or protocol that is no such.
// `station` is the default of Station (the collector's Name).
MqttSettings LoadMqttSettings(const IniFile& file, const QString& section = QStringLiteral("MQTT"),
                              const QString& station = {});

// Writes the section `section` of the file at `path` as LoadMqttSettings reads
// it (the window's own settings), every key but the password, which no
// settings file holds. Throws Error when the file cannot be written.
void SaveMqttSettings(const QString& path, const MqttSettings& settings,
                      const QString& section = QStringLiteral("MQTT"));

// The password of a password file: its first line, without the line end.
// Throws Error when the file cannot be read or group or others may read it.
QByteArray ReadMqttPasswordFile(const QString& path);
