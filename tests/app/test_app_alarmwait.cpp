#include "alarm/AlarmStore.h"
#include "app/AlarmLane.h"
#include "session/StationAlarms.h"
#include "settings/Preferences.h"
#include "support/ArchiveRelay.h"
#include "support/MainFormAccess.h"
#include "support/ScriptedPrompter.h"
#ifdef TELVARO_SIM_PATH
#include "support/SimProcess.h"
#endif
#include "ui/AlarmLimitsFrm.h"
#include "ui/AlarmsFrm.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

namespace
{

const QString Master = QStringLiteral("127.0.0.1:1001");

// The data and config folders of the user, in a temporary folder of the test.
struct Home {
    QTemporaryDir dir;
    Home()
    {
        qputenv("XDG_DATA_HOME", dir.filePath(QStringLiteral("data")).toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", dir.filePath(QStringLiteral("config")).toLocal8Bit());
    }
    ~Home()
    {
        QFile::remove(QCoreApplication::applicationDirPath() + "/Telvaro.ini");
        qunsetenv("XDG_DATA_HOME");
        qunsetenv("XDG_CONFIG_HOME");
    }
};

AlarmEvent Raised(qint32 module, AlarmPriority priority, qint64 stationMs)
{
    AlarmEvent e;
    e.kind = AlarmEventKind::Raised;
    e.master = Master;
    e.module = module;
    e.channel = 0;
    e.level = AlarmLevel::High;
    e.priority = priority;
    e.value = 85.5;
    e.limit = 80;
    e.stationMs = stationMs;
    e.text = LevelText(e.level);
    e.station = QStringLiteral("telvaro-collect hala-1");
    return e;
}

QPushButton* Button(QWidget* in, const char* name)
{
    return in->findChild<QPushButton*>(QString::fromLatin1(name));
}

// The window with its alarms' archive behind a relay (or a listener that
// never answers) on 127.0.0.1, its "Widok / Alarmy" open; the MASTER's
// address is 127.0.0.1, never connected to. `ticks` counts a 50 ms timer of
// the window's thread from the start: it stops where the window would freeze.
struct AlarmWindow {
    Home home;
    ui::ScriptedPrompter prompter;
    std::unique_ptr<TestMainForm> form;
    QPointer<TAlarmsForm> alarms;
    int ticks = 0;
    QTimer tick;

    explicit AlarmWindow(const ArchiveSettings& archive)
    {
        SaveArchiveSettings(ArchiveSettingsPath(), archive);
        form = MakeLoopbackForm(1001); // the alarms' MASTER, never connected to
        if (!form)
            return;
        alarms = form->alarms.OpenAlarms();
        Every50Ms(tick, [this] { ++ticks; });
    }
    // The ticks go on for `n` more while `still` holds.
    bool TicksWhile(int n, const std::function<bool()>& still)
    {
        const int until = ticks + n;
        QDeadlineTimer deadline(10000);
        while (ticks < until && still() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return ticks >= until && still();
    }
    int Writes() const { return form->alarms.Lane().WritesPending(); }
};

ChannelLimits HighAt(double high)
{
    ChannelLimits l;
    l.master = Master;
    l.module = 1;
    l.channel = 0;
    l.high = high;
    return l;
}

} // namespace

// The window's calls of its alarms' store while the archive does not answer:
// each waits on the store's thread; the window's timers run meanwhile, the
// lists keep what they show with a sign, the answer shows once the server
// gives it, and a write that fails is told in the standard error box.
class AppAlarmWaitTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void writesAreQueuedWithoutFreezing_data();
    void writesAreQueuedWithoutFreezing();
    void exportIsWrittenOnceTheArchiveAnswers_data();
    void exportIsWrittenOnceTheArchiveAnswers();
    void readsKeepTheirLastContentWhileWaiting_data();
    void readsKeepTheirLastContentWhileWaiting();
    void limitsSaveWaitsForTheArchivesWord_data();
    void limitsSaveWaitsForTheArchivesWord();
    void silentListenerFailsInTheBox_data();
    void silentListenerFailsInTheBox();
    void anotherArchiveIsNotHeldUpByTheSilentOne();
    void closingWithACallStuckEnds();
    void evaluatingIsNotHeldBySilentStore();

private:
    // A database of its own for each case, with the collector's alarms of
    // modules 1, 2 and 3 and H=95 on module 1's A1; its settings at `port`
    // (the relay's).
    ArchiveSettings seeded(quint16 port);
    ArchiveSettings direct() const { return PostgresAt(pg_->server.Port(), database_); }

