/*
 * Keeps health counters for 32 modules and turns them into tooltip text. Each exchange is counted
 * under its module, and its time goes into a ring unless it failed. Repeated corrects the latest
 * exchange after it was recorded as a Reply, so it must follow that Exchanged call. MedianUs and
 * Describe only read what was gathered.
 */
#include "link/BusHealth.h"

#include "model/SystemModel.h"
#include "protocol/Commands.h"

#include <QDateTime>
#include <algorithm>

BusHealth::BusHealth(std::function<qint64()> nowMs) : nowMs_(std::move(nowMs)), modules_(32)
{
    if (!nowMs_)
        nowMs_ = [] { return QDateTime::currentMSecsSinceEpoch(); };
}

void BusHealth::Exchanged(const QString& command, qint64 micros, Outcome outcome)
{
    if (const std::optional<int> module = ModuleOfCommand(command))
        Exchanged(*module, micros, outcome);
}

void BusHealth::Exchanged(int module, qint64 micros, Outcome outcome)
{
    if (module < 0 || size_t(module) >= modules_.size())
        return;
    Module& m = modules_[size_t(module)];
    ++m.exchanges;
    switch (outcome) {
    case Outcome::Failure:
        ++m.failures;
        // A failure leaves both the reply times and the last good time as they were.
        return;
    case Outcome::Repeat:
        ++m.repeats;
        break;
    case Outcome::Reply:
        // Kept so that Repeated can take this reply back.
        m.earlierGoodMs = m.lastGoodMs;
        m.lastGoodMs = nowMs_();
        break;
    }
    // Once the ring is full the oldest time is overwritten: sample 256 lands in slot 0. The ring
    // clamps to 32 bits, worstUs does not.
    m.replyUs[m.samples % Samples] = qint32(std::min<qint64>(micros, INT32_MAX));
    ++m.samples;
    m.worstUs = std::max(m.worstUs, micros);
}

void BusHealth::Repeated(const QString& command)
{
    const std::optional<int> module = ModuleOfCommand(command);
    // A negative module turns into a huge size_t and is rejected too.
    if (!module || size_t(*module) >= modules_.size())
        return;
    Module& m = modules_[size_t(*module)];
    ++m.repeats;
    m.lastGoodMs = m.earlierGoodMs;
}

const BusHealth::Module& BusHealth::Of(int module) const
{
    static const Module none;
    return module >= 0 && size_t(module) < modules_.size() ? modules_[size_t(module)] : none;
}

qint64 BusHealth::MedianUs(int module) const
{
    const Module& m = Of(module);
    const size_t n = std::min(m.samples, Samples);
    if (n == 0)
        return -1;
    // Sorted in a copy, as nth_element would disturb the ring's order. With an even count the
    // upper middle is taken: index 2 of 4.
    std::array<qint32, Samples> times = m.replyUs;
    std::nth_element(times.begin(), times.begin() + ptrdiff_t(n / 2), times.begin() + ptrdiff_t(n));
    return times[n / 2];
}

qint64 BusHealth::NowMs() const
{
    return nowMs_();
}

QString HealthMs(qint64 micros)
{
    if (micros < 0)
        return QStringLiteral("—");
    return QString::number(double(micros) / 1000, 'f', 1) + QStringLiteral(" ms");
}

QString BusHealth::Describe(int module) const
{
    const Module& m = Of(module);
    const QString last =
        m.lastGoodMs < 0
            ? QStringLiteral("brak")
            : QDateTime::fromMSecsSinceEpoch(m.lastGoodMs).toString(QStringLiteral("HH:mm:ss")) +
                  QStringLiteral(" (%1 s temu)").arg((NowMs() - m.lastGoodMs) / 1000);
    return QStringLiteral("Ostatnia poprawna wymiana: %1\nCzas odpowiedzi: mediana %2, najdłuższy "
                          "%3\nPowtórzenia: %4, błędy: %5")
        .arg(last, HealthMs(MedianUs(module)), HealthMs(m.samples ? m.worstUs : -1))
        .arg(m.repeats)
        .arg(m.failures);
}
