#pragma once

#include "dfu/Presence.h"
#include "dfu/UnitOperations.h"
#include "station/BenchModel.h"
#include "station/Journal.h"
#include "station/UnitWorker.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QWaitCondition>

#include <map>
#include <memory>
#include <set>
#include <vector>

namespace Settings {
struct Settings;
}

Q_DECLARE_METATYPE(JournalEntry)
Q_DECLARE_METATYPE(std::vector<DFU::DeviceItem>)

// The bench's one listing loop: lists the units in DFU mode, by port and serial, and hands every listing
// to the bench. Where the bus can be looked at (sysfs), no tool runs while no unit is there and a unit
// that arrives ends the pause at once.
class BenchListing : public QThread {
    Q_OBJECT

public:
    // Lists through `tool`, which must outlive it.
    explicit BenchListing(const DFU::ToolRunner& tool, QObject* parent = nullptr);
    ~BenchListing() override;

    std::unique_ptr<DFU::Presence> presence;
    int poll_interval_ms = 500;
    // While a unit is expected back after its upgrade.
    int expected_back_poll_ms = 100;

    void setExpectingReturn(bool expecting);
    void stop();

signals:
    // `started_ms` is the monotonic time the listing began: a listing that began before an event (a
    // download's end) says nothing about what came after it.
    void listed(std::vector<DFU::DeviceItem> units, qint64 started_ms, DFU::Cause diagnosis);

protected:
    void run() override;

private:
    bool pause(int ms);

    const DFU::ToolRunner* tool_;
    DFU::RunControl control_;
    QMutex mutex_;
    QWaitCondition wake_;
    bool stopping_ = false;
    bool bus_changed_ = false;
    bool expecting_ = false;
};

// The bench: many units at once, each on its own port. It follows the listing, gives each unit a row
// and a worker, judges every unit with the same judgement as the single-unit machine, and carries out
// upgrades and verifications, on a click, for all offered units, or as soon as a unit is connected.
// Main thread only; the tool runs happen on the workers' pool and the listing's thread.
//
// A downgrade is never started by "upgrade all" or the automatic switch: only by its own row's button.
class Bench : public QObject {
    Q_OBJECT

public:
    // `tool` runs every listing and job (it must outlive the bench); `image` is the carried raw image,
    // written and used as the reference; `directory` holds one directory per unit for the files the
    // tool writes.
    Bench(const DFU::ToolRunner& tool, const Settings::Settings* settings, QString image, QString directory,
          QObject* parent = nullptr);
    ~Bench() override;

    BenchModel* model() const { return model_; }
    BenchListing* listing() const { return listing_; }
    // How many units are worked on at once (0: all).
    void setParallel(int units);
    void setJournal(std::unique_ptr<Journal> journal);
    // Where the station's name comes from in the journal (default: the host's name).
    QString station;
    // How long a unit may stay away after its upgrade before it counts as not back (ms).
    int back_limit_ms = 60000;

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
    void outcomeReached(JournalEntry entry);
    void changed();
    // Why units on the bus cannot be used although the listing shows none (access denied, busy); none
    // once nothing stands in the way. On change only.
    void diagnosisChanged(DFU::Cause cause);
    // After stop(): every download has ended.
    void ended();

private:
    void takeListing(const std::vector<DFU::DeviceItem>& units, qint64 started_ms);
    UnitWorker* workerFor(const BenchRow& row);
    void newUnit(int row, const DFU::DeviceItem& unit);
    void read(int row);
    void judge(int row, const DFU::Result& result, const DFU::DeviceInfo& info);
    void startUpgrade(int row);
    void startVerify(int row);
    void fail(int row, const char* cause, const QStringList& values = {});
    void finish(int row, BenchRow::Result result);
    void journal(const BenchRow& row, const QString& result, const QString& cause);
    void checkBackLimits();
    void updateListingPace();
    qint64 now() const { return clock_.elapsed(); }

    const DFU::ToolRunner* tool_;
    const Settings::Settings* settings_;
    QString image_;
    QString image_digest_; // SHA-256, lower-case hex, for the journal
    QString directory_;
    BenchModel* model_;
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