    std::unique_ptr<RelayedPostgres> pg_;
    QString database_;
    int databases_ = 0;
};

void AppAlarmWaitTest::initTestCase()
{
    pg_ = std::make_unique<RelayedPostgres>();
}

ArchiveSettings AppAlarmWaitTest::seeded(quint16 port)
{
    database_ = QStringLiteral("alarmy%1").arg(++databases_);
    if (const QString e = pg_->Error(database_); !e.isEmpty()) {
        qWarning("%s", qPrintable(e));
        return {};
    }
    AlarmStore collector(direct(), QStringLiteral("telvaro-collect hala-1"));
    // Within the history's first range, the last day.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    std::vector<AlarmEvent> events{Raised(1, AlarmPriority::Critical, now - 60'000),
                                   Raised(2, AlarmPriority::High, now - 50'000),
                                   Raised(3, AlarmPriority::Medium, now - 40'000)};
    collector.Append(events);
    collector.SaveLimits(HighAt(95), QStringLiteral("jan"), now - 30'000);
    return PostgresAt(port, database_);
}

void AppAlarmWaitTest::writesAreQueuedWithoutFreezing_data()
{
    QTest::addColumn<bool>("all");      // "Potwierdź wszystkie", else "Potwierdź" twice
    QTest::addColumn<bool>("answered"); // the server answers late, else the connection goes
    QTest::newRow("Potwierdź, answered late") << false << true;
    QTest::newRow("Potwierdź, connection lost") << false << false;
    QTest::newRow("Potwierdź wszystkie, answered late") << true << true;
    QTest::newRow("Potwierdź wszystkie, connection lost") << true << false;
}

// The acknowledgements go to the store's queue at once and wait there in the
// order of the clicks; the line says so, the window's timers run.
void AppAlarmWaitTest::writesAreQueuedWithoutFreezing()
{
    QFETCH(bool, all);
    QFETCH(bool, answered);
    if (!pg_->server.Error().isEmpty())
        QSKIP(qPrintable(pg_->server.Error()));
    ArchiveRelay relay(pg_->server.Port());
    AlarmWindow w(seeded(relay.Port()));
    QVERIFY(w.form);
    QVERIFY(w.form->alarms.RefreshAndWait());
    QCOMPARE(w.alarms->CurrentModel().rowCount(), 3);

    // A call under way as the connections go silent holds its bytes as well.
    const qint64 held = relay.Held();
    relay.SilenceAll();
    std::vector<qint64> asked;
    if (all) {
        Button(w.alarms, "AcknowledgeAllButton")->click();
    } else {
        for (int row : {2, 0}) {
            w.alarms->CurrentView()->selectRow(row);
            asked.push_back(w.alarms->CurrentModel().Alarms()[size_t(row)].raised.id);
            Button(w.alarms, "AcknowledgeButton")->click();
        }
    }
    // Back from the clicks with nothing answered.
    QCOMPARE(w.Writes(), all ? 1 : 2);
    QCOMPARE(w.alarms->Note()->text(), QStringLiteral("Potwierdzanie w archiwum..."));
    QTRY_VERIFY_WITH_TIMEOUT(relay.Held() > held, 15000);
    QVERIFY(w.TicksWhile(10, [&] { return w.Writes() > 0; }));
    QCOMPARE(w.alarms->CurrentModel().rowCount(), 3);

    if (answered) {
        relay.Resume();
        QTRY_COMPARE(w.Writes(), 0);
        QCOMPARE(w.alarms->Note()->text(),
                 all ? QStringLiteral("Potwierdzono: 3.") : QStringLiteral("Potwierdzono: 1."));
        QVERIFY2(w.prompter.boxes.isEmpty(), qPrintable(w.prompter.texts().join(u'|')));
        AlarmStore reader(direct(), QStringLiteral("telvaro test"));
        const std::vector<AlarmEvent> kept = reader.History({0,
                                                             std::numeric_limits<qint64>::max(),
                                                             {},
                                                             {},
                                                             {},
                                                             {},
                                                             {AlarmEventKind::Acknowledged}});
        QCOMPARE(kept.size(), size_t(all ? 3 : 2));
        for (size_t i = 0; i < asked.size(); ++i)
            QCOMPARE(kept[i].raisedId, asked[i]); // in the order of the clicks
        QTRY_VERIFY(w.form->alarms.RefreshAndWait());
        for (const AlarmState& a : w.alarms->CurrentModel().Alarms())
            QCOMPARE(a.Acknowledged(), all || a.raised.id == asked[0] || a.raised.id == asked[1]);
    } else {
        // The operator leaves each box open a while: the failures that come
        // meanwhile wait for it, and none is lost.
        int open = 0, mostOpen = 0;
        w.prompter.whileOpen = [&] {
            mostOpen = std::max(mostOpen, ++open);
            QTest::qWait(300);
            --open;
        };
        relay.DropAll();
        QTRY_COMPARE(w.Writes(), 0);
        QTRY_COMPARE(open, 0);
        QCOMPARE(mostOpen, 1);
        const QString prefix = all ? QStringLiteral("Nie potwierdzono alarmów: ")
                                   : QStringLiteral("Nie potwierdzono alarmu: ");
        int told = 0;
        for (const ui::ScriptedPrompter::Box& box : w.prompter.boxes) {
            QVERIFY2(box.text.startsWith(prefix), qPrintable(box.text));
            QCOMPARE(box.caption, QStringLiteral("Telvaro"));
            QCOMPARE(box.icon, ui::Icon::Error);
            told += int(box.text.count(prefix));
        }
        QCOMPARE(told, all ? 1 : 2);
        // The line says no more that it waits (the list's read tells its own
        // fault there as well).
        QVERIFY(!w.alarms->Note()->text().startsWith(QStringLiteral("Potwierdz")));
        QCOMPARE(w.alarms->CurrentModel().rowCount(), 3);
        AlarmStore reader(direct(), QStringLiteral("telvaro test"));
        for (const AlarmState& a : reader.Current())
            QVERIFY(!a.Acknowledged());
    }
}

void AppAlarmWaitTest::exportIsWrittenOnceTheArchiveAnswers_data()
{
    QTest::addColumn<bool>("answered");
    QTest::newRow("answered late") << true;
    QTest::newRow("connection lost") << false;
}

// "Eksport CSV..." reads the range and writes the file on the store's
// thread: the click is back at once, the file comes with the server's
// answer, or the box says why there is none.
void AppAlarmWaitTest::exportIsWrittenOnceTheArchiveAnswers()
{
    QFETCH(bool, answered);
    if (!pg_->server.Error().isEmpty())
        QSKIP(qPrintable(pg_->server.Error()));
    ArchiveRelay relay(pg_->server.Port());
    AlarmWindow w(seeded(relay.Port()));
    QVERIFY(w.form);
    QVERIFY(w.form->alarms.RefreshAndWait());
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("alarmy.csv"));
    w.prompter.saveNames = {path};

    const qint64 held = relay.Held();
    relay.SilenceAll();
    Button(w.alarms, "ExportHistoryButton")->click();
    QCOMPARE(w.Writes(), 1);
    QCOMPARE(w.alarms->HistoryNote()->text(), QStringLiteral("Zapisywanie %1...").arg(path));
    QTRY_VERIFY_WITH_TIMEOUT(relay.Held() > held, 15000);
    QVERIFY(w.TicksWhile(10, [&] { return w.Writes() > 0; }));
    QVERIFY(!QFile::exists(path));

    if (answered) {
        relay.Resume();
        QTRY_COMPARE(w.Writes(), 0);
        // Three raised events and the limits' change of the last day.
        QCOMPARE(w.alarms->HistoryNote()->text(),
                 QStringLiteral("Zapisano 4 zdarzeń w %1.").arg(path));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll().count('\n'), 5);
        QVERIFY2(w.prompter.boxes.isEmpty(), qPrintable(w.prompter.texts().join(u'|')));
    } else {
        relay.DropAll();
        QTRY_COMPARE(w.Writes(), 0);
        QCOMPARE(w.prompter.boxes.size(), 1);
        QVERIFY2(
            w.prompter.boxes[0].text.startsWith(QStringLiteral("Nie zapisano eksportu alarmów: ")),
            qPrintable(w.prompter.boxes[0].text));
        QVERIFY(!QFile::exists(path));
    }
}

void AppAlarmWaitTest::readsKeepTheirLastContentWhileWaiting_data()
{
    QTest::addColumn<QString>("read");
    QTest::addColumn<bool>("answered");
    for (const char* read : {"list", "history", "limits"}) {
        QTest::addRow("%s, answered late", read) << QString::fromLatin1(read) << true;
        QTest::addRow("%s, connection lost", read) << QString::fromLatin1(read) << false;
    }
}

// The list's refresh, "Pokaż" and the limits' dialog while their read waits:
// what they showed stays, with a sign that they read; what the server gives
// late shows then; a lost connection is told where each tells its faults.
void AppAlarmWaitTest::readsKeepTheirLastContentWhileWaiting()
{
    QFETCH(QString, read);
    QFETCH(bool, answered);
    if (!pg_->server.Error().isEmpty())
        QSKIP(qPrintable(pg_->server.Error()));
    ArchiveRelay relay(pg_->server.Port());
    AlarmWindow w(seeded(relay.Port()));
    QVERIFY(w.form);
    QVERIFY(w.form->alarms.RefreshAndWait());
    TAlarmsForm& alarms = *w.alarms;
    if (read == u"history") {
        Button(&alarms, "ShowHistoryButton")->click();
        QTRY_VERIFY(!alarms.HistoryLoading());
        QCOMPARE(alarms.HistoryModel().rowCount(), 4); // three raised, one limits' change
    }
    AlarmStore collector(direct(), QStringLiteral("telvaro-collect hala-1"));
    std::vector<AlarmEvent> later{
        Raised(4, AlarmPriority::Low, QDateTime::currentMSecsSinceEpoch() - 1000)};
    collector.Append(later);
    collector.SaveLimits(HighAt(97), QStringLiteral("anna"),
                         QDateTime::currentMSecsSinceEpoch() - 1000);

    const qint64 held = relay.Held();
    relay.SilenceAll();
    const auto waits = [&] { return w.form->alarms.Lane().Pending() > 0; };
    if (read == u"list") {
        w.form->alarms.Refresh();
        QTRY_VERIFY_WITH_TIMEOUT(relay.Held() > held, 15000);
        QVERIFY(w.TicksWhile(10, waits));
        // Told once the read has waited half a second.
        QTRY_VERIFY(alarms.Loading()->isVisibleTo(&alarms));
        QVERIFY(waits());
        QCOMPARE(alarms.CurrentModel().rowCount(), 3);
        QCOMPARE(w.form->alarms.status->text(), QStringLiteral("Alarmy: 3 (krytyczny)"));
        if (answered) {
            relay.Resume();
            QTRY_COMPARE(alarms.CurrentModel().rowCount(), 4);
            QCOMPARE(w.form->alarms.status->text(), QStringLiteral("Alarmy: 4 (krytyczny)"));
        } else {
            relay.DropAll();
            QTRY_COMPARE(w.form->alarms.status->text(), QStringLiteral("Alarmy: niedostępne"));
            QVERIFY(alarms.Note()->text().startsWith(QStringLiteral("Alarmy niedostępne: ")));
            QCOMPARE(alarms.CurrentModel().rowCount(), 3);
        }
        QVERIFY(!alarms.Loading()->isVisibleTo(&alarms));
        QVERIFY2(w.prompter.boxes.isEmpty(), qPrintable(w.prompter.texts().join(u'|')));
    } else if (read == u"history") {
        Button(&alarms, "ShowHistoryButton")->click();
        QVERIFY(alarms.HistoryLoading());
        QTRY_VERIFY_WITH_TIMEOUT(relay.Held() > held, 15000);
        QVERIFY(w.TicksWhile(10, waits));
        QCOMPARE(alarms.HistoryNote()->text(), QStringLiteral("Wczytywanie zdarzeń z archiwum..."));
        QCOMPARE(alarms.HistoryModel().rowCount(), 4);
        if (answered) {
            relay.Resume();
            QTRY_VERIFY(!alarms.HistoryLoading());
            QCOMPARE(alarms.HistoryModel().rowCount(), 6);
            QVERIFY(w.prompter.boxes.isEmpty());
        } else {
            relay.DropAll();
            QTRY_VERIFY(!alarms.HistoryLoading());
            QCOMPARE(alarms.HistoryModel().rowCount(), 4);
            QCOMPARE(w.prompter.boxes.size(), 1);
            QVERIFY2(w.prompter.boxes[0].text.startsWith(QStringLiteral("Nie wczytano zdarzeń: ")),
                     qPrintable(w.prompter.boxes[0].text));
        }
    } else {
        bool opened = false;
        w.prompter.onDialog = [&](QDialog& d) {
            auto* limits = qobject_cast<TAlarmLimitsForm*>(&d);
            QVERIFY(limits);
            opened = true;
            QVERIFY(limits->Loading());
            QTRY_VERIFY_WITH_TIMEOUT(relay.Held() > held, 15000);
            QVERIFY(w.TicksWhile(10, [&] { return limits->Loading(); }));
            QCOMPARE(limits->Note()->text(), QStringLiteral("Wczytywanie progów z archiwum..."));
            QVERIFY(limits->High()->isEnabled());
            QVERIFY(limits->High()->text().isEmpty());
            if (answered) {
                relay.Resume();
                QTRY_VERIFY(!limits->Loading());
                QCOMPARE(limits->High()->text(), QStringLiteral("97"));
                QVERIFY(limits->Note()->text().isEmpty());
            } else {
                relay.DropAll();
                QTRY_VERIFY(!limits->Loading());
                QVERIFY(!limits->Note()->text().isEmpty());
                QVERIFY(limits->High()->text().isEmpty());
            }
            d.reject();
        };
        QVERIFY(!w.form->alarms.OpenLimits(1, 0));
        QVERIFY(opened);
        QVERIFY2(w.prompter.boxes.isEmpty(), qPrintable(w.prompter.texts().join(u'|')));
    }
}

void AppAlarmWaitTest::limitsSaveWaitsForTheArchivesWord_data()
{
    QTest::addColumn<QString>("end");
    QTest::newRow("answered late") << QStringLiteral("answered");
    QTest::newRow("connection lost") << QStringLiteral("lost");
    QTest::newRow("Przerwij, then answered") << QStringLiteral("abort");
}

// "Zapisz" waits for the archive's word with the dialog's "Przerwij", the
// window's timers running: kept, the dialog closes; failed, the box says so
// and the dialog stays as it was; a wait ended by the operator leaves the
// save queued, and its word, when it comes, is told.
void AppAlarmWaitTest::limitsSaveWaitsForTheArchivesWord()
{
    QFETCH(QString, end);
    if (!pg_->server.Error().isEmpty())
        QSKIP(qPrintable(pg_->server.Error()));
    ArchiveRelay relay(pg_->server.Port());
    AlarmWindow w(seeded(relay.Port()));
    QVERIFY(w.form);

    int ticksInWait = -1;
    bool savedInDialog = false;
    w.prompter.onDialog = [&](QDialog& d) {
        auto* limits = qobject_cast<TAlarmLimitsForm*>(&d);
        QVERIFY(limits);
        QTRY_VERIFY(!limits->Loading());
        QVERIFY2(limits->High()->text() == u"95", qPrintable(limits->Note()->text()));
        limits->High()->setText(QStringLiteral("90"));
        limits->Text()->setText(QStringLiteral("Temperatura pieca"));
        const qint64 held = relay.Held();
        relay.SilenceAll();
        QTimer during;
        int start = -1;
        Every50Ms(during, [&] {
            if (!limits->Saving() || relay.Held() == held)
                return;
            if (start < 0)
                start = w.ticks;
            if (w.ticks < start + 10)
                return;
            during.stop();
            ticksInWait = w.ticks - start;
            QVERIFY(limits->AbortButton()->isVisible());
            if (end == u"answered")
                relay.Resume();
            else if (end == u"lost")
                relay.DropAll();
            else
                QTest::mouseClick(limits->AbortButton(), Qt::LeftButton);
        });
        Button(limits, "SaveLimitsButton")->click();
        QVERIFY(!limits->Saving());
        if (end == u"answered") {
            QCOMPARE(d.result(), int(QDialog::Accepted));
            return;
        }
        QCOMPARE(d.result(), -1);
        QCOMPARE(limits->High()->text(), QStringLiteral("90"));
        if (end == u"lost") {
            QCOMPARE(w.prompter.boxes.size(), 1);
            QVERIFY2(w.prompter.boxes[0].text.startsWith(
                         QStringLiteral("Nie zapisano progów alarmowych: ")),
                     qPrintable(w.prompter.boxes[0].text));
            d.reject();
            return;
        }
        QVERIFY(limits->Note()->text().startsWith(
            QStringLiteral("Archiwum jeszcze nie odpowiedziało")));
        QCOMPARE(w.Writes(), 1);
        relay.Resume();
        QTRY_COMPARE(w.Writes(), 0);
        QCOMPARE(limits->Note()->text(), QStringLiteral("Zapisano progi alarmowe."));
        savedInDialog = limits->Change().has_value();
        d.reject();
    };
    const bool kept = w.form->alarms.OpenLimits(1, 0);
    QVERIFY2(ticksInWait >= 10, qPrintable(QString::number(ticksInWait)));
    QCOMPARE(kept, end == u"answered");

    AlarmStore reader(direct(), QStringLiteral("telvaro test"));
    const std::vector<ChannelLimits> now = reader.Limits(Master);
    QCOMPARE(now.size(), size_t(1));
    QCOMPARE(now[0].high, std::optional<double>(end == u"lost" ? 95 : 90));
    if (end == u"abort") {
        QVERIFY(savedInDialog);
        QCOMPARE(w.prompter.notices.size(), 1);
        QCOMPARE(w.prompter.notices[0].text,
                 QStringLiteral("Zapisano progi alarmowe: %1, moduł 1, kanał A1").arg(Master));
    }
    if (end != u"lost")
        QVERIFY2(w.prompter.boxes.isEmpty(), qPrintable(w.prompter.texts().join(u'|')));
}

void AppAlarmWaitTest::silentListenerFailsInTheBox_data()
{
    QTest::addColumn<bool>("save"); // "Zapisz" of the limits, else "Potwierdź"
    QTest::newRow("Potwierdź") << false;
    QTest::newRow("Zapisz") << true;
}

// A server that takes the connection and never answers: every call waits
// for the connection's time limit on the store's thread, and the write's
// failure comes in the box.
void AppAlarmWaitTest::silentListenerFailsInTheBox()
{
    QFETCH(bool, save);
    ArchiveRelay silent;
    AlarmWindow w(PostgresAt(silent.Port(), QStringLiteral("stacja")));
    QVERIFY(w.form);
    const auto failed = [&] {
        return w.prompter.boxes.size() == 1 &&
               w.prompter.boxes[0].text.startsWith(save ? QStringLiteral("Nie zapisano progów "
                                                                         "alarmowych: ")
                                                        : QStringLiteral("Nie potwierdzono "
                                                                         "alarmu: "));
    };
    const int timeLimitMs = (PostgresConnectSeconds + 5) * 1000;
    if (save) {
        int ticksInSave = 0;
        w.prompter.onDialog = [&](QDialog& d) {
            auto* limits = qobject_cast<TAlarmLimitsForm*>(&d);
            limits->Master()->setCurrentText(Master);
            limits->High()->setText(QStringLiteral("90"));
            QTimer during;
            Every50Ms(during, [&] { ticksInSave += limits->Saving(); });
            Button(limits, "SaveLimitsButton")->click();
            QCOMPARE(d.result(), -1);
            d.reject();
        };
        QVERIFY(!w.form->alarms.OpenLimits(1, 0));
        QVERIFY(ticksInSave > 10);
    } else {
        AlarmState a;
        a.raised = Raised(1, AlarmPriority::High, 1000);
        a.raised.id = 7;
        w.alarms->ShowCurrent({a});
        w.alarms->CurrentView()->selectRow(0);
        Button(w.alarms, "AcknowledgeButton")->click();
        QCOMPARE(w.Writes(), 1);
        QVERIFY(w.TicksWhile(10, [&] { return w.Writes() > 0; }));
        QTRY_VERIFY_WITH_TIMEOUT(w.Writes() == 0, 2 * timeLimitMs);
    }
    QTRY_VERIFY_WITH_TIMEOUT(failed(), timeLimitMs);
    QVERIFY(silent.Accepted() > 0);
}

// The operator turns to another archive while a call hangs on the old one:
// the new one is read at once; the write asked of the old one stays its own
// and is kept once the old one answers.
void AppAlarmWaitTest::anotherArchiveIsNotHeldUpByTheSilentOne()
{
    if (!pg_->server.Error().isEmpty())
        QSKIP(qPrintable(pg_->server.Error()));
    ArchiveRelay relay(pg_->server.Port());
    AlarmWindow w(seeded(relay.Port()));
    QVERIFY(w.form);
    QVERIFY(w.form->alarms.RefreshAndWait());
    const qint64 held = relay.Held();
    relay.SilenceAll();
    Button(w.alarms, "AcknowledgeAllButton")->click();
    w.form->alarms.Refresh();
    QTRY_VERIFY_WITH_TIMEOUT(relay.Held() > held, 15000);

    w.form->station.ReconfigureArchive(direct());
    QVERIFY(w.form->alarms.RefreshAndWait());
    QCOMPARE(w.alarms->CurrentModel().rowCount(), 3);
    QCOMPARE(w.form->alarms.status->text(), QStringLiteral("Alarmy: 3 (krytyczny)"));
    Button(w.alarms, "ShowHistoryButton")->click();
    QTRY_VERIFY(!w.alarms->HistoryLoading());
    QCOMPARE(w.alarms->HistoryModel().rowCount(), 4);
    QCOMPARE(w.Writes(), 1);

    relay.Resume();
    QTRY_COMPARE(w.Writes(), 0);
    QCOMPARE(w.alarms->Note()->text(), QStringLiteral("Potwierdzono: 3."));
    QVERIFY(w.form->alarms.RefreshAndWait());
    for (const AlarmState& a : w.alarms->CurrentModel().Alarms())
        QVERIFY(a.Acknowledged());
    QVERIFY2(w.prompter.boxes.isEmpty(), qPrintable(w.prompter.texts().join(u'|')));
}

// The window's end does not wait for a call the archive never answers: the
// window goes while the call still waits, and nothing is said.
void AppAlarmWaitTest::closingWithACallStuckEnds()
{
    if (!pg_->server.Error().isEmpty())
        QSKIP(qPrintable(pg_->server.Error()));
    ArchiveRelay relay(pg_->server.Port());
    AlarmWindow w(seeded(relay.Port()));
    QVERIFY(w.form);
    QVERIFY(w.form->alarms.RefreshAndWait());
    const qint64 held = relay.Held();
    relay.SilenceAll();
    Button(w.alarms, "AcknowledgeAllButton")->click();
    w.form->alarms.Refresh();
    QTRY_VERIFY_WITH_TIMEOUT(relay.Held() > held, 15000);
    w.form->window.close();
    QTRY_VERIFY(!w.form->window.isVisible());

    QElapsedTimer ending;
    ending.start();
    w.form.reset();
    qInfo("the window's end took %lld ms", ending.elapsed());

    QVERIFY(relay.Silent() > 0); // the call still waits
    QVERIFY2(w.prompter.boxes.isEmpty(), qPrintable(w.prompter.texts().join(u'|')));
}

// The window polls the simulator and holds its lease, so it evaluates the
// MASTER's alarms; its archive goes silent. The alarm the live values raise
// waits for the store, and so does the poll asked after it, while the
// window's timer goes on; once the server answers again the events are kept,
// each once.
void AppAlarmWaitTest::evaluatingIsNotHeldBySilentStore()
{
#ifndef TELVARO_SIM_PATH
    QSKIP("no simulator");
#else
    if (!pg_->server.Error().isEmpty())
        QSKIP(qPrintable(pg_->server.Error()));
    SimProcess sim({QStringLiteral("--modules"), QStringLiteral("0,1")});
    QVERIFY(sim.port() != 0);
    const QString master = QStringLiteral("127.0.0.1:") + QString::number(sim.port());
    ArchiveRelay relay(pg_->server.Port());
    Home home;
    ui::ScriptedPrompter prompter;
    SaveArchiveSettings(ArchiveSettingsPath(), seeded(relay.Port()));
    AlarmStore operatorStore(direct(), QStringLiteral("telvaro test"));
    ChannelLimits limits = HighAt(-1e9);
    limits.master = master;
    limits.stalePriority.reset();
    QVERIFY(operatorStore.SaveLimits(limits, QStringLiteral("jan"), 1));
    auto form = MakeLoopbackForm(sim.port());
    QVERIFY(form);
    form->connectButton->click();
    StationAlarms& alarms = form->alarms.Alarms();
    QVERIFY(alarms.Evaluating());
    QTRY_VERIFY_WITH_TIMEOUT(alarms.Loaded(), 10000);
    QTRY_VERIFY(!alarms.Busy());

    int ticks = 0;
    QTimer tick;
    Every50Ms(tick, [&ticks] { ++ticks; });
    auto ticksWhile = [&ticks](int n, const std::function<bool()>& still) {
        const int until = ticks + n;
        QDeadlineTimer deadline(10000);
        while (ticks < until && still() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return ticks >= until && still();
    };
    relay.SilenceAll();
    form->RunPreviewPass();
    QCOMPARE(alarms.Active(8, AlarmFamily::Level), AlarmLevel::High);
    QCOMPARE(alarms.Waiting(), size_t(1));
    QVERIFY(ticksWhile(10, [&] { return alarms.Busy(); })); // the event's write
    alarms.Poll();
    // The preview stopped meanwhile clears the live alarm: it waits as well.
    QVERIFY(ticksWhile(10, [&] { return alarms.Busy() && alarms.Waiting() >= 1; }));
    QVERIFY(alarms.Fault().isEmpty());

    relay.Resume();
    QTRY_VERIFY_WITH_TIMEOUT(alarms.Waiting() == 0 && !alarms.Busy(), 15000);
    std::vector<AlarmEvent> live;
    for (const AlarmEvent& e : operatorStore.History({}))
        if (e.master == master && e.kind != AlarmEventKind::LimitsChanged)
            live.push_back(e);
    QVERIFY(!live.empty() && live.size() <= 2);
    QCOMPARE(live[0].kind, AlarmEventKind::Raised);
    if (live.size() == 2)
        QCOMPARE(live[1].kind, AlarmEventKind::Cleared);
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'|')));
#endif
}

QTEST_MAIN(AppAlarmWaitTest)
#include "test_app_alarmwait.moc"
