/*
 * Publishes archived records, live values, module health and alarm events over MQTT to a local
 * Mosquitto broker and checks what a subscriber gets. The broker tests share one path: helpers
 * fill an archive, a publisher reads it and sends, and a subscriber collects messages that are
 * parsed back and compared. The position acknowledged by the broker lives in the archive, which is
 * why a restarted or second publisher can be checked for going on where another ended. A
 * subscriber that counts unretained messages has to be subscribed before the publisher starts.
 * Other tests need no broker and compare settings, payload bytes and message texts directly.
 */
#include "MosquittoBroker.h"
#include "alarm/AlarmEvaluator.h"
#include "alarm/AlarmStore.h"
#include "archive/RecordArchive.h"
#include "link/BusHealth.h"
#include "model/Error.h"
#include "model/LoopCheck.h"
#include "publish/AlarmPayload.h"
#include "publish/MqttMessages.h"
#include "publish/MqttPayload.h"
#include "publish/MqttPublisher.h"
#include "publish/MqttSettings.h"
#include "settings/IniFile.h"
#include "support/PostgresServer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>
#include <map>
#include <set>
#include <sys/stat.h>

namespace
{

// The same string is the MASTER of the stored records and the key of the name map given to
// publishers. Where that map is passed, topics and payloads carry the mapped name, such as hala-1,
// instead of this address.
const QString Master = QStringLiteral("127.0.0.1:4001");

// Leaves the backend at its default, which is what makes this a SQLite archive; archiveIn changes
// the backend explicitly for PostgreSQL.
ArchiveSettings SqliteAt(const QString& file)
{
    ArchiveSettings a;
    a.file = file;
    return a;
}

// A reply's records: `count` records of each of the sensors, one device
// second apart, from `first` seconds after 2025-06-14 00:00.
std::vector<MeasuredRecord> Reply(const std::vector<int>& sensors, int first, int count)
{
    // The records come out grouped by sensor, not by time, so two sensors repeat the same device
    // times. Order can therefore be checked only within one sensor's topic, as floodArrivesInOrder
    // does.
    std::vector<MeasuredRecord> out;
    for (const int sensor : sensors)
        for (int i = 0; i < count; ++i) {
            // Seconds since midnight of the 14th, split into day, hour, minute and second below.
            // For example t = 2000 gives 00:33:20 on day 14, and t = 86400 would give 00:00:00 on
            // day 15. The month is fixed, so t has to stay within the days left in June.
            const int t = first + i;
            MeasuredRecord r;
            // A sensor number is module * 8 + channel: 20 is module 2, channel 4, whose topic ends
            // in 2/B1/record.
            r.sensor = sensor;
            // Year and month packed in one number, year since 2000 times 16 plus month: 25 * 16 +
            // 6 = 406 for June 2025.
            r.yearMonth = 25 * 16 + 6;
            r.day = 14 + t / 86400;
            r.hour = t / 3600 % 24;
            r.minute = t / 60 % 60;
            r.second = t % 60;
            // Stays between 400 and 1999, so the loop current made from it runs from 4.00 to 19.99
            // and no record is marked as a loop fault. Within 1600 seconds the reading also
            // differs from record to record.
            r.reading = 400 + t % 1600;
            // Integer division: readings 400 to 415 all give "25.000". Text and number are made
            // from the same quotient, so they agree.
            r.value = QStringLiteral("%1.000").arg(r.reading / 16);
            r.scaled = double(r.reading / 16);
            r.unit = QStringLiteral("°C");
            // Hundredths written as text, the remainder padded to two digits: 405 becomes "4.05",
            // where without the padding it would read "4.5".
            r.current = QStringLiteral("%1.%2")
                            .arg(r.reading / 100)
                            .arg(r.reading % 100, 2, 10, QChar(u'0'));
            r.receivedMs = 1'750'000'000'000 + t;
            out.push_back(r);
        }
    return out;
}

// Stores replies of 4 sensors (module 1 A1, A2, module 2 A1, B1) of `count`
// records each; returns how many records it stored.
int StoreFlood(const ArchiveSettings& settings, int replies, int count, int firstReply = 0)
{
    // Each call opens its own archive object, also while a publisher has the same archive open, so
    // the tests cover a writer and a reader working side by side.
    RecordArchive archive(settings);
    archive.SetMaster(Master);
    // Device times go on without a gap from reply to reply: with count = 50, reply 40 starts at
    // second 2000. `firstReply` counts replies, not seconds, so a later call has to use the same
    // `count` and start after the replies already stored, or it repeats their times.
    for (int i = 0; i < replies; ++i)
        archive.Store(Reply({8, 9, 16, 20}, (firstReply + i) * count, count), nullptr);
    // The 4 is the number of sensors in the list above; 40 replies of 50 give 8000 records. Change
    // both together.
    return replies * count * 4;
}

// The same for a plain SQLite file, for the tests that have no PostgreSQL row.
int StoreFlood(const QString& file, int replies, int count, int firstReply = 0)
{
    return StoreFlood(SqliteAt(file), replies, count, firstReply);
}

// Settings shared by the tests that build a publisher in this process; a test overrides single
// fields after the call. Prefix "t" and station "stacja" are written out in the expected topics,
// so changing them here breaks those comparisons.
MqttSettings BrokerSettings(quint16 port)
{
    MqttSettings s;
    s.enabled = true;
    s.host = QStringLiteral("127.0.0.1");
    s.port = port;
    s.prefix = QStringLiteral("t");
    s.station = QStringLiteral("stacja");
    s.clientId = QStringLiteral("telvaro-test");
    s.keepalive = 10;
    s.rate = 0;
    // The tests store records before the first start and expect them to arrive, so a publisher
    // without a saved position has to begin with the oldest record.
    s.firstStart = MqttSettings::FirstStart::Beginning;
    return s;
}

// What identifies a record at the subscriber. A record delivered twice gives two equal values, so
// a std::set of these counts distinct records, while a vector keeps the duplicates and the order
// of arrival.
struct Received {
    QByteArray topic;
    QString deviceTime;
    qint64 reading = 0;
    bool operator<(const Received& o) const
    {
        // Compares topic first, then device time, then reading. All three fields have to take
        // part, or a set would merge different records: two sensors share device times, for
        // example, and differ in topic.
        return std::tie(topic, deviceTime, reading) < std::tie(o.topic, o.deviceTime, o.reading);
    }
};

// Keeps the order of arrival and passes over other topics, so a subscriber to t/# may also receive
// status messages without disturbing the count.
std::vector<Received> Records(const std::vector<Subscriber::Message>& messages)
{
    std::vector<Received> out;
    for (const auto& m : messages) {
        if (!m.topic.endsWith("/record"))
            continue;
        // A payload that is no JSON object gives an empty object, hence an empty time and reading
        // 0, which then shows up as a wrong record and not as a crash.
        const QJsonObject o = QJsonDocument::fromJson(m.payload).object();
        out.push_back(
            {m.topic, o.value(u"device_time").toString(), qint64(o.value(u"reading").toDouble())});
    }
    return out;
}

// Polls every 20 ms on the calling thread and returns as soon as the condition holds, so a
// generous limit costs time only when a test fails. The condition is called many times and has to
// bear that.
template <typename Condition> bool WaitFor(Condition condition, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        if (condition())
            return true;
        QThread::msleep(20);
    }
    // One more look after the deadline: a condition that came true during the last sleep still
    // counts.
    return condition();
}

// Module 1's A1 with H = 50 and no delay, in the archive's alarm tables.
ChannelLimits Furnace()
{
    // Module 1, channel 0 is sensor 8, the one Swing makes records for. Swing's 20 and 80 lie far
    // on either side of 50, so the deadband of 1 does not decide whether an alarm clears.
    ChannelLimits l;
    l.master = Master;
    l.module = 1;
    l.channel = 0;
    l.high = 50;
    l.deadband = 1;
    l.priority = AlarmPriority::High;
    l.text = QStringLiteral("Temperatura pieca");
    return l;
}

// A station's alarms of module 1's A1: the Furnace limits saved (their
// event first in the archive) and evaluated.
struct FurnaceAlarms {
    // Opened on the same archive that the publisher under test reads, so an event appended here is
    // what the publisher finds.
    AlarmStore store;
    AlarmEvaluator evaluator{Master};
    // The event of the saved limits, the first in the archive; tests count it along with the
    // events of Swing. Empty when SaveLimits gave none, which the tests check before they use it.
    std::optional<AlarmEvent> limitsSet;

