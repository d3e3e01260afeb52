#pragma once

#include "monitor/RecordDecoder.h"

#include <functional>

class Commander;
struct SystemModel;

// "Odczytaj całą pamięć pomiarów": the whole record memory of one module from
// index 0, reply after reply, until the header's index stops advancing. Each
// reply's records go to the sink (the archive) first; only those it did not
// hold yet are listed. Run step by step, so that a window can show the count
// and end it between two replies.
class MemoryRead
{
public:
    MemoryRead(Commander& link, SystemModel& model, RecordList& list, RecordSink* sink, int module,
               std::function<void(int row)> scrollTo);
    // The same with the records kept off the exchange's path: a reply's new
    // rows are listed (and counted by RowsListed) once the pipeline has kept
    // them.
    MemoryRead(Commander& link, SystemModel& model, RecordList& list, RecordPipeline& pipeline,
               int module, std::function<void(int row)> scrollTo);

    // One request and its reply. False once the memory has been read to its
    // end. Throws the exchange's Error, and after listing a reply's other
    // records the Error of one that could not be converted. A header whose
    // index is past LargestRecordIndex ends the read after its records are
    // taken, with an Error naming the count read and the last index asked for.
    bool Step();

    qint64 RecordsRead() const { return read_; }
    int RowsListed() const { return listed_; }

    // LastRecord of the module becomes the newest index read; a read ended
    // before its end never moves it back.
    void Finish(bool complete);

private:
    Commander& link_;
    SystemModel& model_;
    RecordList& list_;
    std::function<void(int row)> scrollTo_;
    RecordDecoder decoder_;
    int module_;
    qint32 before_;
    qint32 next_ = 0;
    bool headerSeen_ = false;
    qint64 read_ = 0;
    int listed_ = 0;
};
