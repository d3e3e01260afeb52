#include "link/TcpConnection.h"

#include "model/Error.h"
#include "protocol/Wire.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// For the failures where Qt leaves only its error class: the number of the
// class's usual cause.
int SystemErrorNumber(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return ECONNREFUSED;
    case QAbstractSocket::RemoteHostClosedError:
        return ECONNRESET;
    case QAbstractSocket::HostNotFoundError:
        return EHOSTUNREACH;
    case QAbstractSocket::SocketAccessError:
        return EACCES;
    case QAbstractSocket::SocketResourceError:
        return ENOBUFS;
    case QAbstractSocket::SocketTimeoutError:
        return ETIMEDOUT;
    case QAbstractSocket::AddressInUseError:
        return EADDRINUSE;
    case QAbstractSocket::SocketAddressNotAvailableError:
        return EADDRNOTAVAIL;
    case QAbstractSocket::UnsupportedSocketOperationError:
        return EOPNOTSUPP;
    default:
        return EIO;
    }
}

// QDeadlineTimer counts in 64 bits, the waits of QAbstractSocket take an int
// where -1 means "for ever"; an expired deadline must poll, not wait for ever.
int WaitMs(QDeadlineTimer deadline)
{
    if (deadline.isForever())
        return -1;
    return int(std::min<qint64>(deadline.remainingTime(), std::numeric_limits<int>::max()));
}

// The first address of the host: an address text as it stands, a name as the
// system's resolver gives it.
QHostAddress AddressOf(const QString& host)
{
    QHostAddress address(host);
    if (!address.isNull())
        return address;
    const QList<QHostAddress> found = QHostInfo::fromName(host).addresses();
    for (const QHostAddress& a : found) {
        if (a.protocol() == QAbstractSocket::IPv4Protocol ||
            a.protocol() == QAbstractSocket::IPv6Protocol)
            return a;
    }
    return {};
}

} // namespace

WaitInterrupt::WaitInterrupt() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WaitInterrupt::~WaitInterrupt()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void WaitInterrupt::Raise()
{
    const quint64 one = 1;
    [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof one);
    raised_.store(true);
}

void WaitInterrupt::Clear()
{
    // A raise between its write and its flag is read by the next clear; the
    // wait it ends meanwhile ends as a raise just after this clear would end it.
    if (!raised_.exchange(false))
        return;
    quint64 count;
    [[maybe_unused]] const auto read = ::read(fd_, &count, sizeof count);
}

QString SocketErrorText(int systemError)
{
    return QStringLiteral("Socket Error # %1 %2")
        .arg(systemError)
        .arg(QString::fromLocal8Bit(std::strerror(systemError)));
}

QString SocketErrorText(QAbstractSocket::SocketError error)
{
    return SocketErrorText(SystemErrorNumber(error));
}

class TcpConnection final : public Connection
{
public:
    explicit TcpConnection(const WaitInterrupt& interrupt) : interrupt_(interrupt)
    {
        // A proxy set for the desktop's browsers must not divert the MASTER.
        socket_.setProxy(QNetworkProxy::NoProxy);
        // The socket also reads while the event loop runs between exchanges;
        // a close seen there is the MASTER's, since our own closes disconnect first.
        peerWatch_ =
            QObject::connect(&socket_, &QAbstractSocket::disconnected, [this] { PeerClosed(); });
    }

    // Not through the virtual Close(): no override may run on a half-destroyed object.
    ~TcpConnection() override { closeSocket(); }

