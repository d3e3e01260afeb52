#include "link/MasterLink.h"

#include "link/CommandLog.h"
#include "link/TcpConnection.h"
#include "model/Error.h"
#include "protocol/Wire.h"

#include <algorithm>

MasterLink::MasterLink(CommandLog& log, QObject* parent)
    : MasterLink(log, std::make_unique<TcpConnector>(), parent)
{
}

MasterLink::MasterLink(CommandLog& log, std::unique_ptr<Connector> connector, QObject* parent)
    : QObject(parent), log_(log), connector_(std::move(connector))
{
}

MasterLink::~MasterLink()
{
    // The log may be gone already; closing now must not write to it.
    if (connection_) {
        connection_->SetPeerClosedHandler({});
        connection_->Close();
    }
}

void MasterLink::Open(const QString& host, int port)
{
    if (Connected())
        Close();
    if (connection_)
        connection_->SetPeerClosedHandler({});
    connection_ = nullptr;
    try {
        if (port < 0 || port > 65535)
            throw Error(SocketErrorText(QAbstractSocket::ConnectionRefusedError));
        connection_ = &connector_->Open(host, quint16(port), connectTimeout_);
    } catch (...) {
        state_ = State::Dropped;
        throw;
    }
    connection_->SetPeerClosedHandler([this] { NoticeLoss(); });
    reader_.Attach(connection_);
    reader_.SetReadTimeout(readTimeout_);
    state_ = State::Open;
    ClientConnect();
}

void MasterLink::Close()
{
    const bool wasOpen = state_ == State::Open;
    state_ = State::ClosedByButton;
    if (connection_) {
        connection_->SetPeerClosedHandler({});
        connection_->Close();
        connection_ = nullptr;
    }
    if (wasOpen)
        ClientDisconnect();
}

bool MasterLink::Connected() const
{
    return state_ == State::Open;
}

void MasterLink::ClientConnect()
{
    log_.Add(QStringLiteral("Połączony..."));
}

void MasterLink::ClientDisconnect()
{
    log_.Add(QStringLiteral("Rozłączony..."));
}

void MasterLink::NoticeLoss()
{
    if (state_ != State::Open)
        return;
    // The connection has closed its side already: it does so when it reports
    // the close, and the socket has when it noticed the close on its own.
    state_ = State::Dropped;
    ClientDisconnect();
    emit ConnectionLost();
}

QString MasterLink::Exchange(const QString& command)
{
    switch (state_) {
    case State::Open:
        break;
    case State::Dropped:
        throw Error(LinkText::ClosedGracefully);
    default:
        throw Error(LinkText::NotConnected);
    }
    // The connector keeps the connection alive even if a slot of
    // ConnectionLost closes the link while this exchange runs.
    Connection& connection = *connection_;
    try {
        return exchange(connection, command);
    } catch (const Error&) {
        if (!connection.IsOpen())
            NoticeLoss();
        throw;
    }
}

QString MasterLink::exchange(Connection& connection, const QString& command)
{
    reader_.DiscardArrived();
    const IoResult written = connection.Write(CommandLine(command), QDeadlineTimer(readTimeout_));
    if (written == IoResult::Closed)
        throw Error(LinkText::ClosedGracefully);
    if (written != IoResult::Done)
        throw Error(connection.FailureText());
    return reader_.ReadReply();
}

QString MasterLink::SendCommand(const QString& command)
{
    log_.Add(TrimTrailingBlanks(command));
    QString reply;
    for (int attempt = 1;; ++attempt) {
        reply = Exchange(command);
        if (!NeedsRepeat(reply))
            break;
        if (attempt == SendAttempts) {
            log_.Add(TrimTrailingBlanks(reply));
            throw Error(QStringLiteral("Brak poprawnej odpowiedzi na polecenie %1 po %2 próbach")
                            .arg(TrimBlanks(command), QString::number(SendAttempts)));
        }
    }
    log_.Add(TrimTrailingBlanks(reply));
    return reply;
}

QString MasterLink::ExchangeOnce(const QString& command)
{
    const QString reply = Exchange(command);
    log_.Add(reply);
    return reply;
}

void MasterLink::SetReadTimeout(int ms)
{
    readTimeout_ = std::max(ms, 0);
    reader_.SetReadTimeout(readTimeout_);
}

void MasterLink::SetConnectTimeout(int ms)
{
    connectTimeout_ = std::max(ms, 0);
}
