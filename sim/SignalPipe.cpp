/*
 * Carries SIGINT and SIGTERM from the handler into the event loop through a socket pair. The
 * descriptors are static because a plain handler function gets no object. A valid fds_[0] also
 * marks the pair as taken, so install() fails until a destructor has released it.
 */
#include "sim/SignalPipe.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sim
{

int SignalPipe::fds_[2] = {-1, -1};

SignalPipe::SignalPipe(QObject* parent) : QObject(parent) {}

SignalPipe::~SignalPipe()
{
    if (fds_[0] < 0)
        return;
    // The default actions come back before the descriptors close, so the handler cannot write to a
    // closed one.
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    ::close(fds_[0]);
    ::close(fds_[1]);
    fds_[0] = fds_[1] = -1;
}

bool SignalPipe::install()
{
    if (fds_[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0)
        return false;
    // A full pipe must not block the handler; a signal more or less does not matter then.
    ::fcntl(fds_[1], F_SETFL, ::fcntl(fds_[1], F_GETFL) | O_NONBLOCK);
    notifier_ = new QSocketNotifier(fds_[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &SignalPipe::readSignal);

    struct sigaction action = {};
    action.sa_handler = &SignalPipe::onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

void SignalPipe::onSignal(int signal)
{
    // write() may change errno, which the interrupted code could be about to read.
    const int saved = errno;
    const char byte = char(signal);
    [[maybe_unused]] const ssize_t written = ::write(fds_[1], &byte, 1);
    errno = saved;
}

void SignalPipe::readSignal()
{
    char byte = 0;
    if (::read(fds_[0], &byte, 1) == 1)
        Q_EMIT stopRequested(int(byte));
}

} // namespace sim
