#pragma once

#include "dfu/Diagnosis.h"
#include "dfu/UnitOperations.h"
#include "files/Files.h"
#include "station/BenchListing.h"
#include "station/BenchRow.h"
#include "station/Journal.h"
#include "station/UnitWorker.h"
#include "workflow/Judgement.h"
#include "workflow/UpgradeSteps.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

Q_DECLARE_METATYPE(JournalEntry)

// The bench: many units at once, each on its own port. It follows the listing, gives each unit a row
// and a worker, judges every unit with the same judgement as the single-unit machine, and carries out
// upgrades and verifications, on a click, for all offered units, or as soon as a unit is connected.
// Main thread only; the tool runs happen on the workers' pool and the listing's thread. It knows no
// window: its rows and their causes are data that the bench's window shows in its own words.
//
// A downgrade is never started by "upgrade all" or the automatic switch: only by its own row's button.
class Bench : public QObject {
    Q_OBJECT

public:
    // `tool` runs every listing and job (it must outlive the bench); units are judged against `desired`;
    // `image` is the carried raw image, written and used as the reference; `directory` holds one
    // directory per unit for the files the tool writes.
    Bench(const DFU::ToolRunner& tool, DesiredFirmware desired, QString image, QString directory,
          QObject* parent = nullptr);
    ~Bench() override;

    // The rows, one per port, in the ports' natural order.
    int rowCount() const { return int(rows_.size()); }
    const BenchRow& row(int row) const { return rows_[size_t(row)]; }
    // The row of a port; -1 when there is none.
    int rowOf(const QString& path) const;
    BenchListing* listing() const { return listing_; }
    const DesiredFirmware& desired() const { return desired_; }
    // How many units are worked on at once (0: all).
    void setParallel(int units);
    void setJournal(std::unique_ptr<Journal> journal);
    // Where the station's name comes from in the journal (default: the host's name).
    QString station;
    // How long a unit may stay away after its upgrade before it counts as not back (ms).
    int back_limit_ms = UpgradeSteps::back_limit_ms;
    // A cause in the words of whoever shows the bench, for the journal and the log (the window's
    // language); without them, the causes' names.
    std::function<QString(BenchRow::Cause cause, const QStringList& values)> cause_words;
    // The unpacked tool and its library, where they are what runs (set by start-up before start()).
    // Before every download and read-back they are proven against the build's digests, with the image,
    // and a read-back is compared with the proven image.
    Files::ToolFiles tool_files;

    // A carried file is not as it was built (`file`: its base name), found at start or right before a
    // tool run: from now on nothing is offered, written or verified, and the window says so.
    void programDamaged(const QString& file);
    QString damagedFile() const { return damaged_; }
    void start();
    // Ends every listing and read at once and drops whatever waits; true when no download runs, else
    // the bench ends (ended()) once the running downloads are done.
    bool stop();
    bool stopping() const { return runs_.stopping(); }
    int downloadsRunning() const { return runs_.downloads(); }
    // Waits until every job and the listing have ended (after stop()).
    void waitForEnd();

    bool autoUpgrade() const { return auto_; }
    DFU::Cause diagnosis() const { return diagnosis_; }

public slots:
    void upgradeAll();
    void upgradeRow(int row);
    void setAutoUpgrade(bool on);

signals:
    // Around a new row at `row` (the rows below it move down one), and after a row changed.
    void rowAboutToBeAdded(int row);
    void rowAdded(int row);
    void rowChanged(int row);
    void outcomeReached(JournalEntry entry);
    void changed();
    // Why units on the bus cannot be used although the listing shows none (access denied, busy); none
    // once nothing stands in the way. On change only.
    void diagnosisChanged(DFU::Cause cause);
    // After stop(): every download has ended.
    void ended();
    // A carried file was found not as it was built (`file`: its base name); once only.
    void carriedFileDamaged(QString file);
    // A unit is being upgraded or verified (from its click to its outcome), or a download still runs
    // after a stop: the system must not sleep meanwhile. On change only.
    void underWayChanged(bool underWay);

private:
    void takeListing(const std::vector<DFU::DeviceItem>& units, qint64 started_ms);
    UnitWorker* workerFor(const BenchRow& row);
    void newUnit(int row, const DFU::DeviceItem& unit);
    void read(int row);
    void judge(int row, const DFU::Result& result, const DFU::DeviceInfo& info);
    void startUpgrade(int row);
    void startVerify(int row);
    void fail(int row, BenchRow::Cause cause, const QStringList& values = {});
    QString words(BenchRow::Cause cause, const QStringList& values = {}) const;
    int add(BenchRow row);
    // Changes a row and tells whoever shows it.
    template <typename F> void change(int row, F&& f) {
        f(rows_[size_t(row)]);
        emit rowChanged(row);
    }
    void finish(int row, BenchRow::Result result);
    void journal(const BenchRow& row, const QString& result, const QString& cause);
    void checkBackLimits();
    void updateListingPace();
    void updateUnderWay();
    qint64 now() const { return clock_.elapsed(); }

    const DFU::ToolRunner* tool_;
    const DesiredFirmware desired_;
    QString image_;
    QString image_digest_; // SHA-256 of the built image, lower-case hex: nothing else is ever written
    QString damaged_;      // the carried file found damaged; empty while every one is intact
    bool under_way_ = false;
    QString directory_;
    std::vector<BenchRow> rows_;
    BenchListing* listing_;
    QThreadPool pool_;
    BenchRuns runs_;
    std::unique_ptr<Journal> journal_;
    std::map<QString, UnitWorker*> workers_;   // by port
    std::map<QString, qint64> download_ended_; // by port: when the download ended (monotonic ms)
    std::map<QString, bool> left_;             // by port: seen away since its download
    QTimer* back_timer_;
    QElapsedTimer clock_;
    bool auto_ = false;
    DFU::Cause diagnosis_ = DFU::Cause::none;
    // Serials of units that failed; the automatic switch leaves them alone until someone clicks.
    std::set<QString> failed_serials_;
    int next_directory_ = 0;
};
