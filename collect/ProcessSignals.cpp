/*
 * Carries a Unix signal into the event loop: the handler writes one byte to a socket pair, and a
 * notifier on the other end wakes the loop, which emits the signal's number. The pair is static
 * because a signal handler is given no object.
 */
#include "collect/ProcessSignals.h"

#include <QSocketNotifier>
#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

int ProcessSignals::fds_[2] = {-1, -1};

namespace
{

constexpr std::array<int, 4> Handled{SIGTERM, SIGINT, SIGHUP, SIGUSR1};

} // namespace

ProcessSignals::ProcessSignals(QObject* parent) : QObject(parent) {}

ProcessSignals::~ProcessSignals()
{
    if (fds_[0] < 0)
        return;
    struct sigaction action = {};
    // The default actions come back before the descriptors close, so a later signal does not run a
    // handler whose descriptor is gone.
    action.sa_handler = SIG_DFL;
    for (const int s : Handled)
        sigaction(s, &action, nullptr);
    ::close(fds_[0]);
    ::close(fds_[1]);
    fds_[0] = fds_[1] = -1;
}

bool ProcessSignals::Install()
{
    if (fds_[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0)
        return false;
    // A full pipe must not block the handler: a signal more or less does not
    // matter then.
    ::fcntl(fds_[1], F_SETFL, ::fcntl(fds_[1], F_GETFL) | O_NONBLOCK);
    notifier_ = new QSocketNotifier(fds_[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &ProcessSignals::read);
    struct sigaction action = {};
    action.sa_handler = &ProcessSignals::onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int s : Handled)
        if (sigaction(s, &action, nullptr) != 0)
            return false;
    return true;
}

void ProcessSignals::onSignal(int signal)
{
    // The interrupted code may still have to read errno, which write can change.
    const int saved = errno;
    const char byte = char(signal);
    [[maybe_unused]] const ssize_t written = ::write(fds_[1], &byte, 1);
    errno = saved;
}

void ProcessSignals::read()
{
    // One byte an activation: the notifier fires again while more wait, so signals come out
    // singly, in order.
    char byte = 0;
    if (::read(fds_[0], &byte, 1) == 1)
        Q_EMIT Received(int(byte));
}
