#pragma once

#include "sim/Device.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <vector>

namespace sim
{

// Runs the devices' seconds against real time: one device second every
// tickMs milliseconds, the same second for every device. It counts from the
// elapsed time rather than from timer events, so that a busy moment or a fast
// scale loses no device seconds. One ticker serves every MASTER of the
// process: their seconds cost one timer between them.
class Ticker : public QObject
{
    Q_OBJECT
public:
    Ticker(Device& device, int tickMs, QObject* parent = nullptr);
    Ticker(std::vector<Device*> devices, int tickMs, QObject* parent = nullptr);
    // After this many device seconds from start() the clocks stand still and
    // nothing more is measured; below 0 (the default) they run for ever.
    void setLimit(qint64 seconds) { limit_ = seconds; }
    void start();

private:
    void catchUp();

    std::vector<Device*> devices_;
    int tickMs_;
    qint64 limit_ = -1;
    QTimer timer_;
    QElapsedTimer elapsed_;
    qint64 done_ = 0;
};

} // namespace sim
