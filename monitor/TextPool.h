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

    // Rank of every id: rank(a) < rank(b) exactly when Text(a) comes before
    // Text(b) comparing character by character by code values (a prefix comes
    // first). Texts added since the last call are merged in first.
    const std::vector<quint32>& Ranks();

private:
    void grow();

    std::vector<QString> texts_;
    std::vector<quint32> hashes_; // hash of each text, for probing and growing
    std::vector<Id> slots_;       // open addressing: id + 1, 0 for a free slot
    size_t seed_;
    std::vector<Id> order_;       // ids by text, covering the first order_.size() ids
    std::vector<quint32> ranks_;
};
