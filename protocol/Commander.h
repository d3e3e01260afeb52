#pragma once

#include <QString>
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

    // The single exchange without repeat: the command is not logged, the reply
    // string is logged unchanged and returned whatever it holds.
    virtual QString ExchangeOnce(const QString& command) = 0;

    // The client's connection state.
    virtual bool Connected() const = 0;

private:
    QString started_;
};