    // The system's own connect, waited for beside the interrupt, so that the
    // operator can end it and a failure carries the system's error number;
    // the socket then takes the connected descriptor.
    void Open(const QString& host, quint16 port, int timeoutMs)
    {
        const QDeadlineTimer deadline(std::max(timeoutMs, 0));
        const QHostAddress address = AddressOf(host);
        if (address.isNull())
            throw Error(SocketErrorText(QAbstractSocket::HostNotFoundError));
        sockaddr_storage peer{};
        socklen_t length = 0;
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            auto* in = reinterpret_cast<sockaddr_in*>(&peer);
            in->sin_family = AF_INET;
            in->sin_port = htons(port);
            in->sin_addr.s_addr = htonl(address.toIPv4Address());
            length = sizeof *in;
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&peer);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(port);
            const Q_IPV6ADDR bytes = address.toIPv6Address();
            std::memcpy(&in6->sin6_addr, &bytes, sizeof bytes);
            in6->sin6_scope_id = address.scopeId().toUInt();
            length = sizeof *in6;
        }
        const int fd = ::socket(peer.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            throw Error(SocketErrorText(errno));
        const auto fail = [fd](const QString& text) {
            ::close(fd);
            throw Error(text);
        };
        if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), length) != 0 && errno != EINPROGRESS)
            fail(SocketErrorText(errno));
        for (;;) {
            pollfd watched[2] = {{fd, POLLOUT, 0}, {interrupt_.Fd(), POLLIN, 0}};
            const int ready = ::poll(watched, 2, WaitMs(deadline));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0)
                fail(SocketErrorText(errno));
            if (watched[1].revents != 0)
                fail(LinkText::Interrupted);
            if (watched[0].revents != 0)
                break;
            if (deadline.hasExpired())
                fail(SocketErrorText(ETIMEDOUT));
        }
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
            error = errno;
        if (error != 0)
            fail(SocketErrorText(error));
        if (!socket_.setSocketDescriptor(fd))
            fail(SocketErrorText(socket_.error()));
    }

    IoResult Write(QByteArrayView block, QDeadlineTimer deadline) override
    {
        if (socket_.state() != QAbstractSocket::ConnectedState)
            return lost();
        // Right after DiscardArrived found the socket quiet, the system has
        // nothing to report that it did not report then.
        if (!std::exchange(quiet_, false) && takeSocketError())
            return IoResult::Failed;
        // While Qt holds nothing unsent, the line goes to the system at once:
        // Qt's own write would switch its write notifier on and off, and each
        // switch wakes this thread's (unused) event dispatcher. What the system
        // does not take now, or refuses, goes through Qt as before, which
        // reports the failure as it always has.
        if (socket_.bytesToWrite() == 0) {
            const int fd = int(socket_.socketDescriptor());
            while (!block.isEmpty()) {
                const ssize_t sent = ::send(fd, block.data(), size_t(block.size()), MSG_NOSIGNAL);
                if (sent > 0)
                    block = block.sliced(sent);
                else if (sent < 0 && errno == EINTR)
                    continue;
                else
                    break;
            }
            if (block.isEmpty())
                return IoResult::Done;
        }
        if (socket_.write(block.data(), block.size()) != block.size())
            return lost();
        socket_.flush();
        while (socket_.bytesToWrite() > 0) {
            if (socket_.waitForBytesWritten(WaitMs(deadline)))
                continue;
            if (socket_.state() != QAbstractSocket::ConnectedState)
                return lost();
            if (deadline.hasExpired()) {
                failure_ = ETIMEDOUT;
                return IoResult::Failed;
            }
        }
        return IoResult::Done;
    }

    IoResult Receive(QByteArray& into, QDeadlineTimer deadline) override
    {
        quiet_ = false;
        for (;;) {
            if (socket_.bytesAvailable() > 0) {
                into += socket_.readAll();
                return IoResult::Done;
            }
            if (socket_.state() != QAbstractSocket::ConnectedState)
                return lost();
            // The wait is the system's, so that the socket's error is taken
            // in the order the system reports it.
            pollfd watched[2] = {{int(socket_.socketDescriptor()), POLLIN, 0},
                                 {interrupt_.Fd(), POLLIN, 0}};
            const int ready = ::poll(watched, 2, WaitMs(deadline));
            if (ready > 0 && watched[1].revents != 0)
                return IoResult::Interrupted;
            if (ready > 0) {
                // Straight from the system, as Qt holds nothing: the bytes
                // come before an error or the close, as a read reports them.
                const ssize_t got = ::recv(int(socket_.socketDescriptor()), buffer_.get(),
                                           ReceiveBlock, MSG_DONTWAIT);
                if (got > 0) {
                    into.append(buffer_.get(), qsizetype(got));
                    return IoResult::Done;
                }
                if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                    continue;
                if (got < 0) {
                    failure_ = errno;
                    Close();
                    return IoResult::Failed;
                }
                // The MASTER's close: Qt reads it too and leaves the connected
                // state.
                socket_.waitForReadyRead(0);
                continue;
            }
            if (ready < 0 && errno != EINTR) {
                failure_ = errno;
                Close();
                return IoResult::Failed;
            }
            if (deadline.hasExpired())
                return IoResult::TimedOut;
        }
    }

    IoResult DiscardArrived() override
    {
        // What the socket holds, then what the system holds for it. The bound
        // keeps a MASTER that never stops sending from holding the window.
        quiet_ = false;
        for (int round = 0; round < 16; ++round) {
            socket_.readAll();
            if (socket_.state() != QAbstractSocket::ConnectedState)
                return lost();
            const Peeked peeked = peek();
            if (peeked == Peeked::Failed)
                return IoResult::Failed;
            // Nothing has arrived: there is nothing for Qt to read either.
            if (peeked == Peeked::Nothing) {
                quiet_ = true;
                return IoResult::Done;
            }
            if (!socket_.waitForReadyRead(0))
                break;
        }
        socket_.readAll();
        return socket_.state() == QAbstractSocket::ConnectedState ? IoResult::Done : lost();
    }

    bool IsOpen() const override { return socket_.state() == QAbstractSocket::ConnectedState; }

    int WatchDescriptor() const override { return int(socket_.socketDescriptor()); }

    void Close() override { closeSocket(); }

    QString FailureText() const override { return SocketErrorText(failure_); }

