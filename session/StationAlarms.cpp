#include "session/StationAlarms.h"

#include "model/Error.h"
#include "model/SystemModel.h"
#include "session/Station.h"

#include <QDateTime>

StationAlarms::StationAlarms(Station& station, QString stationName, QObject* parent)
    : QObject(parent), station_(station), stationName_(std::move(stationName)),
      nowMs_([] { return QDateTime::currentMSecsSinceEpoch(); })
{
    station_.LivePreview().SetShownListener(this, [this](int row) { shown(row); });
    poll_.setInterval(PollMs);
    QObject::connect(&poll_, &QTimer::timeout, this, [this] { Poll(); });
    ages_.setInterval(1000);
    QObject::connect(&ages_, &QTimer::timeout, this, [this] { ageTick(); });
}

StationAlarms::~StationAlarms()
{
    station_.LivePreview().SetShownListener(this, {});
    station_.Unsubscribe(this);
}

void StationAlarms::SetEvaluating(bool on)
{
    if (on == evaluating_)
        return;
    evaluating_ = on;
    if (on) {
        station_.Subscribe(this);
        start();
        poll_.start();
        ages_.start();
        return;
    }
    station_.Unsubscribe(this);
    poll_.stop();
    ages_.stop();
    write();
    evaluator_.reset();
}

AlarmStore& StationAlarms::store()
{
    if (!store_ || !(storeSettings_ == station_.ArchiveInUse())) {
        store_.reset();
        storeSettings_ = station_.ArchiveInUse();
        store_ = std::make_unique<AlarmStore>(storeSettings_, stationName_);
    }
    return *store_;
}

// Another MASTER (the settings changed, or the archive moved) starts anew
// from what the archive holds for it.
void StationAlarms::start()
{
    write();
    evaluator_ = std::make_unique<AlarmEvaluator>(station_.Master());
    lastSeenId_ = -1;
    liveSeen_ = false;
    reload();
}

void StationAlarms::reload()
{
    if (!evaluator_)
        return;
    try {
        AlarmStore& s = store();
        const bool first = lastSeenId_ < 0;
        const qint64 last = first ? s.LastId() : lastSeenId_;
        const std::vector<ChannelLimits> limits = s.Limits(evaluator_->Master());
        std::vector<AlarmEvent> raised;
        if (first)
            raised = s.Raised(evaluator_->Master());
        evaluator_->SetLimits(limits, now(), events_);
        if (first)
            evaluator_->Resume(raised, now(), events_);
        lastSeenId_ = last;
        tell({});
        emit LimitsLoaded();
    } catch (const Error& e) {
        tell(e.message());
    }
    write(true);
}

void StationAlarms::Poll()
{
    if (!evaluating_)
        return;
    if (!evaluator_ || evaluator_->Master() != station_.Master() ||
        !(storeSettings_ == station_.ArchiveInUse()))
        return start();
    if (lastSeenId_ < 0)
        return reload();
    write(true);
    bool changed = false;
    try {
        // Bounded: a station back after a long fault reads the changes in
        // pieces, one each poll.
        for (const AlarmEvent& e : store().After(lastSeenId_, 1000)) {
            changed |= e.kind == AlarmEventKind::LimitsChanged && e.master == evaluator_->Master();
            lastSeenId_ = e.id;
        }
    } catch (const Error& e) {
        tell(e.message());
        return;
    }
    if (changed)
        reload();
}

void StationAlarms::Store(const std::vector<MeasuredRecord>& records, std::vector<char>* isNew)
{
    if (!evaluator_ || evaluator_->Master() != station_.Master())
        return;
    static const std::vector<char> allNew;
    evaluator_->Records(records, isNew ? *isNew : allNew, events_);
    if (!events_.empty())
        write();
}

void StationAlarms::shown(int row)
{
    if (!evaluator_ || !IsModule(row))
        return;
    liveSeen_ = true;
    const Preview& preview = station_.LivePreview();
    const qint64 ms = now();
    for (int k = 0; k < AnalogCount; ++k) {
        const std::optional<double> value = preview.LiveValue(row, k);
        const std::optional<qint32> current = preview.LoopCurrent(row, k);
        if (value && current)
            evaluator_->LiveAnalog(row, k, *value, *current, ms, events_);
    }
    for (int channel = AnalogCount; channel < ChannelCount; ++channel)
        if (const std::optional<qint32> state = preview.LiveState(row, channel))
            evaluator_->LiveState(row, channel, *state, ms, events_);
    evaluator_->Staleness(row, std::nullopt, ms, events_);
    if (!events_.empty())
        write();
}

// The preview's rows grow stale with time alone; a preview that stopped
// (another page, its period 0, the connection closed) holds nothing.
void StationAlarms::ageTick()
{
    if (!evaluator_)
        return;
    const QTimer& timer = station_.PreviewTimer();
    if (!timer.isActive() || !station_.Connected()) {
        if (liveSeen_)
            evaluator_->ForgetLive(now(), events_);
        liveSeen_ = false;
    } else if (liveSeen_) {
        const qint64 period = timer.interval() / 1000;
        for (const int m : station_.Model().PresentModules())
            evaluator_->Staleness(m, station_.LivePreview().StaleAgeMs(m, period), now(), events_);
    }
    if (!events_.empty())
        write();
}

// While the store is at fault only the poll tries it again: an archive out of
// reach may take seconds to refuse, and a reply's events must not wait for
// that.
void StationAlarms::write(bool retry)
{
    if (events_.empty() && waiting_.empty())
        return;
    waiting_.insert(waiting_.end(), std::make_move_iterator(events_.begin()),
                    std::make_move_iterator(events_.end()));
    events_.clear();
    if (waiting_.size() > WaitingBound)
        waiting_.erase(waiting_.begin(),
                       waiting_.begin() + std::ptrdiff_t(waiting_.size() - WaitingBound));
    if (!fault_.isEmpty() && !retry)
        return;
    try {
        store().Append(waiting_);
    } catch (const Error& e) {
        tell(e.message());
        return;
    }
    std::vector<AlarmEvent> kept;
    kept.swap(waiting_);
    tell({});
    emit Kept(kept);
}

AlarmLevel StationAlarms::Active(qint32 sensor, AlarmFamily family) const
{
    return evaluator_ ? evaluator_->Active(sensor, family) : AlarmLevel::None;
}

const ChannelLimits* StationAlarms::LimitsOf(qint32 sensor) const
{
    return evaluator_ ? evaluator_->LimitsOf(sensor) : nullptr;
}

void StationAlarms::tell(const QString& fault)
{
    if (fault == fault_)
        return;
    fault_ = fault;
    emit StoreState(fault_);
}
