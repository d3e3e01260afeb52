#include "link/TcpConnection.h"

#include "model/Error.h"

#include <QNetworkProxy>
#include <QTcpSocket>
#include <cerrno>
#include <cstring>
#include <limits>
#include <poll.h>
#include <sys/socket.h>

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

} // namespace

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
    TcpConnection()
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

    void Open(const QString& host, quint16 port, int timeoutMs)
    {
        socket_.connectToHost(host, port);
        if (!socket_.waitForConnected(std::max(timeoutMs, 0))) {
            const auto error = socket_.error();
            Close();
            throw Error(SocketErrorText(error));
        }
    }

    IoResult Write(QByteArrayView block, QDeadlineTimer deadline) override
    {
        if (socket_.state() != QAbstractSocket::ConnectedState)
            return lost();
        if (takeSocketError())
            return IoResult::Failed;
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
        for (;;) {
            if (socket_.bytesAvailable() > 0) {
                into += socket_.readAll();
                return IoResult::Done;
            }
            if (socket_.state() != QAbstractSocket::ConnectedState)
                return lost();
            // The wait is the system's, so that the socket's error is taken
            // before Qt reads; Qt then reads what has arrived, or the close.
            pollfd watched{int(socket_.socketDescriptor()), POLLIN, 0};
            const int ready = ::poll(&watched, 1, WaitMs(deadline));
            if (ready > 0) {
                if (takeSocketError())
                    return IoResult::Failed;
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
        for (int round = 0; round < 16; ++round) {
            socket_.readAll();
            if (socket_.state() != QAbstractSocket::ConnectedState)
                return lost();
            if (takeSocketError())
                return IoResult::Failed;
            if (!socket_.waitForReadyRead(0))
                break;
        }
        socket_.readAll();
        return socket_.state() == QAbstractSocket::ConnectedState ? IoResult::Done : lost();
    }

    bool IsOpen() const override { return socket_.state() == QAbstractSocket::ConnectedState; }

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
    bool takeSocketError()
    {
        const qintptr fd = socket_.socketDescriptor();
        if (fd < 0)
            return false;
        char byte;
        if (::recv(int(fd), &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0 || errno == EAGAIN ||
            errno == EWOULDBLOCK || errno == EINTR)
            return false;
        failure_ = errno;
        Close();
        return true;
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

    QTcpSocket socket_;
    QMetaObject::Connection peerWatch_;
    int failure_ = EIO; // the system's error number of the last failure
};

TcpConnector::TcpConnector() = default;
TcpConnector::~TcpConnector() = default;

Connection& TcpConnector::Open(const QString& host, quint16 port, int timeoutMs)
{
    connection_.reset();
    auto connection = std::make_unique<TcpConnection>();
    connection->Open(host, port, timeoutMs);
    connection_ = std::move(connection);
    return *connection_;
}