    explicit FurnaceAlarms(const ArchiveSettings& archive)
        : store(archive, QStringLiteral("telvaro test"))
    {
        // Limits are saved to the store and then given to the evaluator separately, with the same
        // time. The evaluator works from its own copy, so leaving out either step would lose the
        // first event or raise no alarms.
        limitsSet = store.SaveLimits(Furnace(), QStringLiteral("jan"), 1'750'000'000'000);
        std::vector<AlarmEvent> none;
        evaluator.SetLimits({Furnace()}, 1'750'000'000'000, none);
    }
    // Records one device second apart that swing between 20 and 80 from
    // `first` on, each beyond H raising it and each below clearing it; the
    // events kept in the store as the station keeps them.
    std::vector<AlarmEvent> Swing(int first, int count)
    {
        // Calls have to continue one another, since the evaluator remembers whether the alarm
        // stands. Swing(0, 40) gives 39 events, as second 0 is low with nothing to clear; it ends
        // raised at second 39, so Swing(40, 20) begins with a clearing and gives 20.
        std::vector<MeasuredRecord> records = Reply({8}, first, count);
        for (MeasuredRecord& r : records) {
            // Odd seconds are high, even ones low: second 1 raises, second 2 clears. Only the
            // parity matters, so the day may be left out of the sum.
            const bool high = (r.second + r.minute * 60 + r.hour * 3600) % 2 == 1;
            r.scaled = high ? 80 : 20;
            r.value = high ? QStringLiteral("80.000") : QStringLiteral("20.000");
            // A current in the sound range for each record, so that the swing of the value is the
            // one reason for an event.
            r.current = QStringLiteral("12.00");
        }
        std::vector<AlarmEvent> events;
        evaluator.Records(records, {}, events);
        // Append comes before the return because the callers compare the ids of these events with
        // the ids a subscriber receives.
        store.Append(events);
        return events;
    }
};

// An alarm message as it arrived. The whole payload is kept for checks of single keys, and the
// retained flag because an alarm event must not be retained.
struct AlarmReceived {
    QByteArray topic;
    qint64 id = 0;
    QJsonObject payload;
    bool retained = false;
};

// Alarm messages in order of arrival, duplicates included, so both order and number can be
// checked.
std::vector<AlarmReceived> Alarms(const std::vector<Subscriber::Message>& messages)
{
    std::vector<AlarmReceived> out;
    for (const auto& m : messages)
        if (m.topic.endsWith("/alarm")) {
            const QJsonObject o = QJsonDocument::fromJson(m.payload).object();
            // JSON numbers are read as double, which holds integers exactly up to 2^53; the ids
            // here are far below that.
            out.push_back({m.topic, qint64(o.value(u"id").toDouble()), o, m.retained});
        }
    return out;
}

// The distinct ids, for tests where a repeated delivery is allowed but a lost event is not.
std::set<qint64> AlarmIds(const std::vector<Subscriber::Message>& messages)
{
    std::set<qint64> ids;
    for (const AlarmReceived& a : Alarms(messages))
        ids.insert(a.id);
    return ids;
}

} // namespace

// Lets an AlarmEvent be a column of a test table, as alarmPayload_data needs. The macro has to
// stand outside the unnamed namespace.
Q_DECLARE_METATYPE(AlarmEvent)

class TestPublish : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs slots by name: one ending in _data fills a table, and the slot without that
    // ending runs once for each row. A _data slot whose partner is renamed alone no longer feeds
    // it.
    void settings_data();
    void settings();
    void payloadBytes();
    void quality_data();
    void quality();
    void messages();
    void floodArrivesInOrder_data();
    void floodArrivesInOrder();
    void brokerKilledMidFlood();
    void brokerStopsAcknowledging();
    void refusals_data();
    void refusals();
    void tlsPublishes();
    void lastWillWhenKilled();
    void publisherKilledMidFlood();
    void retainedNewest();
    void alarmPayload_data();
    void alarmPayload();
    void alarmEventsArriveInOrder_data();
    void alarmEventsArriveInOrder();
    void alarmEventsSurviveBrokerKill();
    void alarmEventsFollowTheLease();

private:
    // A SQLite archive in `dir`, or a new database of the test's PostgreSQL
    // server: `skip` says why there is no server, nothing when the server
    // made no database.
    std::optional<ArchiveSettings> archiveIn(const QTemporaryDir& dir, bool postgresql,
                                             QString& skip)
    {
        // Backend and connection fields are added below for PostgreSQL; the SQLite file name stays
        // in the settings in both cases.
        ArchiveSettings archive = SqliteAt(dir.filePath(QStringLiteral("archiwum.sqlite")));
        if (!postgresql)
            return archive;
        // The server is started by the first row that asks for it and shared by later ones. If it
        // could not start, its error stays and each later PostgreSQL row is skipped for the same
        // reason.
        if (!postgres_)
            postgres_ = std::make_unique<PostgresServer>();
        skip = postgres_->Error();
        // Callers tell two kinds of empty result apart: with `skip` filled the row is skipped,
        // with `skip` empty it fails. A machine without PostgreSQL passes over these rows, but a
        // server that refuses to make a database is an error.
        if (!skip.isEmpty())
            return std::nullopt;
        // A new name for each call, archiwum_1, archiwum_2 and so on, so that no row finds the
        // records or the publisher's position of an earlier one.
        const QString name = QStringLiteral("archiwum_%1").arg(++databases_);
        if (!postgres_->CreateDatabase(name))
            return std::nullopt;
        archive.backend = ArchiveSettings::Backend::Postgres;
        archive.host = QStringLiteral("127.0.0.1");
        archive.port = postgres_->Port();
        archive.user = QString::fromLatin1(PostgresServer::User);
        archive.database = name;
        return archive;
    }

    // Kept in the test object, not in a test function, so the server lives until the last test is
    // done.
    std::unique_ptr<PostgresServer> postgres_;
    int databases_ = 0;
};

void TestPublish::settings_data()
{
    // A row expects either an error or a summary and leaves the other empty; settings() takes an
    // empty error as "must load". The file modes are octal, so the leading zero matters.
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<int>("passwordMode");       // of the file "pw" holding "sekret\n"; -1: no file
    QTest::addColumn<QByteArray>("environment"); // TELVARO_MQTT_PASSWORD; null: unset
    QTest::addColumn<QString>("error");          // a part of the message; empty: none
    QTest::addColumn<QString>("summary");        // enabled|port|tls|protocol|client|password

    // Without the section publishing is off, but the defaults are still filled in: port 1883,
    // protocol 5 and a client id made from the name settings() passes in, "hala".
    QTest::newRow("no section") << QByteArray("[Collector]\nName=hala\n") << -1 << QByteArray()
                                << QString() << "0|1883|0|5|telvaro-hala|";
    // A host alone switches publishing on.
    QTest::newRow("host only") << QByteArray("[MQTT]\nHost=127.0.0.1\n") << -1 << QByteArray()
                               << QString() << "1|1883|0|5|telvaro-hala|";
    // Section and keys in another case are accepted, and Enabled=0 wins over a host that is given.
    QTest::newRow("disabled") << QByteArray("[mqtt]\nhost=127.0.0.1\nEnabled=0\n") << -1
                              << QByteArray() << QString() << "0|1883|0|5|telvaro-hala|";
    // Tls=1 without a port moves the default from 1883 to 8883. CaFile=pw points at the password
    // file only because that file exists; being a bare name, it is looked up beside the settings
    // file.
    QTest::newRow("tls port") << QByteArray("[MQTT]\nHost=127.0.0.1\nTls=1\nCaFile=pw\n") << 0600
                              << QByteArray() << QString() << "1|8883|1|5|telvaro-hala|";
    QTest::newRow("3.1.1, own id")
        << QByteArray("[MQTT]\nHost=127.0.0.1\nProtocol=3.1.1\nClientId=k1\nPort=1884\n") << -1
        << QByteArray() << QString() << "1|1884|0|3|k1|";
    QTest::newRow("password file 0600")
        << QByteArray("[MQTT]\nHost=127.0.0.1\nUser=u\nPasswordFile=pw\n") << 0600 << QByteArray()
        << QString() << "1|1883|0|5|telvaro-hala|sekret";
    // File and environment both offer a password here and the file wins. The line break that ends
    // the file is not part of the password: "sekret\n" gives "sekret".
    QTest::newRow("password file 0400")
        << QByteArray("[MQTT]\nHost=127.0.0.1\nPasswordFile=pw\n") << 0400 << QByteArray("env")
        << QString() << "1|1883|0|5|telvaro-hala|sekret";
    // Read permission for group or others is refused, and the message tells the mode found. The
    // next row has the group's permission alone, 0640, to show that it is enough for a refusal.
    QTest::newRow("password file 0644")
        << QByteArray("[MQTT]\nHost=127.0.0.1\nPasswordFile=pw\n") << 0644 << QByteArray()
        << "może czytać nie tylko jego właściciel (prawa 0644); ustaw prawa 0600" << QString();
    QTest::newRow("password file 0640") << QByteArray("[MQTT]\nHost=127.0.0.1\nPasswordFile=pw\n")
                                        << 0640 << QByteArray() << "(prawa 0640)" << QString();
    QTest::newRow("password file missing")
        << QByteArray("[MQTT]\nHost=127.0.0.1\nPasswordFile=brak\n") << -1 << QByteArray()
        << "Nie można odczytać pliku hasła MQTT" << QString();
    QTest::newRow("password from the environment")
        << QByteArray("[MQTT]\nHost=127.0.0.1\nUser=u\n") << -1 << QByteArray("z-env") << QString()
        << "1|1883|0|5|telvaro-hala|z-env";
    // A password in the settings file is refused outright, not used. settings() also checks that
    // the value from this row does not turn up in the message.
    QTest::newRow("password in the file")
        << QByteArray("[MQTT]\nHost=127.0.0.1\nPassword=tajne-haslo\n") << -1 << QByteArray()
        << "hasło nie może stać w pliku ustawień (klucz Password)" << QString();
    // The presence of the key counts, not its value: an empty password is refused too, and a
    // lower-case key is found.
    QTest::newRow("empty password in the file")
        << QByteArray("[MQTT]\nHost=127.0.0.1\npassword=\n") << -1 << QByteArray()
        << "(klucz Password)" << QString();
    QTest::newRow("certificate without its key")
        << QByteArray("[MQTT]\nHost=127.0.0.1\nTls=1\nCertFile=pw\n") << 0600 << QByteArray()
        << "CertFile i KeyFile podaje się razem" << QString();
    QTest::newRow("key without tls")
        << QByteArray("[MQTT]\nHost=127.0.0.1\nCertFile=pw\nKeyFile=pw\n") << 0600 << QByteArray()
        << "wymagają Tls=1" << QString();
    QTest::newRow("missing CA file")
        << QByteArray("[MQTT]\nHost=127.0.0.1\nTls=1\nCaFile=nie-ma.crt\n") << -1 << QByteArray()
        << "nie można odczytać pliku CaFile=" << QString();
    // Refused as a number, before it can be cut to 16 bits, where 70000 would become 4464 and
    // reach some other port.
    QTest::newRow("port out of range")
        << QByteArray("[MQTT]\nHost=127.0.0.1\nPort=70000\n") << -1 << QByteArray()
        << "Port=70000 nie jest liczbą od 1 do 65535" << QString();
    // 4 is the protocol level that MQTT 3.1.1 sends on the wire, but the setting takes the version
    // names, so it is refused and not read as 3.1.1.
    QTest::newRow("protocol 4") << QByteArray("[MQTT]\nHost=127.0.0.1\nProtocol=4\n") << -1
                                << QByteArray() << "Protocol=4 nie jest ani 3.1.1, ani 5"
                                << QString();
    // A topic that is published to may not contain the wildcards + and #, so a prefix with one is
    // refused when the settings load and not at the first message.
    QTest::newRow("wildcard in the prefix")
        << QByteArray("[MQTT]\nHost=127.0.0.1\nPrefix=zaklad/#\n") << -1 << QByteArray()
        << "Prefix=zaklad/# zawiera znak" << QString();
}

