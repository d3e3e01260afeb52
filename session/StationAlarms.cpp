#include "session/StationAlarms.h"

#include "model/SystemModel.h"
#include "session/Station.h"

#include <QDateTime>
#include <optional>

// What one call of the lane asked and what it brought: the events kept,
// the limits and raised alarms of a load, the changes after the last seen.
struct StationAlarms::Answer {
    QString master;
    std::vector<AlarmEvent> batch;
    bool load = false;  // LastId, Limits and Raised
    bool after = false; // After(lastSeen)
    qint64 lastSeen = -1;

    bool appended = false;
    bool seen = false; // lastSeen is what the store answered
    std::optional<std::vector<ChannelLimits>> limits;
    std::vector<AlarmEvent> raised;

    // On the lane's thread: each step's result is kept as it comes, so that
    // events kept before a later step failed are told as kept.
    void run(AlarmStore& store)
    {
        if (!batch.empty()) {
            store.Append(batch);
            appended = true;
        }
        if (load) {
            const qint64 last = store.LastId();
            std::vector<ChannelLimits> l = store.Limits(master);
            raised = store.Raised(master);
            limits = std::move(l);
            lastSeen = last;
            seen = true;
            return;
        }
        if (!after)
            return;
        bool changed = false;
        qint64 last = lastSeen;
        // Bounded: a station back after a long fault reads the changes in
        // pieces, one each poll.
        for (const AlarmEvent& e : store.After(lastSeen, 1000)) {
            changed |= e.kind == AlarmEventKind::LimitsChanged && e.master == master;
            last = e.id;
        }
        // A change read is passed only once its limits are: a reload that
        // fails is asked again at the next poll.
        if (changed)
            limits = store.Limits(master);
        lastSeen = last;
        seen = true;
    }
};

StationAlarms::StationAlarms(Station& station, QString stationName, QObject* parent)
    : QObject(parent), station_(station), stationName_(std::move(stationName)),
      lane_(std::make_unique<StoreLane>(this, stationName_)),
      nowMs_([] { return QDateTime::currentMSecsSinceEpoch(); })
{
    station_.LivePreview().SetShownListener(this, [this](int row) { shown(row); });
    poll_.setInterval(PollMs);
    QObject::connect(&poll_, &QTimer::timeout, this, [this] { Poll(); });
    ages_.setInterval(1000);
    QObject::connect(&ages_, &QTimer::timeout, this, [this] { ageTick(); });
}

// The events not yet under way go in a last call, behind what is; the lane
// gives them EndWaitMs with the rest.
StationAlarms::~StationAlarms()
{
    station_.LivePreview().SetShownListener(this, {});
    station_.Unsubscribe(this);
    waiting_.insert(waiting_.end(), std::make_move_iterator(events_.begin()),
                    std::make_move_iterator(events_.end()));
    if (!waiting_.empty() && fault_.isEmpty()) {
        auto last = std::make_shared<std::vector<AlarmEvent>>(std::move(waiting_));
        lane_->Ask(storeSettings_, [last](AlarmStore& s) { s.Append(*last); }, {});
    }
    lane_.reset();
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
    ++generation_;
    evaluator_.reset();
    lastSeenId_ = -1;
    loadDue_ = pollDue_ = false;
    held_.clear();
    heldCount_ = 0;
    write();
}

// Another MASTER (the settings changed, or the archive moved) starts anew
// from what the archive holds for it.
void StationAlarms::start()
{
    ++generation_;
    storeSettings_ = station_.ArchiveInUse();
    evaluator_ = std::make_unique<AlarmEvaluator>(station_.Master());
    lastSeenId_ = -1;
    liveSeen_ = false;
    held_.clear();
    heldCount_ = 0;
    loadDue_ = true;
    write();
}

void StationAlarms::Poll()
{
    if (!evaluating_)
        return;
    if (!evaluator_ || evaluator_->Master() != station_.Master() ||
        storeSettings_ != station_.ArchiveInUse())
        return start();
    if (lastSeenId_ < 0)
        loadDue_ = true;
    pollDue_ = true;
    next();
}

