#pragma once

#include <QString>
#include <functional>

class QDialog;
class QWidget;

namespace ui
{

enum class Icon { Error, Warning, Information };

// Every modal box, dialog and file-save dialog of the program goes through the
// prompter, so that tests can answer them without a person at the screen.
class Prompter
{
public:
    virtual ~Prompter() = default;

    virtual void Message(QWidget* parent, Icon icon, const QString& caption,
                         const QString& text) = 0;

    // A notice that holds nothing up: shown without a modal loop of its own,
    // so the passes go on while it is open, and closed by the operator at any
    // time. `details` (the driver's or server's own text) is behind the box's
    // details button when not empty. A notice of the same key that is still
    // open is updated in place instead of stacking a second one.
    virtual void Notice(QWidget* parent, const QString& key, Icon icon, const QString& caption,
                        const QString& text, const QString& details) = 0;

    // A progress dialog that holds nothing up, as a notice does: not modal,
    // without a cancel button (what it shows cannot be ended), `done` of
    // `total` on its bar under `text`. A dialog of the same key that is still
    // open is updated in place. EndProgress closes the dialog of the key, if
    // one is open.
    virtual void Progress(QWidget* parent, const QString& key, const QString& caption,
                          const QString& text, qint64 done, qint64 total) = 0;
    virtual void EndProgress(const QString& key) = 0;

    // A question with the buttons Yes and No (No the default and Escape's
    // answer); true for Yes.
    virtual bool Ask(QWidget* parent, const QString& caption, const QString& text) = 0;

    // Shows the dialog modally and returns its result code when it has closed.
    virtual int Exec(QDialog& dialog) = 0;

    // The file-save dialog: returns the chosen path, or an empty text when the
    // user cancelled. `suggested` is the name chosen at the last save of the run.
    virtual QString SaveFileName(QWidget* parent, const QString& filter,
                                 const QString& defaultSuffix, const QString& suggested) = 0;

    // The file dialog for a file that the program opens, or makes when it is
    // not there yet (an archive): an existing file or a new name, with no
    // question about either. Returns the chosen path, or an empty text when
    // the user cancelled. `current` is the file named so far.
    virtual QString ChooseFileName(QWidget* parent, const QString& caption, const QString& filter,
                                   const QString& current) = 0;
};

// The prompter in use: the real one with windows unless a test has set its own.
// Every box goes through it, so it counts the boxes that are open.
Prompter& prompter();
void SetPrompter(Prompter* p); // nullptr restores the real one

// The boxes and dialogs of the prompter that are open now: Message, Ask, Exec
// and SaveFileName, each from its showing until its loop has returned; a
// notice and a progress dialog are not counted. None of them holds the
// passes up but the box of a failed pass.
int BoxesOpen();

// Loads Qt's own Polish texts (qtbase_pl.qm of Debian's qt6-translations-l10n)
// for the standard dialogs and buttons: the file dialog, Yes and No, Cancel.
// The program's own texts do not go through it. False when the file is not
// installed: the standard dialogs then speak English.
bool LoadPolishQtTexts();

// The application's standard error box: the message with the "." rule, the
// caption "Telvaro", the error icon and an OK button.
void ShowError(const QString& message);

// The program's own message box with the caption "Błąd".
void ShowMessage(Icon icon, const QString& text);

// Once the program is closing (the window was closed while a handler waited
// for the MASTER), no box is shown any more: the handler that is still
// unwinding ends quietly.
void SetClosing();
bool Closing();

// Runs one handler body. An error that escapes it is shown in the standard
// error box and never travels on into Qt's event loop.
void Guarded(const std::function<void()>& body);

} // namespace ui
