#pragma once

#include <QString>
#include <QStringView>
#include <QtGlobal>
#include <vector>

// The texts of the record list, each kept once. A list of millions of rows
// holds few distinct texts: the same dates, times, sensor names, units and
// formatted values come back again and again, so a row stores ids into here.
// The pool only grows; an id stays valid for the life of the pool.
class TextPool {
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

private:
    void grow();

    std::vector<QString> texts_;
    std::vector<quint32> hashes_; // hash of each text, for probing and growing
    std::vector<Id> slots_;       // open addressing: id + 1, 0 for a free slot
    size_t seed_;
};
