#pragma once

#include <QString>
#include <QStringView>
#include <QtGlobal>
#include <vector>

// The texts of the record list, each kept once. A list of millions of rows
// holds few distinct texts: the same dates, times, sensor names, units and
// formatted values come back again and again, so a row stores ids into here.
// The pool only grows; an id stays valid for the life of the pool.
class TextPool
{
public:
    using Id = quint32;
    static constexpr Id EmptyId = 0;

    TextPool();

    Id Intern(QStringView text);
    // Valid for the life of the pool: the characters never move.
    QStringView Text(Id id) const
    {
        const Place p = places_[id];
        return QStringView(chunks_[p.chunk].data() + p.offset, qsizetype(p.length));
    }
    qsizetype Size() const { return qsizetype(places_.size()); }
    // The memory the pool takes.
    qsizetype Bytes() const;

    // Puts the ids in the order of their texts, compared character by
    // character by code values; a text that is the start of another comes first.
    void SortByText(std::vector<Id>& ids) const;

    // Every id in the order of its text. The texts added since the last call
    // are sorted and merged in, so the texts of a list that has not grown are
    // not sorted again.
    const std::vector<Id>& Sorted();
    qsizetype UnsortedCount() const { return Size() - qsizetype(sorted_.size()); }

private:
    // Open addressing; the hash beside the id spares a look at a text that
    // cannot be the one sought.
    struct Slot {
        Id idPlusOne = 0; // 0: free
        quint32 hash = 0;
    };

    // Where a text's characters are. The texts are short (dates, times,
    // numbers, units), so they stand one after another in chunks of
    // characters rather than each in a string of its own: a string's header
    // and allocation would weigh more than its characters.
    struct Place {
        quint32 chunk;
        quint32 offset;
        quint32 length;
    };
    static constexpr size_t ChunkChars = 32768;

    void grow();
    Place store(QStringView text);

    std::vector<std::vector<char16_t>> chunks_;
    std::vector<Place> places_;
    std::vector<Slot> slots_;
    size_t seed_;
    std::vector<Id> sorted_; // the first sorted_.size() ids, by text
};
