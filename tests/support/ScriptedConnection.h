#pragma once

#include "link/Connection.h"
#include "link/TcpConnection.h"
#include "model/Error.h"

#include <QList>
#include <deque>

// A MASTER played from a script, for tests: each command written takes the
// next scripted answer. Nothing waits for real; a wait with nothing to deliver
// ends as the answer says at once.
class ScriptedConnection : public Connection
{
public:
    // What a wait meets once every byte of the answer has been delivered.
    enum class Then { Silence, Close, Fail };

    struct Answer {
        QList<QByteArray> pieces; // one piece arrives at each wait
        Then then = Then::Silence;
        IoResult write = IoResult::Done; // Closed or Failed: writing the command fails
    };

    // The reply arrives whole.
    ScriptedConnection& Reply(const QByteArray& bytes) { return Push({{bytes}}); }

    // The reply drips in, `size` bytes at each wait.
    ScriptedConnection& Drip(const QByteArray& bytes, qsizetype size)
    {
        Answer answer;
        for (qsizetype at = 0; at < bytes.size(); at += size)
            answer.pieces.append(bytes.mid(at, size));
        return Push(answer);
    }

    // No byte comes (or `bytes` come and then nothing).
    ScriptedConnection& NoReply(const QByteArray& bytes = {})
    {
        return Push({bytes.isEmpty() ? QList<QByteArray>{} : QList<QByteArray>{bytes}});
    }

    // `bytes` come, then the MASTER closes the connection.
    ScriptedConnection& CloseAfter(const QByteArray& bytes)
    {
        return Push(
            {bytes.isEmpty() ? QList<QByteArray>{} : QList<QByteArray>{bytes}, Then::Close});
    }

    // `bytes` come, then the socket fails.
    ScriptedConnection& FailAfter(const QByteArray& bytes)
    {
        return Push({bytes.isEmpty() ? QList<QByteArray>{} : QList<QByteArray>{bytes}, Then::Fail});
    }

    // Writing the next command fails: Closed (the MASTER has gone) or Failed.
    ScriptedConnection& FailWrite(IoResult how) { return Push({{}, Then::Silence, how}); }

    ScriptedConnection& Push(const Answer& answer)
    {
        answers_.push_back(answer);
        return *this;
    }

    // Bytes that arrive between exchanges, such as a reply that came too late.
    void Arrive(const QByteArray& bytes) { arrived_.push_back(bytes); }

    // The MASTER closes the connection while nothing is awaited; the socket
    // notices it on its own.
    void CloseByPeer()
    {
        open_ = false;
        PeerClosed();
    }

    void Reopen()
    {
        open_ = true;
        arrived_.clear();
        then_ = Then::Silence;
    }

    IoResult Write(QByteArrayView block, QDeadlineTimer) override
    {
        if (!open_)
            return IoResult::Closed;
        Answer answer = answers_.empty() ? Answer{} : answers_.front();
        if (!answers_.empty())
            answers_.pop_front();
        if (answer.write != IoResult::Done) {
            open_ = false;
            return answer.write;
        }
        written.append(block.toByteArray());
        for (const QByteArray& piece : answer.pieces)
            arrived_.push_back(piece);
        then_ = answer.then;
        return IoResult::Done;
    }

    IoResult Receive(QByteArray& into, QDeadlineTimer) override
    {
        ++waits;
        if (!open_)
            return IoResult::Closed;
        if (!arrived_.empty()) {
            into += arrived_.front();
            arrived_.pop_front();
            return IoResult::Done;
        }
        switch (then_) {
        case Then::Silence:
            return IoResult::TimedOut;
        case Then::Close:
            open_ = false;
            return IoResult::Closed;
        case Then::Fail:
            open_ = false;
            return IoResult::Failed;
        }
        return IoResult::TimedOut;
    }

    IoResult DiscardArrived() override
    {
        for (const QByteArray& piece : arrived_)
            discarded += piece;
        arrived_.clear();
        return open_ ? IoResult::Done : IoResult::Closed;
    }

    bool IsOpen() const override { return open_; }
    void Close() override { open_ = false; }
    QString FailureText() const override { return SocketErrorText(QAbstractSocket::NetworkError); }

    QList<QByteArray> written; // every command line written, in order
    QByteArray discarded;      // bytes dropped unread before a command was written
    int waits = 0;             // calls of Receive

private:
    std::deque<Answer> answers_;
    std::deque<QByteArray> arrived_;
    Then then_ = Then::Silence;
    bool open_ = false;
};

// Hands out the one scripted connection; `refuse` makes the next opening fail
// as a refused connection does.
class ScriptedConnector : public Connector
{
public:
    Connection& Open(const QString& host, quint16 port, int) override
    {
        ++opens;
        this->host = host;
        this->port = port;
        if (refuse)
            throw Error(SocketErrorText(QAbstractSocket::ConnectionRefusedError));
        connection.Reopen();
        return connection;
    }

    ScriptedConnection connection;
    bool refuse = false;
    int opens = 0;
    QString host;
    quint16 port = 0;
};
