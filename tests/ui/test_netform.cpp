/*
 * Drives the network settings dialog as an operator would and checks what it shows, what it writes
 * and what it hands back. Two tests build the form directly to inspect its look and focus order;
 * the others go through OpenNetSettings, where a scripted prompter's handler types and clicks in
 * place of a person. The address and port members are passed to that call, which changes them on a
 * successful save. They are shared by the tests, so init has to restore them and supply an empty
 * directory before each test and each data row.
 */
#include "settings/NetSettings.h"
#include "support/ScriptedPrompter.h"
#include "ui/NetFrm.h"

#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

namespace
{

// A file that cannot be opened yields a marker text instead of empty bytes, so a comparison
// against expected content fails and shows why.
QByteArray ReadBytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "<missing>";
    return file.readAll();
}

// The cast has no check at run time. It holds because the handlers calling it only see dialogs
// opened by OpenNetSettings; a handler that could meet another dialog type would need
// qobject_cast.
TNetForm& Form(QDialog& dialog)
{
    return static_cast<TNetForm&>(dialog);
}

} // namespace

class NetFormTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();

    void layout_data();
    void layout();
    void tabOrder();
    void saveWritesAndTakesOver_data();
    void saveWritesAndTakesOver();
    void cancelLeavesAll_data();
    void cancelLeavesAll();
    void reopensWithSavedValues();
    void failedWriteKeepsDialogOpen();

private:
    std::unique_ptr<QTemporaryDir> dir_;
    QString path_;
    QString address_ = DefaultMasterAddress;
    QString port_ = QStringLiteral("1001");
};

void NetFormTest::init()
{
    // Assigning a new QTemporaryDir destroys the previous one, which removes its directory and any
    // settings file a former test saved there.
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    // filePath only joins the names and creates nothing. The file therefore exists only once a
    // dialog has saved, which cancelLeavesAll relies on.
    path_ = dir_->filePath(QStringLiteral("Telvaro.ini"));
    address_ = DefaultMasterAddress;
    port_ = QStringLiteral("1001");
}

// Positions are relative to the parent widget. The address edit at 144, 32 lies in the group box
// at 48, 16, so in the form it stands at 192, 48; the buttons and the notice are placed in the
// form itself.
void NetFormTest::layout_data()
{
    QTest::addColumn<QString>("name");
    // An empty size: the label takes its text's size. The notice keeps its width
    // and grows in height when the font needs more than two lines.
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");

    QTest::newRow("masterBox") << "masterBox" << QRect(48, 16, 281, 121)
                               << "Ustawienia sieciowe modulu MASTER";
    QTest::newRow("addressLabel") << "addressLabel" << QRect(88, 40, 0, 0) << "Adres IP";
    QTest::newRow("addressEdit") << "addressEdit" << QRect(144, 32, 105, 21) << "127.0.0.9";
    QTest::newRow("portLabel") << "portLabel" << QRect(88, 80, 0, 0) << "Port TCP";
    QTest::newRow("portEdit") << "portEdit" << QRect(144, 72, 65, 21) << "2000";
    QTest::newRow("noticeLabel") << "noticeLabel" << QRect(48, 144, 280, 26)
                                 << QStringLiteral(
                                        "Uwaga: Podany adres IP musi odpowiadac adresowi, "
                                        "który zostal skonfigurowany w module MASTER");
    QTest::newRow("cancelButton") << "cancelButton" << QRect(104, 184, 75, 25) << "Anuluj";
    QTest::newRow("saveButton") << "saveButton" << QRect(208, 184, 75, 25) << "Zachowaj";
}

