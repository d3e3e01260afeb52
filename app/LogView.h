#pragma once

#include <QListView>
#include <QString>

class CommandLog;
class QMenu;

// The command log's view on the page "Polecenia": one row a line, lines
// selectable as ranges (mouse, Shift, Ctrl+A), Ctrl+C and the context menu
// ("Kopiuj", "Zaznacz wszystko", "Zapisz dziennik...", "Znajdź...") copy,
// save and search the lines as text; each line's tooltip is its time.
//
// The view follows the newest line while it shows the last one: scrolling up
// to read older lines stops it, scrolling back to the end (or the toggle
// "Śledź nowe") starts it again. It scrolls once an event-loop turn at most
// and never while it is hidden: each scroll lays the whole list out again and
// measures the last line (a record reply is 16 KB of text).
class LogView final : public QListView
{
    Q_OBJECT
public:
    LogView(CommandLog& log, QWidget* parent);

    bool Following() const { return following_; }
    // On: shows the newest line and follows the log from there.
    void SetFollowing(bool on);

    // The selected lines in the log's order, each followed by LF; while the
    // times are shown, each after its time ("hh:mm:ss.zzz") and a tab.
    QString SelectedText() const;
    void CopySelection() const;
    // "Zapisz dziennik...": the whole log into a text file (UTF-8); while the
    // times are shown, each line after its date and time
    // ("yyyy-MM-dd hh:mm:ss.zzz") and a tab.
    void SaveLog();
    // "Znajdź...": asks for a text and selects the next line that holds it.
    void FindText();
    // The next line with the text searched last (F3), or the question when
    // nothing was searched yet.
    void FindNext();
    // The time of arrival shown before each line ("Pokaż czas nadejścia"),
    // and then copied and saved with it; the lines' text and what a screen
    // reader reads stay as they are.
    bool ShowsTimes() const { return showTimes_; }
    void SetShowTimes(bool on);

    // The context menu's items, in their order.
    void FillContextMenu(QMenu& menu);

signals:
    void FollowingChanged(bool on);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void follow();
    void scrolled(int value);
    void setFollowingState(bool on);
    void findFrom(int from);
    QString linesText(int first, int last, const QString& timeFormat) const;

    CommandLog& log_;
    bool following_ = true;
    bool scrollPending_ = false;
    bool showTimes_ = false;
    QString searched_;
    QString lastSaveName_;
};
