/*
 * Puts up the program's boxes and turns exceptions into error boxes. Callers reach it through
 * prompter(), which hands out one counting wrapper; that passes each call to the prompter set by
 * SetPrompter or, when none is set, to the one that opens real windows. Calls that block until the
 * operator answers are counted, and BoxesOpen() tells how many are running. Guarded() catches what
 * its body throws and shows it through ShowError, which goes silent once SetClosing() has been
 * called. The state is plain file-level data without locks, for use from the GUI thread.
 */
#include "ui/Prompter.h"

#include "model/Error.h"
#include "model/Formatters.h"
#include "ui/WindowPlace.h"

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QGridLayout>
#include <QHash>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QTranslator>
#include <algorithm>
#include <limits>

namespace ui
{

namespace
{

// A box as wide as its caption needs beside the frame's buttons: a short
// message would otherwise cut "Telvaro" to "Te…ro" in the title bar.
void FitCaption(QMessageBox& box)
{
    const int width = CaptionWidth(box.windowTitle());
    // QMessageBox lays itself out in a grid and overrides an ordinary minimum width, so an
    // invisible spacer in an added bottom row holds it wide. If the layout is of another kind, the
    // box just keeps its own width.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
}

QMessageBox::Icon Kind(Icon icon)
{
    return icon == Icon::Error     ? QMessageBox::Critical
           : icon == Icon::Warning ? QMessageBox::Warning
                                   : QMessageBox::Information;
}

class WindowPrompter final : public Prompter
{
public:
    void Message(QWidget* parent, Icon icon, const QString& caption, const QString& text) override
    {
        QMessageBox box(Kind(icon), caption, text, QMessageBox::Ok, parent);
        FitCaption(box);
        box.exec();
    }

    // Shows a box without waiting for an answer, at most one for each key: while it is open, a
    // further notice with the same key replaces its contents instead of stacking a second box.
    void Notice(QWidget* parent, const QString& key, Icon icon, const QString& caption,
                const QString& text, const QString& details) override
    {
        // The pointer turns null by itself when the box is deleted, either after closing or along
        // with its parent, and the next notice then builds a new one. A key seen for the first
        // time starts as null too.
        QPointer<QMessageBox>& open = notices_[key];
        if (!open) {
            open = new QMessageBox(parent);
            open->setAttribute(Qt::WA_DeleteOnClose);
            open->setWindowModality(Qt::NonModal);
            open->setStandardButtons(QMessageBox::Ok);
            open->setWindowTitle(caption);
            // Done only at creation, since each call adds another spacer row to the layout.
            FitCaption(*open);
        }
        open->setIcon(Kind(icon));
        open->setWindowTitle(caption);
        open->setText(text);
        open->setDetailedText(details);
        open->show();
        open->raise();
    }

    // A key is in one of three states: no entry, so a dialog is created; an entry with a visible
    // dialog, which is updated; or an entry whose dialog is gone or hidden, which means the
    // operator closed it. The last state holds until EndProgress removes the entry.
    void Progress(QWidget* parent, const QString& key, const QString& caption, const QString& text,
                  qint64 done, qint64 total) override
    {
        auto shown = progress_.find(key);
        // Closed by the operator (the frame, Escape): what goes on is not
        // shown again until the next one begins.
        if (shown != progress_.end() && (!*shown || (*shown)->isHidden()))
            return;
        if (shown == progress_.end()) {
            auto* dialog = new QProgressDialog(parent);
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            dialog->setWindowModality(Qt::NonModal);
            // There is no cancel button because nothing here could stop the work; closing the
            // dialog only hides its progress.
            dialog->setCancelButton(nullptr);
            // Otherwise the dialog would reset and hide itself on reaching the maximum, and the
            // hidden dialog would then be taken for one the operator closed.
            dialog->setAutoClose(false);
            dialog->setAutoReset(false);
            dialog->setMinimumDuration(0);
            shown = progress_.insert(key, dialog);
        }
        QProgressDialog& dialog = **shown;
        // The bar counts in an int.
        int shift = 0;
        // Halves the scale until it fits: a total of 3 000 000 000 needs a shift of 1 and becomes
        // 1 500 000 000, and a done of 1 000 000 000 becomes 500 000 000, so the proportion stays.
        while ((total >> shift) > std::numeric_limits<int>::max())
            ++shift;
        dialog.setWindowTitle(caption);
        dialog.setLabelText(text);
        // A total of 0 gives the range 0 to 0, which Qt draws as a busy bar without a percentage.
        dialog.setRange(0, int(total >> shift));
        // Clamped before the shift, so a done beyond total shows a full bar and not a value out of
        // range.
        dialog.setValue(int(std::clamp(done, qint64(0), total) >> shift));
        if (!dialog.isVisible())
            dialog.show();
    }

    void EndProgress(const QString& key) override
    {
        // take() removes the entry whether or not the dialog still exists, so the next Progress
        // with this key opens a fresh one. The close also deletes the dialog, through
        // WA_DeleteOnClose.
        if (const QPointer<QProgressDialog> dialog = progress_.take(key))
            dialog->close();
    }

    bool Ask(QWidget* parent, const QString& caption, const QString& text) override
    {
        QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::Yes | QMessageBox::No,
                        parent);
        // Enter, Escape and the frame all mean No, so a yes takes a deliberate choice.
        box.setDefaultButton(QMessageBox::No);
        box.setEscapeButton(QMessageBox::No);
        FitCaption(box);
        return box.exec() == QMessageBox::Yes;
    }

    int Exec(QDialog& dialog) override { return dialog.exec(); }

