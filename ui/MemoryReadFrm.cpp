/*
 * Drives a long read from a modal dialog, one step for each turn of the event loop, so the window
 * keeps painting and the abort button can be clicked between steps. The first showing starts the
 * clock and queues next(), which runs one step, refreshes the count and queues itself again until
 * the read is finished, stopped or failed. An exception from a step is kept while the dialog
 * closes, and the caller gets it by calling RethrowError afterwards.
 */
#include "ui/MemoryReadFrm.h"

#include "ui/WindowPlace.h"

#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

TMemoryReadForm::TMemoryReadForm(QWidget* parent, int module, std::function<bool()> step,
                                 std::function<qint64()> count)
    : QDialog(parent), step_(std::move(step)), count_(std::move(count))
{
    setWindowTitle(QStringLiteral("Odczytaj całą pamięć pomiarów"));
    auto* layout = new QVBoxLayout(this);
    auto* what = new QLabel(module == 0 ? QStringLiteral("Moduł: MASTER")
                                        : QStringLiteral("Moduł: SLAVE %1").arg(module),
                            this);
    layout->addWidget(what);
    countLabel = new QLabel(this);
    countLabel->setObjectName(QStringLiteral("Label1"));
    layout->addWidget(countLabel);
    abortButton = new QPushButton(QStringLiteral("Przerwij"), this);
    abortButton->setObjectName(QStringLiteral("Button1"));
    layout->addWidget(abortButton);
    // Only a flag is set: a step under way runs to its end, and next() sees the flag on its
    // following turn.
    connect(abortButton, &QPushButton::clicked, this, [this] { stop_ = true; });
    showCount();
    setMinimumWidth(std::max(280, ui::CaptionWidth(windowTitle())));
}

void TMemoryReadForm::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // A show event may come more than once; a second chain of steps beside the first would break
    // their order.
    if (!started_) {
        started_ = true;
        clock_.start();
        // Queued, so that showing ends before the first step can hold the loop; with the dialog as
        // context, the call is dropped if the dialog is destroyed first.
        QTimer::singleShot(0, this, [this] { next(); });
    }
}

// One reply a turn of the event loop; the next is asked for only once this
// one has been taken apart, so the steps never overlap.
void TMemoryReadForm::next()
{
    if (ended_)
        return;
    // Escape hides the dialog without setting stop_, so a hidden dialog ends the read as well.
    if (stop_ || !isVisible()) {
        ended_ = true;
        elapsedMs_ = clock_.elapsed();
        reject();
        return;
    }
    bool more = false;
    try {
        more = step_();
    } catch (...) {
        // Kept and not let through, as an exception must not travel through Qt's event loop.
        error_ = std::current_exception();
        ended_ = true;
        elapsedMs_ = clock_.elapsed();
        showCount();
        reject();
        return;
    }
    showCount();
    if (!more) {
        ended_ = true;
        elapsedMs_ = clock_.elapsed();
        accept();
        return;
    }
    QTimer::singleShot(0, this, [this] { next(); });
}

void TMemoryReadForm::showCount()
{
    countLabel->setText(QStringLiteral("Odczytano rekordów: %1").arg(count_ ? count_() : 0));
}

void TMemoryReadForm::RethrowError() const
{
    if (error_)
        std::rethrow_exception(error_);
}

namespace
{

// Thousands apart by a blank, as Polish writes them: 123 456.
QString Grouped(qint64 n)
{
    QString digits = QString::number(n < 0 ? -n : n);
    // Works from the right, so places not yet handled do not move: 1234567 becomes "1234 567" at
    // 4, then "1 234 567" at 1.
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3)
        digits.insert(at, u' ');
    return n < 0 ? u'-' + digits : digits;
}

// "rekord", "rekordy", "rekordów" as the number asks.
QString Records(qint64 n)
{
    if (n == 1)
        return QStringLiteral("rekord");
    const qint64 units = n % 10;
    const qint64 tens = n % 100;
    // 2 to 4 take "rekordy", except in the teens: 22 gives "rekordy", while 12 and 112 both leave
    // 12 in tens and give "rekordów".
    return units >= 2 && units <= 4 && (tens < 12 || tens > 14) ? QStringLiteral("rekordy")
                                                                : QStringLiteral("rekordów");
}

} // namespace

QString MemoryReadSummary(qint64 read, qint64 fresh, qint64 elapsedMs)
{
    // A negative time counts as 0 and part seconds are dropped: 42 900 ms gives 0:42, and 3 725
    // 000 ms gives 1:02:05.
    const qint64 seconds = std::max<qint64>(elapsedMs, 0) / 1000;
    const QString two = QStringLiteral("%1").arg(seconds % 60, 2, 10, QChar(u'0'));
    const QString time = seconds >= 3600 ? QStringLiteral("%1:%2:%3")
                                               .arg(seconds / 3600)
                                               .arg((seconds / 60) % 60, 2, 10, QChar(u'0'))
                                               .arg(two)
                                         : QStringLiteral("%1:%2").arg(seconds / 60).arg(two);
    return QStringLiteral("Odczytano %1 %2, nowych w archiwum: %3, w czasie %4")
        .arg(Grouped(read), Records(read), Grouped(fresh), time);
}