void TestPublish::settings()
{
    QFETCH(QByteArray, ini);
    QFETCH(int, passwordMode);
    QFETCH(QByteArray, environment);
    QFETCH(QString, error);
    QFETCH(QString, summary);
    QTemporaryDir dir;
    QFile f(dir.filePath(QStringLiteral("telvaro-collect.ini")));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(ini);
    f.close();
    if (passwordMode >= 0) {
        QFile pw(dir.filePath(QStringLiteral("pw")));
        QVERIFY(pw.open(QIODevice::WriteOnly));
        pw.write("sekret\n");
        pw.close();
        // Set explicitly, because the mode a new file gets depends on the umask of whoever runs
        // the tests.
        QCOMPARE(chmod(QFile::encodeName(pw.fileName()).constData(), mode_t(passwordMode)), 0);
    }
    // A null QByteArray means the variable is unset, and it is removed here because the
    // developer's own environment might hold it.
    if (environment.isNull())
        qunsetenv(MqttPasswordVariable);
    else
        qputenv(MqttPasswordVariable, environment);
    try {
        const MqttSettings s =
            LoadMqttSettings(IniFile(f.fileName()), QStringLiteral("MQTT"), QStringLiteral("hala"));
        // Removed before the checks, since a failing QVERIFY2 or QCOMPARE returns from the
        // function at once and would leave the variable set for later tests. The catch branch does
        // the same.
        qunsetenv(MqttPasswordVariable);
        // Reached only when loading succeeded, so a row that expects an error fails here.
        QVERIFY2(error.isEmpty(), qPrintable(QStringLiteral("no error, expected ") + error));
        const QString got = QStringLiteral("%1|%2|%3|%4|%5|%6")
                                .arg(int(s.enabled))
                                .arg(s.port)
                                .arg(int(s.tls))
                                .arg(s.protocol == MqttSettings::Protocol::V5 ? 5 : 3)
                                .arg(s.clientId, QString::fromUtf8(s.password));
        QCOMPARE(got, summary);
    } catch (const Error& e) {
        qunsetenv(MqttPasswordVariable);
        QVERIFY2(!error.isEmpty(), qPrintable(e.message()));
        QVERIFY2(e.message().contains(error), qPrintable(e.message()));
        // The value of a password key is never read, so never told.
        QVERIFY(!e.message().contains(u"tajne-haslo"));
        // The message has to lead the user to the place of the fault: it names the settings file,
        // or speaks of the MQTT password when the fault lies in the password file.
        QVERIFY(e.message().contains(f.fileName()) || e.message().contains(u"hasła MQTT"));
    }
}

void TestPublish::payloadBytes()
{
    // One record is changed step by step through the three cases below, so fields that a case does
    // not set keep their value from the case before, such as the reading of 800.
    ArchivedRecord r;
    r.master = Master;
    // Sensor 18, module 2 and channel 2, which is written as A3.
    r.sensor = 2 * 8 + 2;
    r.deviceTime = DeviceTimeKey(25 * 16 + 6, 14, 12, 30, 5);
    r.reading = 800;
    // The payload's 25.000 is taken from this text with the comma turned into a point, so the
    // digits the module listed survive; the number 25.0 alone would not tell that there were three
    // decimals.
    r.value = QStringLiteral("25,000"); // as listed in a Polish locale
    r.number = 25.0;
    r.unit = QStringLiteral("°C      "); // padded by the module to 8 characters
    r.current = QStringLiteral("8,00");
    // 2025-06-15T15:06:40.125Z; `received` is in UTC and marked with Z, while the device time has
    // no zone, because the device's clock tells none.
    r.receivedMs = 1'750'000'000'125;
    QCOMPARE(RecordTopic("zaklad", u"hala-1", 2, 2), QByteArray("zaklad/hala-1/2/A3/record"));
    QCOMPARE(
        RecordPayload(r, u"hala-1"),
        QByteArray(
            "{\"master\":\"hala-1\",\"module\":2,\"channel\":\"A3\","
            "\"device_time\":\"2025-06-14T12:30:05\",\"received\":\"2025-06-15T15:06:40.125Z\","
            "\"reading\":800,\"value\":25.000,\"unit\":\"°C\",\"current\":8.00,\"quality\":"
            "\"good\"}"));

    // A contact input lists "0" and no loop current; a module beyond the
    // tables no value; a clock with month 13 no date; quotes are escaped.
    r.sensor = 3 * 8 + 6;
    r.value = QStringLiteral("0");
    r.unit.clear();
    r.current.clear();
    // Month 13 makes no valid date, so device_time becomes null while the record is still
    // published. The zero below is a valid time for `received` and gives the start of 1970.
    r.deviceTime = DeviceTimeKey(25 * 16 + 13, 1, 0, 0, 0);
    r.receivedMs = 0;
    QCOMPARE(
        RecordPayload(r, u"hala \"A\""),
        QByteArray(
            "{\"master\":\"hala \\\"A\\\"\",\"module\":3,\"channel\":\"C1\",\"device_time\":null,"
            "\"received\":\"1970-01-01T00:00:00.000Z\",\"reading\":800,\"value\":0,\"unit\":\"\","
            "\"current\":null,\"quality\":\"good\"}"));
    r.sensor = 1;
    // An empty value becomes null, not 0 or an empty string. The current, 3.59 mA, lies just under
    // the 3.60 that still counts as sound, hence loop_open. The two-digit year 99 is read as 2099.
    r.value.clear();
    r.current = QStringLiteral("3,59");
    r.deviceTime = DeviceTimeKey(99 * 16 + 12, 31, 23, 59, 59);
    QCOMPARE(RecordPayload(r, u"m"), QByteArray("{\"master\":\"m\",\"module\":0,\"channel\":\"A2\","
                                                "\"device_time\":\"2099-12-31T23:59:59\","
                                                "\"received\":\"1970-01-01T00:00:00.000Z\","
                                                "\"reading\":800,\"value\":null,\"unit\":\"\","
                                                "\"current\":3.59,\"quality\":\"loop_open\"}"));

    LiveValue v;
    // The slash would add a level to the topic and subscriptions such as t/+/+/+/value would no
    // longer match, so the topic has hala_1, while the payload keeps the name unchanged.
    v.master = QStringLiteral("hala/1");
    v.module = 5;
    v.channel = 3;
    // Passed on as it stands, since JSON allows an exponent with leading zeros.
    v.value = QStringLiteral("1.235E004");
    v.unit = QStringLiteral("Pa");
    // Hundredths of a milliampere: 2101 is written as 21.01, one step above the highest sound
    // current.
    v.current = 2101;
    v.quality = LiveQuality(std::nullopt, v.current);
    v.receivedMs = 1'750'000'000'125;
    QCOMPARE(ValueTopic("t", v.master, 5, 3), QByteArray("t/hala_1/5/A4/value"));
    QCOMPARE(
        ValuePayload(v),
        QByteArray("{\"master\":\"hala/1\",\"module\":5,\"channel\":\"A4\",\"device_time\":null,"
                   "\"received\":\"2025-06-15T15:06:40.125Z\",\"value\":1.235E004,\"unit\":\"Pa\","
                   "\"current\":21.01,\"quality\":\"loop_over_range\"}"));

    // The clock is handed in and stands still, which makes `received` and `last_good` predictable.
    BusHealth health([] { return 1'750'000'000'125LL; });
    health.Exchanged(4, 2500, BusHealth::Outcome::Reply);
    health.Exchanged(4, 12345, BusHealth::Outcome::Repeat);
    health.Exchanged(4, 0, BusHealth::Outcome::Failure);
    QCOMPARE(HealthTopic("t", u"hala-1", 4), QByteArray("t/hala-1/4/health"));
    // Only the two ends of the payload are compared; what lies between them is held just to being
    // valid JSON. The three exchanges above give 3 exchanges, 1 repeat and 1 failure, so a repeat
    // and a failure count as exchanges too.
    const QByteArray payload = HealthPayload(HealthOf(health, QStringLiteral("hala-1"), 4));
    QVERIFY2(payload.startsWith(
                 "{\"master\":\"hala-1\",\"module\":4,\"received\":\"2025-06-15T15:06:40.125Z\","
                 "\"last_good\":\"2025-06-15T15:06:40.125Z\","),
             payload.constData());
    QVERIFY2(payload.endsWith("\"exchanges\":3,\"repeats\":1,\"failures\":1}"),
             payload.constData());
    QVERIFY(!QJsonDocument::fromJson(payload).isNull());
    QCOMPARE(StatusTopic("t", u"stacja"), QByteArray("t/stacja/status"));
}

