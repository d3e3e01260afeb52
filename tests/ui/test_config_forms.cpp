/*
 * Drives the clock dialog and the grid's cell editors with simulated clicks and keys, and checks
 * the commands sent, the boxes shown and the values left in the model. Most clock tests script the
 * replies on a FakeCommander first, then open the dialog through openClock(), which runs the
 * operator's part while the dialog is up and hands back what it saw. The commands are then read
 * from link.sent and the boxes from prompter.boxes. The layout and ticking tests build the form
 * directly. The editor tests call the delegate by hand on a one-row Grid, and the last one repeats
 * the work in a real table view.
 */
#include "config/ModuleConfig.h"
#include "model/GridModel.h"
#include "support/Failure.h"
#include "support/FakeCommander.h"
#include "support/ScriptedPrompter.h"
#include "ui/CellEditor.h"
#include "ui/TimeFrm.h"

#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QtTest>
#include <memory>

namespace
{

// What openClock() saw of the dialog. The values are copied while the form exists, since the form
// is gone by the time a test looks at them.
struct DialogSeen {
    bool shown = false;
    QString time;
    QString date;
    // -2 means that no dialog was opened: it differs from Rejected (0), Accepted (1) and the -1
    // that the form holds while it is still undecided.
    int result = -2;
    // Turns null by itself when the form is destroyed, which is how clockShown() checks that no
    // dialog is left behind.
    QPointer<QDialog> dialog;
};

// Opens the clock dialog as the menu item does; `user` plays the operator.
DialogSeen openClock(FakeCommander& link, ui::ScriptedPrompter& prompter,
                     const std::function<void(TTimeForm&)>& user = {})
{
    DialogSeen seen;
    // The handler refers to this call's locals, so it is good only until openClock() returns. Each
    // further call sets a new one, which lets a test open the dialog twice with the same prompter.
    prompter.onDialog = [&](QDialog& dialog) {
        // A cast to a reference throws when the dialog is of another type, so a wrong dialog
        // cannot pass as an empty one.
        auto& form = dynamic_cast<TTimeForm&>(dialog);
        seen.shown = form.isVisible();
        // Both fields are read before `user` acts: they hold what the dialog showed at first, not
        // what the test typed.
        seen.time = form.timeEdit->text();
        seen.date = form.dateEdit->text();
        seen.dialog = &form;
        if (user)
            user(form);
        // Read last, so that it tells how `user` left the dialog.
        seen.result = form.result();
    };
    ui::Guarded([&] { OpenClockSettings(nullptr, link); });
    return seen;
}

// Follows the focus chain from `w` to the next widget that takes focus by Tab, passing over labels
// and the like. The chain is a ring, so the walk ends at `w` itself if no other widget qualifies.
// Hidden or disabled widgets are not passed over.
QWidget* nextTabStop(QWidget* w)
{
    do
        w = w->nextInFocusChain();
    while (!(w->focusPolicy() & Qt::TabFocus));
    return w;
}

// Date first, then time, in single digits: the dialog has to pad them and swap them into its two
// fields, "09:04:00" and "05-03-07".
const QString ClockReply = QStringLiteral("RTGC5-3-7.9:4:0\r\n");
// The reply to "TC", which the dialog does not examine.
const QString Ack = QStringLiteral("ROK\r\n");

} // namespace

// Qt Test runs the slots in the order declared here, and a slot with a "_data" partner once for
// each row of it. Each test makes its own link and prompter, so no replies or boxes carry over.
class ConfigFormsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void timeFormLayout();
    void clockShown_data();
    void clockShown();
    void save_data();
    void save();
    void fieldThatWouldSplitTheCommand_data();
    void fieldThatWouldSplitTheCommand();
    void cancelSendsNothing();
    void fieldsTick();
    void frameCloseSendsNothing();
    void keysDoNotClose();
    void failingSaveKeepsDialog();
    void disconnectedWarns();
    void failingReadShowsNoDialog();

    void editorKinds_data();
    void editorKinds();
    void editorKeepsFullValue_data();
    void editorKeepsFullValue();
    void editorTypedValue_data();
    void editorTypedValue();
    void editorSteps();
    void editInPlace();
};

