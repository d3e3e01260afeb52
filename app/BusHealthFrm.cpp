/*
 * Shows the health figures of the bus in a table that a one-second timer brings up to date. The
 * constructor builds the table, starts the timer and calls Refresh, which asks the modules_
 * callback for the row list and health_ for each row's figures, so the rows follow the modules as
 * they come and go. The window keeps only a reference to the health object, which must therefore
 * outlive it.
 */
#include "app/BusHealthFrm.h"

#include "link/BusHealth.h"
#include "ui/WindowPlace.h"

#include <QDateTime>
#include <QHeaderView>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

TBusHealthForm::TBusHealthForm(QWidget* parent, const BusHealth& health,
                               std::function<std::vector<int>()> modules)
    : QWidget(parent, Qt::Window), health_(health), modules_(std::move(modules))
{
    // Closing deletes the window and, as its children, the table and the timer, so refreshing ends
    // there and a plain pointer to the window must not be used afterwards.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Stan magistrali"));
    resize(640, 360);
    // Beside a main window near the screen's edge, the window manager would
    // put part of it off the screen.
    ui::PlaceOnScreen(*this);
    table_ = new QTableWidget(this);
    table_->setAccessibleName(QStringLiteral("Stan modułów magistrali"));
    table_->setColumnCount(6);
    table_->setHorizontalHeaderLabels(
        {QStringLiteral("Moduł"), QStringLiteral("Ostatnia poprawna wymiana"),
         QStringLiteral("Mediana odpowiedzi"), QStringLiteral("Najdłuższa odpowiedź"),
         QStringLiteral("Powtórzenia"), QStringLiteral("Błędy")});
    table_->verticalHeader()->hide();
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(table_);
    timer_ = new QTimer(this);
    timer_->setInterval(1000);
    connect(timer_, &QTimer::timeout, this, &TBusHealthForm::Refresh);
    timer_->start();
    // The timer first fires after a second; this call fills the table at once.
    Refresh();
}

void TBusHealthForm::Refresh()
{
    const std::vector<int> modules = modules_();
    // Rows beyond the new count go with their items; added rows start without items.
    table_->setRowCount(int(modules.size()));
    // One clock reading serves all the rows, so their ages can be compared.
    const qint64 now = health_.NowMs();
    for (size_t r = 0; r < modules.size(); ++r) {
        const int m = modules[r];
        const BusHealth::Module& h = health_.Of(m);
        // A negative time means no good exchange yet. The age drops the part-second: 2999 ms ago
        // reads as 2 s.
        const QString last =
            h.lastGoodMs < 0 ? QStringLiteral("brak")
                             : QDateTime::fromMSecsSinceEpoch(h.lastGoodMs)
                                       .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
                                   QStringLiteral(" (%1 s temu)").arg((now - h.lastGoodMs) / 1000);
        // In the order of the header labels; a new column must be added to both and to the two
        // counts of 6. Without samples HealthMs gets -1 instead of worstUs.
        const QString texts[] = {m == 0 ? QStringLiteral("Master")
                                        : QStringLiteral("Slave %1").arg(m),
                                 last,
                                 HealthMs(health_.MedianUs(m)),
                                 HealthMs(h.samples ? h.worstUs : -1),
                                 QString::number(h.repeats),
                                 QString::number(h.failures)};
        for (int c = 0; c < 6; ++c) {
            QTableWidgetItem* item = table_->item(int(r), c);
            // A cell of a new row has no item yet. The table owns the item from setItem on, and
            // later refreshes reuse it.
            if (!item) {
                item = new QTableWidgetItem;
                table_->setItem(int(r), c, item);
            }
            if (item->text() != texts[c])
                item->setText(texts[c]);
        }
    }
}