void TestPublish::quality_data()
{
    // The rows stand on both sides of each limit: 3.60 and 21.00 are still good, 3.59 and 21.01
    // are not. Both the comma and the point are accepted in the text.
    QTest::addColumn<QString>("current");
    QTest::addColumn<bool>("stale");
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QByteArray>("live");
    QTest::newRow("sound 3.60") << "3.60" << false << QByteArray("good") << QByteArray("good");
    QTest::newRow("open 3.59") << "3,59" << false << QByteArray("loop_open")
                               << QByteArray("loop_open");
    QTest::newRow("sound 21.00") << "21.00" << false << QByteArray("good") << QByteArray("good");
    QTest::newRow("over 21.01") << "21.01" << false << QByteArray("loop_over_range")
                                << QByteArray("loop_over_range");
    // No current, as with a contact input, is not a fault.
    QTest::newRow("no current") << "" << false << QByteArray("good") << QByteArray("good");
    // Stale applies to live values alone and hides the loop fault, since an old current says
    // nothing about the loop now. An archived record has no age to judge and reports the loop.
    QTest::newRow("stale, open") << "0.00" << true << QByteArray("loop_open")
                                 << QByteArray("stale");
}

void TestPublish::quality()
{
    QFETCH(QString, current);
    QFETCH(bool, stale);
    QFETCH(QByteArray, record);
    QFETCH(QByteArray, live);
    QCOMPARE(QByteArray(QualityName(RecordQuality(current))), record);
    // A live value holds its current as a number, a record as text. The text is turned into
    // hundredths, "3,59" into 359, so that both paths judge the same current; an empty text stays
    // without a value.
    const std::optional<long long> hundredths = LoopCurrentOfText(current);
    const std::optional<qint32> c =
        hundredths ? std::optional<qint32>(qint32(*hundredths)) : std::nullopt;
    // 31000 stands for the age of a stale value; that an age is present is what makes the value
    // stale here, and the current is still passed on.
    QCOMPARE(QByteArray(
                 QualityName(LiveQuality(stale ? std::optional<qint64>(31000) : std::nullopt, c))),
             live);
}

void TestPublish::messages()
{
    const QString b = QStringLiteral("10.0.0.5:1883");
    // The last argument tells whether the code comes from MQTT 5, because the two versions number
    // their refusals differently: 5 is a 3.1.1 code here, and below 0x86 of version 5 has to read
    // the same as 4 of 3.1.1.
    QCOMPARE(MqttRefusalText(b, 5, false),
             QStringLiteral("Broker MQTT 10.0.0.5:1883 odrzucił połączenie: zły użytkownik lub "
                            "hasło"));
    QCOMPARE(MqttRefusalText(b, 0x86, true), MqttRefusalText(b, 4, false));
    QCOMPARE(MqttRefusalText(b, 0x8A, true),
             QStringLiteral("Broker MQTT 10.0.0.5:1883 odrzucił połączenie: klient zablokowany"));
    // With MOSQ_ERR_ERRNO the real cause is in errno, so it is passed along; ECONNREFUSED gets a
    // text of its own.
    QCOMPARE(MqttFailureText(b, MOSQ_ERR_ERRNO, ECONNREFUSED),
             QStringLiteral("Broker MQTT 10.0.0.5:1883 nie przyjmuje połączeń (połączenie "
                            "odrzucone)"));
    QVERIFY(MqttFailureText(b, MOSQ_ERR_KEEPALIVE, 0).contains(u"przestał odpowiadać"));
    // A code of a newer library still names the broker and the code.
    QVERIFY(
        MqttFailureText(b, 999, 0).startsWith(u"Błąd połączenia z brokerem MQTT 10.0.0.5:1883"));
    // One line per text, also for a reason code without a text of its own and for a TLS fault,
    // because these texts go to the log and the status as single lines.
    for (const QString& t : {MqttRefusalText(b, 200, true), MqttFailureText(b, MOSQ_ERR_TLS, 0)})
        QVERIFY(!t.contains(u'\n'));
}

void TestPublish::floodArrivesInOrder_data()
{
    // The limits row runs on SQLite alone, as it concerns the exchange with the broker and not the
    // archive.
    QTest::addColumn<bool>("postgresql");
    QTest::addColumn<bool>("brokerLimits");
    QTest::newRow("sqlite") << false << false;
    QTest::newRow("postgresql") << true << false;
    // A Receive Maximum of 20 under the publisher's 100 in flight.
    QTest::newRow("sqlite, mosquitto's own limits") << false << true;
}

void TestPublish::floodArrivesInOrder()
{
    QFETCH(bool, postgresql);
    QFETCH(bool, brokerLimits);
    MosquittoBroker::Options options;
    options.brokerLimits = brokerLimits;
    MosquittoBroker broker(options);
    QVERIFY2(broker.Start(), qPrintable(broker.Error()));
    QTemporaryDir dir;
    QString skip;
    const std::optional<ArchiveSettings> made = archiveIn(dir, postgresql, skip);
    if (!skip.isEmpty())
        QSKIP(qPrintable(skip));
    // With no skip reason an empty result is a failure, for instance when the server made no
    // database.
    QVERIFY(made);
    const ArchiveSettings& archive = *made;
    const ArchiveSettings& file = archive;
    // 40 replies of 50 records from 4 sensors: 8000 records wait before the publisher starts.
    int total = StoreFlood(file, 40, 50);
    // Subscribed to everything under the prefix, because the status messages are checked below as
    // well. WaitSubscribed comes before the publisher starts, or the first records would go out
    // with nobody to receive them.
    Subscriber sub(broker.Port(), "t/#");
    QVERIFY(sub.WaitSubscribed());
    {
        // Its own scope: the publisher has to be gone before the messages are examined, because
        // its shutdown sends the "offline" that is expected last.
        MqttPublisher publisher(BrokerSettings(broker.Port()), archive,
                                {{Master, QStringLiteral("hala-1")}});
        publisher.Start();
        // Records that come while it publishes follow the others.
        total += StoreFlood(file, 10, 50, 40);
        publisher.Notify();
        QVERIFY2(WaitFor([&] { return Records(sub.Messages()).size() >= size_t(total); }, 60000),
                 qPrintable(QString::number(Records(sub.Messages()).size())));
        // Delivery to the subscriber can run ahead of the acknowledgement to the publisher.
        // Waiting until it has caught up makes sure that the start further down has nothing old
        // left to send.
        QVERIFY(WaitFor([&] { return publisher.Status().caughtUp; }, 10000));
        QVERIFY(publisher.Status().connected);
        QCOMPARE(publisher.Status().lastError, QString());
    }
    std::vector<Received> got = Records(sub.Messages());
    // Exactly the number stored: a duplicate fails as surely as a loss, since the connection is
    // not broken in this test.
    QCOMPARE(got.size(), size_t(total));
    std::map<QByteArray, Received> lastOf;
    for (const Received& r : got) {
        QVERIFY2(r.topic.startsWith("t/hala-1/"), r.topic.constData());
        const auto last = lastOf.find(r.topic);
        // ISO times of equal length sort as text in order of time. The comparison is strict, so a
        // repeated record would fail too.
        if (last != lastOf.end())
            QVERIFY2(last->second.deviceTime < r.deviceTime, qPrintable(r.deviceTime));
        lastOf[r.topic] = r;
    }
    QCOMPARE(lastOf.size(), size_t(4));
    QVERIFY(lastOf.count("t/hala-1/1/A2/record") && lastOf.count("t/hala-1/2/B1/record"));
    const auto messages = sub.Messages();
    QVERIFY(std::any_of(messages.begin(), messages.end(), [](const Subscriber::Message& m) {
        return m.topic == "t/stacja/status" && m.payload == "online";
    }));
    // An orderly stop announces itself, and only after the last record.
    QCOMPARE(messages.back().topic, QByteArray("t/stacja/status"));
    QCOMPARE(messages.back().payload, QByteArray("offline"));

    // Started again, it goes on from the acknowledged position: only what
    // came while it was stopped.
    const int more = StoreFlood(file, 3, 50, 50);
    // A new subscriber with a filter for records alone, so the retained status message does not
    // enter the count.
    Subscriber again(broker.Port(), "t/+/+/+/record");
    QVERIFY(again.WaitSubscribed());
    MqttPublisher publisher(BrokerSettings(broker.Port()), archive,
                            {{Master, QStringLiteral("hala-1")}});
    publisher.Start();
    QVERIFY(WaitFor([&] { return publisher.Status().caughtUp; }, 20000));
    QVERIFY(WaitFor([&] { return again.Count() >= size_t(more); }, 5000));
    // Time for surplus messages to turn up; without it a resent older record could arrive just
    // after the count was taken.
    QThread::msleep(200);
    QCOMPARE(again.Count(), size_t(more));
    QCOMPARE(publisher.Status().backlog, 0);
}