void ConfigFormsTest::timeFormLayout()
{
    // No reply is scripted: building the form alone must not need the MASTER, and its fields stay
    // empty until a clock is shown.
    FakeCommander link;
    TTimeForm form(nullptr, link);
    QCOMPARE(form.windowTitle(), QStringLiteral("Ustawienie zegara systemu"));
    QCOMPARE(form.timeLabel->text(), QStringLiteral("Czas [gg:mm:ss]"));
    QCOMPARE(form.dateLabel->text(), QStringLiteral("Data [rr-mm-dd]"));
    QCOMPARE(form.timeLabel->pos(), QPoint(16, 8));
    QCOMPARE(form.dateLabel->pos(), QPoint(16, 56));
    QCOMPARE(form.timeEdit->geometry(), QRect(16, 24, 121, 21));
    QCOMPARE(form.dateEdit->geometry(), QRect(16, 72, 121, 21));
    QCOMPARE(form.cancelButton->geometry(), QRect(184, 72, 75, 25));
    QCOMPARE(form.saveButton->geometry(), QRect(184, 24, 75, 25));
    QCOMPARE(form.cancelButton->text(), QStringLiteral("Anuluj"));
    QCOMPARE(form.saveButton->text(), QStringLiteral("Zachowaj"));
    QVERIFY(form.timeEdit->text().isEmpty() && form.dateEdit->text().isEmpty());
    // A push button in a QDialog is autoDefault unless told otherwise, and Enter in a field would
    // then press it. Both flags must be off for keysDoNotClose() to hold.
    for (QPushButton* b : {form.cancelButton, form.saveButton})
        QVERIFY(!b->isDefault() && !b->autoDefault());
    QCOMPARE(nextTabStop(form.timeEdit), form.dateEdit);
    QCOMPARE(nextTabStop(form.dateEdit), form.cancelButton);
    QCOMPARE(nextTabStop(form.cancelButton), form.saveButton);
    QCOMPARE(form.timeEdit->accessibleName(), QStringLiteral("Czas [gg:mm:ss]"));
    // geometry() is relative to a widget's parent, so the comparison with the form's own rectangle
    // is meant for direct children. A failure names the widget that sticks out.
    const QRect inside(QPoint(0, 0), form.size());
    for (QWidget* w : form.findChildren<QWidget*>())
        QVERIFY2(inside.contains(w->geometry()), qPrintable(w->objectName()));
}

void ConfigFormsTest::clockShown_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("time");
    QTest::addColumn<QString>("date");
    QTest::newRow("one digit") << ClockReply << "09:04:00"
                               << "05-03-07";
    QTest::newRow("two digits") << "RTGC05-03-07.09:04:00\r\n"
                                << "09:04:00"
                                << "05-03-07";
    // A year of three digits is kept whole, not cut to two, while month and day are padded as
    // usual.
    QTest::newRow("year 105") << "RTGC105-3-7.9:4:0\r\n"
                              << "09:04:00"
                              << "105-03-07";
    // A reply without a clock does not keep the dialog from opening: both fields are just empty.
    QTest::newRow("no match") << "RTGC\r\n"
                              << ""
                              << "";
}

void ConfigFormsTest::clockShown()
{
    FakeCommander link;
    QFETCH(QString, reply);
    link.Answer(reply);
    ui::ScriptedPrompter prompter;

    const DialogSeen seen = openClock(link, prompter);

    QVERIFY(seen.shown);
    QTEST(seen.time, "time");
    QTEST(seen.date, "date");
    // Opening costs one command, the read. Showing the clock sends nothing more.
    QCOMPARE(link.sent, QStringList{QStringLiteral("TGC0.")});
    QVERIFY(prompter.boxes.isEmpty());
    QVERIFY(seen.dialog.isNull());
}

