#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QtGlobal>

class QWidget;

namespace ui
{

// The archive's conversion of a file of version 1 (a row a record) to packed
// blocks as the operator sees it: a progress dialog "Archiwum pomiarów"
// through the prompter, which holds nothing up (not modal, so the passes go on
// and every click elsewhere goes through) and has no cancel button: the
// conversion is one transaction on the archive's own thread, and a conversion
// that fails leaves the file as it was, so there is nothing to break off
// halfway that would not simply be done again at the next attempt.
//
// A file of a few hundred thousand records is converted in well under a
// second (bench_archive: 1.1 to 1.5 million records/s), and a dialog would
// only flash; a larger one is shown from its first report on, so the operator
// sees at once why the archive is not written yet, and a smaller one that
// still takes long (a slow disk) once it has gone on for half a second.
class ConversionProgress
{
public:
    static constexpr qint64 LargeFile = 500'000;
    static constexpr qint64 LongMs = 500;
    // The prompter's key of the dialog.
    static const QString Key;

    explicit ConversionProgress(QWidget* parent) : parent_(parent) {}

    // Records done of the total, as the station tells them: (0, total) first,
    // (total, total), which closes the dialog, last.
    void Report(qint64 done, qint64 total);
    // The conversion failed, or the archive fell behind: closes the dialog
    // (the archive's notice says why).
    void End();

    // The dialog's text for a count.
    static QString Text(qint64 done, qint64 total);

private:
    QWidget* parent_;
    QElapsedTimer begun_;
    bool shown_ = false;
};

} // namespace ui
