/*
 * Turns the conversion's record counts into prompter calls, opening a dialog only when the size or
 * the time spent warrants it.
 */
#include "ui/ConversionProgress.h"

#include "ui/Prompter.h"

#include <QLocale>

namespace ui
{

const QString ConversionProgress::Key = QStringLiteral("przekształcanie archiwum");

QString ConversionProgress::Text(qint64 done, qint64 total)
{
    const QLocale polish(QLocale::Polish);
    return QStringLiteral("Przekształcanie archiwum pomiarów do nowej wersji: %1 z %2 rekordów")
        .arg(polish.toString(done), polish.toString(total));
}

void ConversionProgress::Report(qint64 done, qint64 total)
{
    if (done == 0 || !begun_.isValid())
        begun_.start();
    if (done >= total) {
        End();
        return;
    }
    // With 200,000 records a report at 300 ms stops here and one at 500 ms goes on; once the
    // dialog is shown, neither limit is asked again.
    if (!shown_ && total < LargeFile && begun_.elapsed() < LongMs)
        return;
    if (Closing())
        return;
    prompter().Progress(parent_, Key, QStringLiteral("Archiwum pomiarów"), Text(done, total), done,
                        total);
    shown_ = true;
}

void ConversionProgress::End()
{
    begun_.invalidate();
    if (!shown_)
        return;
    shown_ = false;
    prompter().EndProgress(Key);
}

} // namespace ui
