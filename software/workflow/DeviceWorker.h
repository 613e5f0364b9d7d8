#pragma once

#include "dfu/Diagnosis.h"
#include "dfu/Presence.h"
#include "dfu/ToolRunner.h"
#include "dfu/UnitOperations.h"
#include "files/Files.h"

#include <QDeadlineTimer>
#include <QMetaType>
#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

// A unit as the device worker read it, handed over to the main thread.
struct ConnectedUnit {
    DFU::DeviceInfo info;
    // The worker's number for it (0: none); a command is carried out only for the unit of its number.
    quint64 number = 0;
    QString serial;
    // A record of an upgrade of it is left that did not finish (cut short in this run or an earlier one).
    bool upgrade_unfinished = false;
};

// The device worker: lists the units in DFU mode, reads a new unit once, and carries out the upgrade
// machine's commands (download, read back and verify). All slow work happens on its own thread; the rest
// of the program hears from it only through its signals.
class DeviceWorker : public QThread {
    Q_OBJECT

public:
    enum class Command { none, download, verify };

    // The steps of the worker's loop. The log and the tests know them by their short codes (stepCode).
    enum class Step {
        searching,      // A0: a new search; nothing is known of a unit
        noUnit,         // A1: none found: a pause before the next listing
        listing,        // A2: lists the units, and reads one it has not read yet
        unitReady,      // A4: a unit is read; waits for a command or the next listing
        writing,        // A5: writes the carried image into the unit
        verifying,      // A6: reads the unit's flash back and compares it with the image
        unreadableUnit, // A7: a unit that could not be read: waits until it has gone
    };
    Q_ENUM(Step)
    // "A0" … "A7".
    static QString stepCode(Step step);

    // Runs the tool through `tool`, which must outlive the worker.
    DeviceWorker(const DFU::ToolRunner& tool, QString desired_FW_dfu_path, QString desired_FW_bin_path,
                 QString uploaded_FW_bin_path, QObject* parent = nullptr);
    // Stops the worker and waits for it: at once, or when a running download has ended.
    ~DeviceWorker() override;

    // For the unit handed over last (main thread only).
    void setCommand(Command command);
    // For the unit handed over with number `unit`; a command for another unit is never carried out.
    void setCommand(Command command, quint64 unit);
    Command command();
    // Ends a running listing or read at once; a running download is let finish.
    void stop();
    bool isStopping();
    // True while the tool writes the unit's flash (any thread). Read after stop() it stays true until the
    // download has ended, and no download starts after stop().
    bool isDownloading() const { return downloading_.load(); }
    // Logs the worker's events ("SM_A: /sig_…") as they happen.
    void enableDebugOutput();

    // The unit just read, handed over to the main thread right before unitFound(), so that the main
    // thread reads it without a lock while the worker goes on. Main thread only.
    const ConnectedUnit& unit() const { return unit_; }
    // Puts a record in its place as if the worker had handed it over: for a machine driven by hand,
    // with a worker that does not run (main thread only).
    void setUnit(const ConnectedUnit& unit) { unit_ = unit; }

    // Set before start() where sysfs shows the bus (real mode on Linux): no tool runs while no unit is
    // there, and a unit that arrives ends the pause at once (told by the device nodes where the system
    // reports them, else seen by looking every presence_look_ms). Without it the tool is polled.
    std::unique_ptr<DFU::Presence> presence;

    // The unpacked tool and its library, where they are what runs (set by start-up before start()).
    // Before every download and read-back they are proven against the build's digests, with the image.
    Files::ToolFiles tool_files;

    int poll_interval_no_device_ms = 200;
    int poll_interval_device_ms = 200;
    // While an upgraded unit is expected back after its download: the pause between searches, and how
    // long the unit is expected. The bus is looked at every presence_look_ms while no unit is there.
    int expected_back_poll_ms = 100;
    int expected_back_ms = 10000;
    int presence_look_ms = 50;

signals:
    // The worker's events, emitted on its thread.
    void stepEntered(DeviceWorker::Step step);
    void noUnitFound();
    // A unit was read; unit() holds it by the time the main thread hears of it.
    void unitFound();
    void listingStarted();
    void readingStarted();
    void readFailed(QString message);
    void downloadStarted();
    void downloadEnded();
    void readBackStarted();
    void readBackMismatched();
    void readBackMatched();
    // The tool's progress: phase (DFU::Progress::Phase) and percentage.
    void progressed(int phase, int percent);
    // The download failed before the whole image was written.
    void downloadFailed(DFU::Reason reason);
    // Why no unit can be used although one may be there; none once nothing stands in the way. On change
    // only.
    void diagnosisChanged(DFU::Cause cause);
    // A carried file the next tool run would use is not as it was built (`file`: its base name). Nothing
    // is written or verified with it.
    void carriedFileDamaged(QString file);

protected:
    void run() override;

private:
    // Sleeps up to `ms`, woken early by a stop request (and by a command if asked, or by a unit that
    // appears on the bus); true when stopping.
    bool pause(int ms, bool until_command = false, bool until_arrival = false);
    void enter(Step step);
    void handOver(const DFU::DeviceInfo& info, quint64 unit, bool upgrade_unfinished = false);
    DFU::ScanResult scan();
    bool stillConnected();
    void beginRecord();
    void setDiagnosis(DFU::Cause cause, const QString& because = QString());
    // The image's bytes when it and the tool files are intact; empty (and the damage reported) otherwise.
    QByteArray proveCarriedFiles();
    // One line per event in the log; of a run of polling events only the first.
    void logEvent(const char* name, bool repeating);

    // Main thread only.
    ConnectedUnit unit_;

    // Worker thread only.
    DFU::DeviceInfo workerDeviceInfo_;
    quint64 currentUnit_ = 0;
    quint64 lastUnit_ = 0;
    bool handedOverUnit_ = false;
    // The first listing runs at once; every later one after its pause.
    bool firstPassDone_ = false;
    QString currentSerial_;
    // The unit that this run has just written, expected back for its read-back: its record is not a
    // sign of an interruption.
    QString returningSerial_;
    DFU::Cause diagnosis_ = DFU::Cause::none;
    QDeadlineTimer expectedBack_{0};
    // What the bus showed at the last look; a pause ends when it changes from none to a candidate.
    DFU::Presence::Answer lastLook_ = DFU::Presence::none;
    // The presence watch runs: the worker waits for the bus's reports instead of looking on a timer.
    bool busReports_ = false;
    // Whichever thread emits the logged events (the worker's, or a test's).
    bool lastLoggedRepeating_ = false;

    const DFU::ToolRunner* tool_;
    const QString desiredFwDfuPath_;
    const QString desiredFwBinPath_;
    const QString uploadedFwBinPath_;
    DFU::RunControl control_;
    std::atomic<bool> downloading_{false};

    // Guarded by mutex_.
    Command command_ = Command::none;
    quint64 commandUnit_ = 0;
    bool stopping_ = false;
    bool busChanged_ = false; // set by the presence watch; a change that came before a pause counts too
    QMutex mutex_;
    QWaitCondition wake_; // a stop, a command or a change of the bus
};

Q_DECLARE_METATYPE(DeviceWorker::Step)
