/*
 * Reads archived records on a worker thread and shows them in the window's grid: first one bounded
 * load, then follows that append what was stored since. The window posts jobs to
 * ArchiveViewReader, which runs them in order and queues its rows back to takeRows, ahead of
 * readEnded or followEnded. A generation number, raised by each load, ties these answers to the
 * list shown, and answers of an older generation are dropped. after_ carries the block reached
 * from the load to the first follow and from one follow to the next.
 */
#include "app/ArchiveViewFrm.h"

#include "archive/ArchiveExport.h"
#include "archive/ArchiveMasters.h"
#include "model/Error.h"
#include "model/SystemModel.h"
#include "monitor/RecordFile.h"
#include "ui/ArchiveFrm.h"
#include "ui/GridView.h"
#include "ui/Handlers.h"
#include "ui/Prompter.h"
#include "ui/WindowPlace.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSemaphore>
#include <QTableView>
#include <QThread>
#include <QTime>
#include <QVBoxLayout>
#include <atomic>
#include <limits>

namespace
{

using RowTexts = std::array<QString, 6>;

// Rows handed to the window at once, and chunks on their way at most: the
// reader waits while the window has not taken them, so a slow window never
// has a day of records queued for it.
constexpr size_t ChunkRows = 8192;
// With 8192 rows in a chunk, at most 4 * 8192 = 32768 rows wait for the window.
constexpr int ChunksInFlight = 4;
// Blocks (on PostgreSQL rows) one follow reads at most; a follow that read
// as many goes on at once.
constexpr qint64 FollowBlocks = 16384;

// Thousands apart by a blank, as Polish writes them: 1 000 000.
QString Count(qint64 n)
{
    QString digits = QString::number(n);
    // Goes from the right, so a blank put in does not move the places still to come: 1234567 gets
    // one at 4, then at 1, giving 1 234 567. With three digits the first place is 0 and nothing is
    // inserted.
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3)
        digits.insert(at, u' ');
    return digits;
}

// The sensor's name of each sensor code, made once.
const QString& SensorName(qint32 sensor)
{
    // A local static is filled at the first call and kept for the program's life, so the
    // references returned stay valid.
    static const std::vector<QString> names = [] {
        std::vector<QString> all;
        all.reserve(256);
        for (qint32 s = 0; s < 256; ++s)
            all.push_back(ArchivedSensor(s));
        return all;
    }();
    // TextsOf asks for codes 0 to 255 alone; the fallback to the first name keeps the index within
    // the table for any other caller.
    return sensor >= 0 && size_t(sensor) < names.size() ? names[size_t(sensor)] : names[0];
}

RowTexts TextsOf(const ArchivedRecord& r)
{
    // The order is that of the ids takeRows fills by index, so a change here moves the texts to
    // other columns. The row's number is not among them: takeRows adds it.
    return {ArchivedDate(r.deviceTime),
            ArchivedTime(r.deviceTime),
            r.sensor >= 0 && r.sensor < 256 ? SensorName(r.sensor) : ArchivedSensor(r.sensor),
            r.value,
            r.unit,
            r.current};
}

// The query's own test, for the records a follow brings of every MASTER.
bool Matches(const ArchiveQuery& q, const ArchivedRecord& r)
{
    // A sensor code is module * 8 + channel: code 29 is module 3, channel 5. An empty MASTER,
    // module or channel choice lets everything through, and both ends of the time range belong to
    // it.
    return (q.master.isEmpty() || r.master == q.master) && r.deviceTime >= q.from &&
           r.deviceTime <= q.to && (q.modules.isEmpty() || q.modules.contains(r.sensor / 8)) &&
           (q.channels.isEmpty() || q.channels.contains(r.sensor % 8));
}

// Ends a read that is no longer wanted (a new "Pokaż", the window closing) or
// that has reached its bound; never leaves the reader.
struct Stopped {
};

} // namespace

