/*
 * Serves one client at a time from the Qt event loop. Bytes go from the socket into a buffer, are
 * cut into lines, and each command gets its fate from the fault plan before the device answers it;
 * the reply leaves at once or after a delay. The flags waiting_ and closing_ stop the reading
 * loop, and whatever clears waiting_ must start the loop again. When a connection ends, the next
 * pending one is taken.
 */
#include "sim/SimServer.h"

#include "sim/Commands.h"

#include <QDateTime>
#include <QTimer>
#include <bit>
#include <cstdio>

namespace sim
{
namespace
{

// The client's line length limit: bytes before the LF, a CR included.
constexpr qsizetype kLineLimit = 16384;
constexpr qint64 kReadChunk = 64LL * 1024;
// A client that sends without reading its replies is not read further until
// it has taken some: the replies would otherwise pile up here.
constexpr qint64 kWriteBacklog = 1024LL * 1024;

// Strips blanks and control characters, the CR before the LF included. The cast matters where char
// is signed: bytes from 0x80 up would compare as negative and be cut off too.
QByteArray Trimmed(const QByteArray& line)
{
    qsizetype begin = 0;
    qsizetype end = line.size();
    while (begin < end && quint8(line[begin]) <= 32)
        ++begin;
    while (end > begin && quint8(line[end - 1]) <= 32)
        --end;
    return line.sliced(begin, end - begin);
}

// A backslash is escaped as well, as \x5c, so a printed \x09 can only mean a tab byte.
QByteArray Printable(const QByteArray& bytes)
{
    QByteArray text;
    for (char c : bytes) {
        const quint8 b = quint8(c);
        if (b >= 32 && b < 127 && c != '\\')
            text += c;
        else
            text += "\\x" + QByteArray::number(b, 16).rightJustified(2, '0');
    }
    return text;
}

} // namespace

SimServer::SimServer(Device& device, const FaultPlan& faults, QObject* parent)
    : QObject(parent), device_(device), faults_(faults)
{
    connect(&server_, &QTcpServer::newConnection, this, &SimServer::acceptNext);
}

bool SimServer::listen(const QHostAddress& address, quint16 port)
{
    return server_.listen(address, port);
}

void SimServer::acceptNext()
{
    if (socket_)
        return;
    QTcpSocket* socket = server_.nextPendingConnection();
    if (!socket) {
        server_.resumeAccepting();
        return;
    }
    server_.pauseAccepting();
    socket_ = socket;
    if (passLog_) {
        // The highest set bit: for modules 0, 1, 2 and 5 the mask is 0x27 with 26 leading zeros,
        // and 31 - 26 = 5.
        const int highest = 31 - std::countl_zero(device_.moduleMask());
        passes_ = std::make_unique<PassLog::Connection>(
            passLog_, server_.serverPort(), std::countr_zero(device_.moduleMask()), highest);
    }
    // A delayed reply remembers its session number, so one left from an earlier connection is not
    // sent into this one.
    ++session_;
    commands_ = 0;
    buffer_.clear();
    discarding_ = waiting_ = closing_ = false;
    socket->setReadBufferSize(kReadChunk);
    connect(socket, &QTcpSocket::readyRead, this, &SimServer::readCommands);
    // Taking up again after a full write backlog depends on this signal: the client may have sent
    // everything already, and no readyRead would follow.
    connect(socket, &QTcpSocket::bytesWritten, this, &SimServer::readCommands);
    // Queued, so that a close from inside a reply never pulls the socket away
    // under the code that is still writing to it.
    connect(
        socket, &QTcpSocket::disconnected, this, [this, socket] { endSession(socket); },
        Qt::QueuedConnection);
    log("connection from " + socket->peerAddress().toString().toLatin1() + ':' +
        QByteArray::number(socket->peerPort()));
    // One that waited in the pending list may have lost its peer already, its
    // disconnected signal gone out before anything was connected to it.
    if (socket->state() != QAbstractSocket::ConnectedState) {
        QMetaObject::invokeMethod(
            this, [this, socket] { endSession(socket); }, Qt::QueuedConnection);
        return;
    }
    // Commands may have arrived before readyRead was connected.
    readCommands();
}

void SimServer::endSession(QTcpSocket* socket)
{
    // May be called twice for one socket, by the signal and by the check in acceptNext(); the
    // second call must not end the next client's session.
    if (socket != socket_)
        return;
    log("connection closed");
    passes_.reset();
    socket_ = nullptr;
    ++session_;
    socket->deleteLater();
    acceptNext();
}

void SimServer::readCommands()
{
    while (socket_ && !closing_ && !waiting_) {
        if (socket_->bytesToWrite() > kWriteBacklog)
            return; // bytesWritten brings us back
        QByteArray line;
        if (takeLine(line)) {
            handle(line);
            continue;
        }
        if (socket_->bytesAvailable() == 0)
            return;
        buffer_ += socket_->read(kReadChunk);
    }
}

bool SimServer::takeLine(QByteArray& line)
{
    for (;;) {
        const qsizetype lf = buffer_.indexOf('\n');
        if (lf < 0) {
            // An endless line is thrown away piece by piece, so the buffer stays bounded. The flag
            // stays set until the LF, whose line is then dropped even if its last piece is short.
            if (buffer_.size() > kLineLimit)
                discarding_ = true;
            if (discarding_)
                buffer_.clear();
            return false;
        }
        const QByteArray raw = buffer_.left(lf);
        buffer_.remove(0, lf + 1);
        if (discarding_ || raw.size() > kLineLimit) {
            discarding_ = false;
            log("(dropped a line over 16384 bytes)");
            continue;
        }
        line = Trimmed(raw);
        if (!line.isEmpty())
            return true;
    }
}

void SimServer::handle(const QByteArray& command)
{
    // Commands count from 1 in each connection, unanswered ones included; blank lines never get
    // here.
    const int n = ++commands_;
    log("<< " + Printable(command));
    const Fate fate = FateOf(faults_, n);
    if (fate == Fate::Silent) {
        log("(silent: no reply)");
        return;
    }
    const QByteArray reply = fate == Fate::Error     ? QByteArray(kErrorReply)
                             : fate == Fate::Timeout ? QByteArray(kTimeoutReply)
                                                     : Answer(device_, command);
    if (passes_)
        passes_->exchanged(command, reply, QDateTime::currentMSecsSinceEpoch());
    if (fate == Fate::CutAndClose) {
        deliver(CutReply(reply, faults_.blankLines), true);
        return;
    }
    const bool multiline = faults_.multilineEvery > 0 && n % faults_.multilineEvery == 0;
    deliver(WireReply(reply, faults_.blankLines, multiline), n == faults_.closeAfter);
}

void SimServer::deliver(const QByteArray& bytes, bool close)
{
    if (faults_.delayMs <= 0) {
        send(bytes, close);
        return;
    }
    // No further command is read until the reply is out, which keeps the replies in order.
    waiting_ = true;
    QTimer::singleShot(faults_.delayMs, this, [this, session = session_, bytes, close] {
        if (session != session_ || !socket_)
            return;
        waiting_ = false;
        send(bytes, close);
        readCommands();
    });
}

void SimServer::send(const QByteArray& bytes, bool close)
{
    log(">> " + Printable(bytes.endsWith("\r\n") ? bytes.chopped(2) : bytes));
    socket_->write(bytes);
    if (close) {
        log("(closing the connection)");
        // Commands still in the buffer stay unanswered; disconnectFromHost() sends what is already
        // written before it closes.
        closing_ = true;
        socket_->disconnectFromHost();
    }
}

void SimServer::log(const QByteArray& text) const
{
    if (!verbose_)
        return;
    std::fputs(logPrefix_.constData(), stdout);
    std::fputs(text.constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace sim
