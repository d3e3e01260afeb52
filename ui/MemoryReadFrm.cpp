#include "ui/MemoryReadFrm.h"

#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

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
    connect(abortButton, &QPushButton::clicked, this, [this] { stop_ = true; });
    showCount();
    setMinimumWidth(280);
}

void TMemoryReadForm::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (!started_) {
        started_ = true;
        QTimer::singleShot(0, this, [this] { next(); });
    }
}

// One reply a turn of the event loop; the next is asked for only once this
// one has been taken apart, so the steps never overlap.
void TMemoryReadForm::next()
{
    if (ended_)
        return;
    if (stop_ || !isVisible()) {
        ended_ = true;
        reject();
        return;
    }
    bool more = false;
    try {
        more = step_();
    } catch (...) {
        error_ = std::current_exception();
        ended_ = true;
        showCount();
        reject();
        return;
    }
    showCount();
    if (!more) {
        ended_ = true;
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
