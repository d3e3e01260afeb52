#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>
#include <cstdio>

namespace sim
{

// The record download passes the clients make, one line each, for a
// benchmark that judges them from the MASTER's side, whatever the client's
// archive did with the records. A pass begins with a record download of the
// lowest present module and runs until the next such one, or the end of its
// connection; it is complete when it downloaded the highest present module
// as well. A line:
//
//   <port> <first ms> <last ms> <records sent>
//
// ms since the epoch when the first and the last download of the pass were
// answered. A pass that never reached the highest module (its connection
// ended, or the client began another) ends with its last download and the
// word "cut": its records were sent all the same.
class PassLog
{
public:
    explicit PassLog(std::FILE* file) : file_(file) {}

    // One connection's downloads: what is still open goes out on finish().
    class Connection
    {
    public:
        Connection(PassLog* log, quint16 port, int lowest, int highest)
            : log_(log), port_(port), lowest_(lowest), highest_(highest)
        {
        }
        ~Connection() { finish(); }
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;

        // A command and its reply as they went out at nowMs.
        void exchanged(QByteArrayView command, QByteArrayView reply, qint64 nowMs);
        void finish();

    private:
        PassLog* log_;
        quint16 port_;
        int lowest_;
        int highest_;
        qint64 first_ = -1;
        qint64 last_ = -1;
        bool complete_ = false; // the highest module downloaded
        qint64 records_ = 0;
    };

    void write(quint16 port, qint64 firstMs, qint64 lastMs, qint64 records, bool cut);

private:
    std::FILE* file_;
};

} // namespace sim
