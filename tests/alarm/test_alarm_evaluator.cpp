/*
 * Drives an AlarmEvaluator with hand-written measurements and compares the events it appends to an
 * output vector with the ones expected. Most cases are short strings: Steps turns
 * "second:value:current" into records, Evaluate sets the limits and then feeds them, and Told
 * writes the events back as a string. Limits have to be set before values arrive, since a channel
 * without limits is not evaluated. Records are timed by the device's clock, live values and
 * staleness by the station's milliseconds passed in, so no test waits for real time. Each test
 * builds its own evaluator and carries no state into the next.
 */
#include "alarm/AlarmEvaluator.h"
#include "archive/RecordArchive.h"
#include "model/Error.h"

#include <QDateTime>
#include <QHash>
#include <QTest>
#include <cmath>

namespace
{

// The MASTER that the evaluators here are built for. Limits naming another address are not theirs,
// as changedLimitsStartTheChannelAnew shows.
const QString Master = QStringLiteral("127.0.0.1:10001");
const QDateTime Start(QDate(2025, 6, 14), QTime(12, 0, 0));

// A record of the channel `t` seconds after Start, its value and, for an
// analog input, its loop current (a sound 12 mA unless given).
MeasuredRecord RecordAt(qint32 sensor, qint64 t, double value, qint64 current = 1200)
{
    const QDateTime at = Start.addSecs(t);
    MeasuredRecord r;
    r.sensor = sensor;
    // Year and month share one number, 16 to a year: June 2025 is 25 * 16 + 6 = 406. Told takes it
    // apart with / 16 and % 16.
    r.yearMonth = (at.date().year() - 2000) * 16 + at.date().month();
    r.day = at.date().day();
    r.hour = at.time().hour();
    r.minute = at.time().minute();
    r.second = at.time().second();
    // Channels 0 to 3 of a module are analog: the reading is the loop current in hundredths of a
    // mA and the value goes into scaled. Channels 4 to 7 are contacts, whose state is the reading
    // itself.
    r.reading = sensor % 8 < 4 ? current : qint64(value);
    r.scaled = sensor % 8 < 4 ? value : 0;
    // The station's clock advances with the device's but from a base of its own, so a test can
    // tell which clock an event took: t = 5 gives 1'750'000'005'000.
    r.receivedMs = 1'750'000'000'000 + t * 1000;
    return r;
}

// "0:85 5:85 6:50:300": seconds after Start, the value, the loop current.
std::vector<MeasuredRecord> Steps(qint32 sensor, const QString& steps)
{
    std::vector<MeasuredRecord> records;
    // Extra spaces are skipped, but each step needs at least a second and a value, as f[0] and
    // f[1] are read without a check.
    for (const QString& step : steps.split(u' ', Qt::SkipEmptyParts)) {
        const QStringList f = step.split(u':');
        records.push_back(RecordAt(sensor, f[0].toLongLong(), f[1].toDouble(),
                                   f.size() > 2 ? f[2].toLongLong() : 1200));
    }
    return records;
}

// "+H@5 -H@7": raised or cleared, the level's code, the second of the record.
QString Told(const std::vector<AlarmEvent>& events)
{
    QStringList told;
    for (const AlarmEvent& e : events) {
        // Unpacks the key that the evaluator made from the record's fields. Events from live
        // values carry a device time of 0, so tests of those compare fields instead of this
        // string.
        const DeviceTimeFields f = DeviceTimeOfKey(e.deviceTime);
        const QDateTime at(QDate(2000 + f.yearMonth / 16, f.yearMonth % 16, f.day),
                           QTime(f.hour, f.minute, f.second));
        told.append((e.kind == AlarmEventKind::Raised ? u'+' : u'-') + LevelCode(e.level) + u'@' +
                    QString::number(Start.secsTo(at)));
    }
    return told.join(u' ');
}

// The limits most cases are traced against. With a deadband of 2, H clears at 78, HH steps back at
// 93, L clears at 12 and LL steps back at 2; a level has to last 5 s before it is raised.
ChannelLimits Analog()
{
    ChannelLimits l;
    l.master = Master;
    l.module = 1;
    l.channel = 0;
    l.lowLow = 0;
    l.low = 10;
    l.high = 80;
    l.highHigh = 95;
    l.deadband = 2;
    l.delaySeconds = 5;
    return l;
}

// Channel 4 is the first contact, B1. It alarms in state 1 and has no value limits, which
// ValidateLimits would refuse on a contact.
ChannelLimits Contact()
{
    ChannelLimits l;
    l.master = Master;
    l.module = 1;
    l.channel = 4;
    l.alarmingState = 1;
    l.delaySeconds = 5;
    return l;
}

std::vector<AlarmEvent> Evaluate(AlarmEvaluator& alarms, const ChannelLimits& limits,
                                 const QString& steps)
{
    std::vector<AlarmEvent> out;
    // SetLimits takes the whole set for the evaluator, so this channel becomes the only one with
    // limits. The station time of 0 would only stamp events that the change itself caused.
    alarms.SetLimits({limits}, 0, out);
    // The empty list of flags leaves the records treated as new, so they may raise events;
    // recordsTheArchiveHeldRaiseNothing passes flags instead.
    alarms.Records(Steps(limits.Sensor(), steps), {}, out);
    return out;
}

} // namespace

