#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <exception>
#include <functional>

class QLabel;
class QPushButton;

// The progress of "Odczytaj całą pamięć pomiarów": the records read so far and
// "Przerwij". Once shown it runs the read one reply at a time, each step from
// the dialog's own event loop, and closes itself: accepted when the read came
// to its end, rejected when it was ended or failed. "Przerwij" ends it after
// the reply under way.
class TMemoryReadForm : public QDialog
{
    Q_OBJECT
public:
    // `step` reads one reply and says whether there is more; `count` the
    // records read so far.
    TMemoryReadForm(QWidget* parent, int module, std::function<bool()> step,
                    std::function<qint64()> count);

    QLabel* countLabel;
    QPushButton* abortButton; // "Przerwij"

    // The error that ended the read, thrown again on the caller's side.
    void RethrowError() const;
    // How long the read went on, from its first request to its end, ms.
    qint64 ElapsedMs() const { return elapsedMs_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void next();
    void showCount();

    std::function<bool()> step_;
    std::function<qint64()> count_;
    std::exception_ptr error_;
    bool started_ = false;
    bool ended_ = false;
    bool stop_ = false;
    QElapsedTimer clock_;
    qint64 elapsedMs_ = 0;
};

// What the read came to, told once it has ended: "Odczytano 123 456 rekordów,
// nowych w archiwum: 1 234, w czasie 0:42" (the time as m:ss, h:mm:ss from
// an hour on).
QString MemoryReadSummary(qint64 read, qint64 fresh, qint64 elapsedMs);