void TestPublish::brokerKilledMidFlood()
{
    MosquittoBroker::Options options;
    // The broker has to remember the subscriber's session over the kill. Otherwise messages it had
    // acknowledged to the publisher but not yet delivered would be lost, and the test would blame
    // the publisher.
    options.persistence = true;
    MosquittoBroker broker(options);
    QVERIFY2(broker.Start(), qPrintable(broker.Error()));
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("archiwum.sqlite"));
    const int total = StoreFlood(file, 30, 50);
    // Outside the scope below, so the final comparison runs after publisher and subscriber have
    // ended.
    std::set<Received> all;
    {
        Subscriber sub(broker.Port(), "t/+/+/+/record", "subscriber-kill", true);
        QVERIFY(sub.WaitSubscribed());
        QThread::msleep(1500); // the broker saves the subscriber's session
        MqttSettings s = BrokerSettings(broker.Port());
        // 6000 records at 2000 a second take about 3 s, which leaves time to kill the broker after
        // the first quarter, 1500, with the flood still running.
        s.rate = 2000;
        MqttPublisher publisher(s, SqliteAt(file), {{Master, QStringLiteral("hala-1")}});
        // Short delays, so that several attempts fall into the 3 s without a broker.
        publisher.SetRetryDelays({300, 600, 1000});
        publisher.Start();
        QVERIFY(WaitFor([&] { return sub.Count() >= size_t(total / 4); }, 30000));
        broker.Kill();
        const size_t before = sub.Count();
        // Makes sure the kill came in the middle; with everything already delivered the rest would
        // prove nothing.
        QVERIFY(size_t(total) > before);
        // The broker is away for 3 s here, where a plant's may be away a
        // minute: the publisher's attempts and its backlog are the same,
        // only more of them.
        QVERIFY(WaitFor([&] { return !publisher.Status().connected; }, 5000));
        QVERIFY(WaitFor([&] { return !publisher.Status().lastError.isEmpty(); }, 5000));
        QThread::msleep(3000);
        // Either text is right, depending on whether the last thing noticed was the lost
        // connection or a refused attempt to connect again.
        QVERIFY2(publisher.Status().lastError.startsWith(u"Broker MQTT 127.0.0.1:") ||
                     publisher.Status().lastError.startsWith(u"Utracono połączenie"),
                 qPrintable(publisher.Status().lastError));
        QVERIFY(publisher.Status().backlog > 0);
        QVERIFY2(broker.Start(), qPrintable(broker.Error()));
        const auto complete = [&] {
            const std::vector<Received> got = Records(sub.Messages());
            // Records sent but not acknowledged before the kill are sent again, so duplicates are
            // expected and only distinct records count.
            all = std::set<Received>(got.begin(), got.end());
            return all.size() >= size_t(total);
        };
        QVERIFY2(WaitFor(complete, 60000), qPrintable(QString::number(all.size())));
        QVERIFY(WaitFor([&] { return publisher.Status().caughtUp; }, 10000));
    }
    // The wait ends at this number or above; equality also rules out records that were never
    // stored.
    QCOMPARE(all.size(), size_t(total));
}

void TestPublish::brokerStopsAcknowledging()
{
    MosquittoBroker broker;
    QVERIFY2(broker.Start(), qPrintable(broker.Error()));
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("archiwum.sqlite"));
    int total = StoreFlood(file, 2, 50);
    Subscriber sub(broker.Port(), "t/+/+/+/record");
    QVERIFY(sub.WaitSubscribed());
    MqttSettings s = BrokerSettings(broker.Port());
    // A shorter keepalive than usual, so that the silence is noticed well within the 15 s allowed
    // below.
    s.keepalive = 5;
    MqttPublisher publisher(s, SqliteAt(file));
    publisher.SetRetryDelays({300, 600});
    publisher.Start();
    // The connection has to be working and idle before the pause, so that what follows is the loss
    // of an existing connection and not a failed first attempt.
    QVERIFY(WaitFor([&] { return publisher.Status().caughtUp; }, 10000));
    // The broker holds its connections and answers nothing: the records
    // that come meanwhile wait in the archive, and the publisher, which
    // never blocks its callers, tells it and tries again.
    broker.Pause();
    // 800 records from second 100 on, after the 400 stored before, 1200 in total.
    total += StoreFlood(file, 4, 50, 2);
    publisher.Notify();
    QVERIFY(WaitFor([&] { return !publisher.Status().connected; }, 15000));
    const QString error = publisher.Status().lastError;
    // Two ways to notice a silent broker: no answer to the keepalive, or records that stay
    // unacknowledged. Which one comes first depends on timing, so both are accepted.
    QVERIFY2(error.contains(u"przestał odpowiadać") || error.contains(u"nie potwierdza"),
             qPrintable(error));
    broker.Resume();
    const auto complete = [&] {
        const std::vector<Received> got = Records(sub.Messages());
        // Records that reached the broker's socket during the pause may be delivered and then sent
        // again on the new connection, hence the count of distinct ones.
        return std::set<Received>(got.begin(), got.end()).size() >= size_t(total);
    };
    QVERIFY(WaitFor(complete, 30000));
    QVERIFY(WaitFor([&] { return publisher.Status().connected; }, 10000));
}

void TestPublish::refusals_data()
{
    QTest::addColumn<int>(
        "kind"); // 0 wrong password, 1 no broker, 2 TLS of another CA, 3 TLS to plain
    QTest::addColumn<bool>("v5");
    QTest::addColumn<QString>("message"); // %1: the broker
    QTest::newRow("wrong password, 5")
        << 0 << true << "Broker MQTT %1 odrzucił połączenie: zły użytkownik lub hasło";
    QTest::newRow("wrong password, 3.1.1")
        << 0 << false << "Broker MQTT %1 odrzucił połączenie: zły użytkownik lub hasło";
    QTest::newRow("no broker") << 1 << true
                               << "Broker MQTT %1 nie przyjmuje połączeń (połączenie odrzucone)";
    QTest::newRow("broker's certificate of another CA") << 2 << true << "Broker MQTT %1: błąd TLS";
    QTest::newRow("TLS to a plain listener") << 3 << false << "Broker MQTT %1: błąd TLS";
    // Kind 4 is a broker paused before the publisher connects: the connection opens, but the reply
    // to CONNECT does not come, so the attempt has to end by its own time limit.
    QTest::newRow("no CONNACK") << 4 << true
                                << "Broker MQTT %1 nie odpowiada (przekroczony czas połączenia)";
}

void TestPublish::refusals()
{
    QFETCH(int, kind);
    QFETCH(bool, v5);
    QFETCH(QString, message);
    MosquittoBroker::Options options;
    if (kind == 0) {
        options.anonymous = false;
        options.user = QStringLiteral("telvaro");
        options.password = QStringLiteral("dobre-haslo");
    }
    options.tls = kind == 2;
    // With kind 1 the broker is never started, and its port serves as an address where nobody
    // listens.
    MosquittoBroker broker(options);
    if (kind != 1)
        QVERIFY2(broker.Start(), qPrintable(broker.Error()));
    if (kind == 4)
        broker.Pause();
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("archiwum.sqlite"));
    StoreFlood(file, 2, 10);
    MqttSettings s = BrokerSettings(broker.Port());
    s.protocol = v5 ? MqttSettings::Protocol::V5 : MqttSettings::Protocol::V311;
    if (kind == 0) {
        s.user = QStringLiteral("telvaro");
        s.password = "zle-haslo";
    }
    if (kind == 2 || kind == 3) {
        // Kind 2 trusts a CA that did not sign the broker's certificate; kind 3 speaks TLS to a
        // listener that does not, with no CA file of its own.
        s.tls = true;
        s.caFile = kind == 2 ? broker.OtherCaFile() : QString();
    }
    // Declared before the publisher, so that both outlive it: the log function refers to them and
    // may be called until the publisher is destroyed, possibly from another thread, hence the
    // mutex.
    std::vector<QString> journal;
    std::mutex journalMutex;
    MqttPublisher publisher(s, SqliteAt(file));
    publisher.SetLog([&](const QString& line, bool) {
        std::lock_guard<std::mutex> lock(journalMutex);
        journal.push_back(line);
    });
    publisher.SetRetryDelays({200, 400});
    publisher.Start();
    const QString expected = message.arg(s.Broker());
    QVERIFY(WaitFor([&] { return !publisher.Status().lastError.isEmpty(); }, 15000));
    const PublisherStatus status = publisher.Status();
    // Only the beginning is compared, because a TLS fault may be followed by details from the
    // library.
    QVERIFY2(status.lastError.startsWith(expected), qPrintable(status.lastError));
    QVERIFY(!status.lastError.contains(u'\n'));
    QVERIFY(!status.connected);
    // It keeps trying, tells the fault once, and the backlog stays in the
    // archive.
    StoreFlood(file, 2, 10, 2);
    // 2 replies of 10 for 4 sensors are 80, twice stored 160. Nobody calls Notify here, so the
    // publisher has to count its backlog anew while it is not connected.
    QVERIFY(WaitFor([&] { return publisher.Status().backlog == 160; }, 5000));
    // Long enough for several attempts with the delays above, so a fault told at each attempt
    // would appear more than once in the journal.
    QThread::msleep(900);
    // Being the last local, the lock is released before the publisher is destroyed, so a line
    // logged during its shutdown does not wait for this mutex forever.
    std::lock_guard<std::mutex> lock(journalMutex);
    QCOMPARE(std::count(journal.begin(), journal.end(), status.lastError), 1);
    for (const QString& line : journal)
        QVERIFY(!line.contains(u"zle-haslo"));
}

