#include "monitor/TextPool.h"

#include <QHashFunctions>
#include <algorithm>

namespace {

bool lessByCode(const QString& a, const QString& b)
{
    return std::lexicographical_compare(a.utf16(), a.utf16() + a.size(), b.utf16(),
                                        b.utf16() + b.size());
}

} // namespace

TextPool::TextPool() : slots_(1024, 0), seed_(QHashSeed::globalSeed())
{
    texts_.emplace_back();
    hashes_.push_back(0);
}

TextPool::Id TextPool::Intern(QStringView text)
{
    if (text.isEmpty())
        return EmptyId;
    const auto hash = quint32(qHash(text, seed_));
    const size_t mask = slots_.size() - 1;
    for (size_t s = hash & mask;; s = (s + 1) & mask) {
        const Id stored = slots_[s];
        if (stored == 0) {
            const auto id = Id(texts_.size());
            texts_.emplace_back(text.toString());
            hashes_.push_back(hash);
            slots_[s] = id + 1;
            if (texts_.size() * 2 > slots_.size())
                grow();
            return id;
        }
        const Id id = stored - 1;
        if (hashes_[id] == hash && QStringView(texts_[id]) == text)
            return id;
    }
}

void TextPool::grow()
{
    std::vector<Id> table(slots_.size() * 2, 0);
    const size_t mask = table.size() - 1;
    for (Id id = 1; id < Id(texts_.size()); ++id) {
        size_t s = hashes_[id] & mask;
        while (table[s] != 0)
            s = (s + 1) & mask;
        table[s] = id + 1;
    }
    slots_.swap(table);
}

const std::vector<quint32>& TextPool::Ranks()
{
    if (order_.size() == texts_.size())
        return ranks_;
    const auto ranked = order_.size();
    for (auto id = Id(ranked); id < Id(texts_.size()); ++id)
        order_.push_back(id);
    const auto byText = [this](Id a, Id b) { return lessByCode(texts_[a], texts_[b]); };
    std::sort(order_.begin() + qsizetype(ranked), order_.end(), byText);
    std::inplace_merge(order_.begin(), order_.begin() + qsizetype(ranked), order_.end(), byText);
    ranks_.resize(order_.size());
    for (size_t i = 0; i < order_.size(); ++i)
        ranks_[order_[i]] = quint32(i);
    return ranks_;
}
