#pragma once

#include "protocol/Commander.h"
#include "model/Error.h"

#include <QList>
#include <QStringList>

// A scripted link: it records every command handed to SendCommand (as the
// command log would) and answers from a queue, "ROK\r\n" once the queue is
// empty. While not connected every exchange fails, as the real one does.
class FakeCommander final : public Commander
{
public:
    struct Reply {
        QString text;
        bool fails = false;
    };

    bool connected = true;
    QStringList commands;
    QList<Reply> replies;

    void Answer(const QString& text) { replies.append({text, false}); }
    void Fail() { replies.append({QString(), true}); }
    // The first `count` exchanges pass, the next one fails.
    void FailAfter(int count)
    {
        for (int i = 0; i < count; ++i)
            Answer(QStringLiteral("ROK\r\n"));
        Fail();
    }

    QString SendCommand(const QString& command) override
    {
        commands.append(command);
        if (!connected)
            throw Error(QStringLiteral("Not connected."));
        if (replies.isEmpty())
            return QStringLiteral("ROK\r\n");
        const Reply reply = replies.takeFirst();
        if (reply.fails)
            throw Error(QStringLiteral("Read timed out."));
        return reply.text;
    }

    QString ExchangeOnce(const QString& command) override { return SendCommand(command); }

    bool Connected() const override { return connected; }
};
