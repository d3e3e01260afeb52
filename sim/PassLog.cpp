/*
 * Sorts a connection's exchanges into record download passes: commands that are no download are
 * passed over, the others add to the open pass, and each pass that ends becomes one line in the
 * shared log.
 */
#include "sim/PassLog.h"

namespace sim
{
namespace
{

// The module of a record download "RND<m>.<n>.", -1 for another command.
int DownloadedModule(QByteArrayView command)
{
    if (!command.startsWith("RND"))
        return -1;
    int module = 0;
    qsizetype i = 3;
    // Stops once module reaches 100, so it cannot overflow: "RND1234." reads 123, meets "4"
    // instead of "." and gives -1.
    for (; i < command.size() && command[i] >= '0' && command[i] <= '9' && module < 100; ++i)
        module = module * 10 + (command[i] - '0');
    return i > 3 && i < command.size() && command[i] == '.' ? module : -1;
}

} // namespace

void PassLog::Connection::exchanged(QByteArrayView command, QByteArrayView reply, qint64 nowMs)
{
    const int module = DownloadedModule(command);
    if (module < 0 || !reply.startsWith("RRND"))
        return;
    if (module == lowest_) {
        finish();
        first_ = nowMs;
    }
    // Downloads before the first one of the lowest module belong to no pass.
    if (first_ < 0)
        return;
    const qsizetype colon = reply.indexOf(':');
    records_ += colon < 0 ? 0 : reply.sliced(colon).count(',');
    last_ = nowMs;
    complete_ = complete_ || module == highest_;
}

void PassLog::Connection::finish()
{
    if (first_ >= 0)
        log_->write(port_, first_, last_, records_, !complete_);
    // No pass is open now, so a second finish(), such as the destructor's, writes nothing.
    first_ = last_ = -1;
    complete_ = false;
    records_ = 0;
}

void PassLog::write(quint16 port, qint64 firstMs, qint64 lastMs, qint64 records, bool cut)
{
    std::fprintf(file_, "%u %lld %lld %lld%s\n", unsigned(port), static_cast<long long>(firstMs),
                 static_cast<long long>(lastMs), static_cast<long long>(records),
                 cut ? " cut" : "");
}

} // namespace sim
