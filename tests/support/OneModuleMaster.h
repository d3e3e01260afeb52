#pragma once

#include <QByteArray>
#include <QList>

// The replies of one MASTER without slaves, for a LoopbackServer's responder:
// the scan finds module 0 alone, its registers give thresholds 10 and the
// unit "mA", relay C1 is on and C2 off, its live readings and one stored
// record; any other command is answered "OK".
inline QByteArray OneModuleReply(const QByteArray& c)
{
    if (c == "SM0.")
        return "RSM0.OK\r\n";
    if (c.startsWith("M0.")) {
        const int r = c.split('.').value(1).toInt();
        if (r <= 8)
            return "RM0." + QByteArray::number(r) + ".1:49,48,0,0,0,0,0,0,\r\n";
        if (r <= 12)
            return "RM0." + QByteArray::number(r) + ".1:109,65,32,32,32,32,32,32,\r\n";
        return "RM0." + QByteArray::number(r) + ".1:0,10,0,20,0,30,1,44,\r\n";
    }
    if (c == "CR0.6.")
        return "RCR0.6.1.5-5-17.13-5-9\r\n";
    if (c == "CR0.7.")
        return "RCR0.7.0.5-5-17.13-5-9\r\n";
    if (c == "CR0.255.")
        return "RCR0.255.1200.400.2000.800.1.0.1.0.5-5-17.13-5-9\r\n";
    if (c.startsWith("RND0."))
        return "RRND0.0-1:1.144.0.85.17.13.5.9.,\r\n";
    return "OK\r\n";
}
