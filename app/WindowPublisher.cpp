/*
 * Keeps the MQTT publisher in step with the settings, the archive in use and the MASTER whose
 * lease the window holds. Apply builds or drops the publisher; tick, run each second and when the
 * station opens or closes, compares the held MASTER and the archive with what the publisher was
 * last told and passes on the difference. Rows the preview shows go out through publishRow, greyed
 * rows and module health through tick. held_ is the lease as of the last tick, which publishRow
 * and showState read without asking again.
 */
#include "app/WindowPublisher.h"

#include "model/Error.h"
#include "publish/MqttPayload.h"
#include "publish/MqttPublisher.h"
#include "publish/PreviewValues.h"
#include "session/Station.h"
#include "settings/IniFile.h"

#include <QDateTime>
#include <QFileInfo>
#include <QLabel>
#include <QStandardPaths>
#include <QSysInfo>

namespace
{

// As often as the collector's pollers hand it on.
constexpr qint64 HealthEveryMs = 10000;

QString DefaultStation()
{
    return QStringLiteral("okno-") + QSysInfo::machineHostName();
}

} // namespace

WindowPublisher::WindowPublisher(Station& station, std::function<QString()> heldMaster,
                                 std::function<qint64()> previewPeriod, QLabel& state,
                                 QObject* parent)
    : QObject(parent), station_(station), heldMaster_(std::move(heldMaster)),
      previewPeriod_(std::move(previewPeriod)), state_(state)
{
    settings_.station = DefaultStation();
    settings_.clientId = QStringLiteral("telvaro-") + settings_.station;
    QObject::connect(&station_, &Station::Stored, this, [this](int records, int) {
        // The publisher is looked up at each signal, so one that Apply has put in place of another
        // is the one told, and none is told while publishing is off.
        if (publisher_ && records > 0)
            publisher_->Notify();
    });
    // The held MASTER is told before the first reply is stored: a record the
    // publisher reads while the MASTER is not yet held is passed over.
    station_.LivePreview().SetShownListener(this, [this](int row) { publishRow(row); });
    QObject::connect(&station_, &Station::Opened, this, [this] { tick(); });
    QObject::connect(&station_, &Station::Closed, this, [this] { tick(); });
    QObject::connect(&tick_, &QTimer::timeout, this, [this] { tick(); });
    tick_.start(1000);
    state_.hide();
}

WindowPublisher::~WindowPublisher()
{
    // The listener captures this object and is no signal connection that would end with the
    // QObject, so it is emptied here. The station must therefore outlive this object.
    station_.LivePreview().SetShownListener(this, {});
}

QString WindowPublisher::SettingsPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Telvaro/Mqtt.ini");
}

void WindowPublisher::Load(const QString& path)
{
    try {
        Apply(LoadMqttSettings(IniFile(path), QStringLiteral("MQTT"), DefaultStation()));
    } catch (const Error& e) {
        // A publisher still running on earlier settings stops as well; the fault stays in the
        // status bar until the next Apply clears it.
        publisher_.reset();
        fault_ = e.message();
        showState();
    }
}

void WindowPublisher::Apply(MqttSettings settings)
{
    // Read before any member changes, so a password file that throws leaves the running publisher
    // and settings_ as they were. The environment variable counts only where no password file is
    // named.
    if (settings.enabled && !settings.passwordFile.isEmpty())
        settings.password = ReadMqttPasswordFile(settings.passwordFile);
    else if (settings.passwordFile.isEmpty() && qEnvironmentVariableIsSet(MqttPasswordVariable))
        settings.password = qgetenv(MqttPasswordVariable);
    fault_.clear();
    const bool same = publisher_ && settings == settings_ && archive_ == station_.ArchiveInUse();
    settings_ = std::move(settings);
    if (!same) {
        // The old publisher goes before its successor is made, so the two never work on the outbox
        // together. With held_ cleared, the tick below takes the lease for a change and passes it
        // on at once.
        publisher_.reset();
        held_.clear();
        liveMaster_.clear();
        if (settings_.enabled) {
            archive_ = station_.ArchiveInUse();
            publisher_ = std::make_unique<MqttPublisher>(settings_, archive_);
            publisher_->SetHeld({});
            publisher_->Start();
        }
    }
    tick();
}

void WindowPublisher::publishRow(int row)
{
    if (!publisher_ || held_.isEmpty())
        return;
    if (liveMaster_ != held_) {
        // What the rows showed of another MASTER is not this one's.
        stale_.Take(station_.LivePreview(), station_.Model(), held_, previewPeriod_());
        // Set here and not in tick: until the first row of the new MASTER goes out, publishStale
        // still reports the greyed rows of the one before.
        liveMaster_ = held_;
    }
    for (const LiveValue& value : PreviewValues(station_.LivePreview(), station_.Model(), held_,
                                                row, QDateTime::currentMSecsSinceEpoch()))
        publisher_->PublishValue(value);
}

void WindowPublisher::publishStale()
{
    if (!publisher_ || liveMaster_.isEmpty())
        return;
    for (const LiveValue& value :
         stale_.Take(station_.LivePreview(), station_.Model(), liveMaster_, previewPeriod_()))
        publisher_->PublishValue(value);
}

void WindowPublisher::tick()
{
    if (publisher_ && archive_ != station_.ArchiveInUse()) {
        // "Archiwum pomiarów..." chose another place: the outbox follows it.
        MqttSettings again = settings_;
        publisher_.reset();
        Apply(std::move(again));
        return;
    }
    const QString held = heldMaster_();
    if (publisher_ && held != held_) {
        publisher_->SetHeld(held.isEmpty() ? QSet<QString>() : QSet<QString>{held});
        // A newly held MASTER has its health published in this very tick. After that the time gate
        // rules: published at 50000 ms, it is due again at the first tick from 60000 ms on.
        nextHealthMs_ = 0;
    }
    held_ = publisher_ ? held : QString();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (publisher_ && !held_.isEmpty() && now >= nextHealthMs_) {
        nextHealthMs_ = now + HealthEveryMs;
        for (const int m : station_.Model().PresentModules())
            publisher_->PublishHealth(HealthOf(station_.Health(), held_, m));
    }
    publishStale();
    showState();
}

void WindowPublisher::showState()
{
    QString text;
    if (!fault_.isEmpty()) {
        text = QStringLiteral("MQTT: ") + fault_;
    } else if (publisher_) {
        text = QStringLiteral("MQTT ") + PublisherStatusText(publisher_->Status());
        if (held_.isEmpty())
            text += QStringLiteral(" (bez dzierżawy MASTERa: nic nie publikuje)");
    }
    if (text.isEmpty()) {
        state_.hide();
        state_.clear();
        return;
    }
    // This runs every second, so an unchanged text is not set again.
    if (state_.text() != text)
        state_.setText(text);
    state_.show();
}
