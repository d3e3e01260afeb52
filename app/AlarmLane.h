#pragma once

#include "archive/ArchiveSettings.h"
#include "ui/AlarmCalls.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class MasterWait;

// The window's connection to the alarms' store, on a thread of its own that
// owns it (Qt's SQL connections belong to the thread that made them): the
// list's reads, the history and its export, the limits' dialog, the
// acknowledgements. A PostgreSQL server that does not answer holds that
// thread for libpq's time limits, or for ever, never the window; what is
// asked meanwhile waits behind it in order. The connection is made at the
// first call and again after a failed one. Another archive chosen meanwhile
// gets a thread and connection of its own at once: what was asked of the old
// one finishes there (or hangs there) and holds none of the new calls up.
class AlarmLane final : public QObject, public AlarmCalls
{
public:
    // settings: the archive in use now, asked for with each call.
    AlarmLane(std::function<ArchiveSettings()> settings, MasterWait& wait,
              QObject* parent = nullptr);
    // The calls still asked run on for EndWaitMs at most (an archive that
    // answers takes milliseconds for them); a thread still held by a server
    // that does not answer is left to end alone, with its connection, and
    // what waited behind it is given up. Half a second, so that the window's
    // end stays within a second beside the lease's own wait.
    ~AlarmLane() override;

    static constexpr int EndWaitMs = 500;

    void Read(const QObject* context, Call call,
              std::function<void(const QString& fault)> answered) override;
    void Write(const QObject* context, const QString& what, Call call,
               std::function<bool(const QString& fault)> answered) override;
    bool Wait(const QString& what, const std::function<bool()>& done) override;
    void EndWait() override;

    // Calls asked and not answered yet.
    int Pending() const { return int(pending_.size()); }
    // Writes asked and not answered yet.
    int WritesPending() const;

private:
    struct Lane;
    struct Asked {
        QPointer<QObject> context;
        bool write = false;
        QString what;
        std::function<bool(const QString&)> answered;
    };
    void ask(Asked asked, Call call);
    void answer(quint64 id, const QString& fault);
    void tell(const QString& failure);

    void startLane();

    std::function<ArchiveSettings()> settings_;
    MasterWait& wait_;
    std::shared_ptr<Lane> lane_;
    ArchiveSettings laneSettings_; // the archive lane_ was started for
    // The lanes of archives chosen before, ending when their calls have.
    std::vector<std::shared_ptr<Lane>> retired_;
    quint64 lastId_ = 0;
    std::map<quint64, Asked> pending_;
    // Failures of writes told while the box of an earlier one is open: shown
    // together once it is closed, so the boxes never stack.
    QStringList untold_;
    bool telling_ = false;
};
