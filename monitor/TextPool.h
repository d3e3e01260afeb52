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
    const QString& Text(Id id) const { return texts_[id]; }
    qsizetype Size() const { return qsizetype(texts_.size()); }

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

    void grow();

    std::vector<QString> texts_;
    std::vector<Slot> slots_;
    size_t seed_;
    std::vector<Id> sorted_; // the first sorted_.size() ids, by text
};
