#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QDeadlineTimer>
#include <QString>
#include <functional>
#include <memory>

// How one blocking operation on the connection ended.
enum class IoResult {
    Done,        // the block was written, or at least one byte has arrived
    TimedOut,    // nothing arrived before the deadline; the connection stays open
    Closed,      // the MASTER closed the connection; our side is closed as well
    Failed,      // a socket error; FailureText() says which
    Interrupted, // the wait was ended by Connector::Interrupt()
};

// The byte stream to the MASTER as the exchange sees it. Every call blocks the
// calling thread at most until its deadline and never runs an event loop.
class Connection
{
public:
    virtual ~Connection() = default;

    // Hands the whole block to the connection, continuing a partial write with
    // the rest, each wait for room bounded by `deadline`.
    virtual IoResult Write(QByteArrayView block, QDeadlineTimer deadline) = 0;

    // Appends to `into` whatever has arrived, waiting until `deadline` when
    // nothing has yet.
    virtual IoResult Receive(QByteArray& into, QDeadlineTimer deadline) = 0;

    // Drops every byte that has already arrived, without waiting. Done, or
    // Closed/Failed when it turns out that the connection is gone.
    virtual IoResult DiscardArrived() = 0;

    virtual bool IsOpen() const = 0;
    virtual void Close() = 0;

    // "Socket Error # " with the system's error number and text, after Failed.
    virtual QString FailureText() const = 0;

    // The descriptor on which the system reports the MASTER's close (FIN or
    // reset) while no call runs; -1 when there is none to watch.
    virtual int WatchDescriptor() const { return -1; }

    // Called when the connection notices on its own, outside any of the calls
    // above, that the MASTER has closed it (the socket saw it while idle).
    void SetPeerClosedHandler(std::function<void()> handler) { peerClosed_ = std::move(handler); }

protected:
    void PeerClosed()
    {
        if (peerClosed_)
            peerClosed_();
    }

private:
    std::function<void()> peerClosed_;
};

// Opens connections to the MASTER. The connector owns the connection it opened
// until the next Open or its own end.
class Connector
{
public:
    virtual ~Connector() = default;

    // Blocks until connected or `timeoutMs` has passed; throws Error when the
    // connection cannot be made. The connection opened before is closed first.
    virtual Connection& Open(const QString& host, quint16 port, int timeoutMs) = 0;

    // From any thread: ends the wait that Open or the connection's Receive is
    // in (or the next one, if none is), which then throws or returns
    // Interrupted. ClearInterrupt, on the connection's own thread, forgets an
    // interrupt that came too late for the wait it was meant for.
    virtual void Interrupt() {}
    virtual void ClearInterrupt() {}
};
