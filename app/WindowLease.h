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
#include <optional>

// The lease of the MASTER the window polls, so that a collector given the
// same MASTER stands by while the window is connected. The leases live with
// the archive (MasterLease.h) on a connection of their own, made at the first
// take and again when the archive's settings have changed; the archive being
// out of reach never keeps the operator from connecting, it is only told.
class WindowLease final : public QObject
{
    Q_OBJECT
public:
    explicit WindowLease(std::function<ArchiveSettings()> settings, QObject* parent = nullptr);
    ~WindowLease() override; // the lease goes with the window

    // How the window names itself to the others: "telvaro (okno) jan@hala-pc, pid 1234".
    static QString OwnerName();

    enum class Taken { Held, ByAnother, Unreachable };
    struct Outcome {
        Taken taken = Taken::Unreachable;
        LeaseHolder holder; // ByAnother: who holds it
        QString why;        // Unreachable: the archive's sentence
    };
    // Takes the lease of `master` ("address:port") without waiting.
    Outcome Take(const QString& master);
    // Gives the lease held back; nothing when none is held.
    void Release();
    bool Holds(const QString& master) const;

    // For the reconnection's attempts, called before each: another program
    // holds the lease of `master` now (the lease is taken where it is free).
    // Asks the archive at most once a second (out of reach, every 30 s), and
    // answers false while it is out of reach.
    bool HeldByAnother(const QString& master, LeaseHolder* holder);

Q_SIGNALS:
    // The lease held was lost while the window polls, and another program
    // holds it now: the window must stop polling. `text` says so.
    void TakenOver(const QString& text);
    // The lease held could not be renewed because the archive is out of
    // reach; the window goes on polling. `text` says so.
    void Uncertain(const QString& text);

private:
    MasterLeases* leases();
    void check();

    std::function<ArchiveSettings()> settings_;
    ArchiveSettings leaseSettings_;
    std::unique_ptr<MasterLeases> leases_;
    QString held_; // the MASTER whose lease is held; empty: none
    QTimer check_; // renews what is held
    QElapsedTimer lastAsked_;
    bool lastAnswer_ = false;
    bool lastUnreachable_ = false;
    LeaseHolder lastHolder_;
};
