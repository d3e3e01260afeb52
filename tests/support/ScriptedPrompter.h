#pragma once

#include "ui/Prompter.h"

#include <QDialog>
#include <QList>
#include <QStringList>
#include <functional>
#include <utility>

namespace ui
{

// A prompter for tests: it records every box, answers the file-save dialog with
// the queued names and hands every dialog to a callback that plays the user.
// Installs itself while it lives.
class ScriptedPrompter final : public Prompter
{
public:
    struct Box {
        Icon icon;
        QString caption;
        QString text;
    };

    // A notice as the window would show it; `shown` counts its showings, the
    // first one included, while the notice of its key stays open.
    struct Note {
        QString key;
        Icon icon;
        QString caption;
        QString text;
        QString details;
        int shown = 1;
        bool open = true;
    };

    // A progress dialog: what it showed last, every (done, total) it showed
    // in order, and whether it is still open (EndProgress closes it).
    struct Bar {
        QString key;
        QString caption;
        QString text;
        QList<std::pair<qint64, qint64>> steps;
        bool open = true;
    };

    ScriptedPrompter() { SetPrompter(this); }
    ~ScriptedPrompter() override { SetPrompter(nullptr); }

    QList<Box> boxes;
    QStringList saveNames;      // answers of SaveFileName, front first; empty = cancel
    QStringList suggestedNames; // what SaveFileName was offered each time
    QStringList chosenNames;    // answers of ChooseFileName, front first; empty = cancel
    QStringList currentNames;   // the file ChooseFileName was shown each time
    std::function<void(QDialog&)> onDialog; // plays the user; the dialog is shown meanwhile
    std::function<void(const Box&)> onMessage;
    QList<Note> notices; // every notice, in the order of their first showing
    QList<Bar> bars;     // every progress dialog, in the order of their first showing
    QList<bool> answers; // answers of Ask, front first; empty = No
    QStringList questions;
    // Plays an operator who leaves each box or dialog (Message, Ask, Exec,
    // SaveFileName) open a while: called while it is open, after the
    // callbacks above.
    std::function<void()> whileOpen;

    void Message(QWidget*, Icon icon, const QString& caption, const QString& text) override
    {
        boxes.append({icon, caption, text});
        if (onMessage)
            onMessage(boxes.back());
        if (whileOpen)
            whileOpen();
    }

    void Notice(QWidget*, const QString& key, Icon icon, const QString& caption,
                const QString& text, const QString& details) override
    {
        for (Note& n : notices) {
            if (n.key == key && n.open) {
                n.icon = icon;
                n.caption = caption;
                n.text = text;
                n.details = details;
                ++n.shown;
                return;
            }
        }
        notices.append({key, icon, caption, text, details});
    }
    // The operator closes the open notices.
    void CloseNotices()
    {
        for (Note& n : notices)
            n.open = false;
    }

    void Progress(QWidget*, const QString& key, const QString& caption, const QString& text,
                  qint64 done, qint64 total) override
    {
        Bar* bar = nullptr;
        for (Bar& b : bars)
            if (b.key == key && b.open)
                bar = &b;
        if (!bar) {
            bars.append({key, caption, text, {}, true});
            bar = &bars.back();
        }
        bar->caption = caption;
        bar->text = text;
        bar->steps.append({done, total});
    }
    void EndProgress(const QString& key) override
    {
        for (Bar& b : bars)
            if (b.key == key)
                b.open = false;
    }

    bool Ask(QWidget*, const QString&, const QString& text) override
    {
        questions.append(text);
        if (whileOpen)
            whileOpen();
        return !answers.isEmpty() && answers.takeFirst();
    }
    int Exec(QDialog& dialog) override
    {
        dialog.setResult(-1);
        dialog.show();
        if (onDialog)
            onDialog(dialog);
        if (whileOpen)
            whileOpen();
        const int result = dialog.result();
        dialog.hide();
        return result;
    }

    QString SaveFileName(QWidget*, const QString&, const QString&,
                         const QString& suggested) override
    {
        suggestedNames.append(suggested);
        if (whileOpen)
            whileOpen();
        return saveNames.isEmpty() ? QString() : saveNames.takeFirst();
    }

    QString ChooseFileName(QWidget*, const QString&, const QString&,
                           const QString& current) override
    {
        currentNames.append(current);
        return chosenNames.isEmpty() ? QString() : chosenNames.takeFirst();
    }

    QStringList texts() const
    {
        QStringList out;
        for (const Box& b : boxes)
            out.append(b.text);
        return out;
    }
};

} // namespace ui
