#pragma once

#include "sim/Device.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

namespace sim
{

// Runs the device's seconds against real time: one device second every
// tickMs milliseconds. It counts from the elapsed time rather than from timer
// events, so that a busy moment or a fast scale loses no device seconds.
class Ticker : public QObject
{
    Q_OBJECT
public:
    Ticker(Device& device, int tickMs, QObject* parent = nullptr);
    void start();

private:
    void catchUp();

    Device& device_;
    int tickMs_;
    QTimer timer_;
    QElapsedTimer elapsed_;
    qint64 done_ = 0;
};

} // namespace sim