void ConfigFormsTest::save_data()
{
    QTest::addColumn<QString>("time");
    QTest::addColumn<QString>("date");
    QTest::addColumn<QString>("command");
    QTest::newRow("edited") << "12:30:00"
                            << "05-06-01"
                            << "TC05-06-01.12:30:00.";
    // Empty fields are let through and only their closing points remain, unlike a text that reads
    // as no clock, which fieldThatWouldSplitTheCommand() expects to be refused.
    QTest::newRow("empty") << ""
                           << ""
                           << "TC..";
    // The text goes out as typed: padding is done for display only, so "9:4:0" is not turned into
    // "09:04:00".
    QTest::newRow("one digit each") << "9:4:0"
                                    << "5-3-7"
                                    << "TC5-3-7.9:4:0.";
    QTest::newRow("only the date") << ""
                                   << "105-02-28"
                                   << "TC105-02-28..";
}

void ConfigFormsTest::save()
{
    FakeCommander link;
    // Replies are used in the order given: the first answers the read on opening, the second the
    // save.
    link.Answer(ClockReply).Answer(Ack);
    ui::ScriptedPrompter prompter;
    QFETCH(QString, time);
    QFETCH(QString, date);

    const DialogSeen seen = openClock(link, prompter, [&](TTimeForm& form) {
        form.timeEdit->setText(time);
        form.dateEdit->setText(date);
        QTest::mouseClick(form.saveButton, Qt::LeftButton);
    });

    QCOMPARE(seen.result, int(QDialog::Accepted));
    // Checked before sent[1] is used. sent[0] is the read on opening, so the save must be exactly
    // one command more.
    QCOMPARE(link.sent.size(), 2);
    QTEST(link.sent[1], "command");
    QVERIFY(prompter.boxes.isEmpty());
}

// A "." or a control character in a field would shift or split the fields of
// "TC", and a time or date that no clock shows would set the system's clock
// wrong: the box names the field and what is wrong, nothing is sent, and the
// dialog stays open for the operator to mend the text.
void ConfigFormsTest::fieldThatWouldSplitTheCommand_data()
{
    QTest::addColumn<QString>("time");
    QTest::addColumn<QString>("date");
    QTest::addColumn<QString>("box");
    // "12.30" is no valid time either, but the box must name the forbidden character: that check
    // comes before the one for a real clock time.
    QTest::newRow("point in the time")
        << "12.30"
        << "05-06-01"
        << "Pole \"Czas [gg:mm:ss]\" zawiera niedozwolony znak \".\"";
    // The text holds a carriage return (13), a line feed (10) and points. The box names the first
    // of them, hence code 13.
    QTest::newRow("line break in the date")
        << "12:30:00"
        << "05-06\r\nQS0.6.1"
        << "Pole \"Data [rr-mm-dd]\" zawiera niedozwolony znak o kodzie 13.";
    // %1 takes the operator's text unchanged, so that the box shows what was typed and not a
    // corrected form of it.
    const QString badTime = "Czas \"%1\" jest nieprawidłowy: godzina od 00 do 23, minuty i "
                            "sekundy od 00 do 59 (gg:mm:ss)";
    const QString badDate = "Data \"%1\" jest nieprawidłowa: rok, miesiąc od 01 do 12 i dzień "
                            "tego miesiąca (rr-mm-dd)";
    QTest::newRow("hour 25") << "25:99:00"
                             << "05-06-01" << badTime.arg("25:99:00");
    QTest::newRow("minute 60") << "12:60:00"
                               << "05-06-01" << badTime.arg("12:60:00");
    QTest::newRow("no seconds") << "25:61"
                                << "05-06-01" << badTime.arg("25:61");
    QTest::newRow("30 February") << "12:30:00"
                                 << "05-02-30" << badDate.arg("05-02-30");
    // The day is checked against the month of that very year: 2005 is no leap year. fieldsTick()
    // covers the other case, where year 104 does have a 29 February.
    QTest::newRow("29 February 2005") << "12:30:00"
                                      << "05-02-29" << badDate.arg("05-02-29");
    QTest::newRow("month 13") << "12:30:00"
                              << "05-13-01" << badDate.arg("05-13-01");
    QTest::newRow("letters") << "12:30:00"
                             << "x-y" << badDate.arg("x-y");
}