void NetFormTest::layout()
{
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);

    // Port 2000 differs from the 1001 set by init, so the edit can only show it if the form took
    // it from its argument.
    QString address = QStringLiteral("127.0.0.9");
    QString port = QStringLiteral("2000");
    TNetForm form(nullptr, address, port, path_);
    QCOMPARE(form.windowTitle(), QStringLiteral("Ustawienia sieciowe"));
    QCOMPARE(form.size(), QSize(387, 256));
    // Equal minimum and maximum sizes mean that the operator cannot resize the form, so the fixed
    // coordinates stay valid.
    QCOMPARE(form.minimumSize(), form.maximumSize());

    // The data rows are built before any form exists and can hold only names, so each row looks up
    // its widget here. A name that is not in the map makes at() throw.
    const std::map<QString, QWidget*> widgets = {
        {"masterBox", form.masterBox},       {"addressLabel", form.addressLabel},
        {"addressEdit", form.addressEdit},   {"portLabel", form.portLabel},
        {"portEdit", form.portEdit},         {"noticeLabel", form.noticeLabel},
        {"cancelButton", form.cancelButton}, {"saveButton", form.saveButton}};
    QWidget* widget = widgets.at(name);
    // A row such as QRect(88, 40, 0, 0) has an empty size, so only its top left corner is
    // compared; the label's size depends on the font.
    if (geometry.size().isEmpty()) {
        QCOMPARE(widget->pos(), geometry.topLeft());
    } else if (widget == form.noticeLabel) {
        QCOMPARE(widget->pos(), geometry.topLeft());
        QCOMPARE(widget->width(), geometry.width());
        // With a font whose wrapped text needs 39 pixels at width 280 the expected height is 39;
        // with one that needs 24 it stays 26.
        QCOMPARE(widget->height(), std::max(geometry.height(), widget->heightForWidth(280)));
    } else {
        QCOMPARE(widget->geometry(), geometry);
    }

    // Both labels and both edits belong to the group box; the box itself, the notice and the
    // buttons belong to the form. A new widget inside the box must be matched here too.
    const bool inGroup = name == "addressLabel" || name == "portLabel" || name.endsWith("Edit");
    QCOMPARE(widget->parentWidget(), inGroup ? static_cast<QWidget*>(form.masterBox) : &form);

    QString shown;
    // qobject_cast gives null for a type that does not match, so the first fitting branch supplies
    // the text. A widget of a further type would leave it empty and fail the comparison.
    if (auto* box = qobject_cast<QGroupBox*>(widget))
        shown = box->title();
    else if (auto* label = qobject_cast<QLabel*>(widget))
        shown = label->text();
    else if (auto* edit = qobject_cast<QLineEdit*>(widget))
        shown = edit->text();
    else if (auto* button = qobject_cast<QPushButton*>(widget))
        shown = button->text();
    QCOMPARE(shown, text);

    if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
        QVERIFY(edit->inputMask().isEmpty());
        QCOMPARE(edit->maxLength(), 32767); // QLineEdit's own ceiling, not a limit of ours
        QVERIFY(!edit->accessibleName().isEmpty());
    }
}

void NetFormTest::tabOrder()
{
    TNetForm form(nullptr, address_, port_, path_);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // For a top-level window focusWidget names the child that gets the focus once the window is
    // active, so the check does not need the window manager to activate it.
    QCOMPARE(form.focusWidget(), form.saveButton);

    const QList<QWidget*> expected = {form.cancelButton, form.addressEdit, form.portEdit,
                                      form.saveButton};
    QWidget* widget = form.saveButton;
    // The focus chain is a ring that also holds widgets Tab never stops at, such as labels, so
    // those with NoFocus are skipped. The loop steps before it tests, otherwise it would stay on
    // the save button. Ending the list with that same button proves the ring closes.
    for (QWidget* next : expected) {
        do
            widget = widget->nextInFocusChain();
        while (widget->focusPolicy() == Qt::NoFocus);
        QCOMPARE(widget, next);
    }
}

void NetFormTest::saveWritesAndTakesOver_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("port");

    // The texts are taken as typed; the next connect checks the port.
    QTest::newRow("address and port") << "127.0.0.7"
                                      << "1002";
    QTest::newRow("letters for a port") << "127.0.0.7"
                                        << "abc";
    QTest::newRow("empty port") << "127.0.0.7"
                                << "";
    QTest::newRow("a host name") << QStringLiteral("moduł-master") << "1001";
}

void NetFormTest::saveWritesAndTakesOver()
{
    QFETCH(QString, address);
    QFETCH(QString, port);

    // The prompter is not passed to OpenNetSettings, so it has to be constructed before that call
    // for the handler to be reached.
    ui::ScriptedPrompter prompter;
    QString shownAddress;
    QString shownPort;
    prompter.onDialog = [&](QDialog& dialog) {
        TNetForm& form = Form(dialog);
        // The texts are read before they are overwritten, so they show what the dialog opened
        // with.
        shownAddress = form.addressEdit->text();
        shownPort = form.portEdit->text();
        form.addressEdit->setText(address);
        form.portEdit->setText(port);
        QTest::mouseClick(form.saveButton, Qt::LeftButton);
    };
    OpenNetSettings(nullptr, address_, port_, path_);

    QCOMPARE(shownAddress, DefaultMasterAddress);
    QCOMPARE(shownPort, QStringLiteral("1001"));
    QVERIFY(prompter.boxes.isEmpty());
    QCOMPARE(address_, address);
    QCOMPARE(port_, port);
    // Loading the file again proves that the values survive the round trip, including the
    // non-ASCII letter in the host name row. The raw bytes are checked as well because a round
    // trip would not notice a changed section name, key or line ending.
    const NetSettings saved = LoadNetSettings(path_);
    QCOMPARE(saved.address, address);
    QCOMPARE(saved.port, port);
    QVERIFY(ReadBytes(path_).startsWith("[Ustawienia]\r\nMasterIP="));
}

void NetFormTest::cancelLeavesAll_data()
{
    QTest::addColumn<bool>("byCloseButton");
    QTest::newRow("Anuluj") << false;
    QTest::newRow("close button") << true;
}

