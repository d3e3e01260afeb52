#include "link/ReplyReader.h"

#include "model/Codepage.h"
#include "model/Error.h"
#include "protocol/Wire.h"

void ReplyReader::Attach(Connection* connection)
{
    connection_ = connection;
    buffer_.clear();
    searched_ = 0;
}

void ReplyReader::DiscardArrived()
{
    buffer_.clear();
    searched_ = 0;
    const IoResult result = connection_->DiscardArrived();
    if (result != IoResult::Done)
        fail(result);
}

QString ReplyReader::ReadReply()
{
    QStringList lines{readLine()};
    // A copy: appending to the list may move its elements.
    const QString first = lines.front();
    if (first.size() > 3 && first[3] == u'-') {
        for (;;) {
            lines.append(readLine());
            if (EndsReply(first, lines.back()))
                break;
        }
    }
    return ReplyString(lines);
}

QString ReplyReader::readLine()
{
    for (;;) {
        QString line = TrimBlanks(FromCp1250(takeLine()));
        if (!line.isEmpty())
            return line;
    }
}

QByteArray ReplyReader::takeLine()
{
    for (;;) {
        const qsizetype lf = buffer_.indexOf('\n', searched_);
        if (lf > MaxLineLength)
            lineTooLong(lf);
        if (lf >= 0) {
            QByteArray line = buffer_.first(lf);
            buffer_.remove(0, lf + 1);
            searched_ = 0;
            if (line.endsWith('\r'))
                line.chop(1);
            return line;
        }
        searched_ = buffer_.size();
        if (buffer_.size() > MaxLineLength)
            lineTooLong(-1);
        receive(QDeadlineTimer(readTimeout_));
    }
}

void ReplyReader::receive(QDeadlineTimer deadline)
{
    const IoResult result = connection_->Receive(buffer_, deadline);
    if (result != IoResult::Done)
        fail(result);
}

void ReplyReader::lineTooLong(qsizetype lf)
{
    // Left in the buffer, the line would fail every later exchange on this
    // connection; it is reported once and dropped up to its LF instead.
    if (lf >= 0) {
        buffer_.remove(0, lf + 1);
    } else {
        buffer_.clear();
        // The line is what failed, whatever becomes of the connection while
        // its rest is dropped; a close is still noticed by the caller.
        try {
            skipToLineEnd();
        } catch (const Error&) {
        }
    }
    searched_ = 0;
    throw Error(LinkText::LineTooLong);
}

void ReplyReader::skipToLineEnd()
{
    // The whole rest of the line within one read time limit: a MASTER that
    // keeps sending without an LF must not hold the window for longer.
    const QDeadlineTimer deadline(readTimeout_);
    while (!deadline.hasExpired()) {
        const IoResult result = connection_->Receive(buffer_, deadline);
        if (result == IoResult::TimedOut)
            return;
        if (result != IoResult::Done)
            fail(result);
        const qsizetype lf = buffer_.indexOf('\n');
        if (lf >= 0) {
            buffer_.remove(0, lf + 1);
            return;
        }
        buffer_.clear();
    }
}

void ReplyReader::fail(IoResult result)
{
    switch (result) {
    case IoResult::TimedOut:
        throw Error(LinkText::ReadTimeout);
    case IoResult::Interrupted:
        throw Error(LinkText::Interrupted);
    case IoResult::Closed:
        // An incomplete last line goes with the connection.
        buffer_.clear();
        searched_ = 0;
        throw Error(LinkText::ClosedGracefully);
    default:
        throw Error(connection_->FailureText());
    }
}
