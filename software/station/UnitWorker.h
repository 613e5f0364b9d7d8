#pragma once

#include "dfu/UnitOperations.h"
#include "files/Files.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <memory>

class QThreadPool;

// What the bench's tool runs share: the stop request, and how many downloads run. A download starts
// only while no stop was asked, and a stop sees every download that started (both under one lock).
class BenchRuns {
public:
    // False when the bench stops: no download may start any more.
    bool beginDownload();
    void endDownload();
    // Asks every later download not to start; true when none runs now.
    bool stop();
    bool stopping() const;
    int downloads() const;

private:
    mutable std::atomic<int> state_{0}; // downloads running * 2, plus 1 once stopping
};

// The worker of one unit on the bench: its reads, its download and its verification, each addressed to
// its port and serial together (-p PATH -S SERIAL), so that the tool refuses a unit exchanged on the
// port or another with the same serial. The jobs run on the bench's thread pool, one at a time per unit;
// their outcomes come back as signals on the main thread. The unit's files lie in a directory of its own.
class UnitWorker : public QObject {
    Q_OBJECT

public:
    UnitWorker(const DFU::ToolRunner& tool, DFU::DeviceItem unit, QString directory, QThreadPool* pool,
               BenchRuns* runs, QObject* parent = nullptr);
    ~UnitWorker() override;

    const DFU::DeviceItem& unit() const { return unit_; }
    // The unit now on the port (another after an exchange); only between jobs.
    void setUnit(const DFU::DeviceItem& unit) { unit_ = unit; }

    void read();
    // Both prove `image` and `tool_files` right before the tool uses them, and the read-back is compared
    // with the proven bytes.
    void download(const QString& image, const Files::ToolFiles& tool_files);
    void verify(const QString& image, const Files::ToolFiles& tool_files);
    // Ends a running listing or read at once and drops a job that waits for a thread; a download is let
    // finish.
    void stop();

signals:
    // `result` is the read's; `info` is valid when it succeeded.
    void unitRead(DFU::DeviceItem unit, DFU::Result result, DFU::DeviceInfo info);
    void jobStarted(); // a job that waited for a thread has begun
    void progressed(int phase, int percent);
    void downloaded(DFU::DeviceItem unit, DFU::Result result);
    // After downloaded(), once the download no longer counts as running.
    void downloadEnded();
    void verified(DFU::DeviceItem unit, bool matches);
    // A queued job was dropped by a stop, or found the bench stopping.
    void jobDropped();
    // A carried file was not as built when a download or read-back was to use it (`file`: its base
    // name): nothing was written or compared.
    void carriedFileDamaged(DFU::DeviceItem unit, QString file);

private:
    template <typename Job> void submit(Job job);

    const DFU::ToolRunner* tool_;
    DFU::DeviceItem unit_;
    QString directory_;
    QThreadPool* pool_;
    BenchRuns* runs_;
    std::shared_ptr<DFU::RunControl> control_;
};

Q_DECLARE_METATYPE(DFU::Result)