void ConfigFormsTest::fieldThatWouldSplitTheCommand()
{
    FakeCommander link;
    link.Answer(ClockReply);
    ui::ScriptedPrompter prompter;
    QFETCH(QString, time);
    QFETCH(QString, date);
    bool stillOpen = false;

    openClock(link, prompter, [&](TTimeForm& form) {
        form.timeEdit->setText(time);
        form.dateEdit->setText(date);
        QTest::mouseClick(form.saveButton, Qt::LeftButton);
        // Has to be read before "Anuluj" is clicked, which closes the form and sets its result.
        stillOpen = form.isVisible() && form.result() != QDialog::Accepted;
        QTest::mouseClick(form.cancelButton, Qt::LeftButton);
    });

    QVERIFY(stillOpen);
    // Only the read went out: the refused text never became a "TC" command.
    QCOMPARE(link.sent, QStringList{QStringLiteral("TGC0.")});
    QCOMPARE(prompter.boxes.size(), 1);
    QCOMPARE(prompter.boxes[0].caption, QStringLiteral("Telvaro"));
    QTEST(prompter.boxes[0].text, "box");
}

// The fields tick on from what the MASTER said, over midnight and the year's
// end; typing stops them, "Czas z komputera" fills them from the computer's
// clock and starts them again; fields that read as no clock stay as they are.
void ConfigFormsTest::fieldsTick()
{
    FakeCommander link;
    TTimeForm form(nullptr, link);
    // Two seconds before the year ends: the first tick gives 23:59:59, the second carries through
    // minute, hour, day, month and year to 00:00:00 on 06-01-01. The test calls Tick() itself, so
    // it need not wait for real seconds.
    form.ShowClock(QStringLiteral("RTGC5-12-31.23:59:58\r\n"));
    form.Tick();
    QCOMPARE(form.timeEdit->text(), "23:59:59");
    form.Tick();
    QCOMPARE(form.timeEdit->text(), "00:00:00");
    QCOMPARE(form.dateEdit->text(), "06-01-01");
    form.ShowClock(QStringLiteral("RTGC104-2-28.23:59:59\r\n"));
    form.Tick();
    QCOMPARE(form.dateEdit->text(), "104-02-29"); // a leap year, in the century's count

    // Real key events, as setText() does not count as typing for a line edit (it emits no
    // textEdited). The text is taken after the key, so the next tick must leave exactly that in
    // place.
    QTest::keyClicks(form.timeEdit, "1");
    const QString typed = form.timeEdit->text();
    form.Tick();
    QCOMPARE(form.timeEdit->text(), typed);

    QCOMPARE(form.computerTimeButton->text(), "Czas z komputera");
    // Taken before the click, so the time shown may be slightly later. Two seconds of difference
    // are allowed for a slow run.
    const QDateTime before = QDateTime::currentDateTime();
    QTest::mouseClick(form.computerTimeButton, Qt::LeftButton);
    // The field holds a year of two digits, so "20" makes it the four that "yyyy" needs.
    const QDateTime shown(QDate::fromString("20" + form.dateEdit->text(), "yyyy-MM-dd"),
                          QTime::fromString(form.timeEdit->text(), "hh:mm:ss"));
    QVERIFY2(qAbs(shown.secsTo(before)) <= 2,
             qPrintable(form.dateEdit->text() + " " + form.timeEdit->text()));
    // One second on from the computer's time proves that the button started the ticking again
    // after the typing had stopped it.
    form.Tick();
    QCOMPARE(QTime::fromString(form.timeEdit->text(), "hh:mm:ss"), shown.time().addSecs(1));

    form.ShowClock(QStringLiteral("RTGC\r\n"));
    // Without seconds this reads as no clock, so Tick() has nothing to count from and must leave
    // it alone.
    form.timeEdit->setText("12:00");
    form.Tick();
    QCOMPARE(form.timeEdit->text(), "12:00");
    QVERIFY(link.sent.isEmpty());
}

void ConfigFormsTest::cancelSendsNothing()
{
    FakeCommander link;
    // Two replies, since each opening reads the clock afresh.
    link.Answer(ClockReply, 2);
    ui::ScriptedPrompter prompter;
    const auto cancel = [](TTimeForm& form) {
        QTest::mouseClick(form.cancelButton, Qt::LeftButton);
    };

    QCOMPARE(openClock(link, prompter, cancel).result, int(QDialog::Rejected));
    QCOMPARE(openClock(link, prompter, cancel).result, int(QDialog::Rejected));

    // The extra parentheses keep the macro from splitting its argument at the comma inside the
    // braces.
    QCOMPARE(link.sent, (QStringList{QStringLiteral("TGC0."), QStringLiteral("TGC0.")}));
}

