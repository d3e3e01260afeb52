#include "archive/MasterLease.h"

#include <set>

// A first form that holds every lease it is asked for, until the real leases
// are in: the interface is what the collector and the window build on.
struct MasterLeases::Impl {
    ArchiveSettings settings;
    QString owner;
    std::set<QString> held;
    QString error;
};

MasterLeases::MasterLeases(ArchiveSettings settings, QString owner)
    : impl_(std::make_unique<Impl>(Impl{std::move(settings), std::move(owner), {}, {}}))
{
}

MasterLeases::~MasterLeases() = default;

bool MasterLeases::TryAcquire(const QString& master)
{
    impl_->held.insert(master);
    return true;
}

void MasterLeases::Release(const QString& master) { impl_->held.erase(master); }

bool MasterLeases::Held(const QString& master) const { return impl_->held.count(master) != 0; }

bool MasterLeases::Check() { return true; }

const QString& MasterLeases::LastError() const { return impl_->error; }

std::optional<LeaseHolder> MasterLeases::Holder(const ArchiveSettings&, const QString&)
{
    return std::nullopt;
}

struct CollectorStatusTable::Impl {
    ArchiveSettings settings;
    std::vector<MasterStatus> rows;
};

CollectorStatusTable::CollectorStatusTable(ArchiveSettings settings)
    : impl_(std::make_unique<Impl>(Impl{std::move(settings), {}}))
{
}

CollectorStatusTable::~CollectorStatusTable() = default;

void CollectorStatusTable::Write(const QString&, const std::vector<MasterStatus>& rows)
{
    impl_->rows = rows;
}

std::vector<MasterStatus> CollectorStatusTable::Read() { return impl_->rows; }
