#pragma once

#include "archive/ArchiveSettings.h"
#include "archive/MasterLease.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>

// The lease of the MASTER the window polls, so that a collector given the
// same MASTER stands by while the window is connected. The leases live with
// the archive (MasterLease.h) on a connection of their own, made at the first
// take and again when the archive's settings have changed; the archive being
// out of reach never keeps the operator from connecting, it is only told.
//
// Every call of the archive runs on the lease's own thread, which owns the
// MasterLeases: a PostgreSQL server that does not answer holds that thread
// for libpq's time limits, never the window. The window's side only asks and
// takes the answers through its event loop.
class WindowLease final : public QObject
{
    Q_OBJECT
public:
    explicit WindowLease(std::function<ArchiveSettings()> settings, QObject* parent = nullptr);
    // The lease goes with the window: given back on the lease thread, which
    // is waited for EndWaitMs at most. A thread still held by a server that
    // does not answer is left to end alone, with its connection; the server
    // frees the lease when that connection goes, with the program at the
    // latest.
    ~WindowLease() override;

    static constexpr int EndWaitMs = 1000;

    // How the window names itself to the others: "telvaro (okno) jan@hala-pc, pid 1234".
    static QString OwnerName();

    enum class Taken { Held, ByAnother, Unreachable };
    struct Outcome {
        Taken taken = Taken::Unreachable;
        LeaseHolder holder; // ByAnother: who holds it
        QString why;        // Unreachable: the archive's sentence
    };
    // Asks for the lease of `master` ("address:port") without waiting for it
    // where another holds it. `answered` runs on the window's thread once the
    // archive has answered, never within this call, and not at all once a
    // later Take or a Release has come.
    void Take(const QString& master, std::function<void(const Outcome&)> answered);
    // A Take's answer is still to come.
    bool Taking() const { return taking_; }
    // Gives the lease held back, and the one asked for meanwhile; nothing
    // when none is held.
    void Release();
    bool Holds(const QString& master) const;

    // For the reconnection's attempts, called before each: another program
    // holds the lease of `master` as last known, at once. A fresh answer is
    // asked for meanwhile (and the lease taken where it is free), at most
    // once a second after the last one (out of reach, after 30 s); false
    // while nothing is known yet or the archive is out of reach.
    bool HeldByAnother(const QString& master, LeaseHolder* holder);

Q_SIGNALS:
    // The lease held was lost while the window polls, and another program
    // holds it now: the window must stop polling. `text` says so.
    void TakenOver(const QString& text);
    // The lease held could not be renewed because the archive is out of
    // reach; the window goes on polling. `text` says so.
    void Uncertain(const QString& text);

private:
    struct Keeper;
    struct Lane;
    struct Answer;
    using Job = std::function<Answer(Keeper&)>;
    void ask(Job job, std::function<void(const Answer&)> answered);
    void taken(const QString& master, const Answer& answer);
    void check();

    std::function<ArchiveSettings()> settings_;
    std::shared_ptr<Lane> lane_;
    // Answers asked for before the last Take or Release are stale.
    quint64 generation_ = 0;
    // The lease thread may hold a lease the window has not been told of yet.
    bool mayHold_ = false;
    QString held_;           // the MASTER whose lease is held; empty: none
    bool confirmed_ = false; // the last word of the archive: held
    QTimer check_;           // renews what is held
    bool taking_ = false;
    bool checking_ = false;
    bool asking_ = false;
    QElapsedTimer lastAnswered_;
    bool lastAnswer_ = false;
    bool lastUnreachable_ = false;
    LeaseHolder lastHolder_;
};