void ConfigFormsTest::frameCloseSendsNothing()
{
    FakeCommander link;
    link.Answer(ClockReply);
    ui::ScriptedPrompter prompter;

    const DialogSeen seen = openClock(link, prompter, [](TTimeForm& form) { form.close(); });

    QCOMPARE(seen.result, int(QDialog::Rejected));
    QCOMPARE(link.sent, QStringList{QStringLiteral("TGC0.")});
}

// Neither button is the default: Enter leaves the dialog open; Escape
// cancels as "Anuluj" does, sending nothing.
void ConfigFormsTest::keysDoNotClose()
{
    FakeCommander link;
    link.Answer(ClockReply);
    ui::ScriptedPrompter prompter;
    bool openAfterEnter = false;

    const DialogSeen seen = openClock(link, prompter, [&](TTimeForm& form) {
        QTest::keyClick(form.timeEdit, Qt::Key_Return);
        QTest::keyClick(form.dateEdit, Qt::Key_Enter);
        // -1 is the result of a form not yet decided. Rejected is 0, so this also shows that Enter
        // did not cancel.
        openAfterEnter = form.isVisible() && form.result() == -1;
        QTest::keyClick(form.timeEdit, Qt::Key_Escape);
    });

    QVERIFY(openAfterEnter);
    QCOMPARE(seen.result, int(QDialog::Rejected));
    QCOMPARE(link.sent, QStringList{QStringLiteral("TGC0.")});
}

void ConfigFormsTest::failingSaveKeepsDialog()
{
    FakeCommander link;
    // The read succeeds and the next command, the save, times out.
    link.Answer(ClockReply).TimeOut();
    ui::ScriptedPrompter prompter;
    bool openAfterFailure = false;

    const DialogSeen seen = openClock(link, prompter, [&](TTimeForm& form) {
        QTest::mouseClick(form.saveButton, Qt::LeftButton);
        openAfterFailure = form.isVisible() && form.result() == -1;
        QTest::mouseClick(form.cancelButton, Qt::LeftButton);
    });

    QVERIFY(openAfterFailure);
    QCOMPARE(seen.result, int(QDialog::Rejected));
    // The failed command is recorded too. It carries the fields as the dialog padded them from
    // ClockReply, as the test changed nothing.
    QCOMPARE(link.sent,
             (QStringList{QStringLiteral("TGC0."), QStringLiteral("TC05-03-07.09:04:00.")}));
    QCOMPARE(prompter.boxes.size(), 1);
    QCOMPARE(prompter.boxes[0].icon, ui::Icon::Error);
    QCOMPARE(prompter.boxes[0].caption, QStringLiteral("Telvaro"));
    QCOMPARE(prompter.boxes[0].text, QStringLiteral("Read Timeout."));
}

void ConfigFormsTest::disconnectedWarns()
{
    FakeCommander link;
    link.Disconnect();
    ui::ScriptedPrompter prompter;

    const DialogSeen seen = openClock(link, prompter);

    // `seen` still has its initial values: the warning comes in place of the dialog and before any
    // command is sent.
    QVERIFY(!seen.shown);
    QVERIFY(link.sent.isEmpty());
    QCOMPARE(prompter.boxes.size(), 1);
    QCOMPARE(prompter.boxes[0].icon, ui::Icon::Warning);
    QCOMPARE(prompter.boxes[0].caption, QStringLiteral("Błąd"));
    QCOMPARE(prompter.boxes[0].text, QStringLiteral("Brak połączenia z systemem"));
}

void ConfigFormsTest::failingReadShowsNoDialog()
{
    FakeCommander link;
    link.TimeOut();
    ui::ScriptedPrompter prompter;
    bool shown = false;
    prompter.onDialog = [&](QDialog&) { shown = true; };

    // Called without ui::Guarded, so that the failure itself reaches the test. Its message has no
    // final point, while the box in failingSaveKeepsDialog() shows the same words with one.
    QCOMPARE(Failure([&] { OpenClockSettings(nullptr, link); }), "Read Timeout");
    QVERIFY(!shown);
    QCOMPARE(link.sent, QStringList{QStringLiteral("TGC0.")});
}