// The window's reads, on a thread of their own with the archive's connections
// made, used and closed there. Each job is posted to the thread; what it
// reads comes back to the window in chunks through the window's event queue.
class ArchiveViewReader
{
public:
    explicit ArchiveViewReader(TArchiveViewForm& form) : form_(form)
    {
        // Made without a parent, as Qt moves no object that has one to another thread. Jobs posted
        // before the thread's event loop runs wait in its queue.
        context_ = new QObject;
        context_->moveToThread(&thread_);
        thread_.start();
    }

    ~ArchiveViewReader()
    {
        // Set before the wait below: a send waiting for a free slot sees it within 50 ms and gives
        // up. Without it the reader would wait for the window to take a chunk while the window
        // waits here for the reader.
        ending_ = true;
        // Queued behind the jobs already posted, so it runs last and closes the connections on the
        // thread that made them. Jobs before it still start, but end at their first chunk.
        post([this] {
            archive_.reset();
            catalog_.reset();
            delete context_;
            QThread::currentThread()->quit();
        });
        thread_.wait();
    }

    // The read of this generation is the one wanted; any other stops.
    void Want(int generation) { wanted_ = generation; }
    // The window has taken a chunk.
    void Taken() { slots_.release(); }

    void ListMasters(const ArchiveSettings& settings)
    {
        post([this, settings] {
            QStringList masters;
            try {
                if (!catalog_)
                    catalog_ = std::make_unique<ArchiveCatalog>();
                masters = catalog_->Masters(settings);
            } catch (const std::exception&) {
                // Told by the read, which meets the same fault.
            }
            // Sent after a failure too, with an empty list; listMasters then adds the window's own
            // choice to it. It carries no generation, since the list of MASTERs does not depend on
            // the query shown.
            QMetaObject::invokeMethod(
                &form_, [this, masters] { form_.listMasters(masters); }, Qt::QueuedConnection);
        });
    }

    void Read(int generation, const ArchiveSettings& settings, const ArchiveQuery& query,
              qint64 bound)
    {
        post([this, generation, settings, query, bound] {
            qint64 rows = 0, mark = 0, last = 0;
            bool more = false;
            QString fault;
            try {
                // Where the insert order stands before the read: the follow
                // goes on from there or from the last block read, whichever
                // is later (a read sees every block stored before it).
                if (prepare(settings)) {
                    mark = catalog_->LastBlock(settings);
                    std::vector<RowTexts> chunk;
                    chunk.reserve(ChunkRows);
                    try {
                        archive_->Read(query, [&](const ArchivedRecord& r) {
                            // Tested before the row is added, so more means that a further record
                            // really exists: with a bound of 3, three records end normally, and a
                            // fourth sets more without being shown.
                            if (rows == bound) {
                                more = true;
                                throw Stopped{};
                            }
                            chunk.push_back(TextsOf(r));
                            ++rows;
                            // The records come by device time, not in insert order, so the last
                            // one read need not have the highest block.
                            last = std::max(last, r.block);
                            if (chunk.size() == ChunkRows)
                                send(generation, chunk);
                        });
                    } catch (const Stopped&) {
                        // Stopped has two sources here. With more set, the bound was reached, and
                        // the rows gathered are still sent and the end told; otherwise send found
                        // the read unwanted, and the outer catch drops it without a readEnded.
                        if (!more)
                            throw;
                    }
                    send(generation, chunk);
                }
            } catch (const Stopped&) {
                return; // nobody waits for it any more
            } catch (const Error& e) {
                fault = e.message();
            } catch (const std::exception& e) {
                fault = QString::fromUtf8(e.what());
            }
            // With mark 40, a read that met block 43 goes on after 43, and one that met nothing
            // above 12 goes on after 40. A SQLite file not there yet leaves both at 0, so the
            // follow starts from the beginning once the file exists.
            const qint64 after = std::max(mark, last);
            // Queued from the same thread to the same object as the chunks, so it reaches the
            // window after the last of them.
            QMetaObject::invokeMethod(
                &form_,
                [this, generation, rows, more, after, fault] {
                    form_.readEnded(generation, rows, more, after, fault);
                },
                Qt::QueuedConnection);
        });
    }