private:
    void closeSocket()
    {
        QObject::disconnect(peerWatch_);
        socket_.abort();
    }

    // Qt reads a reset connection as one closed by the MASTER, and the
    // system's error goes with that read. The socket is asked first, in the
    // order the system reports it (bytes that came before a reset are read
    // first): its pending error is kept, and the connection is closed.
    bool takeSocketError() { return peek() == Peeked::Failed; }

    // What the system holds for the socket, looked at without taking it: bytes
    // or the MASTER's close (Arrived), nothing yet, or an error, which is then
    // taken as above.
    enum class Peeked { Nothing, Arrived, Failed };
    Peeked peek()
    {
        const qintptr fd = socket_.socketDescriptor();
        if (fd < 0)
            return Peeked::Arrived;
        char byte;
        if (::recv(int(fd), &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0)
            return Peeked::Arrived;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return Peeked::Nothing;
        if (errno == EINTR)
            return Peeked::Arrived;
        failure_ = errno;
        Close();
        return Peeked::Failed;
    }

    // The socket has left the connected state: a close by the MASTER, or an
    // error after which Qt has closed it.
    IoResult lost()
    {
        const auto error = socket_.error();
        const bool closedByPeer = error == QAbstractSocket::RemoteHostClosedError ||
                                  error == QAbstractSocket::UnknownSocketError;
        Close();
        if (closedByPeer)
            return IoResult::Closed;
        failure_ = SystemErrorNumber(error);
        return IoResult::Failed;
    }

    const WaitInterrupt& interrupt_;
    QTcpSocket socket_;
    QMetaObject::Connection peerWatch_;
    int failure_ = EIO;  // the system's error number of the last failure
    bool quiet_ = false; // DiscardArrived found nothing, and nothing was done since
    static constexpr size_t ReceiveBlock = size_t(64) * 1024;
    std::unique_ptr<char[]> buffer_ = std::make_unique_for_overwrite<char[]>(ReceiveBlock);
};

TcpConnector::TcpConnector() = default;
TcpConnector::~TcpConnector() = default;

Connection& TcpConnector::Open(const QString& host, quint16 port, int timeoutMs)
{
    connection_.reset();
    auto connection = std::make_unique<TcpConnection>(interrupt_);
    connection->Open(host, port, timeoutMs);
    connection_ = std::move(connection);
    return *connection_;
}

void TcpConnector::Interrupt()
{
    interrupt_.Raise();
}

void TcpConnector::ClearInterrupt()
{
    interrupt_.Clear();
}
