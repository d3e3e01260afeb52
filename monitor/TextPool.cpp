/*
 * A text seen for the first time is copied into a character chunk, gets the next id and is entered
 * in a linear-probing hash table; a repeated text finds its earlier id there. Ids therefore follow
 * first arrival, not text order, which is worked out apart. Sorted() relies on this: the ids from
 * sorted_.size() upwards are exactly those not yet merged.
 */
#include "monitor/TextPool.h"

#include <QHashFunctions>
#include <algorithm>
#include <cstring>

namespace
{

bool lessByCode(QStringView a, QStringView b)
{
    return std::lexicographical_compare(a.utf16(), a.utf16() + a.size(), b.utf16(),
                                        b.utf16() + b.size());
}

} // namespace

// The slot count must stay a power of two, because size minus one serves as the mask that picks a
// slot; grow() keeps it so by doubling.
TextPool::TextPool() : slots_(1024), seed_(QHashSeed::globalSeed())
{
    // The empty text takes id 0 here and has no slot, since Intern returns EmptyId before hashing.
    places_.push_back(store({}));
}

TextPool::Place TextPool::store(QStringView text)
{
    const size_t length = size_t(text.size());
    // The insert below must fit the reserved room, as a reallocation would move characters that
    // earlier views point at. A text longer than ChunkChars gets a chunk of its own length.
    if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < length) {
        chunks_.emplace_back();
        chunks_.back().reserve(std::max(ChunkChars, length));
    }
    std::vector<char16_t>& chunk = chunks_.back();
    const auto offset = quint32(chunk.size());
    chunk.insert(chunk.end(), text.utf16(), text.utf16() + length);
    return {quint32(chunks_.size() - 1), offset, quint32(length)};
}

qsizetype TextPool::Bytes() const
{
    size_t bytes = places_.capacity() * sizeof(Place) + slots_.capacity() * sizeof(Slot) +
                   sorted_.capacity() * sizeof(Id);
    for (const auto& chunk : chunks_)
        bytes += chunk.capacity() * sizeof(char16_t);
    return qsizetype(bytes);
}

TextPool::Id TextPool::Intern(QStringView text)
{
    if (text.isEmpty())
        return EmptyId;
    const auto hash = quint32(qHash(text, seed_));
    const size_t mask = slots_.size() - 1;
    for (size_t s = hash & mask;; s = (s + 1) & mask) {
        Slot& slot = slots_[s];
        if (slot.idPlusOne == 0) {
            const auto id = Id(places_.size());
            places_.push_back(store(text));
            slot = {id + 1, hash};
            // This keeps a free slot in the table, without which the probe would not end: with
            // 1024 slots it grows when the 513th place is added. `slot` dangles after that, so the
            // local id is returned.
            if (places_.size() * 2 > slots_.size())
                grow();
            return id;
        }
        if (slot.hash != hash)
            continue;
        const QStringView stored = Text(slot.idPlusOne - 1);
        if (stored.size() == text.size() &&
            std::memcmp(stored.utf16(), text.utf16(), size_t(text.size()) * 2) == 0)
            return slot.idPlusOne - 1;
    }
}

void TextPool::grow()
{
    std::vector<Slot> table(slots_.size() * 2);
    const size_t mask = table.size() - 1;
    for (const Slot& slot : slots_) {
        if (slot.idPlusOne == 0)
            continue;
        size_t s = slot.hash & mask;
        while (table[s].idPlusOne != 0)
            s = (s + 1) & mask;
        // The texts in the table are distinct, so the stored hash is enough to place them again.
        table[s] = slot;
    }
    slots_.swap(table);
}

// The first eight characters of each text, packed into two integers with
// zeros after its end, decide most comparisons without touching the texts:
// where the packed keys differ they differ as the texts do, since a text that
// ends there is the start of the other (or the other holds a character 0 there,
// in which case the keys agree and the texts decide).
void TextPool::SortByText(std::vector<Id>& ids) const
{
    struct Keyed {
        quint64 high;
        quint64 low;
        Id id;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(ids.size());
    for (Id id : ids) {
        const QStringView text = Text(id);
        quint64 part[2] = {0, 0};
        // The first character lands in the highest bits: "ab" gives high 0x0061006200000000 and
        // low 0.
        for (qsizetype i = 0; i < 8; ++i)
            part[i / 4] = part[i / 4] << 16 | (i < text.size() ? text[i].unicode() : 0u);
        keyed.push_back({part[0], part[1], id});
    }
    std::sort(keyed.begin(), keyed.end(), [this](const Keyed& a, const Keyed& b) {
        if (a.high != b.high)
            return a.high < b.high;
        if (a.low != b.low)
            return a.low < b.low;
        return lessByCode(Text(a.id), Text(b.id));
    });
    for (size_t i = 0; i < keyed.size(); ++i)
        ids[i] = keyed[i].id;
}

const std::vector<TextPool::Id>& TextPool::Sorted()
{
    const size_t sorted = sorted_.size();
    if (sorted == places_.size())
        return sorted_;
    std::vector<Id> added(places_.size() - sorted);
    for (size_t i = 0; i < added.size(); ++i)
        added[i] = Id(sorted + i);
    SortByText(added);
    sorted_.insert(sorted_.end(), added.begin(), added.end());
    // Both halves must already be in lessByCode order, which SortByText also yields.
    std::inplace_merge(sorted_.begin(), sorted_.begin() + qsizetype(sorted), sorted_.end(),
                       [this](Id a, Id b) { return lessByCode(Text(a), Text(b)); });
    return sorted_;
}