    void Follow(int generation, const ArchiveSettings& settings, const ArchiveQuery& query,
                qint64 after)
    {
        post([this, generation, settings, query, after] {
            // last starts at after, so when the archive cannot be prepared the window gets its old
            // place back and the next follow begins there again.
            qint64 rows = 0, blocks = 0, last = after;
            QString fault;
            try {
                if (prepare(settings)) {
                    std::vector<RowTexts> chunk;
                    qint64 block = -1;
                    last = archive_->Follow(
                        after,
                        [&](const ArchivedRecord& r) {
                            // Blocks are counted before the query's test, so a long run of other
                            // MASTERs' records also uses up the limit. The count rises when the
                            // block changes from one record to the next.
                            if (r.block != block) {
                                block = r.block;
                                ++blocks;
                            }
                            if (!Matches(query, r))
                                return;
                            chunk.push_back(TextsOf(r));
                            ++rows;
                            if (chunk.size() == ChunkRows)
                                send(generation, chunk);
                        },
                        FollowBlocks);
                    send(generation, chunk);
                }
            } catch (const Stopped&) {
                // followEnded is posted all the same; after a new "Pokaż" its generation is stale
                // and the window ignores it.
                rows = 0;
            } catch (const Error& e) {
                fault = e.message();
            } catch (const std::exception& e) {
                fault = QString::fromUtf8(e.what());
            }
            // Reaching the limit suggests that more is waiting: 16384 blocks read ask for another
            // follow at once, 200 leave it to the next tick. After a fault the tick is awaited, so
            // a broken archive is not asked without pause.
            const bool again = fault.isEmpty() && blocks >= FollowBlocks;
            QMetaObject::invokeMethod(
                &form_,
                [this, generation, rows, last, again, fault] {
                    form_.followEnded(generation, rows, last, again, fault);
                },
                Qt::QueuedConnection);
        });
    }

private:
    // The jobs run one at a time on the thread of context_, in the order posted. That is why
    // archive_ and catalog_ need no lock, and why no other thread may touch them.
    template <typename Job> void post(Job job)
    {
        QMetaObject::invokeMethod(context_, std::move(job), Qt::QueuedConnection);
    }

    // The connections for these settings; false for a SQLite file that is
    // not there yet (it holds nothing, and a viewer never makes one).
    bool prepare(const ArchiveSettings& settings)
    {
        if (settings.backend == ArchiveSettings::Backend::Sqlite &&
            !QFileInfo(settings.file).isFile())
            return false;
        if (!catalog_)
            catalog_ = std::make_unique<ArchiveCatalog>();
        // Changed settings replace the open archive; the catalog stays, as it is given the
        // settings with each call. An archive that failed to open is tried again by the next job,
        // since IsOpen is asked each time.
        if (!archive_ || archive_->Settings() != settings)
            archive_ = std::make_unique<RecordArchive>(settings);
        // The archive's own sentence for what keeps it from being read.
        if (!archive_->IsOpen() && !archive_->Open())
            throw Error(archive_->Fault());
        return true;
    }

    // Hands the rows over and leaves the chunk empty for the next ones. Throws Stopped when the
    // window closes or wants another generation, which is how a long read gets interrupted.
    void send(int generation, std::vector<RowTexts>& chunk)
    {
        if (chunk.empty())
            return;
        // Waits in steps of 50 ms, so that a reader held up by a full queue still notices that its
        // read was given up.
        while (!slots_.tryAcquire(1, 50))
            if (ending_ || wanted_ != generation)
                throw Stopped{};
        // The wish may have changed while a slot was being obtained. The slot goes back by hand,
        // because no chunk will be posted whose arrival would release it.
        if (ending_ || wanted_ != generation) {
            slots_.release();
            throw Stopped{};
        }
        // Taken follows takeRows even when that ignored the chunk as stale; otherwise old chunks
        // would keep their slots and the next read would stall.
        QMetaObject::invokeMethod(
            &form_,
            [this, generation, rows = std::move(chunk)] {
                form_.takeRows(generation, rows);
                Taken();
            },
            Qt::QueuedConnection);
        // The storage went away with the rows, so the next chunk reserves its own.
        chunk = {};
        chunk.reserve(ChunkRows);
    }