void TestPublish::tlsPublishes()
{
    MosquittoBroker::Options options;
    options.tls = true;
    MosquittoBroker broker(options);
    QVERIFY2(broker.Start(), qPrintable(broker.Error()));
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("archiwum.sqlite"));
    const int total = StoreFlood(file, 2, 10);
    MqttSettings s = BrokerSettings(broker.Port());
    s.tls = true;
    // The counterpart of kind 2 in refusals: with the CA that belongs to the broker the same
    // settings connect.
    s.caFile = broker.CaFile();
    MqttPublisher publisher(s, SqliteAt(file));
    publisher.Start();
    QVERIFY2(WaitFor([&] { return publisher.Status().caughtUp; }, 10000),
             qPrintable(publisher.Status().lastError));
    // 2 * 10 * 4 = 80 records, each acknowledged by the broker, so no subscriber is needed to
    // prove the delivery.
    QCOMPARE(publisher.Status().acknowledged, qint64(total));
}

void TestPublish::lastWillWhenKilled()
{
    MosquittoBroker broker;
    QVERIFY2(broker.Start(), qPrintable(broker.Error()));
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("archiwum.sqlite"));
    // One record per sensor, so that the child finds an existing archive.
    StoreFlood(file, 1, 1);
    QFile ini(dir.filePath(QStringLiteral("telvaro-collect.ini")));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write(QStringLiteral("[MQTT]\nHost=127.0.0.1\nPort=%1\nPrefix=t\nStation=stacja\n")
                  .arg(broker.Port())
                  .toUtf8());
    // Closed before the child starts, as the text might otherwise still be in the buffer when the
    // child reads the file.
    ini.close();
    Subscriber sub(broker.Port(), "t/stacja/status");
    QVERIFY(sub.WaitSubscribed());
    QProcess child;
    // A process of its own, because a publisher inside the test could only be stopped in an
    // orderly way and would send its "offline" itself.
    child.start(QStringLiteral(TELVARO_PUBLISH_CHILD), {file, ini.fileName()});
    QVERIFY(child.waitForStarted(5000));
    const auto last = [&] {
        const auto m = sub.Messages();
        return m.empty() ? QByteArray() : m.back().payload;
    };
    // Waits for "online" first, so that the "offline" after the kill is known to come from this
    // connection.
    QVERIFY(WaitFor([&] { return last() == "online"; }, 10000));
    // On Unix this is SIGKILL: the child can send nothing more, so the "offline" has to be the
    // last will the broker holds for it.
    child.kill();
    QVERIFY(child.waitForFinished(5000));
    QVERIFY(WaitFor([&] { return last() == "offline"; }, 10000));
    // Retained: a subscriber that comes later is told as well.
    Subscriber later(broker.Port(), "t/stacja/status");
    QVERIFY(WaitFor([&] { return later.Count() == 1; }, 5000));
    QCOMPARE(later.Messages().front().payload, QByteArray("offline"));
    QVERIFY(later.Messages().front().retained);
}

void TestPublish::publisherKilledMidFlood()
{
    MosquittoBroker broker;
    QVERIFY2(broker.Start(), qPrintable(broker.Error()));
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("archiwum.sqlite"));
    // 6000 records, and with Rate=2000 in the settings below about 3 s of publishing, enough to
    // kill the child halfway.
    const int total = StoreFlood(file, 30, 50);
    QFile ini(dir.filePath(QStringLiteral("telvaro-collect.ini")));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write(
        QStringLiteral("[MQTT]\nHost=127.0.0.1\nPort=%1\nPrefix=t\nStation=stacja\nRate=2000\n")
            .arg(broker.Port())
            .toUtf8());
    ini.close();
    Subscriber sub(broker.Port(), "t/+/+/+/record");
    QVERIFY(sub.WaitSubscribed());
    // Count() includes repeated deliveries; this counts distinct records. The test needs both, one
    // for completeness and one for the number of repeats.
    const auto unique = [&] {
        const std::vector<Received> got = Records(sub.Messages());
        return std::set<Received>(got.begin(), got.end()).size();
    };
    {
        QProcess child;
        child.start(QStringLiteral(TELVARO_PUBLISH_CHILD), {file, ini.fileName()});
        QVERIFY(child.waitForStarted(5000));
        QVERIFY(WaitFor([&] { return sub.Count() >= size_t(total / 2); }, 30000));
        child.kill();
        QVERIFY(child.waitForFinished(5000));
    }
    // Lets messages already at the broker reach the subscriber, so the count below is the real
    // state before the restart.
    QThread::msleep(300);
    const size_t beforeRestart = unique();
    // Some records have to be left for the second child, or the restart would not be tested.
    QVERIFY(beforeRestart < size_t(total));
    // Started again, it goes on from the last position it wrote: what the
    // broker had acknowledged since may come twice, nothing is missed.
    QProcess child;
    child.start(QStringLiteral(TELVARO_PUBLISH_CHILD), {file, ini.fileName()});
    QVERIFY(child.waitForStarted(5000));
    QVERIFY2(WaitFor([&] { return unique() >= size_t(total); }, 60000),
             qPrintable(QString::number(unique())));
    QCOMPARE(unique(), size_t(total));
    // Not from the beginning: the position, written every 0.5 s, was kept;
    // at 2000 records a second and 100 in flight, some 1100 come again.
    QVERIFY2(sub.Count() <= size_t(total) + 1200, qPrintable(QString::number(sub.Count())));
    child.kill();
    child.waitForFinished(5000);
}

void TestPublish::retainedNewest()
{
    // Not started until further down; its port is known already, so the publisher can be pointed
    // at it.
    MosquittoBroker broker;
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("archiwum.sqlite"));
    StoreFlood(file, 1, 1);
    MqttPublisher publisher(BrokerSettings(broker.Port()), SqliteAt(file));
    publisher.SetRetryDelays({100, 200});
    publisher.Start();
    // The broker is not there yet: only the newest of each topic is kept.
    LiveValue v;
    v.master = QStringLiteral("hala-1");
    v.module = 1;
    v.unit = QStringLiteral("°C");
    // Three values of one topic and two health messages of another, given while there is no
    // connection. Later ones replace earlier ones, so value 3.000 with current 403, sent as 4.03,
    // and exchanges = 2 have to remain.
    for (int i = 1; i <= 3; ++i) {
        v.value = QStringLiteral("%1.000").arg(i);
        v.current = 400 + i;
        publisher.PublishValue(v);
    }
    ModuleHealth h;
    h.master = v.master;
    h.module = 1;
    for (int i = 1; i <= 2; ++i) {
        h.exchanges = i;
        publisher.PublishHealth(h);
    }
    // Gives the publisher time to fail at least one attempt before the broker appears.
    QThread::msleep(300);
    QVERIFY2(broker.Start(), qPrintable(broker.Error()));
    QVERIFY(WaitFor([&] { return publisher.Status().connected; }, 10000));
    QVERIFY(WaitFor([&] { return publisher.Status().caughtUp; }, 10000));
    // Subscribed only after the publishing, so what arrives are the copies the broker kept, which
    // it marks as retained. A subscriber present from the beginning would normally see them
    // without that mark.
    Subscriber sub(broker.Port(), "t/hala-1/#");
    QVERIFY(WaitFor([&] { return sub.Count() >= 2; }, 5000));
    QThread::msleep(200);
    const auto messages = sub.Messages();
    // Exactly one message for each of the two topics.
    QCOMPARE(messages.size(), size_t(2));
    std::map<QByteArray, QJsonObject> got;
    for (const auto& m : messages) {
        QVERIFY(m.retained);
        got[m.topic] = QJsonDocument::fromJson(m.payload).object();
    }
    QCOMPARE(got["t/hala-1/1/A1/value"].value(u"value").toDouble(), 3.0);
    QCOMPARE(got["t/hala-1/1/A1/value"].value(u"current").toDouble(), 4.03);
    QCOMPARE(got["t/hala-1/1/health"].value(u"exchanges").toInt(), 2);
}

