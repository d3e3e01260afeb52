#pragma once

#include "model/Error.h"
#include "protocol/Commander.h"
#include "protocol/Wire.h"

#include <QHash>
#include <QList>
#include <QStringList>
#include <QtTest/qtestcase.h>
#include <deque>
#include <optional>

// The link to the MASTER as the handlers see it, played from a script. Each
// exchange of either routine takes the next scripted outcome, in order, unless
// its command has a standing answer (AnswerTo). The failures carry the link's
// own texts and leave the connection as the link does:
//   TimeOut()          "Read Timeout", still connected;
//   CloseConnection()  the MASTER closes while the reply is awaited:
//                      "Connection Closed Gracefully.", lost afterwards;
//   AnswerThenClose()  the reply comes, then the MASTER closes;
//   Fail(text)         any other failure (a socket error, an over-long line,
//                      SendCommand giving up its repeats), still connected.
// Once lost, every exchange fails with "Connection Closed Gracefully."; after
// Disconnect() (never opened, or closed by the button) with "Not Connected".
// Neither consumes a scripted outcome: nothing goes on the wire.
//
// An exchange that finds nothing scripted fails the running test, naming the
// command and its routine, and throws UnscriptedExchange so that the handler
// ends there: a forgotten reply never passes for a quiet MASTER.
class FakeCommander final : public Commander
{
public:
    enum class Routine { SendCommand, ExchangeOnce };

    struct Call {
        Routine routine;
        QString command;
    };

    class UnscriptedExchange : public Error
    {
    public:
        using Error::Error;
    };

    // Every command handed to SendCommand (as the command log shows them, a
    // failing one included), and every command handed to ExchangeOnce.
    QStringList sent;
    QStringList sentOnce;
    // Both routines' commands in the order they came.
    QList<Call> calls;

    // The reply string, closing CR LF included, `times` exchanges in a row.
    FakeCommander& Answer(const QString& reply, int times = 1)
    {
        checkReply(reply);
        for (int i = 0; i < times; ++i)
            outcomes_.push_back({Outcome::Reply, reply});
        return *this;
    }
    FakeCommander& AnswerThenClose(const QString& reply)
    {
        checkReply(reply);
        outcomes_.push_back({Outcome::ReplyThenClose, reply});
        return *this;
    }
    FakeCommander& TimeOut() { return Fail(LinkText::ReadTimeout); }
    FakeCommander& CloseConnection()
    {
        outcomes_.push_back({Outcome::Close, LinkText::ClosedGracefully});
        return *this;
    }
    FakeCommander& Fail(const QString& text)
    {
        outcomes_.push_back({Outcome::Failure, text});
        return *this;
    }

    // Every exchange of `command` gets `reply`, whatever the queue holds; a
    // later call for the same command replaces it.
    FakeCommander& AnswerTo(const QString& command, const QString& reply)
    {
        checkReply(reply);
        standing_.insert(command, reply);
        return *this;
    }

    void Disconnect() { state_ = State::NotConnected; }
    void Connect() { state_ = State::Open; }

    // Scripted outcomes not taken yet.
    qsizetype Pending() const { return qsizetype(outcomes_.size()); }

    // The routine the latest exchange of `command` went through.
    std::optional<Routine> RoutineOf(const QString& command) const
    {
        for (auto call = calls.crbegin(); call != calls.crend(); ++call)
            if (call->command == command)
                return call->routine;
        return std::nullopt;
    }

    QString SendCommand(const QString& command) override
    {
        sent.append(command);
        return exchange(Routine::SendCommand, command);
    }

    QString ExchangeOnce(const QString& command) override
    {
        sentOnce.append(command);
        return exchange(Routine::ExchangeOnce, command);
    }

    bool Connected() const override { return state_ == State::Open; }

private:
    enum class State { Open, NotConnected, Lost };

    struct Outcome {
        enum Kind { Reply, ReplyThenClose, Failure, Close } kind;
        QString text;
    };

    static void checkReply(const QString& reply)
    {
        if (!reply.endsWith(QStringLiteral("\r\n")))
            QTest::qFail(qPrintable(QStringLiteral("FakeCommander: the reply string \"%1\" lacks "
                                                   "its closing CR LF")
                                        .arg(reply)),
                         __FILE__, __LINE__);
    }

    QString exchange(Routine routine, const QString& command)
    {
        calls.append({routine, command});
        switch (state_) {
        case State::Open:
            break;
        case State::NotConnected:
            throw Error(LinkText::NotConnected);
        case State::Lost:
            throw Error(LinkText::ClosedGracefully);
        }
        if (const auto reply = standing_.constFind(command); reply != standing_.cend())
            return *reply;
        if (outcomes_.empty()) {
            const QString text =
                QStringLiteral("FakeCommander: no outcome scripted for %1(\"%2\")")
                    .arg(routine == Routine::SendCommand ? QStringLiteral("SendCommand")
                                                         : QStringLiteral("ExchangeOnce"),
                         command);
            QTest::qFail(qPrintable(text), __FILE__, __LINE__);
            throw UnscriptedExchange(text);
        }
        const Outcome outcome = outcomes_.front();
        outcomes_.pop_front();
        switch (outcome.kind) {
        case Outcome::Reply:
            return outcome.text;
        case Outcome::ReplyThenClose:
            state_ = State::Lost;
            return outcome.text;
        case Outcome::Close:
            state_ = State::Lost;
            break;
        case Outcome::Failure:
            break;
        }
        throw Error(outcome.text);
    }

    std::deque<Outcome> outcomes_;
    QHash<QString, QString> standing_;
    State state_ = State::Open;
};
