#pragma once

#include "archive/ArchiveSettings.h"
#include "archive/RecordArchive.h"
#include "monitor/RecordList.h"

#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;
class ArchiveViewReader;

// The window "Podgląd archiwum": the records of one MASTER over a range of
// device time, of the modules and channels chosen, read from the archive
// into a record list of the main list's model (columns, sort by header click,
// "Zapisz dane..." in its file format), and, while "Śledź nowe rekordy" is on,
// the records any station or collector stores after them, appended once a
// second in the archive's insert order (RecordArchive::Follow).
//
// The archive is read on a thread of the window's own, through connections of
// its own, and the rows come to the list in chunks, so the window goes on
// painting and answering while a day of a full bus is read. One "Pokaż" loads
// at most LoadBound() records (the first ones by device time) and says when
// the range held more. A fault of the archive is told on the window's status
// line, and the next second's follow tries again.
class TArchiveViewForm : public QWidget
{
    Q_OBJECT
public:
    static constexpr qint64 DefaultLoadBound = 1'000'000;
    // Past this many rows the follow stops: the list is made for 10,000,000.
    static constexpr int FollowRowLimit = 10'000'000;

    // `settings`: the archive in use, asked at each read. `logLine`: where
    // the save logs its line, as the main list's save does.
    TArchiveViewForm(QWidget* parent, std::function<ArchiveSettings()> settings,
                     std::function<void(const QString&)> logLine);
    ~TArchiveViewForm() override;

    // Chooses the MASTER ("address:port"), listed though the archive holds
    // none of its records yet.
    void ChooseMaster(const QString& master);
    // "Pokaż": reads the range chosen anew.
    void ShowRecords();
    void SetLoadBound(qint64 records) { loadBound_ = records; }
    qint64 LoadBound() const { return loadBound_; }
    // The query the fields make; nullopt with the reason when the modules
    // cannot be read.
    std::optional<ArchiveQuery> Query(QString* why) const;

    RecordList& Records() { return *records_; }
    // A read of "Pokaż" is under way.
    bool Loading() const { return loading_; }
    // The last block of the archive the list holds the records of (Follow's
    // `after`).
    qint64 FollowedBlock() const { return after_; }

    QComboBox* Master;
    QDateTimeEdit* From;
    QCheckBox* ToSet; // "Do:": off, the range has no end
    QDateTimeEdit* To;
    QLineEdit* Modules; // "0-3,7"; empty: all
    std::array<QCheckBox*, 8> Channels;
    QPushButton* ShowButton; // "Pokaż"
    QCheckBox* Follow;       // "Śledź nowe rekordy"
    QPushButton* SaveButton; // "Zapisz dane..."
    QTableView* View;        // the records, "Rekordy z archiwum"
    QLabel* Status;

Q_SIGNALS:
    // A read of "Pokaż" has ended, with its rows in the list or its fault
    // told.
    void Loaded();
    // A follow has appended rows.
    void Followed(int rows);

private:
    friend class ArchiveViewReader;
    void sortRecords(int column);
    void saveRecords();
    void followTick();
    void listMasters(const QStringList& masters);
    void takeRows(int generation, const std::vector<std::array<QString, 6>>& rows);
    void readEnded(int generation, qint64 rows, bool more, qint64 after, const QString& fault);
    void followEnded(int generation, qint64 rows, qint64 after, bool again, const QString& fault);
    void showStatus();
    void showList(std::unique_ptr<RecordList> list);

    std::function<ArchiveSettings()> settings_;
    std::function<void(const QString&)> logLine_;
    // A new list for each "Pokaż": the record list only ever grows.
    std::unique_ptr<RecordList> records_ = std::make_unique<RecordList>();
    std::unique_ptr<ArchiveViewReader> reader_;
    QTimer follow_;
    QString wantedMaster_;
    QString lastSaveName_;
    qint64 loadBound_ = DefaultLoadBound;
    int generation_ = 0; // of the read shown; a new "Pokaż" makes the old one's rows stale
    bool loading_ = false;
    bool following_ = false; // a follow is under way
    qint64 after_ = 0;
    std::optional<ArchiveQuery> shown_; // the query the list shows
    QString readText_;                  // what the read told
    qint64 followedRows_ = 0;
    QString lastFollowed_; // the time of the last follow that brought rows
    QString fault_;
};