void TestPublish::alarmPayload_data()
{
    QTest::addColumn<AlarmEvent>("event");
    QTest::addColumn<QByteArray>("topic");
    QTest::addColumn<QByteArray>("payload");
    // The later events are copies of earlier ones with some fields changed, so a change here also
    // reaches the expected payloads of the acknowledged and limits rows.
    AlarmEvent hh;
    hh.id = 812;
    hh.master = Master;
    hh.module = 2;
    hh.channel = 2;
    hh.level = AlarmLevel::HighHigh;
    hh.priority = AlarmPriority::Critical;
    hh.value = 96.5;
    hh.limit = 95;
    hh.deviceTime = DeviceTimeKey(25 * 16 + 6, 14, 12, 30, 5);
    // 2025-06-14T10:30:07.125Z, in UTC; next to it the device's 12:30:05 is that device's own
    // local clock, so the two may differ by hours.
    hh.stationMs = 1'749'897'007'125;
    hh.text = QStringLiteral("Temperatura \"pieca\"");
    hh.station = QStringLiteral("telvaro-collect hala-1");
    QTest::newRow("raised by a record")
        << hh << QByteArray("t/hala-1/2/A3/alarm")
        << QByteArray("{\"id\":812,\"master\":\"hala-1\",\"module\":2,"
                      "\"channel\":\"A3\",\"event\":\"raised\",\"level\":"
                      "\"HH\",\"priority\":1,\"value\":96.5,\"limit\":95,"
                      "\"unit\":null,\"text\":\"Temperatura \\\"pieca\\\"\","
                      "\"device_time\":\"2025-06-14T12:30:05\","
                      "\"station_time\":\"2025-06-14T10:30:07.125Z\","
                      "\"operator\":null,\"station\":\"telvaro-collect "
                      "hala-1\",\"old_limits\":null,\"new_limits\":null,"
                      "\"raised_id\":null}");
    AlarmEvent loop = hh;
    loop.id = 813;
    loop.kind = AlarmEventKind::Cleared;
    loop.channel = 0;
    loop.level = AlarmLevel::LoopBroken;
    loop.priority = AlarmPriority::High;
    loop.value = 12.04;
    // JSON has no NaN, so a limit or value that does not exist is written as null. A device time
    // of 0 likewise means that no record caused the event.
    loop.limit = std::numeric_limits<double>::quiet_NaN();
    loop.deviceTime = 0;
    loop.text = QStringLiteral("Przerwana lub otwarta pętla prądowa");
    loop.raisedId = 700;
    QTest::newRow("a live value clears a loop fault")
        << loop << QByteArray("t/hala-1/2/A1/alarm")
        << QByteArray("{\"id\":813,\"master\":\"hala-1\",\"module\":2,\"channel\":\"A1\","
                      "\"event\":\"cleared\",\"level\":\"LOOP_OPEN\",\"priority\":2,\"value\":"
                      "12.04,\"limit\":null,\"unit\":\"mA\",\"text\":\"Przerwana lub otwarta "
                      "pętla prądowa\",\"device_time\":null,\"station_time\":"
                      "\"2025-06-14T10:30:07.125Z\",\"operator\":null,\"station\":"
                      "\"telvaro-collect hala-1\",\"old_limits\":null,\"new_limits\":null,"
                      "\"raised_id\":700}");
    // Takes over from the loop event the NaN limit, the device time of 0 and the priority. The
    // unit depends on the level: mA for a loop fault, s for an old value, null for HH, whose unit
    // the event does not hold.
    AlarmEvent stale = loop;
    stale.kind = AlarmEventKind::Raised;
    stale.id = 814;
    stale.channel = 7;
    stale.level = AlarmLevel::Stale;
    stale.value = 31;
    // 0 means that the event refers to no earlier one and becomes null; a clearing or an
    // acknowledgement names the id of the raising, such as 812 below.
    stale.raisedId = 0;
    stale.text = QString();
    QTest::newRow("stale, on C2")
        << stale << QByteArray("t/hala-1/2/C2/alarm")
        << QByteArray("{\"id\":814,\"master\":\"hala-1\",\"module\":2,\"channel\":\"C2\","
                      "\"event\":\"raised\",\"level\":\"STALE\",\"priority\":2,\"value\":31,"
                      "\"limit\":null,\"unit\":\"s\",\"text\":null,\"device_time\":null,"
                      "\"station_time\":\"2025-06-14T10:30:07.125Z\",\"operator\":null,"
                      "\"station\":\"telvaro-collect hala-1\",\"old_limits\":null,"
                      "\"new_limits\":null,\"raised_id\":null}");
    AlarmEvent ack = hh;
    ack.id = 815;
    ack.kind = AlarmEventKind::Acknowledged;
    ack.value = std::numeric_limits<double>::quiet_NaN();
    ack.limit = std::numeric_limits<double>::quiet_NaN();
    ack.deviceTime = 0;
    ack.who = QStringLiteral("jan");
    ack.station = QStringLiteral("telvaro hala-1");
    ack.raisedId = 812;
    QTest::newRow("acknowledged")
        << ack << QByteArray("t/hala-1/2/A3/alarm")
        << QByteArray("{\"id\":815,\"master\":\"hala-1\",\"module\":2,\"channel\":\"A3\","
                      "\"event\":\"acknowledged\",\"level\":\"HH\",\"priority\":1,\"value\":"
                      "null,\"limit\":null,\"unit\":null,\"text\":\"Temperatura \\\"pieca\\\"\","
                      "\"device_time\":null,\"station_time\":\"2025-06-14T10:30:07.125Z\","
                      "\"operator\":\"jan\",\"station\":\"telvaro hala-1\",\"old_limits\":"
                      "null,\"new_limits\":null,\"raised_id\":812}");
    AlarmEvent limits = ack;
    limits.id = 816;
    limits.kind = AlarmEventKind::LimitsChanged;
    limits.level = AlarmLevel::None;
    limits.priority = AlarmPriority::Medium;
    limits.text = QString();
    limits.raisedId = 0;
    // No limits before, so old_limits is null and new_limits has the text; level None also becomes
    // null.
    limits.oldLimits = QString();
    limits.newLimits = QStringLiteral("H=80;histereza=0.5");
    QTest::newRow("limits set where none were")
        << limits << QByteArray("t/hala-1/2/A3/alarm")
        << QByteArray("{\"id\":816,\"master\":\"hala-1\",\"module\":2,\"channel\":\"A3\","
                      "\"event\":\"limits\",\"level\":null,\"priority\":3,\"value\":null,"
                      "\"limit\":null,\"unit\":null,\"text\":null,\"device_time\":null,"
                      "\"station_time\":\"2025-06-14T10:30:07.125Z\",\"operator\":\"jan\","
                      "\"station\":\"telvaro hala-1\",\"old_limits\":null,\"new_limits\":"
                      "\"H=80;histereza=0.5\",\"raised_id\":null}");
}