    TArchiveViewForm& form_;
    QThread thread_;
    QObject* context_ = nullptr; // lives on the thread; the jobs run there
    // Made, used and closed on the thread.
    std::unique_ptr<RecordArchive> archive_;
    std::unique_ptr<ArchiveCatalog> catalog_;
    // Set on the window's thread and read by send on the reader's, hence atomic, like ending_.
    std::atomic<int> wanted_{0};
    std::atomic<bool> ending_{false};
    // One slot for each chunk on its way: acquired on the reader's thread, released on the
    // window's.
    QSemaphore slots_{ChunksInFlight};
};

TArchiveViewForm::TArchiveViewForm(QWidget* parent, std::function<ArchiveSettings()> settings,
                                   std::function<void(const QString&)> logLine)
    : QWidget(parent, Qt::Window), settings_(std::move(settings)), logLine_(std::move(logLine))
{
    // Closing deletes the form, and its destructor waits for the reader's thread. Whoever keeps a
    // pointer to the window needs one that notices the deletion.
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("PodgladArchiwum"));
    setWindowTitle(QStringLiteral("Podgląd archiwum"));
    resize(720, 520);
    ui::PlaceOnScreen(*this);

    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    Master = new QComboBox(this);
    Master->setAccessibleName(QStringLiteral("MASTER"));
    Master->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    form->addRow(QStringLiteral("MASTER:"), Master);
    // The fields open on the last hour; To is filled in but takes effect once "Do:" is checked.
    const QDateTime now = QDateTime::currentDateTime();
    From = new QDateTimeEdit(now.addSecs(-3600), this);
    From->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    form->addRow(QStringLiteral("Od (czas modułów):"), From);
    ToSet = new QCheckBox(QStringLiteral("Do:"), this);
    ToSet->setToolTip(QStringLiteral("Wyłączone: bez końca zakresu"));
    To = new QDateTimeEdit(now, this);
    To->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    To->setAccessibleName(QStringLiteral("Do"));
    To->setEnabled(false);
    auto* endless = new QLabel(QStringLiteral("(bez końca, gdy wyłączone)"), this);
    auto* toRow = new QHBoxLayout;
    toRow->addWidget(To);
    toRow->addWidget(endless);
    toRow->addStretch();
    form->addRow(ToSet, toRow);
    Modules = new QLineEdit(this);
    Modules->setPlaceholderText(QStringLiteral("wszystkie, np. 0-3,7"));
    form->addRow(QStringLiteral("Moduły:"), Modules);
    layout->addLayout(form);
    auto* channels = new QGroupBox(QStringLiteral("Kanały"), this);
    auto* grid = new QHBoxLayout(channels);
    for (size_t k = 0; k < Channels.size(); ++k) {
        Channels[k] = new QCheckBox(ChannelNames[k], channels);
        Channels[k]->setChecked(true);
        grid->addWidget(Channels[k]);
    }
    grid->addStretch();
    layout->addWidget(channels);
    auto* buttons = new QHBoxLayout;
    ShowButton = new QPushButton(QStringLiteral("Pokaż"), this);
    Follow = new QCheckBox(QStringLiteral("Śledź nowe rekordy"), this);
    Follow->setObjectName(QStringLiteral("FollowArchive"));
    Follow->setChecked(true); // the range has no end at first
    SaveButton = new QPushButton(QStringLiteral("Zapisz dane..."), this);
    buttons->addWidget(ShowButton);
    buttons->addWidget(Follow);
    buttons->addStretch();
    buttons->addWidget(SaveButton);
    layout->addLayout(buttons);

    View = ui::MakeGridView(
        this, QStringLiteral("ArchiveRecords"), records_.get(),
        {14, QList<int>(RecordList::ColumnWidths.begin(), RecordList::ColumnWidths.end()), false});
    // Room for the longest row number: the largest int has 10 digits, so ten nines are measured,
    // and the column keeps its set width if that is wider.
    const QString largestNumber(QString::number(std::numeric_limits<int>::max()).size(), u'9');
    View->setColumnWidth(RecordList::NumberColumn,
                         std::max(View->columnWidth(RecordList::NumberColumn),
                                  ui::ColumnWidthFor(*View, largestNumber)));
    View->setAccessibleName(QStringLiteral("Rekordy z archiwum"));
    View->horizontalHeader()->setSortIndicatorShown(true);
    View->horizontalHeader()->setSectionsClickable(true);
    View->setSelectionMode(QAbstractItemView::ExtendedSelection);
    View->setSelectionBehavior(QAbstractItemView::SelectRows);
    layout->addWidget(View, 1);
    Status = new QLabel(this);
    Status->setObjectName(QStringLiteral("ArchiveViewStatus"));
    Status->setWordWrap(true);
    layout->addWidget(Status);

    // Space reads at once what the window opened on.
    ShowButton->setFocus();
    reader_ = std::make_unique<ArchiveViewReader>(*this);

    // Nothing here talks to the MASTER: the window reads and follows during a
    // wait for it as well. The save holds the window with its file dialog.
    ui::ConnectFree(ShowButton, &QPushButton::clicked, this, [this] { ShowRecords(); });
    ui::ConnectFree(View->horizontalHeader(), &QHeaderView::sectionClicked, this,
                    [this](int column) { sortRecords(column); });
    ui::ConnectGuarded(SaveButton, &QPushButton::clicked, this, [this] { saveRecords(); });
    // A range without an end is one to follow; one with an end is not.
    QObject::connect(ToSet, &QCheckBox::toggled, this, [this](bool bounded) {
        To->setEnabled(bounded);
        Follow->setChecked(!bounded);
    });
    // Replaces the list the member started with, so that the first list too has the connection
    // that clears the sort mark.
    showList(std::make_unique<RecordList>());
    // The timer runs as long as the window does; followTick decides at each tick whether there is
    // anything to ask.
    follow_.setInterval(1000);
    QObject::connect(&follow_, &QTimer::timeout, this, [this] { followTick(); });
    follow_.start();

    reader_->ListMasters(settings_());
}

