#pragma once

#include <QString>
#include <functional>
#include <utility>

// What the handlers of every layer need of the link to the MASTER: the two
// exchange routines and the connection state. The link layer implements it on
// the real connection; tests script it.
class Commander
{
public:
    virtual ~Commander() = default;

    // Logs the command, exchanges it, writes it again at once while the reply
    // contains "ERROR" or "TIMEOUT", logs the final reply and returns it with
    // its closing CR LF. Throws Error when the exchange fails.
    virtual QString SendCommand(const QString& command) = 0;

    // SendCommand in two halves, so that the caller can work while the MASTER
    // answers: StartCommand logs the command and writes it, FinishCommand
    // waits for the reply and does the rest of SendCommand (repeats, the
    // reply's line, its errors). One command at most is started at a time,
    // and nothing else goes to the link before it is finished. Here the whole
    // exchange runs in FinishCommand, which keeps the order of the log.
    virtual void StartCommand(const QString& command) { started_ = command; }
    virtual QString FinishCommand() { return SendCommand(std::exchange(started_, {})); }

    // FinishCommand, and then the next command: `next` is asked with the
    // final reply and returns the command to start next, or an empty string.
    // That command is started when the link is still connected once the
    // reply is in (Connected() tells), as StartCommand would, and its line
    // follows the reply's in the log; a link may write it before it logs the
    // reply. What `next` throws is thrown after the reply is logged.
    using Next = std::function<QString(const QString& reply)>;
    virtual QString FinishCommand(const Next& next)
    {
        const QString reply = FinishCommand();
        const QString command = next(reply);
        if (!command.isEmpty() && Connected())
            StartCommand(command);
        return reply;
    }

    // The single exchange without repeat: the command is not logged, the reply
    // string is logged unchanged and returned whatever it holds.
    virtual QString ExchangeOnce(const QString& command) = 0;

    // The client's connection state.
    virtual bool Connected() const = 0;

private:
    QString started_;
};
