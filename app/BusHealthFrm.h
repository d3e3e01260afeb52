#pragma once

#include <QWidget>
#include <functional>
#include <vector>

class BusHealth;
class QTableWidget;
class QTimer;

// The window "Stan magistrali": a row for every present module with the time
// of its last good exchange, its median and worst reply time, its repeats and
// its failures. Not modal; refreshed every second while it is open.
class TBusHealthForm : public QWidget
{
    Q_OBJECT
public:
    TBusHealthForm(QWidget* parent, const BusHealth& health,
                   std::function<std::vector<int>()> modules);

    // Reads the figures again.
    void Refresh();
    QTableWidget* Table() const { return table_; }

private:
    const BusHealth& health_;
    std::function<std::vector<int>()> modules_;
    QTableWidget* table_ = nullptr;
    QTimer* timer_ = nullptr;
};