// Lets ChannelLimits be a column of a QtTest table, which stores its cells as meta types.
Q_DECLARE_METATYPE(ChannelLimits)

class AlarmEvaluatorTest : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs the _data slot first and then the slot of the same name once for each row, so
    // the two names have to match.
    void valuesAgainstLimits_data();
    void valuesAgainstLimits();
    void eventsCarryPriorityLimitAndBothClocks();
    void recordsTheArchiveHeldRaiseNothing();
    void liveValuesAndRecordsMakeOneAlarm();
    void aStationClockSetBackRestartsTheDelay();
    void staleValuesAreAlarmsOfTheirOwn();
    void changedLimitsStartTheChannelAnew();
    void resumedAlarmsAreNotRaisedAgain();
    void channelsWithoutLimitsAreNotEvaluated();
    void limitsThatCannotHoldAreRefused_data();
    void limitsThatCannotHoldAreRefused();
};

void AlarmEvaluatorTest::valuesAgainstLimits_data()
{
    QTest::addColumn<ChannelLimits>("limits");
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QString>("told");

    const ChannelLimits a = Analog();
    ChannelLimits noDelay = a;
    noDelay.delaySeconds = 0;
    ChannelLimits noLoop = a;
    noLoop.loopPriority.reset();
    ChannelLimits highOnly = a;
    highOnly.lowLow.reset();
    highOnly.low.reset();
    highOnly.highHigh.reset();

    // The delay counts between records: 85 since second 0 is 3 s old at second 3 and 5 s old at
    // second 5, which raises H. The record at 9 adds nothing because H already stands.
    QTest::newRow("raised once the delay has passed") << a << "0:85 3:85 5:85 9:85"
                                                      << "+H@5";
    // 79 at second 3 is inside, so the count starts again at 6: 4 s at second 10 and 5 s at 11.
    QTest::newRow("a dip inside restarts the delay") << a << "0:85 3:79 6:85 10:85 11:85"
                                                     << "+H@11";
    // A limit is broken only beyond it: 80 is not above H and 10 is not below L, however long they
    // last.
    QTest::newRow("exactly at the limit is inside") << a << "0:80 5:80 10:80 11:10 16:10"
                                                    << "";
    // The clearing point belongs to normal: 80 - 2 = 78 clears, 78.0001 still holds.
    QTest::newRow("exactly H less the deadband clears") << a << "0:85 5:85 6:78.0001 7:78"
                                                        << "+H@5 -H@7";
    // LL lets go at 0 + 2 = 2. That value is still below L = 10, so L is raised by the same record
    // without a delay of its own, and clears at 10 + 2 = 12.
    QTest::newRow("exactly LL plus the deadband steps back to L")
        << a << "0:-1 5:-1 6:1.9999 7:2 8:12"
        << "+LL@5 -LL@7 +L@7 -L@8";
    QTest::newRow("held inside the deadband, cleared beyond it")
        << a << "0:85 5:85 6:79 7:78.5 8:77.9"
        << "+H@5 -H@8";
    // After the clear at 6 nothing of the earlier time counts: 85 returns at 7, so second 11 is 4
    // s and second 12 is 5 s.
    QTest::newRow("re-raised only after the delay again") << a << "0:85 5:85 6:77 7:85 11:85 12:85"
                                                          << "+H@5 -H@6 +H@12";
    // At 5 the value has been above H for 5 s but above HH for none, so H comes first. HH follows
    // 5 s later, and H is cleared before it, so one level stands at a time.
    QTest::newRow("escalation to HH after its own delay") << a << "0:85 5:96 9:96 10:96"
                                                          << "+H@5 -H@10 +HH@10";
    // 96 for 5 s raises HH directly, with no H before it. 94 is above 95 - 2 = 93 and holds; 92.9
    // steps down to H at once.
    QTest::newRow("HH steps back to H by its deadband") << a << "0:96 5:96 6:94 7:92.9 8:77"
                                                        << "+HH@5 -HH@7 +H@7 -H@8";
    QTest::newRow("HH from inside falls to normal at once") << a << "0:96 5:96 6:50"
                                                            << "+HH@5 -HH@6";
    // 11 at second 12 is itself above L = 10, yet the step down from LL lands on L, because 11 has
    // not reached L's clearing point of 12. 12.5 has.
    QTest::newRow("low side escalates to LL and steps back")
        << a << "0:5 5:5 6:-1 11:-1 12:11 13:12.5"
        << "+L@5 -L@11 +LL@11 -LL@12 +L@12 -L@13";
    // The two sides count separately: 5 at second 6 clears H at once, but L still has to last from
    // 6 to 11.
    QTest::newRow("high to low clears at once, L waits its delay") << a << "0:85 5:85 6:5 10:5 11:5"
                                                                   << "+H@5 -H@6 +L@11";
    QTest::newRow("no delay: raised at once") << noDelay << "0:85 1:60"
                                              << "+H@0 -H@1";
    QTest::newRow("only H set") << highOnly << "0:-50 5:-50 10:85 15:85"
                                << "+H@15";
    // Only a record later than the last one taken counts. 70 and 60 at seconds 3 and 4 would clear
    // H but come after second 5; the second record of 7 is dropped too, so -H@7 stands.
    QTest::newRow("a record again or out of order is passed over")
        << a << "0:85 5:85 5:85 3:70 4:60 6:85 7:60 7:85"
        << "+H@5 -H@7";
    // 300 is 3.00 mA, a broken loop, and the value -25 measured over it is not judged: it neither
    // clears H nor raises LL, although it lasts 6 s from 8 to 14.
    QTest::newRow("open loop at once, levels untouched")
        << a << "0:85 5:85 6:-25:300 7:85 8:-25:300 14:-25:300 15:85"
        << "+H@5 +LOOP_OPEN@6 -LOOP_OPEN@7 +LOOP_OPEN@8 -LOOP_OPEN@15";
    // The bad record at 3 neither breaks nor restarts the count of H, which runs from 0 to 5.
    QTest::newRow("a bad loop does not restart the delay either")
        << a << "0:85 3:-25:200 5:85"
        << "+LOOP_OPEN@3 -LOOP_OPEN@5 +H@5";
    // Both ends of the sound range are sound: 2100 and 360 clear, while 2101 and 359 raise at
    // once, whatever the channel's delay.
    QTest::newRow("over range") << a << "0:50:2101 1:50:2100 2:50:359 3:50:360"
                                << "+LOOP_OVER@0 -LOOP_OVER@1 +LOOP_OPEN@2 -LOOP_OPEN@3";
    // Without a loop priority the loop raises nothing, even at 3.00 mA and 22.00 mA.
    QTest::newRow("loop alarms off") << noLoop << "0:50:300 1:50:2200"
                                     << "";
    // The 0 at second 4 restarts the count, so 1 has to last from 5 to 10. A contact has no
    // deadband to cross and clears with the first other state.
    QTest::newRow("contact in its alarming state for the delay")
        << Contact() << "0:1 4:0 5:1 9:1 10:1 11:0 12:1"
        << "+STATE@10 -STATE@11";
    ChannelLimits contactNoDelay = Contact();
    contactNoDelay.delaySeconds = 0;
    // State 0 is an alarm of its own here, not the absence of one.
    contactNoDelay.alarmingState = 0;
    QTest::newRow("contact alarming when open") << contactNoDelay << "0:1 1:0 2:0 3:1"
                                                << "+STATE@1 -STATE@3";
}