// The view over a list of its own; the list before goes with its selection.
void TArchiveViewForm::showList(std::unique_ptr<RecordList> list)
{
    // setModel gives the view a new selection model and leaves the old one to its caller, so it is
    // remembered here and deleted below.
    QItemSelectionModel* before = View->selectionModel();
    View->setModel(list.get());
    if (before && before->model() != list.get())
        delete before;
    // The old list is destroyed here, after the view has let go of it; assigning before setModel
    // would leave the view on a deleted model.
    records_ = std::move(list);
    // Rows that come after a sort stand at the end, out of its order.
    QObject::connect(records_.get(), &QAbstractItemModel::rowsInserted, this, [this] {
        if (View->horizontalHeader()->sortIndicatorSection() >= 0)
            View->horizontalHeader()->setSortIndicator(-1, records_->SortOrder());
    });
    View->horizontalHeader()->setSortIndicator(-1, records_->SortOrder());
}

// The reader goes first: its thread may still hand rows to the list.
TArchiveViewForm::~TArchiveViewForm()
{
    reader_.reset();
}

void TArchiveViewForm::ChooseMaster(const QString& master)
{
    // Remembered beside the combo box, because a list of MASTERs still on its way will clear and
    // refill the box.
    wantedMaster_ = master;
    if (Master->findText(master) < 0)
        Master->addItem(master);
    Master->setCurrentIndex(Master->findText(master));
}

