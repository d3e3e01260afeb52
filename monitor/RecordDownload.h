#pragma once

#include "monitor/RecordDecoder.h"

#include <functional>

class Commander;
struct SystemModel;

// The record download of the page "Pomiary": each tick of the download timer
// asks every present module for the records after LastRecord and lists them.
class RecordDownload
{
public:
    RecordDownload(Commander& link, SystemModel& model, RecordList& list,
                   std::function<void(int row)> scrollTo);

    // One pass over the modules 0..31. The first failing exchange ends it, so
    // a MASTER that no longer answers costs one read time limit per tick. A
    // record that could not be converted ends it too, but only after the
    // other records of its reply have been listed.
    void RunDownloadPass();

    // Where each reply's records are kept before they are listed (the archive).
    void SetSink(RecordSink* sink) { decoder_.SetSink(sink); }
    // Where each reply's records are kept off the exchange's path: the pass
    // writes the next command at once, and a reply's rows are listed (and the
    // list scrolled to them) once the pipeline has kept them.
    void SetPipeline(RecordPipeline* pipeline);

private:
    Commander& link_;
    SystemModel& model_;
    RecordList& list_;
    std::function<void(int row)> scrollTo_;
    RecordDecoder decoder_;
};