void StationAlarms::Store(const std::vector<MeasuredRecord>& records, std::vector<char>* isNew)
{
    if (!evaluator_ || evaluator_->Master() != station_.Master())
        return;
    if (lastSeenId_ < 0) {
        held_.push_back({records, isNew ? *isNew : std::vector<char>{}});
        heldCount_ += records.size();
        while (heldCount_ > HeldBound && held_.size() > 1) {
            heldCount_ -= held_.front().records.size();
            held_.erase(held_.begin());
        }
        return;
    }
    static const std::vector<char> allNew;
    evaluator_->Records(records, isNew ? *isNew : allNew, events_);
    if (!events_.empty())
        write();
}

void StationAlarms::shown(int row)
{
    if (!Loaded() || !IsModule(row))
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
    if (!Loaded())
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

void StationAlarms::write()
{
    waiting_.insert(waiting_.end(), std::make_move_iterator(events_.begin()),
                    std::make_move_iterator(events_.end()));
    events_.clear();
    bound();
    next();
}

void StationAlarms::bound()
{
    if (waiting_.size() > WaitingBound)
        waiting_.erase(waiting_.begin(),
                       waiting_.begin() + std::ptrdiff_t(waiting_.size() - WaitingBound));
}

// One call at a time, so the events reach the store in the order they
// happened. While the store is at fault only the poll (and a load) tries it
// again: an archive out of reach may take seconds to refuse, and each reply's
// events would queue a call behind the last.
void StationAlarms::next()
{
    if (busy_)
        return;
    const bool load = evaluator_ && lastSeenId_ < 0 && loadDue_;
    const bool after = evaluator_ && lastSeenId_ >= 0 && pollDue_;
    const bool send = !waiting_.empty() && (fault_.isEmpty() || loadDue_ || pollDue_);
    loadDue_ = pollDue_ = false;
    if (!load && !after && !send)
        return;
    auto answer = std::make_shared<Answer>();
    if (evaluator_)
        answer->master = evaluator_->Master();
    answer->load = load;
    answer->after = after;
    answer->lastSeen = lastSeenId_;
    if (send) {
        sending_.swap(waiting_);
        answer->batch = sending_;
    }
    busy_ = true;
    lane_->Ask(
        storeSettings_, [answer](AlarmStore& s) { answer->run(s); },
        [this, answer, generation = generation_](const QString& fault) {
            answered(generation, *answer, fault);
        });
}

void StationAlarms::answered(quint64 generation, const Answer& answer, const QString& fault)
{
    busy_ = false;
    std::vector<AlarmEvent> kept;
    if (answer.appended) {
        kept = answer.batch;
        sending_.clear();
    } else if (!sending_.empty()) {
        // The oldest first again, before what came meanwhile.
        waiting_.insert(waiting_.begin(), std::make_move_iterator(sending_.begin()),
                        std::make_move_iterator(sending_.end()));
        sending_.clear();
        bound();
    }
    const bool ours = generation == generation_ && evaluator_;
    bool loaded = false;
    if (ours && answer.seen) {
        if (answer.load) {
            evaluator_->SetLimits(*answer.limits, now(), events_);
            evaluator_->Resume(answer.raised, now(), events_);
            lastSeenId_ = answer.lastSeen;
            std::vector<Held> held;
            held.swap(held_);
            heldCount_ = 0;
            for (const Held& h : held) {
                static const std::vector<char> allNew;
                evaluator_->Records(h.records, h.isNew.empty() ? allNew : h.isNew, events_);
            }
            loaded = true;
        } else {
            if (answer.limits) {
                evaluator_->SetLimits(*answer.limits, now(), events_);
                loaded = true;
            }
            lastSeenId_ = answer.lastSeen;
        }
    }
    tell(fault);
    if (!kept.empty())
        emit Kept(kept);
    if (loaded)
        emit LimitsLoaded();
    // What came meanwhile goes now; at a fault it waits for the poll.
    write();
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