namespace
{

// One empty row of the analog columns with the delegate under test, and a widget, never shown, to
// be the editors' parent.
struct Grid {
    GridModel model{ModuleConfig::AnalogColumns()};
    CellEditorDelegate delegate;
    QWidget parent;

    Grid() { model.AppendRows(1); }

    // The caller owns the editor, though `parent` is its Qt parent. It must be destroyed before
    // the Grid, or the parent would delete it as well: declare it after the Grid, as the tests do.
    // Empty when the column has no editor.
    std::unique_ptr<QWidget> editor(int column)
    {
        return std::unique_ptr<QWidget>(
            delegate.createEditor(&parent, QStyleOptionViewItem(), model.index(0, column)));
    }
};

} // namespace

void ConfigFormsTest::editorKinds_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<double>("minimum");
    QTest::addColumn<double>("maximum");
    // For "none" and "line" the limits are not looked at and are only there to fill the row.
    QTest::newRow("label") << 0 << "none" << 0.0 << 0.0;
    QTest::newRow("low") << 1 << "spin" << -10000.0 << 10000.0;
    QTest::newRow("high") << 2 << "spin" << 0.0 << 1e300;
    QTest::newRow("unit") << 3 << "line" << 0.0 << 0.0;
    QTest::newRow("period") << 4 << "spin" << 0.0 << 1e300;
}

void ConfigFormsTest::editorKinds()
{
    QFETCH(int, column);
    QFETCH(QString, kind);
    Grid grid;
    const std::unique_ptr<QWidget> editor = grid.editor(column);
    if (kind == QLatin1String("none")) {
        QVERIFY(!editor);
        return;
    }
    if (kind == QLatin1String("line")) {
        QVERIFY(qobject_cast<QLineEdit*>(editor.get()));
        return;
    }
    auto* spin = qobject_cast<QDoubleSpinBox*>(editor.get());
    QVERIFY(spin);
    QCOMPARE(spin->singleStep(), 1.0);
    QTEST(spin->minimum(), "minimum");
    QFETCH(double, maximum);
    // The maximum is a lower bound only: 1e300 in a row stands for a column without a practical
    // upper limit.
    QVERIFY(spin->maximum() >= maximum);
    QCOMPARE(spin->accessibleName(), grid.model.Column(column).header);
}

void ConfigFormsTest::editorKeepsFullValue_data()
{
    QTest::addColumn<double>("value");
    QTest::newRow("12.3456") << 12.3456;
    // Needs 17 significant digits to come back as the same double, so a shorter text on the way
    // would change it.
    QTest::newRow("all digits") << 0.12345678901234568;
    QTest::newRow("large") << 123456789012.5;
    QTest::newRow("tiny") << 4.2e-17;
}

// Opening and closing the editor without a change leaves the cell as it was.
void ConfigFormsTest::editorKeepsFullValue()
{
    QFETCH(double, value);
    Grid grid;
    // The model's own calls take column before row, while index() takes row before column: (2, 0)
    // here and (0, 2) below are the same cell.
    grid.model.SetNumber(2, 0, value);
    const std::unique_ptr<QWidget> editor = grid.editor(2);
    grid.delegate.setEditorData(editor.get(), grid.model.index(0, 2));
    grid.delegate.setModelData(editor.get(), &grid.model, grid.model.index(0, 2));
    // Compared with == on purpose: QCOMPARE treats nearly equal doubles as equal and would miss a
    // small loss by rounding.
    QVERIFY(grid.model.Number(2, 0) == value);
}

void ConfigFormsTest::editorTypedValue_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<double>("value");
    QTest::newRow("threshold in full") << 1 << "12.3456" << 12.3456;
    QTest::newRow("more decimals") << 2 << "12.34567" << 12.34567;
    QTest::newRow("negative low") << 1 << "-9999.5" << -9999.5;
    // The limit acts while typing: "2000" is accepted, the fifth character would make 20000, above
    // 10000, and is refused. So 2000 is stored, not the limit.
    QTest::newRow("low above limit") << 1 << "20000" << 2000.0;
    QTest::newRow("period beyond 16 bits") << 4 << "70000" << 70000.0;
    QTest::newRow("period refuses a sign") << 4 << "-5" << 0.0;
    QTest::newRow("period half") << 4 << "2.5" << 2.5;
}

