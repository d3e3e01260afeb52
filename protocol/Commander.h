#pragma once

#include <QString>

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

    // The single exchange without repeat: the command is not logged, the reply
    // string is logged unchanged and returned whatever it holds.
    virtual QString ExchangeOnce(const QString& command) = 0;

    // The client's connection state.
    virtual bool Connected() const = 0;
};
