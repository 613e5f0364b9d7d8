/*
 * Runs a unit's read, download and verify as jobs on a thread pool, and hands each result back to
 * the worker's own thread by queued calls that emit its signals. BenchRuns keeps one atomic
 * integer that a bench's workers share: bit 0 marks the bench stopping, and the rest counts
 * downloads under way in steps of 2. A download job first proves the carried image, then takes a
 * place with beginDownload, which fails once stopping is set, and gives the place back after
 * reporting its result. A job is dropped without running when the bench or the worker was stopped
 * before it reached a pool thread.
 */
#include "station/UnitWorker.h"

#include "files/Files.h"

#include <QDebug>
#include <QMetaObject>
#include <QThreadPool>

// The loop checks the stop bit and raises the count as one step. With state 4 (two downloads) it
// becomes 6; with 5 (stopping) it returns false and nothing changes. A failed exchange reloads
// now.
bool BenchRuns::beginDownload() {
    int now = state_.load();
    do {
        if (now & 1)
            return false;
    } while (!state_.compare_exchange_weak(now, now + 2));
    return true;
}

void BenchRuns::endDownload() {
    state_.fetch_sub(2);
}

// Sets the stop bit and returns true only when no download was under way at that moment. Old state
// 0 or 1 gives true; old state 4 becomes 5 and gives false, so the caller must wait for the count
// to reach 0.
bool BenchRuns::stop() {
    return (state_.fetch_or(1) | 1) == 1;
}

bool BenchRuns::stopping() const {
    return state_.load() & 1;
}

// The shift drops the stop bit: state 5 gives 2.
int BenchRuns::downloads() const {
    return state_.load() >> 1;
}

UnitWorker::UnitWorker(const DFU::ToolRunner& tool, DFU::DeviceItem unit, QString directory,
                       QThreadPool* pool, BenchRuns* runs, QObject* parent)
    : QObject(parent), tool_(&tool), unit_(std::move(unit)), directory_(std::move(directory)), pool_(pool),
      runs_(runs), control_(std::make_shared<DFU::RunControl>()) {
    qRegisterMetaType<DFU::DeviceItem>();
    qRegisterMetaType<DFU::Result>();
    qRegisterMetaType<DFU::DeviceInfo>();
    UnitWorker* self = this;
    // Called on the pool thread that runs a job. The progress is copied into the queued call and
    // emitted on this object's thread.
    control_->on_progress = [self](const DFU::Progress& p) {
        QMetaObject::invokeMethod(
            self, [self, p] { emit self->progressed(int(p.phase), p.percent); }, Qt::QueuedConnection);
    };
}

// Only asks a job under way to stop; it does not wait for it.
UnitWorker::~UnitWorker() {
    control_->request_stop();
}

// A job is a function run on a pool thread; what it hands back reaches this object on the main thread. The
// bench deletes its workers only after its pool has ended every job.
template <typename Job> void UnitWorker::submit(Job job) {
    // Clears a stop left by an earlier job, so a stop requested before this call does not drop
    // this job; one requested afterwards does.
    control_->clear_stop();
    UnitWorker* self = this;
    // The job holds its own share of the control, so the control outlives this call for as long as
    // the job runs.
    auto control = control_;
    BenchRuns* runs = runs_;
    pool_->start([self, control, runs, job] {
        // Checked once, when the job reaches a pool thread; a later stop reaches the job only
        // through the control.
        if (runs->stopping() || control->stop_requested()) {
            QMetaObject::invokeMethod(
                self, [self] { emit self->jobDropped(); }, Qt::QueuedConnection);
            return;
        }
        QMetaObject::invokeMethod(
            self, [self] { emit self->jobStarted(); }, Qt::QueuedConnection);
        job(self, control.get(), runs);
    });
}

void UnitWorker::read() {
    const DFU::DeviceItem unit = unit_;
    const QString directory = directory_;
    const DFU::ToolRunner* tool = tool_;
    submit([tool, unit, directory](UnitWorker* self, DFU::RunControl* control, BenchRuns*) {
        DFU::DeviceInfo info;
        const DFU::Result result = DFU::read_device_info(*tool, &unit, &info, control, directory);
        QMetaObject::invokeMethod(
            self, [self, unit, result, info] { emit self->unitRead(unit, result, info); },
            Qt::QueuedConnection);
    });
}

namespace {

// The proven image, or empty with the damage reported.
QByteArray proven_image(UnitWorker* self, const DFU::DeviceItem& unit, const QString& image,
                        const Files::ToolFiles& tool_files) {
    QString damaged;
    // An empty result means the files failed the proof, with the reason in damaged.
    const QByteArray bytes = Files::prove_upgrade_files(image, tool_files, &damaged);
    if (bytes.isEmpty())
        QMetaObject::invokeMethod(
            self, [self, unit, damaged] { emit self->carriedFileDamaged(unit, damaged); },
            Qt::QueuedConnection);
    return bytes;
}

} // namespace

void UnitWorker::download(const QString& image, const Files::ToolFiles& tool_files) {
    const DFU::DeviceItem unit = unit_;
    const DFU::ToolRunner* tool = tool_;
    submit([tool, unit, image, tool_files](UnitWorker* self, DFU::RunControl* control, BenchRuns* runs) {
        // The image is proven before a place is taken, so a damaged file never counts as a
        // download. carriedFileDamaged has then been emitted, and no jobDropped follows.
        if (proven_image(self, unit, image, tool_files).isEmpty())
            return;
        if (!runs->beginDownload()) {
            QMetaObject::invokeMethod(
                self, [self] { emit self->jobDropped(); }, Qt::QueuedConnection);
            return;
        }
        const DFU::Result result = DFU::download_FW_to_device(*tool, image, &unit, control);
        // Reported before the count falls, so that the program does not end before it is journaled.
        QMetaObject::invokeMethod(
            self, [self, unit, result] { emit self->downloaded(unit, result); }, Qt::QueuedConnection);
        runs->endDownload();
        // Posted after the count fell, so a receiver that reads downloads() sees it already
        // lowered.
        QMetaObject::invokeMethod(
            self, [self] { emit self->downloadEnded(); }, Qt::QueuedConnection);
    });
}

void UnitWorker::verify(const QString& image, const Files::ToolFiles& tool_files) {
    const DFU::DeviceItem unit = unit_;
    const QString target = directory_ + QLatin1Char('/') + Files::uploaded_FW_fileName_bin;
    const DFU::ToolRunner* tool = tool_;
    submit([tool, unit, image, tool_files, target](UnitWorker* self, DFU::RunControl* control, BenchRuns*) {
        const QByteArray proven = proven_image(self, unit, image, tool_files);
        if (proven.isEmpty())
            return;
        // The unit is compared with the proven bytes, not with a fresh read of the image file.
        const bool matches = DFU::upload_and_compare_with_image(*tool, proven, target, &unit, control);
        QMetaObject::invokeMethod(
            self, [self, unit, matches] { emit self->verified(unit, matches); }, Qt::QueuedConnection);
    });
}

// Reaches only this worker's current job; BenchRuns::stop is the stop for the whole bench.
void UnitWorker::stop() {
    control_->request_stop();
}