void AlarmEvaluatorTest::valuesAgainstLimits()
{
    QFETCH(ChannelLimits, limits);
    QFETCH(QString, steps);
    QFETCH(QString, told);
    // A new evaluator for each row, so no level or delay is left over from the row before.
    AlarmEvaluator alarms(Master);
    QCOMPARE(Told(Evaluate(alarms, limits, steps)), told);
}

void AlarmEvaluatorTest::eventsCarryPriorityLimitAndBothClocks()
{
    ChannelLimits l = Analog();
    l.priority = AlarmPriority::Medium;
    l.loopPriority = AlarmPriority::Low;
    l.text = QStringLiteral("Temperatura pieca");
    AlarmEvaluator alarms(Master);
    // Four events come out, indexed below: H at 5, then its clear and HH at 11, and the broken
    // loop at 12. The 50 in the last record is measured over a broken loop, so HH is not cleared.
    const std::vector<AlarmEvent> out = Evaluate(alarms, l, "0:85 5:85.5 6:97 11:97 12:50:300");
    QCOMPARE(Told(out), QStringLiteral("+H@5 -H@11 +HH@11 +LOOP_OPEN@12"));
    const AlarmEvent& h = out[0];
    QCOMPARE(h.master, Master);
    QCOMPARE(h.module, 1);
    QCOMPARE(h.channel, 0);
    QCOMPARE(h.priority, AlarmPriority::Medium);
    // The event carries the value of the record that completed the delay, 85.5, not the 85 that
    // began it.
    QCOMPARE(h.value, 85.5);
    QCOMPARE(h.limit, 80.0);
    QCOMPARE(h.deviceTime, DeviceTimeKey(Start.addSecs(5)));
    QCOMPARE(h.stationMs, 1'750'000'005'000);
    QCOMPARE(h.text, QStringLiteral("Temperatura pieca: Wysoki (H)"));
    QCOMPARE(out[2].priority, AlarmPriority::High); // HH one step more urgent
    QCOMPARE(out[2].limit, 95.0);
    QCOMPARE(out[3].priority, AlarmPriority::Low);
    // A loop event tells the current in mA, 300 / 100 = 3.0, in place of the channel's value.
    QCOMPARE(out[3].value, 3.0);
    QCOMPARE(out[3].text, QStringLiteral("Przerwana lub otwarta pętla prądowa (3.00 mA < 3.6 mA)"));
    // The level and the loop are separate families, so both stand on one channel at the same time.
    QCOMPARE(alarms.Active(l.Sensor(), AlarmFamily::Level), AlarmLevel::HighHigh);
    QCOMPARE(alarms.Active(l.Sensor(), AlarmFamily::Loop), AlarmLevel::LoopBroken);

    ChannelLimits critical = Analog();
    critical.priority = AlarmPriority::Critical;
    // Nothing is more urgent than Critical, so HH stays there instead of moving one step up.
    QCOMPARE(critical.PriorityOf(AlarmLevel::HighHigh), AlarmPriority::Critical);
}

