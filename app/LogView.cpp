/*
 * Shows the command log as a list whose lines can be followed, selected, copied, saved and
 * searched. The log itself is the list's model: rows inserted there reach follow, which queues one
 * scroll for the event loop, while moves of the scroll bar reach scrolled, which turns following
 * on or off. The flag showTimes_ is read by the delegate that paints the times and by linesText,
 * which makes the text for both copying and saving. A search starts after the current line and
 * makes its hit the current one, so repeated searches walk through the log.
 */
#include "app/LogView.h"

#include "link/CommandLog.h"
#include "model/Error.h"
#include "ui/Handlers.h"
#include "ui/Prompter.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QInputDialog>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QSaveFile>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTimer>
#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace
{

// Paints each line's time of arrival in a column of its own before the line.
class TimeColumn final : public QStyledItemDelegate
{
public:
    // Both arguments are kept as references: a change of the view's flag takes effect at the next
    // paint or measurement, with no call to the delegate.
    TimeColumn(const CommandLog& log, const bool& shown, QObject* parent)
        : QStyledItemDelegate(parent), log_(log), shown_(shown)
    {
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override
    {
        if (!shown_) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        const int width = timeWidth(option.fontMetrics);
        QStyleOptionViewItem line = option;
        // The line is painted into what is left of the row after the time column, so a column 90
        // pixels wide starts the text 90 pixels further right.
        line.rect.setLeft(option.rect.left() + width);
        QStyledItemDelegate::paint(painter, line, index);
        // The painter is shared with the rows painted next; the pen must not stay changed for
        // them.
        painter->save();
        painter->setPen(option.palette.color(QPalette::PlaceholderText));
        painter->drawText(option.rect.adjusted(2, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                          timeText(log_.LineTime(index.row())));
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        // The same width by which paint moves the line; without it the row would be too narrow for
        // its text.
        if (shown_)
            size.rwidth() += timeWidth(option.fontMetrics);
        return size;
    }

private:
    static QString timeText(qint64 ms)
    {
        return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("hh:mm:ss.zzz"));
    }
    static int timeWidth(const QFontMetrics& metrics)
    {
        // The sample has the form timeText gives; the 10 extra pixels hold the left margin of 2
        // and the gap before the line.
        return metrics.horizontalAdvance(QStringLiteral("00:00:00.000")) + 10;
    }

    const CommandLog& log_;
    const bool& shown_;
};

} // namespace

LogView::LogView(CommandLog& log, QWidget* parent) : QListView(parent), log_(log)
{
    // The view does not take ownership of a delegate, so the parent given here is what deletes it.
    setItemDelegate(new TimeColumn(log_, showTimes_, this));
    setModel(&log_);
    // One measured size stands for all rows, which spares measuring every line of a long log.
    setUniformItemSizes(true);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    connect(&log_, &QAbstractItemModel::rowsInserted, this, &LogView::follow);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &LogView::scrolled);
}

// Calls follow even if the state was already on, so the newest line comes into view; with off,
// follow returns at once.
void LogView::SetFollowing(bool on)
{
    setFollowingState(on);
    follow();
}

void LogView::setFollowingState(bool on)
{
    // Without this check a control wired both ways, setting the state and showing it, would be
    // signalled again for no change. The state is stored before the signal for the same reason.
    if (following_ == on)
        return;
    following_ = on;
    emit FollowingChanged(on);
}

// A scroll to the end (the operator's or the view's own) follows; one away
// from it stops following. A range that grows under a scroll bar at its end
// moves no value, so new lines alone never stop it.
void LogView::scrolled(int value)
{
    // With a maximum of 500, a value of 500 follows and 499 stops. When a scrolled list is
    // emptied, value and maximum both drop to 0, which follows again.
    setFollowingState(value >= verticalScrollBar()->maximum());
}

void LogView::follow()
{
    // A burst of 100 insertions in one event-loop turn queues a single scroll. A hidden view
    // queues none; showEvent makes up for it.
    if (!following_ || scrollPending_ || !isVisible())
        return;
    scrollPending_ = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before scrolling, so that lines arriving later can queue the next scroll.
        scrollPending_ = false;
        // Asked again, because the operator may have scrolled away or the view been hidden since
        // the call was queued.
        if (following_ && isVisible())
            scrollToBottom();
    });
}

void LogView::SetShowTimes(bool on)
{
    if (showTimes_ == on)
        return;
    showTimes_ = on;
    // The rows' width changes: uniform rows are measured anew.
    scheduleDelayedItemsLayout();
    // The delegate reads the flag only while it paints, so the rows in view must be painted again.
    viewport()->update();
}

void LogView::showEvent(QShowEvent* event)
{
    QListView::showEvent(event);
    follow();
}

QString LogView::SelectedText() const
{
    std::vector<std::pair<int, int>> ranges;
    for (const QItemSelectionRange& range : selectionModel()->selection())
        ranges.emplace_back(range.top(), range.bottom());
    std::sort(ranges.begin(), ranges.end());
    QString text;
    int next = 0; // the first line not taken yet: ranges may overlap
    for (const auto& [top, bottom] : ranges) {
        const int first = std::max(top, next);
        if (first <= bottom)
            text += linesText(first, bottom, QStringLiteral("hh:mm:ss.zzz"));
        // The maximum keeps a range inside an earlier one from moving back: after 2-9, the range
        // 3-4 leaves next at 10.
        next = std::max(next, bottom + 1);
    }
    return text;
}