void TArchiveViewForm::listMasters(const QStringList& masters)
{
    const QString current = Master->currentText();
    QStringList all = masters;
    // The choice stays listed even when the archive does not name it; the contains test keeps a
    // MASTER from appearing twice.
    for (const QString& m : {current, wantedMaster_})
        if (!m.isEmpty() && !all.contains(m))
            all.append(m);
    all.sort();
    // Clearing and refilling would otherwise signal changes of the choice that nobody made.
    const QSignalBlocker quiet(Master);
    Master->clear();
    Master->addItems(all);
    // What the box shows now wins over the MASTER asked for earlier, so a choice made while the
    // list was being read is kept.
    const QString chosen = !current.isEmpty() ? current : wantedMaster_;
    Master->setCurrentIndex(chosen.isEmpty() ? 0 : Master->findText(chosen));
}

// Reads the fields as they stand. Follows use the copy in shown_ instead, so a field changed after
// "Pokaż" has no effect on the list until the next one.
std::optional<ArchiveQuery> TArchiveViewForm::Query(QString* why) const
{
    ArchiveQuery q;
    q.master = Master->currentText();
    q.from = DeviceTimeKey(From->dateTime());
    if (ToSet->isChecked())
        q.to = DeviceTimeKey(To->dateTime());
    if (!ChooseModulesAndChannels(q, Modules->text(), Channels, why))
        return std::nullopt;
    return q;
}

void TArchiveViewForm::ShowRecords()
{
    QString why;
    const std::optional<ArchiveQuery> query = Query(&why);
    if (!query) {
        // Modules that cannot be read change the status line alone: the list, its generation and
        // its follow go on as before.
        fault_ = why;
        showStatus();
        return;
    }
    // Raised before anything is posted: the read under way stops at its next chunk, and answers
    // already queued no longer match.
    ++generation_;
    reader_->Want(generation_);
    showList(std::make_unique<RecordList>());
    shown_ = query;
    loading_ = true;
    // Must be cleared here: the followEnded of a follow under way is now stale and returns before
    // clearing it, and followTick would then never ask again.
    following_ = false;
    after_ = 0;
    followedRows_ = 0;
    lastFollowed_.clear();
    fault_.clear();
    readText_ = QStringLiteral("Odczyt z archiwum...");
    showStatus();
    const ArchiveSettings settings = settings_();
    reader_->ListMasters(settings);
    reader_->Read(generation_, settings, *query, loadBound_);
}

void TArchiveViewForm::takeRows(int generation, const std::vector<std::array<QString, 6>>& rows)
{
    if (generation != generation_)
        return;
    // Measured before the rows are added, since adding them moves the maximum. A reader of older
    // rows is left in place, and one at the end is kept there.
    const bool atEnd = View->verticalScrollBar()->value() >= View->verticalScrollBar()->maximum();
    RecordList::Batch batch(*records_);
    RecordList::TextIds ids;
    for (const auto& texts : rows) {
        for (size_t c = 0; c < texts.size(); ++c)
            ids[c] = batch.Intern(texts[c]);
        batch.Add(batch.NextRow() + 1, ids);
    }
    records_->Append(batch);
    // Loads and follows both deliver here: a load updates its count in the status, a follow
    // scrolls when the view stood at the end.
    if (loading_) {
        readText_ =
            QStringLiteral("Odczyt z archiwum: %1 rekordów...").arg(Count(records_->RowCount()));
        showStatus();
    } else if (atEnd) {
        View->scrollToBottom();
    }
}

