#pragma once

#include <QObject>
#include <QSocketNotifier>

namespace sim
{

// SIGINT and SIGTERM as a Qt signal. The handler only writes the signal's
// number into a socket pair; the event loop reads it and emits stopRequested.
class SignalPipe : public QObject
{
    Q_OBJECT
public:
    explicit SignalPipe(QObject* parent = nullptr);
    ~SignalPipe() override;

    // False when the socket pair or the handlers could not be set up.
    bool install();

Q_SIGNALS:
    void stopRequested(int signal);

private:
    static void onSignal(int signal);
    void readSignal();

    static int fds_[2];
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace sim