// While the times are shown, each line comes with its time before it and a
// tab, as the column shows it; a day's log repeats the same hour, so a saved
// file gives the date as well.
QString LogView::linesText(int first, int last, const QString& timeFormat) const
{
    if (!showTimes_)
        return log_.Text(first, last);
    QString text;
    // Lines come in bursts: the time of a second is made once for all of them.
    qint64 second = std::numeric_limits<qint64>::min();
    QString secondText;
    // Both ends are clamped to the log; an empty one, for which SaveLog passes 0 and -1, gives no
    // lines.
    for (int i = std::max(first, 0); i <= std::min(last, log_.LineCount() - 1); ++i) {
        const qint64 ms = log_.LineTime(i);
        // Times 5123 and 5980 share second 5, so its text is made once and only the milliseconds
        // differ. The format passed in must end in ".zzz", as those four characters are cut off
        // below.
        if (ms / 1000 != second) {
            second = ms / 1000;
            secondText = QDateTime::fromMSecsSinceEpoch(second * 1000)
                             .toString(timeFormat.chopped(4)); // without ".zzz"
        }
        text += secondText;
        // Padded with zeros to three digits: 5007 ends in ".007".
        text += QStringLiteral(".%1\t").arg(ms % 1000, 3, 10, QChar(u'0'));
        text += log_.Line(i);
        text += u'\n';
    }
    return text;
}

void LogView::CopySelection() const
{
    QApplication::clipboard()->setText(SelectedText());
}

void LogView::SaveLog()
{
    const QString chosen = ui::prompter().SaveFileName(
        this, QStringLiteral("Pliki tekstowe (*.txt)"), QStringLiteral("txt"), lastSaveName_);
    if (chosen.isEmpty())
        return;
    // Kept before the write, so after a failed save the next question gets this name too.
    lastSaveName_ = chosen;
    // QSaveFile writes to a temporary file and replaces the chosen one only in commit, so a
    // failure on the way leaves an existing file as it was. An error at any step is thrown to the
    // caller.
    QSaveFile file(chosen);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(linesText(0, log_.LineCount() - 1, QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"))
                       .toUtf8()) < 0 ||
        !file.commit())
        throw Error(QStringLiteral("Nie można zapisać dziennika do pliku %1").arg(chosen));
}

void LogView::FindText()
{
    QInputDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("Znajdź"));
    dialog.setLabelText(QStringLiteral("Szukany tekst:"));
    dialog.setTextValue(searched_);
    // Cancelling or an empty text leaves searched_ alone, so FindNext goes on with the previous
    // text.
    if (ui::prompter().Exec(dialog) != QDialog::Accepted || dialog.textValue().isEmpty())
        return;
    searched_ = dialog.textValue();
    findFrom(currentIndex().isValid() ? currentIndex().row() + 1 : 0);
}

void LogView::FindNext()
{
    if (searched_.isEmpty()) {
        // FindText searches by itself once it has a text, hence the return after it.
        FindText();
        return;
    }
    findFrom(currentIndex().isValid() ? currentIndex().row() + 1 : 0);
}

void LogView::findFrom(int from)
{
    const int line = log_.Find(searched_, from);
    // When nothing is found, the current line and the selection stay as they were.
    if (line < 0) {
        ui::prompter().Message(
            this, ui::Icon::Information, QStringLiteral("Telvaro"),
            QStringLiteral("Nie znaleziono tekstu \u201e%1\u201d").arg(searched_));
        return;
    }
    const QModelIndex index = log_.index(line);
    setCurrentIndex(index);
    // The scroll bar's move reaches scrolled, so a scroll that stops short of the end turns
    // following off and new lines do not pull the view from the hit.
    scrollTo(index, QAbstractItemView::PositionAtCenter);
}

void LogView::keyPressEvent(QKeyEvent* event)
{
    // The view's own copy takes the current line alone.
    if (event->matches(QKeySequence::Copy)) {
        CopySelection();
        return;
    }
    if (event->matches(QKeySequence::Find)) {
        // An exception must not pass through Qt's event handling, so what may throw runs inside
        // the guard.
        ui::Guarded([this] { FindText(); });
        return;
    }
    if (event->matches(QKeySequence::FindNext)) {
        ui::Guarded([this] { FindNext(); });
        return;
    }
    QListView::keyPressEvent(event);
}

void LogView::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu menu(this);
    FillContextMenu(menu);
    menu.exec(event->globalPos());
}

// Fills a menu for one showing: the enabled and checked states are read here and not updated
// afterwards.
void LogView::FillContextMenu(QMenu& menu)
{
    QAction* copy = menu.addAction(QStringLiteral("Kopiuj"), this, &LogView::CopySelection);
    copy->setShortcut(QKeySequence::Copy);
    copy->setEnabled(selectionModel()->hasSelection());
    menu.addAction(QStringLiteral("Zaznacz wszystko"), this, &QListView::selectAll)
        ->setShortcut(QKeySequence::SelectAll);
    menu.addSeparator();
    menu.addAction(QStringLiteral("Zapisz dziennik..."), this,
                   [this] { ui::Guarded([this] { SaveLog(); }); });
    menu.addAction(QStringLiteral("Znajdź..."), this,
                   [this] { ui::Guarded([this] { FindText(); }); })
        ->setShortcut(QKeySequence::Find);
    menu.addSeparator();
    QAction* followNew = menu.addAction(QStringLiteral("Śledź nowe"));
    followNew->setCheckable(true);
    // Set before the connection below, so showing the present state does not call SetFollowing;
    // the times item keeps the same order.
    followNew->setChecked(following_);
    connect(followNew, &QAction::toggled, this, &LogView::SetFollowing);
    QAction* times = menu.addAction(QStringLiteral("Pokaż czas nadejścia"));
    times->setCheckable(true);
    times->setChecked(showTimes_);
    connect(times, &QAction::toggled, this, &LogView::SetShowTimes);
}