// The bytes a subscriber gets, one row a kind of event, and valid JSON.
void TestPublish::alarmPayload()
{
    QFETCH(AlarmEvent, event);
    QFETCH(QByteArray, topic);
    QFETCH(QByteArray, payload);
    QCOMPARE(AlarmTopic("t", u"hala-1", event.module, event.channel), topic);
    const QByteArray got = AlarmPayload(event, u"hala-1");
    QCOMPARE(got, payload);
    // Parsed as well, because the comparison of bytes would accept a payload that is wrong in the
    // same way as the expected text.
    QJsonParseError error;
    QJsonDocument::fromJson(got, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
}

void TestPublish::alarmEventsArriveInOrder_data()
{
    QTest::addColumn<bool>("postgresql");
    QTest::newRow("sqlite") << false;
    QTest::newRow("postgresql") << true;
}

// Events of the station's evaluation, a change of limits and an
// acknowledgement reach a subscriber in the order of the archive, once each,
// on the channel's topic, not retained; a publisher started again sends only
// what came after the acknowledged position.
void TestPublish::alarmEventsArriveInOrder()
{
    QFETCH(bool, postgresql);
    MosquittoBroker broker;
    QVERIFY2(broker.Start(), qPrintable(broker.Error()));
    QTemporaryDir dir;
    QString skip;
    const std::optional<ArchiveSettings> made = archiveIn(dir, postgresql, skip);
    if (!skip.isEmpty())
        QSKIP(qPrintable(skip));
    QVERIFY(made);
    const ArchiveSettings& archive = *made;
    FurnaceAlarms alarms(archive);
    QVERIFY(alarms.limitsSet);
    AlarmStore& store = alarms.store;
    // The events in the order of the archive, as the subscriber has to see them: index 0 is the
    // limits, 1 the first raising, 2 its clearing.
    std::vector<AlarmEvent> kept{*alarms.limitsSet};
    for (const AlarmEvent& e : alarms.Swing(0, 40))
        kept.push_back(e);
    // 1 event for the limits and 39 from 40 records, since the first record is low and clears
    // nothing.
    QCOMPARE(kept.size(), size_t(40));
    QVERIFY(store.Acknowledge(kept[1].id, QStringLiteral("anna"), 1'750'000'000'500));
    // The acknowledgement's event is read back from the store as the one after the last known id;
    // it becomes index 40.
    kept.push_back(store.After(kept.back().id).front());

    Subscriber sub(broker.Port(), "t/#");
    QVERIFY(sub.WaitSubscribed());
    {
        MqttPublisher publisher(BrokerSettings(broker.Port()), archive,
                                {{Master, QStringLiteral("hala-1")}});
        publisher.Start();
        QVERIFY(WaitFor([&] { return Alarms(sub.Messages()).size() >= kept.size(); }, 20000));
        // Events that come while it publishes follow the others.
        for (const AlarmEvent& e : alarms.Swing(40, 20))
            kept.push_back(e);
        QVERIFY2(WaitFor([&] { return Alarms(sub.Messages()).size() >= kept.size(); }, 20000),
                 qPrintable(QString::number(Alarms(sub.Messages()).size())));
        // Waits for the acknowledgement of the last event, not just its delivery, or the publisher
        // started below might send it again.
        QVERIFY(WaitFor([&] { return publisher.Status().alarmPosition == kept.back().id; }, 5000));
        QCOMPARE(publisher.Status().lastError, QString());
    }
    const std::vector<AlarmReceived> got = Alarms(sub.Messages());
    // 41 events before the start and 20 during it, 61 in all, each exactly once.
    QCOMPARE(got.size(), kept.size());
    for (size_t i = 0; i < got.size(); ++i) {
        QCOMPARE(got[i].id, kept[i].id);
        QCOMPARE(got[i].topic, QByteArray("t/hala-1/1/A1/alarm"));
        QVERIFY(!got[i].retained);
        QCOMPARE(got[i].payload.value(u"event").toString(), KindCode(kept[i].kind));
    }
    const QJsonObject change = got[0].payload;
    QCOMPARE(change.value(u"operator").toString(), QStringLiteral("jan"));
    QCOMPARE(change.value(u"new_limits").toString(), kept[0].newLimits);
    QVERIFY(change.value(u"old_limits").isNull());
    const QJsonObject raised = got[1].payload;
    QCOMPARE(raised.value(u"master").toString(), QStringLiteral("hala-1"));
    QCOMPARE(raised.value(u"level").toString(), QStringLiteral("H"));
    QCOMPARE(raised.value(u"priority").toInt(), 2);
    QCOMPARE(raised.value(u"value").toDouble(), 80.0);
    QCOMPARE(raised.value(u"limit").toDouble(), 50.0);
    QCOMPARE(raised.value(u"text").toString(), kept[1].text);
    QVERIFY(kept[1].text.startsWith(u"Temperatura pieca"));
    // The first high record is that of second 1, so its time shows that the event carries the
    // device's time and not the station's.
    QCOMPARE(raised.value(u"device_time").toString(), QStringLiteral("2025-06-14T00:00:01"));
    QVERIFY(raised.value(u"station_time").toString().endsWith(u'Z'));
    const QJsonObject cleared = got[2].payload;
    QCOMPARE(cleared.value(u"event").toString(), QStringLiteral("cleared"));
    QCOMPARE(qint64(cleared.value(u"raised_id").toDouble()), kept[1].id);
    const QJsonObject ack = got[40].payload;
    QCOMPARE(ack.value(u"event").toString(), QStringLiteral("acknowledged"));
    QCOMPARE(ack.value(u"operator").toString(), QStringLiteral("anna"));
    QCOMPARE(qint64(ack.value(u"raised_id").toDouble()), kept[1].id);

    // Started again: only what came while it was stopped.
    const std::vector<AlarmEvent> more = alarms.Swing(60, 10);
    Subscriber again(broker.Port(), "t/+/+/+/alarm");
    QVERIFY(again.WaitSubscribed());
    MqttPublisher publisher(BrokerSettings(broker.Port()), archive,
                            {{Master, QStringLiteral("hala-1")}});
    publisher.Start();
    QVERIFY(WaitFor([&] { return again.Count() >= more.size(); }, 10000));
    // Waits for events that should not come, as an exact count is compared next.
    QThread::msleep(300);
    QCOMPARE(again.Count(), more.size());
    QCOMPARE(Alarms(again.Messages()).front().id, more.front().id);
}

// A broker killed while events come and started again: the position moved
// only on PUBACK, so the subscriber (a persistent session) ends with every
// event, some perhaps twice.
void TestPublish::alarmEventsSurviveBrokerKill()
{
    MosquittoBroker::Options options;
    options.persistence = true;
    MosquittoBroker broker(options);
    QVERIFY2(broker.Start(), qPrintable(broker.Error()));
    QTemporaryDir dir;
    const ArchiveSettings archive = SqliteAt(dir.filePath(QStringLiteral("archiwum.sqlite")));
    FurnaceAlarms alarms(archive);
    QVERIFY(alarms.limitsSet);
    std::set<qint64> all{alarms.limitsSet->id};
    const auto swing = [&](int first, int count) {
        for (const AlarmEvent& e : alarms.Swing(first, count))
            all.insert(e.id);
    };
    // 99 events from 100 records and the limits before them, so 100 ids are waiting when the
    // publisher starts.
    swing(0, 100);
    Subscriber sub(broker.Port(), "t/+/+/+/alarm", "subscriber-alarms", true);
    QVERIFY(sub.WaitSubscribed());
    QThread::msleep(1500); // the broker saves the subscriber's session
    MqttPublisher publisher(BrokerSettings(broker.Port()), archive,
                            {{Master, QStringLiteral("hala-1")}});
    publisher.SetRetryDelays({300, 600, 1000});
    publisher.Start();
    QVERIFY(WaitFor([&] { return AlarmIds(sub.Messages()).size() >= 50; }, 10000));
    broker.Kill();
    QVERIFY(WaitFor([&] { return !publisher.Status().connected; }, 5000));
    // Events kept while the broker is away wait in the archive.
    swing(100, 100);
    QThread::msleep(1000);
    // The position may not move past events that no broker has acknowledged.
    QVERIFY(publisher.Status().alarmPosition < *all.rbegin());
    QVERIFY2(broker.Start(), qPrintable(broker.Error()));
    // Added while the publisher may still be connecting again, so old and new events meet; the
    // total is now 250.
    swing(200, 50);
    // Compares the sets themselves, not their sizes, so an id that does not belong there would
    // fail as well as a lost one.
    QVERIFY2(WaitFor([&] { return AlarmIds(sub.Messages()) == all; }, 30000),
             qPrintable(
                 QStringLiteral("%1 of %2").arg(AlarmIds(sub.Messages()).size()).arg(all.size())));
    QVERIFY(WaitFor([&] { return publisher.Status().alarmPosition == *all.rbegin(); }, 5000));
}

// Two publishers of one archive, each its own prefix so the subscriber tells
// them apart: the standby, holding no MASTER, publishes no event; the holder
// publishes them, and when the standby takes the MASTER over it starts after
// the last event the broker acknowledged to the holder (that MASTER's own
// row), so nothing is sent twice nor skipped.
void TestPublish::alarmEventsFollowTheLease()
{
    MosquittoBroker broker;
    QVERIFY2(broker.Start(), qPrintable(broker.Error()));
    QTemporaryDir dir;
    const ArchiveSettings archive = SqliteAt(dir.filePath(QStringLiteral("archiwum.sqlite")));
    FurnaceAlarms alarms(archive);
    QVERIFY(alarms.limitsSet);
    // The prefixes differ, so the filter takes in all topics; idsUnder then separates the
    // publishers.
    Subscriber sub(broker.Port(), "#");
    QVERIFY(sub.WaitSubscribed());
    const auto publisherOf = [&](const QString& prefix) {
        MqttSettings s = BrokerSettings(broker.Port());
        s.prefix = prefix;
        s.station = prefix;
        // Two connections with one client id would throw each other out, because a broker closes
        // the older one.
        s.clientId = QStringLiteral("telvaro-") + prefix;
        return std::make_unique<MqttPublisher>(
            s, archive, QHash<QString, QString>{{Master, QStringLiteral("piec")}});
    };
    const auto idsUnder = [&](const QByteArray& prefix) {
        std::vector<qint64> ids;
        for (const AlarmReceived& a : Alarms(sub.Messages()))
            if (a.topic.startsWith(prefix))
                ids.push_back(a.id);
        return ids;
    };
    auto standby = publisherOf(QStringLiteral("standby"));
    // Set before Start, so that there is no moment in which the standby could publish.
    standby->SetHeld({});
    standby->Start();
    auto holder = publisherOf(QStringLiteral("holder"));
    holder->SetHeld({Master});
    holder->Start();
    const std::vector<AlarmEvent> first = alarms.Swing(0, 30);
    // 29 events from 30 records, plus the one for the limits, make 30.
    QVERIFY(WaitFor([&] { return idsUnder("holder/").size() >= first.size() + 1; }, 10000));
    QThread::msleep(500); // some looks of the standby at the events
    QCOMPARE(idsUnder("standby/").size(), size_t(0));
    // The holder ends before the next events are made, so that only the standby can send them.
    holder.reset();
    const std::vector<qint64> byHolder = idsUnder("holder/");

    const std::vector<AlarmEvent> second = alarms.Swing(30, 20);
    // The standby has been running since before the first event. It has to take the position from
    // the archive now; one remembered from its own start would send the first 30 events again.
    standby->SetHeld({Master});
    QVERIFY(WaitFor([&] { return idsUnder("standby/").size() >= second.size(); }, 10000));
    QThread::msleep(300);
    std::vector<qint64> expected;
    for (const AlarmEvent& e : second)
        expected.push_back(e.id);
    QCOMPARE(idsUnder("standby/"), expected);
    // The ids follow one another without a gap, so the last one sent by the holder and the first
    // one sent by the standby have to be neighbours.
    QCOMPARE(byHolder.back() + 1, expected.front());
}

// Runs with a QCoreApplication and no GUI, which lets the tests run without a display.
QTEST_GUILESS_MAIN(TestPublish)
#include "test_publish.moc"