void AlarmEvaluatorTest::recordsTheArchiveHeldRaiseNothing()
{
    // A download from index 0 after a restart: the archive held every record
    // but the last, which clears.
    AlarmEvaluator alarms(Master);
    std::vector<AlarmEvent> out;
    alarms.SetLimits({Analog()}, 0, out);
    // One flag for each record, 0 where the archive already had it. The two old records make an H
    // that is not told, so the new value 60 ends it without a -H that nobody could match to a
    // raise.
    alarms.Records(Steps(1 * 8, "0:85 5:85 6:60"), {0, 0, 1}, out);
    QCOMPARE(Told(out), QString());
    // Both records are new, and the delay runs afresh from 7 to 12, so H is told as usual.
    alarms.Records(Steps(1 * 8, "7:85 12:85"), {1, 1}, out);
    QCOMPARE(Told(out), QStringLiteral("+H@12"));
}

// Live values and records are judged apart and merged into one alarm for each channel and family:
// the more severe side wins, and the alarm stands as long as either side holds it.
void AlarmEvaluatorTest::liveValuesAndRecordsMakeOneAlarm()
{
    ChannelLimits l = Analog();
    AlarmEvaluator alarms(Master);
    std::vector<AlarmEvent> out;
    alarms.SetLimits({l}, 0, out);
    const qint64 t0 = 1'760'000'000'000;
    // The live values wait for the delay by the station's clock.
    alarms.LiveAnalog(1, 0, 85, 1200, t0, out);
    // One millisecond short of the 5 s delay.
    alarms.LiveAnalog(1, 0, 85, 1200, t0 + 4999, out);
    QVERIFY(out.empty());
    alarms.LiveAnalog(1, 0, 85, 1200, t0 + 5000, out);
    QCOMPARE(out.size(), size_t(1));
    QCOMPARE(out[0].level, AlarmLevel::High);
    // A live value has no device time, so the event carries 0 there and only the station's time.
    QCOMPARE(out[0].deviceTime, 0);
    QCOMPARE(out[0].stationMs, t0 + 5000);
    // The records say H as well: no second alarm.
    out.clear();
    // These records bring H by the device's clock, independently of the live values. From here
    // both sides hold it, which the next step relies on.
    alarms.Records(Steps(l.Sensor(), "0:85 5:85"), {}, out);
    QVERIFY(out.empty());
    // Live back to normal: the records still hold H.
    alarms.LiveAnalog(1, 0, 50, 1200, t0 + 6000, out);
    QVERIFY(out.empty());
    // The live values see HH: the more severe wins.
    alarms.LiveAnalog(1, 0, 97, 1200, t0 + 7000, out);
    // HH counts from t0 + 7000, so it is due at t0 + 12000. The records still say H, which is
    // cleared in favour of HH.
    alarms.LiveAnalog(1, 0, 97, 1200, t0 + 12000, out);
    QCOMPARE(out.size(), size_t(2));
    QCOMPARE(out[0].kind, AlarmEventKind::Cleared);
    QCOMPARE(out[1].level, AlarmLevel::HighHigh);
    // The preview stops: HH was the live values' alone, H stands by the records.
    out.clear();
    // Dropping the live side takes effect at once: HH is cleared first and H raised in the same
    // call, without a new delay.
    alarms.ForgetLive(t0 + 13000, out);
    QCOMPARE(out.size(), size_t(2));
    QCOMPARE(out[0].level, AlarmLevel::HighHigh);
    QCOMPARE(out[0].kind, AlarmEventKind::Cleared);
    QCOMPARE(out[1].level, AlarmLevel::High);
    QCOMPARE(out[1].kind, AlarmEventKind::Raised);
    // A contact's live state.
    out.clear();
    ChannelLimits c = Contact();
    c.delaySeconds = 0;
    // The set is given whole again: leaving l out would drop that channel's limits along with its
    // alarm.
    alarms.SetLimits({l, c}, t0, out);
    out.clear();
    alarms.LiveState(1, 4, 1, t0 + 14000, out);
    QCOMPARE(out.size(), size_t(1));
    QCOMPARE(out[0].level, AlarmLevel::State);
    QCOMPARE(out[0].channel, 4);
}

