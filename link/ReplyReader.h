#pragma once

#include "link/Connection.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>

// Reads replies from the connection. Its receive buffer holds the bytes that
// have arrived and not yet been taken as lines; it lives as long as the
// connection. Failures are thrown as Error with the link's texts.
class ReplyReader
{
public:
    // A CR before the LF counts; the LF does not.
    static constexpr qsizetype MaxLineLength = 16384;

    // Starts on a new connection with an empty receive buffer.
    void Attach(Connection* connection);
    void SetReadTimeout(int ms) { readTimeout_ = ms; }

    // Exchanges strictly alternate, so whatever has arrived before a command
    // is written answers nothing outstanding (a reply that came after its
    // exchange gave up): it is dropped so that it cannot pass for the reply to
    // the command about to be written.
    void DiscardArrived();

    QString ReadReply();

private:
    QString readLine();
    QByteArray takeLine();
    void receive(QDeadlineTimer deadline);
    [[noreturn]] void lineTooLong(qsizetype lf);
    void skipToLineEnd();
    [[noreturn]] void fail(IoResult result);

    Connection* connection_ = nullptr;
    QByteArray buffer_;
    qsizetype searched_ = 0; // bytes at the start of buffer_ known to hold no LF
    int readTimeout_ = 5000;
};
