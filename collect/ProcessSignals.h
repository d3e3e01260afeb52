#pragma once

#include <QObject>

class QSocketNotifier;

// SIGTERM, SIGINT, SIGHUP and SIGUSR1 as a Qt signal on the thread that made
// the object: the handler only writes the signal's number into a socket
// pair, and the event loop reads it.
class ProcessSignals final : public QObject
{
    Q_OBJECT
public:
    explicit ProcessSignals(QObject* parent = nullptr);
    ~ProcessSignals() override;

    // False when the socket pair or a handler could not be set up.
    bool Install();

Q_SIGNALS:
    void Received(int signal);

private:
    static void onSignal(int signal);
    void read();

    static int fds_[2];
    QSocketNotifier* notifier_ = nullptr;
};