void AlarmEvaluatorTest::aStationClockSetBackRestartsTheDelay()
{
    AlarmEvaluator alarms(Master);
    std::vector<AlarmEvent> out;
    alarms.SetLimits({Analog()}, 0, out);
    const qint64 t0 = 1'760'000'000'000;
    alarms.LiveAnalog(1, 0, 85, 1200, t0 + 10'000, out);
    // Time goes back by 10 s. Had the count kept its start at t0 + 10'000, the value at t0 + 5'000
    // would seem to come before it; instead the count begins again at t0.
    alarms.LiveAnalog(1, 0, 85, 1200, t0, out); // an hour's change, a synchronisation
    alarms.LiveAnalog(1, 0, 85, 1200, t0 + 4'999, out);
    QVERIFY(out.empty());
    alarms.LiveAnalog(1, 0, 85, 1200, t0 + 5'000, out);
    QCOMPARE(out.size(), size_t(1));
}

void AlarmEvaluatorTest::staleValuesAreAlarmsOfTheirOwn()
{
    ChannelLimits a1 = Analog();
    ChannelLimits a2 = Analog();
    a2.channel = 1;
    a2.stalePriority.reset();
    ChannelLimits b1 = Contact();
    b1.stalePriority = AlarmPriority::Low;
    AlarmEvaluator alarms(Master);
    std::vector<AlarmEvent> out;
    alarms.SetLimits({a1, a2, b1}, 0, out);
    // No age means that the module's values are current, so nothing is raised.
    alarms.Staleness(1, std::nullopt, 1000, out);
    QVERIFY(out.empty());
    alarms.Staleness(1, 31'000, 2000, out);
    // Still stale, so nothing is added. The value of 31.0 checked below shows that the first call
    // raised the alarms, without the channels' delay of 5 s.
    alarms.Staleness(1, 32'000, 3000, out);
    QCOMPARE(out.size(), size_t(2)); // A1 and B1; A2 raises no staleness
    QCOMPARE(out[0].channel, 0);
    QCOMPARE(out[0].level, AlarmLevel::Stale);
    QCOMPARE(out[0].priority, AlarmPriority::Medium);
    // The age is told in seconds: 31'000 ms is 31.0.
    QCOMPARE(out[0].value, 31.0);
    QCOMPARE(out[1].channel, 4);
    QCOMPARE(out[1].priority, AlarmPriority::Low);
    // Staleness stands beside a level alarm of the same channel.
    out.clear();
    alarms.LiveAnalog(1, 0, 85, 1200, 4000, out);
    alarms.LiveAnalog(1, 0, 85, 1200, 9000, out);
    QCOMPARE(out.size(), size_t(1));
    QCOMPARE(alarms.Active(a1.Sensor(), AlarmFamily::Stale), AlarmLevel::Stale);
    out.clear();
    // The two clears are those of A1 and B1. The H raised at 9000 belongs to another family and
    // stays.
    alarms.Staleness(1, std::nullopt, 10'000, out);
    QCOMPARE(out.size(), size_t(2));
    QCOMPARE(out[0].kind, AlarmEventKind::Cleared);
    QCOMPARE(alarms.Active(a1.Sensor(), AlarmFamily::Level), AlarmLevel::High);
}

void AlarmEvaluatorTest::changedLimitsStartTheChannelAnew()
{
    ChannelLimits l = Analog();
    AlarmEvaluator alarms(Master);
    std::vector<AlarmEvent> out = Evaluate(alarms, l, "0:85 5:85");
    QCOMPARE(Told(out), QStringLiteral("+H@5"));
    // The same limits again change nothing.
    out.clear();
    alarms.SetLimits({l}, 100, out);
    QVERIFY(out.empty());
    // Raised H clears under new limits, and the next values raise anew.
    ChannelLimits wider = l;
    wider.high = 90;
    // The alarm was judged by limits that no longer hold, so it clears at the station time given,
    // although no value arrived.
    alarms.SetLimits({wider}, 200, out);
    QCOMPARE(out.size(), size_t(1));
    QCOMPARE(out[0].kind, AlarmEventKind::Cleared);
    QCOMPARE(out[0].stationMs, 200);
    out.clear();
    // 85 is now inside, below 90. 91 at second 12 starts the delay, which ends at 17.
    alarms.Records(Steps(l.Sensor(), "6:85 11:85 12:91 17:91"), {}, out);
    QCOMPARE(Told(out), QStringLiteral("+H@17"));
    // Limits of another MASTER are not this evaluator's.
    ChannelLimits other = l;
    other.master = QStringLiteral("127.0.0.1:10002");
    out.clear();
    // A set without this channel removes its limits, so the H raised a moment ago clears and
    // LimitsOf has nothing to return.
    alarms.SetLimits({other}, 300, out);
    QCOMPARE(out.size(), size_t(1));
    QVERIFY(!alarms.LimitsOf(l.Sensor()));
}

void AlarmEvaluatorTest::resumedAlarmsAreNotRaisedAgain()
{
    ChannelLimits l = Analog();
    AlarmEvaluator first(Master);
    const std::vector<AlarmEvent> raised = Evaluate(first, l, "0:85 5:85");
    QCOMPARE(raised.size(), size_t(1));
    ChannelLimits gone = l;
    gone.channel = 2;
    // An alarm on channel 2, for which the new evaluator gets no limits, as when they were removed
    // while it was not running.
    AlarmEvent orphan = raised[0];
    orphan.channel = 2;

    AlarmEvaluator next(Master);
    std::vector<AlarmEvent> out;
    // The limits come before Resume, which clears whatever it finds without any.
    next.SetLimits({l}, 0, out);
    next.Resume({raised[0], orphan}, 50, out);
    QCOMPARE(out.size(), size_t(1)); // the one without limits clears
    QCOMPARE(out[0].kind, AlarmEventKind::Cleared);
    QCOMPARE(out[0].channel, 2);
    out.clear();
    // 85 raises nothing because H was resumed. 79 is held by the deadband and 77 is beyond 78, so
    // the resumed alarm also clears in the ordinary way.
    next.Records(Steps(l.Sensor(), "6:85 11:85 12:79 13:77"), {}, out);
    QCOMPARE(Told(out), QStringLiteral("-H@13"));
}

void AlarmEvaluatorTest::channelsWithoutLimitsAreNotEvaluated()
{
    AlarmEvaluator alarms(Master);
    std::vector<AlarmEvent> out;
    alarms.SetLimits({}, 0, out);
    // Each input would alarm on a channel with the usual limits: 500 is beyond HH, 1.00 mA is a
    // broken loop, and 100 s without values is stale.
    alarms.Records(Steps(8, "0:500:100 5:500:100"), {}, out);
    alarms.LiveAnalog(1, 0, 500, 100, 0, out);
    alarms.Staleness(1, 100'000, 0, out);
    // A record of a module beyond the tables.
    MeasuredRecord far = RecordAt(8, 0, 1);
    // 300 / 8 gives module 37, while module 32 is already refused as a number for limits. The
    // record has to be passed over without indexing outside the tables.
    far.sensor = 300;
    alarms.Records({far}, {}, out);
    QVERIFY(out.empty());
}

void AlarmEvaluatorTest::limitsThatCannotHoldAreRefused_data()
{
    QTest::addColumn<ChannelLimits>("limits");
    QTest::addColumn<QString>("error");
    ChannelLimits l = Analog();
    QTest::newRow("sound") << l << QString();
    // Equal is refused as well as reversed: H is 80 too.
    l.low = 80;
    QTest::newRow("L not below H") << l << "Progi kanału A1 muszą rosnąć: LL < L < H < HH";
    l = Analog();
    l.lowLow = 10;
    QTest::newRow("LL equal to L") << l << "Progi kanału A1 muszą rosnąć: LL < L < H < HH";
    l = Analog();
    // As wide as the gap is already too wide: 80 - 10 = 70, so H would clear only at the value of
    // L, and L only at that of H.
    l.deadband = 70;
    QTest::newRow("deadband as wide as L..H")
        << l << "Histereza kanału A1 jest szersza niż odstęp między progami dolnym i górnym";
    l.deadband = -1;
    QTest::newRow("negative deadband") << l << "Histereza kanału A1 musi być liczbą nieujemną";
    l = Analog();
    // NaN compares false with every number, so a wrong order would not show it; it has a message
    // of its own.
    l.high = std::nan("");
    QTest::newRow("NaN limit") << l << "Próg kanału A1 nie jest liczbą";
    l = Analog();
    l.delaySeconds = -1;
    QTest::newRow("negative delay") << l << "Zwłoka kanału A1 nie może być ujemna";
    l = Analog();
    l.alarmingState = 1;
    QTest::newRow("state on an analog input")
        << l
        << "Kanał A1 jest wejściem analogowym: stan alarmowy dotyczy tylko kanałów B1, B2, C1, C2";
    l = Contact();
    l.high = 1;
    QTest::newRow("limits on a contact")
        << l << "Kanał B1 ma dwa stany: progi wartości dotyczą tylko wejść analogowych A1..A4";
    l = Contact();
    l.alarmingState = 2;
    QTest::newRow("state 2") << l << "Stan alarmowy kanału B1 musi być 0 albo 1";
    l = Contact();
    // Modules run from 0 to 31, and the channels in the last row from 0 to 7.
    l.module = 32;
    QTest::newRow("module 32") << l << "Nieprawidłowy numer modułu 32";
    l = Contact();
    l.channel = 8;
    QTest::newRow("channel 8") << l << "Nieprawidłowy numer kanału 8";
}

void AlarmEvaluatorTest::limitsThatCannotHoldAreRefused()
{
    QFETCH(ChannelLimits, limits);
    QFETCH(QString, error);
    // Stays empty when nothing is thrown, which is what the "sound" row expects.
    QString told;
    try {
        ValidateLimits(limits);
    } catch (const Error& e) {
        told = e.message();
    }
    QCOMPARE(told, error);
}

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(AlarmEvaluatorTest)
#include "test_alarm_evaluator.moc"