void ConfigFormsTest::editorTypedValue()
{
    QFETCH(int, column);
    QFETCH(QString, typed);
    Grid grid;
    const std::unique_ptr<QWidget> editor = grid.editor(column);
    auto* spin = qobject_cast<QDoubleSpinBox*>(editor.get());
    QVERIFY(spin);
    grid.delegate.setEditorData(spin, grid.model.index(0, column));
    // The typed text must replace the value that setEditorData() put in, not be added to it.
    spin->selectAll();
    QTest::keyClicks(spin, typed);
    grid.delegate.setModelData(spin, &grid.model, grid.model.index(0, column));
    QTEST(grid.model.Number(column, 0), "value");
}

void ConfigFormsTest::editorSteps()
{
    Grid grid;
    // One step below the limit is no whole step: Down gives 9998.25, the first Up 9999.25 again,
    // and the second would give 10000.25 but stops at 10000.
    grid.model.SetNumber(1, 0, 9999.25);
    const std::unique_ptr<QWidget> editor = grid.editor(1);
    auto* spin = qobject_cast<QDoubleSpinBox*>(editor.get());
    QVERIFY(spin);
    grid.delegate.setEditorData(spin, grid.model.index(0, 1));
    QCOMPARE(spin->text(), QStringLiteral("9999.25"));
    QTest::keyClick(spin, Qt::Key_Down);
    QCOMPARE(spin->text(), QStringLiteral("9998.25"));
    QTest::keyClick(spin, Qt::Key_Up);
    QTest::keyClick(spin, Qt::Key_Up);
    QCOMPARE(spin->value(), 10000.0);
    grid.delegate.setModelData(spin, &grid.model, grid.model.index(0, 1));
    QCOMPARE(grid.model.Number(1, 0), 10000.0);
}

void ConfigFormsTest::editInPlace()
{
    GridModel model(ModuleConfig::AnalogColumns());
    model.AppendRows(1);
    // QAbstractItemView::state() is protected, so a subclass is needed to ask whether an editor is
    // open.
    struct View : QTableView {
        bool editing() const { return state() == EditingState; }
    } view;
    CellEditorDelegate delegate;
    view.setModel(&model);
    view.setItemDelegate(&delegate);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    view.setCurrentIndex(model.index(0, 1));
    view.edit(model.index(0, 1));
    // The view makes its editor as a descendant, so it can be found by type while it is open.
    auto* spin = view.findChild<QDoubleSpinBox*>();
    QVERIFY(spin);
    spin->selectAll();
    QTest::keyClicks(spin, QStringLiteral("12.3456"));
    QTest::keyClick(spin, Qt::Key_Return);
    // The view commits an editor's data on Return in a queued call.
    QTRY_COMPARE(model.Number(1, 0), 12.3456);
    // The cell shows three decimals, but Number() above still has all four: rounding is for
    // display only.
    QCOMPARE(model.Text(1, 0), QStringLiteral("12.346"));

    view.setCurrentIndex(model.index(0, 3));
    view.edit(model.index(0, 3));
    // A spin box contains a line edit too, so the number's editor must be gone before this search
    // can be sure to find the unit's editor.
    auto* edit = view.findChild<QLineEdit*>();
    QVERIFY(edit);
    QTest::keyClicks(edit, QStringLiteral("bar"));
    QTest::keyClick(edit, Qt::Key_Return);
    QTRY_COMPARE(model.Text(3, 0), QStringLiteral("bar"));

    view.setCurrentIndex(model.index(0, 0));
    // The label column has no editor, so even an explicit edit() must leave the view out of its
    // editing state.
    view.edit(model.index(0, 0));
    QVERIFY(!view.editing());
}

// Widgets need a QApplication, which this macro creates before the tests run.
QTEST_MAIN(ConfigFormsTest)
#include "test_config_forms.moc"