void TArchiveViewForm::readEnded(int generation, qint64 rows, bool more, qint64 after,
                                 const QString& fault)
{
    if (generation != generation_)
        return;
    // Cleared after a fault as well, which lets the next tick try the archive again.
    loading_ = false;
    after_ = after;
    fault_ = fault;
    if (more)
        readText_ = QStringLiteral("Pokazano pierwsze %1 rekordów (według czasu modułów): "
                                   "zakres zawiera ich więcej. Zawęź zakres, moduły lub kanały.")
                        .arg(Count(rows));
    else if (fault.isEmpty())
        readText_ = QStringLiteral("Pokazano rekordów z archiwum: %1").arg(Count(rows));
    else
        readText_.clear();
    showStatus();
    emit Loaded();
}

void TArchiveViewForm::followTick()
{
    // No follow starts during a load, as after_ is known once readEnded has come, nor beside
    // another follow, which would bring the same blocks twice.
    if (!Follow->isChecked() || !shown_ || loading_ || following_)
        return;
    if (records_->RowCount() >= FollowRowLimit) {
        // Unchecked for good: "Pokaż" does not check it again. The limit is tested before a
        // follow, so the last one may take the list somewhat past it.
        Follow->setChecked(false);
        readText_ = QStringLiteral("Lista ma już %1 rekordów: śledzenie zatrzymane. Zawęź zakres, "
                                   "moduły lub kanały i kliknij \"Pokaż\".")
                        .arg(Count(records_->RowCount()));
        showStatus();
        return;
    }
    following_ = true;
    reader_->Follow(generation_, settings_(), *shown_, after_);
}

void TArchiveViewForm::followEnded(int generation, qint64 rows, qint64 after, bool again,
                                   const QString& fault)
{
    if (generation != generation_)
        return;
    following_ = false;
    // Moves on even when no row matched, so that blocks holding other MASTERs' records are not
    // read again at each tick.
    after_ = after;
    // A tick without rows or a changed fault leaves the status alone; the first good follow after
    // a fault clears its text.
    const bool faultChanged = fault != fault_;
    fault_ = fault;
    if (rows > 0) {
        followedRows_ += rows;
        lastFollowed_ = QTime::currentTime().toString(QStringLiteral("hh:mm:ss"));
    }
    if (rows > 0 || faultChanged)
        showStatus();
    if (rows > 0)
        emit Followed(int(rows));
    // Goes through the event loop, so the window paints and answers between two follows.
    // followTick tests its conditions anew, so unchecking the box stops the catching up.
    if (again)
        QTimer::singleShot(0, this, [this] { followTick(); });
}

// Joins what there is to tell, the fault first. After a load of 1200 records and 35 followed ones:
// "Pokazano rekordów z archiwum: 1 200; nowych: 35 (ostatnie o 14:05:09)".
void TArchiveViewForm::showStatus()
{
    QStringList parts;
    if (!fault_.isEmpty())
        parts.append(fault_);
    if (!readText_.isEmpty())
        parts.append(readText_);
    if (followedRows_ > 0)
        parts.append(
            QStringLiteral("nowych: %1 (ostatnie o %2)").arg(Count(followedRows_), lastFollowed_));
    Status->setText(parts.join(QStringLiteral("; ")));
}

void TArchiveViewForm::sortRecords(int column)
{
    // The list decides what a click on the column means, so the header's mark is set from its
    // answer afterwards, not from the column clicked.
    records_->HeaderClick(column);
    View->horizontalHeader()->setSortIndicator(records_->SortedColumn(), records_->SortOrder());
}

void TArchiveViewForm::saveRecords()
{
    if (records_->RowCount() == 0) {
        ui::ShowMessage(ui::Icon::Warning, QStringLiteral("Nie ma danych do zapisania!"));
        return;
    }
    const QString chosen = ui::prompter().SaveFileName(
        this, QStringLiteral("Pliki tekstowe (*.txt)"), QStringLiteral("txt"), lastSaveName_);
    if (chosen.isEmpty())
        return;
    // Kept with its suffix and offered at the next save; a cancelled dialog leaves the earlier
    // name.
    lastSaveName_ = WithDefaultSuffix(chosen);
    SaveRecordList(*records_, lastSaveName_, logLine_);
}