    QString SaveFileName(QWidget* parent, const QString& filter, const QString& defaultSuffix,
                         const QString& suggested) override
    {
        QFileDialog dialog(parent);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setNameFilter(filter);
        dialog.setDefaultSuffix(defaultSuffix);
        // An existing file's name comes back without a question, so asking about overwriting is up
        // to the caller.
        dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
        if (!suggested.isEmpty())
            dialog.selectFile(suggested);
        // An empty string tells the caller that the operator cancelled.
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return {};
        return dialog.selectedFiles().constFirst();
    }

    QString ChooseFileName(QWidget* parent, const QString& caption, const QString& filter,
                           const QString& current) override
    {
        QFileDialog dialog(parent, caption);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        // Unlike ExistingFile, this also accepts the name of a file that is not there yet.
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setNameFilter(filter);
        if (!current.isEmpty())
            dialog.selectFile(current);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return {};
        return dialog.selectedFiles().constFirst();
    }

private:
    QHash<QString, QPointer<QMessageBox>> notices_;
    QHash<QString, QPointer<QProgressDialog>> progress_;
};

WindowPrompter windowPrompter;
// Null means that windowPrompter is in use. The object is not owned, so whoever sets it must keep
// it alive until it is replaced.
Prompter* current = nullptr;
// A count and not a flag, because a box can open from within another's event loop: closing the
// inner one goes from 2 to 1, and the outer still counts.
int boxesOpen = 0;

// Counts a box from its showing until its loop has returned, however it ends.
class OpenBox
{
public:
    OpenBox() { ++boxesOpen; }
    ~OpenBox() { --boxesOpen; }
    OpenBox(const OpenBox&) = delete;
    OpenBox& operator=(const OpenBox&) = delete;
};

// What prompter() hands out: the prompter in use, its boxes counted.
class CountingPrompter final : public Prompter
{
public:
    void Message(QWidget* parent, Icon icon, const QString& caption, const QString& text) override
    {
        const OpenBox open;
        target().Message(parent, icon, caption, text);
    }
    void Notice(QWidget* parent, const QString& key, Icon icon, const QString& caption,
                const QString& text, const QString& details) override
    {
        // Not counted, as a notice returns at once and holds nobody up; the same goes for
        // Progress.
        target().Notice(parent, key, icon, caption, text, details);
    }
    void Progress(QWidget* parent, const QString& key, const QString& caption, const QString& text,
                  qint64 done, qint64 total) override
    {
        target().Progress(parent, key, caption, text, done, total);
    }
    void EndProgress(const QString& key) override { target().EndProgress(key); }
    bool Ask(QWidget* parent, const QString& caption, const QString& text) override
    {
        const OpenBox open;
        return target().Ask(parent, caption, text);
    }
    int Exec(QDialog& dialog) override
    {
        const OpenBox open;
        return target().Exec(dialog);
    }
    QString SaveFileName(QWidget* parent, const QString& filter, const QString& defaultSuffix,
                         const QString& suggested) override
    {
        const OpenBox open;
        return target().SaveFileName(parent, filter, defaultSuffix, suggested);
    }
    QString ChooseFileName(QWidget* parent, const QString& caption, const QString& filter,
                           const QString& named) override
    {
        const OpenBox open;
        return target().ChooseFileName(parent, caption, filter, named);
    }

private:
    // Looked up on each call, so a reference got from prompter() earlier follows a later
    // SetPrompter.
    static Prompter& target() { return current ? *current : windowPrompter; }
};

CountingPrompter countingPrompter;

QWidget* mainWindow()
{
    // Null when no window of the program is active; the box then opens without a parent.
    return QApplication::activeWindow();
}

} // namespace

Prompter& prompter()
{
    return countingPrompter;
}

void SetPrompter(Prompter* p)
{
    // Handing back what prompter() returned selects the window prompter. Stored as it is, the
    // wrapper would forward to itself without end.
    current = p == &countingPrompter ? nullptr : p;
}

namespace
{
// Goes from false to true once and is not set back.
bool closing = false;
} // namespace

void SetClosing()
{
    closing = true;
}

bool Closing()
{
    return closing;
}

int BoxesOpen()
{
    return boxesOpen;
}

void ShowError(const QString& message)
{
    // During closing the message is dropped without a trace on screen, so a late failure cannot
    // hold up the exit with a box.
    if (closing)
        return;
    prompter().Message(mainWindow(), Icon::Error, QStringLiteral("Telvaro"), ErrorBoxText(message));
}

void ShowMessage(Icon icon, const QString& text)
{
    if (closing)
        return;
    prompter().Message(mainWindow(), icon, QStringLiteral("Błąd"), text);
}

// Nothing is rethrown and no result is given: the caller goes on after a failure as after a
// success, so whatever depends on the body having finished belongs inside it.
void Guarded(const std::function<void()>& body)
{
    try {
        // Error is tried first for the sake of its ready QString message; the text of other
        // standard exceptions is read in the local 8-bit encoding.
        body();
    } catch (const Error& e) {
        ShowError(e.message());
    } catch (const std::exception& e) {
        ShowError(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        ShowError(QStringLiteral("Unknown error"));
    }
}

bool LoadPolishQtTexts()
{
    // Static because installTranslator() does not take ownership: the application goes on using
    // the object after this function has returned.
    static QTranslator texts;
    // Already loaded by an earlier call, so it is not loaded and installed a second time.
    if (!texts.isEmpty())
        return true;
    if (!texts.load(QLocale(QLocale::Polish), QStringLiteral("qtbase"), QStringLiteral("_"),
                    QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return false;
    return QCoreApplication::installTranslator(&texts);
}

} // namespace ui
