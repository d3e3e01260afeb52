#pragma once

#include "protocol/Commander.h"
#include "model/Error.h"

#include <QStringList>

// A scripted MASTER: hands out the queued replies in order to both exchange
// routines and records every command. A reply starting with "!" is a failing
// exchange with the rest as its error; running out of replies reads as a
// MASTER that no longer answers.
class FakeCommander : public Commander
{
public:
    QStringList replies;
    QStringList sent;     // commands of SendCommand
    QStringList sentOnce; // commands of ExchangeOnce
    bool connected = true;

    QString SendCommand(const QString& command) override
    {
        sent << command;
        return next();
    }

    QString ExchangeOnce(const QString& command) override
    {
        sentOnce << command;
        return next();
    }

    bool Connected() const override { return connected; }

private:
    QString next()
    {
        if (replies.isEmpty())
            throw Error(QStringLiteral("Read Timeout"));
        const QString reply = replies.takeFirst();
        if (reply.startsWith(u'!'))
            throw Error(reply.mid(1));
        return reply;
    }
};
