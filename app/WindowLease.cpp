#include "app/WindowLease.h"

#include "model/Error.h"

#include <QCoreApplication>
#include <QSysInfo>

namespace
{

// A lease held is renewed this often (MasterLeases::Check).
constexpr int CheckMs = MasterLeases::CheckSeconds * 1000;
// The reconnection asks again after this long; after an archive out of
// reach, whose connection may take its time to fail, seldom.
constexpr int AskAgainMs = 1000;
constexpr int AskUnreachableAgainMs = 30000;

} // namespace

WindowLease::WindowLease(std::function<ArchiveSettings()> settings, QObject* parent)
    : QObject(parent), settings_(std::move(settings))
{
    check_.setInterval(CheckMs);
    QObject::connect(&check_, &QTimer::timeout, this, [this] { check(); });
}

WindowLease::~WindowLease()
{
    Release();
}

QString WindowLease::OwnerName()
{
    QString user = qEnvironmentVariable("USER");
    if (user.isEmpty())
        user = qEnvironmentVariable("LOGNAME");
    return QStringLiteral("telvaro (okno) %1@%2, pid %3")
        .arg(user, QSysInfo::machineHostName())
        .arg(QCoreApplication::applicationPid());
}

MasterLeases* WindowLease::leases()
{
    const ArchiveSettings now = settings_();
    if (!leases_ || (held_.isEmpty() && now != leaseSettings_)) {
        leases_.reset();
        leaseSettings_ = now;
        leases_ = std::make_unique<MasterLeases>(now, OwnerName());
    }
    return leases_.get();
}

WindowLease::Outcome WindowLease::Take(const QString& master)
{
    Outcome out;
    try {
        if (!held_.isEmpty() && held_ != master)
            Release();
        MasterLeases* l = leases();
        // Twice: a holder that lets go between the refusal and the look at
        // who holds it leaves the lease free.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (l->TryAcquire(master)) {
                held_ = master;
                check_.start();
                out.taken = Taken::Held;
                return out;
            }
            out.why = l->LastError();
            const std::optional<LeaseHolder> holder = MasterLeases::Holder(leaseSettings_, master);
            if (holder) {
                out.taken = Taken::ByAnother;
                out.holder = *holder;
                return out;
            }
        }
    } catch (const Error& e) {
        out.why = e.message();
    } catch (const std::exception& e) {
        out.why = QString::fromUtf8(e.what());
    }
    out.taken = Taken::Unreachable;
    return out;
}

void WindowLease::Release()
{
    check_.stop();
    if (held_.isEmpty() || !leases_)
        return;
    const QString master = std::exchange(held_, QString());
    try {
        leases_->Release(master);
    } catch (const std::exception&) {
        // A lease the archive cannot be told of lapses with the connection.
    }
}

bool WindowLease::Holds(const QString& master) const
{
    return !held_.isEmpty() && held_ == master && leases_ && leases_->Held(master);
}

bool WindowLease::HeldByAnother(const QString& master, LeaseHolder* holder)
{
    if (Holds(master))
        return false;
    if (lastAsked_.isValid() &&
        lastAsked_.elapsed() < (lastUnreachable_ ? AskUnreachableAgainMs : AskAgainMs)) {
        if (holder)
            *holder = lastHolder_;
        return lastAnswer_;
    }
    lastAsked_.start();
    const Outcome out = Take(master);
    lastAnswer_ = out.taken == Taken::ByAnother;
    lastUnreachable_ = out.taken == Taken::Unreachable;
    lastHolder_ = out.holder;
    if (holder)
        *holder = lastHolder_;
    return lastAnswer_;
}

// A lease that lapsed (the archive's connection went) is taken again where
// it is free; where another took it meanwhile, the window gives way.
void WindowLease::check()
{
    if (held_.isEmpty())
        return;
    try {
        if (leases_->Check() && leases_->Held(held_))
            return;
    } catch (const std::exception&) {
    }
    const QString master = held_;
    held_.clear();
    const Outcome out = Take(master);
    switch (out.taken) {
    case Taken::Held:
        return;
    case Taken::ByAnother:
        check_.stop();
        emit TakenOver(QStringLiteral("Rozłączono: MASTER %1 odpytuje teraz %2")
                           .arg(master, out.holder.owner));
        return;
    case Taken::Unreachable:
        // Still the window's to poll; tried again at the next check.
        held_ = master;
        emit Uncertain(
            QStringLiteral("Nie można odnowić dzierżawy MASTERa %1: %2").arg(master, out.why));
        return;
    }
}