void NetFormTest::cancelLeavesAll()
{
    QFETCH(bool, byCloseButton);

    ui::ScriptedPrompter prompter;
    // Starts at -1, which is neither Rejected (0) nor Accepted (1), so the test also fails if the
    // handler never runs.
    int result = -1;
    prompter.onDialog = [&](QDialog& dialog) {
        TNetForm& form = Form(dialog);
        form.addressEdit->setText("127.9.9.9");
        form.portEdit->setText("9");
        // Closing the window and clicking the button are different routes into QDialog, and both
        // must end as Rejected.
        if (byCloseButton)
            form.close();
        else
            QTest::mouseClick(form.cancelButton, Qt::LeftButton);
        result = form.result();
    };
    OpenNetSettings(nullptr, address_, port_, path_);

    QCOMPARE(result, int(QDialog::Rejected));
    QCOMPARE(address_, DefaultMasterAddress);
    QCOMPARE(port_, QStringLiteral("1001"));
    // The directory is new for each row, so a file here could only have been written by the
    // cancelled dialog.
    QVERIFY(!QFile::exists(path_));
    QVERIFY(prompter.boxes.isEmpty());
}

// With D for the default address, the first opening shows D:1001, is edited to D1:10012 and saved.
// The second shows that, is edited to D11:100122 and cancelled. The third must show D1:10012
// again.
void NetFormTest::reopensWithSavedValues()
{
    ui::ScriptedPrompter prompter;
    QStringList shown;
    // Every opening has its own form, so the buttons are kept as pointers to members and applied
    // to the form at hand. Each opening takes one entry; the list must be as long as the loop
    // below, since takeFirst needs a non-empty list.
    QList<QPushButton* TNetForm::*> clicks = {&TNetForm::saveButton, &TNetForm::cancelButton,
                                              &TNetForm::cancelButton};
    prompter.onDialog = [&](QDialog& dialog) {
        TNetForm& form = Form(dialog);
        shown.append(form.addressEdit->text() + ":" + form.portEdit->text());
        form.addressEdit->setText(form.addressEdit->text() + "1");
        form.portEdit->setText(form.portEdit->text() + "2");
        QTest::mouseClick(form.*clicks.takeFirst(), Qt::LeftButton);
    };
    for (int i = 0; i < 3; ++i)
        OpenNetSettings(nullptr, address_, port_, path_);

    // Text typed and then abandoned with "Anuluj" does not come back.
    QCOMPARE(shown, QStringList({DefaultMasterAddress + ":1001", DefaultMasterAddress + "1:10012",
                                 DefaultMasterAddress + "1:10012"}));
}

void NetFormTest::failedWriteKeepsDialogOpen()
{
    // The subdirectory "brak" is never created, so the file cannot be opened for writing.
    const QString path = dir_->filePath(QStringLiteral("brak/Telvaro.ini"));
    ui::ScriptedPrompter prompter;
    bool openAfterSave = false;
    // Starts at 0 so that the -1 expected below can only come from the form: the dialog has then
    // been neither accepted nor rejected.
    int resultAfterSave = 0;
    QString addressDuringBox;
    // Records the caller's address while the error box is up. It must still be the default, which
    // pins the order: write first, take the values over only after that succeeded.
    prompter.onMessage = [&](const ui::ScriptedPrompter::Box&) { addressDuringBox = address_; };
    prompter.onDialog = [&](QDialog& dialog) {
        TNetForm& form = Form(dialog);
        form.addressEdit->setText("127.0.0.7");
        form.portEdit->setText("1002");
        QTest::mouseClick(form.saveButton, Qt::LeftButton);
        openAfterSave = form.isVisible();
        resultAfterSave = form.result();
        QCOMPARE(form.addressEdit->text(), QStringLiteral("127.0.0.7"));
        // The failed save leaves the dialog open, so the script has to end it itself. The cancel
        // must then leave the caller's values as they were.
        QTest::mouseClick(form.cancelButton, Qt::LeftButton);
    };
    OpenNetSettings(nullptr, address_, port_, path);

    QCOMPARE(prompter.boxes.size(), 1);
    const ui::ScriptedPrompter::Box& box = prompter.boxes.first();
    QCOMPARE(box.icon, ui::Icon::Error);
    QCOMPARE(box.caption, QStringLiteral("Telvaro"));
    // The path ends in "i", above ".", so the box adds a ".".
    QCOMPARE(box.text, "Unable to write to " + path + ".");
    QVERIFY(openAfterSave);
    QCOMPARE(resultAfterSave, -1);
    QCOMPARE(addressDuringBox, DefaultMasterAddress);
    QCOMPARE(address_, DefaultMasterAddress);
    QCOMPARE(port_, QStringLiteral("1001"));
}

// The class uses Q_OBJECT inside a source file, so its moc file has to be included here; without
// it the class's meta-object would be missing at link time.
QTEST_MAIN(NetFormTest)
#include "test_netform.moc"
