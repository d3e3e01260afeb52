#pragma once

#include "archive/ArchiveSettings.h"
#include "publish/MqttSettings.h"
#include "publish/PreviewValues.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>

class MqttPublisher;
class QLabel;
class Station;

// The window's MQTT publisher, off until "Ustawienia / Publikowanie MQTT..."
// turns it on: the records the station archives, the alarms' events, the
// preview's live values and each module's bus health, of the MASTER the
// window polls and only while it holds that MASTER's lease (a collector that
// holds it publishes it instead). A live value whose row the window greys is
// published again as "stale". Its state is a line of the status bar; a broker's fault is told
// there and nowhere else, so a broker that is away or refuses never holds up
// the window nor opens a box. The settings are a file of their own in the
// config folder (Mqtt.ini), read like the collector's section [MQTT].
class WindowPublisher final : public QObject
{
    Q_OBJECT
public:
    // heldMaster: the MASTER ("address:port") whose lease the window holds
    // while connected to it; empty: none. previewPeriod: the preview's period
    // [s] as the window's rows age by it.
    WindowPublisher(Station& station, std::function<QString()> heldMaster,
                    std::function<qint64()> previewPeriod, QLabel& state,
                    QObject* parent = nullptr);
    ~WindowPublisher() override;

    static QString SettingsPath();
    // The settings of the file; a file that cannot be used gives a publisher
    // that is off, and its sentence in the status bar.
    void Load(const QString& path);
    // Starts the publisher anew with these (or stops it). Throws Error when
    // a password file named cannot be read.
    void Apply(MqttSettings settings);
    const MqttSettings& Settings() const { return settings_; }

private:
    // The live values of a row the preview showed, retained: the newest of
    // each channel.
    void publishRow(int row);
    // The rows that the window has greyed since they were last shown.
    void publishStale();
    void tick();
    void showState();

    Station& station_;
    std::function<QString()> heldMaster_;
    std::function<qint64()> previewPeriod_;
    QLabel& state_;
    MqttSettings settings_;
    ArchiveSettings archive_; // the publisher's outbox
    std::unique_ptr<MqttPublisher> publisher_;
    QString held_;
    // The MASTER whose live values were published last: its rows grow stale
    // after the window lets it go as well, and say so.
    QString liveMaster_;
    StaleValues stale_;
    QString fault_; // of the settings, while no publisher runs
    QTimer tick_;
    qint64 nextHealthMs_ = 0;
};
