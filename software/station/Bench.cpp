/*
 * Runs many units at once on one station. The listing's reports reach takeListing, which keeps one
 * row per port path, sorted by path, and has a per-port UnitWorker read each new unit. judge then
 * verifies it, leaves it, or upgrades it (unasked when the automatic switch is on). A written unit
 * waits in restarting until a listing that began after its download ended brings it back to be
 * read again and verified, or until checkBackLimits gives up on it. Outcomes go through fail or
 * finish to journal. stop must come before waitForEnd, and rows change only through change().
 */
#include "station/Bench.h"

#include "files/Files.h"
#include "files/support_misc.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QMutexLocker>
#include <QSysInfo>

#include <algorithm>

namespace {

// The listings' clock.
qint64 monotonic_ms() {
    // The same clock as the listing's started_ms, so download end times in download_ended_ and
    // listing start times can be compared directly.
    return BenchListing::clock_ms();
}

// The automatic switch acts on these only: the desired product, another revision.
bool upgrades_without_asking(const Judgement::Judgement& judgement) {
    // Only an offered judgement with needs_confirmation unset, and only these three verdicts;
    // anything else waits for a click even with the switch on.
    return judgement.offer && !judgement.needs_confirmation &&
           (judgement.verdict == Judgement::Verdict::upgrade ||
            judgement.verdict == Judgement::Verdict::unknown_revision ||
            judgement.verdict == Judgement::Verdict::interrupted);
}

} // namespace

// image_digest_ comes from the built digest of Files::desired_FW_bin, not from image_, and goes
// into every journal entry.
Bench::Bench(const DFU::ToolRunner& tool, DesiredFirmware desired, QString image, QString directory,
             QObject* parent)
    : QObject(parent), station(QSysInfo::machineHostName()), tool_(&tool), desired_(std::move(desired)),
      image_(std::move(image)), image_digest_(QString::fromLatin1(Files::built_digest(Files::desired_FW_bin))),
      directory_(std::move(directory)), listing_(new BenchListing(tool, this)), back_timer_(new QTimer(this)) {
    // Needed so JournalEntry can travel through queued signal connections.
    qRegisterMetaType<JournalEntry>();
    clock_.start();
    // 256 is also what setParallel falls back to for zero or a negative count; idle threads expire
    // after 5000 ms.
    pool_.setMaxThreadCount(256);
    pool_.setExpiryTimeout(5000);
    // Polls every 500 ms, but runs only while updateListingPace finds a return expected.
    back_timer_->setInterval(500);
    connect(back_timer_, &QTimer::timeout, this, &Bench::checkBackLimits);
    connect(this, &Bench::rowChanged, this, &Bench::updateUnderWay);
    connect(listing_, &BenchListing::listed, this,
            [this](std::vector<DFU::DeviceItem> units, qint64 started_ms, DFU::Cause diagnosis) {
                // The diagnosis is logged and emitted only when it changes; the listing itself is
                // taken every time.
                if (diagnosis != diagnosis_) {
                    diagnosis_ = diagnosis;
                    qInfo() << "Bench: what stands in the way of the units:" << DFU::log_name(diagnosis);
                    emit diagnosisChanged(diagnosis);
                }
                takeListing(units, started_ms);
            });
}

// stop clears queued jobs and stops the workers and listing, so waitForEnd can return; the workers
// are deleted only after that.
Bench::~Bench() {
    stop();
    waitForEnd();
    for (auto& [path, worker] : workers_)
        delete worker;
}

// Returns -1 when no row has the path, so every handler below checks r before touching a row.
int Bench::rowOf(const QString& path) const {
    for (size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].path == path)
            return int(i);
    return -1;
}

// Keeps rows_ sorted by plain QString comparison, so "1-10" sorts before "1-2"; an equal path goes
// before the existing row. The two signals bracket the insertion as a model's begin and end insert
// would.
int Bench::add(BenchRow row) {
    // Ports in their natural order, so that a row stays where its port is on the hub.
    size_t at = 0;
    while (at < rows_.size() && rows_[at].path < row.path)
        ++at;
    emit rowAboutToBeAdded(int(at));
    rows_.insert(rows_.begin() + long(at), std::move(row));
    emit rowAdded(int(at));
    return int(at);
}

// Without cause_words the cause is given by its number and values, e.g. {"A1","B2"} gives "cause
// <number> A1 B2".
QString Bench::words(BenchRow::Cause cause, const QStringList& values) const {
    if (cause_words)
        return cause_words(cause, values);
    return QStringLiteral("cause %1 %2").arg(int(cause)).arg(values.join(QLatin1Char(' ')));
}

// Zero or a negative count means the pool's default ceiling of 256.
void Bench::setParallel(int units) {
    pool_.setMaxThreadCount(units > 0 ? units : 256);
}

void Bench::setJournal(std::unique_ptr<Journal> journal) {
    journal_ = std::move(journal);
}

void Bench::start() {
    qInfo() << "Bench: starting the listing";
    listing_->start();
}

// Returns what runs_.stop reports. pool_.clear drops jobs that have not started. Stopping the
// listing ends takeListing calls; stopping the timer means no not_back failures arrive afterwards.
bool Bench::stop() {
    const bool none_running = runs_.stop();
    updateUnderWay();
    // Whatever waits for a thread is dropped; what runs ends at once, but a download.
    pool_.clear();
    for (auto& [path, worker] : workers_)
        worker->stop();
    listing_->stop();
    back_timer_->stop();
    return none_running;
}

// Blocks until pool jobs and the listing thread have finished; without a prior stop this can wait
// on running work.
void Bench::waitForEnd() {
    pool_.waitForDone();
    listing_->wait();
}

// One worker per port path, created on first use and kept when another unit takes the port
// (newUnit re-aims it with setUnit). Each gets its own directory unit-1, unit-2 and so on under
// directory_. Handlers look the row up again by path because insertions shift row indexes.
UnitWorker* Bench::workerFor(const BenchRow& row) {
    UnitWorker*& worker = workers_[row.path];
    if (!worker) {
        const QString dir = directory_ + QStringLiteral("/unit-%1").arg(++next_directory_);
        QDir().mkpath(dir);
        worker = new UnitWorker(*tool_, DFU::DeviceItem{row.serial, row.path}, dir, &pool_, &runs_);
        // A copy, since row is a reference into rows_, which later insertions may move.
        const QString path = row.path;
        connect(worker, &UnitWorker::unitRead, this,
                [this](const DFU::DeviceItem& unit, const DFU::Result& result, const DFU::DeviceInfo& info) {
                    const int r = rowOf(unit.path);
                    if (r >= 0)
                        judge(r, result, info);
                });
        connect(worker, &UnitWorker::jobStarted, this, [this, path] {
            const int r = rowOf(path);
            // Only a queued row advances; writes tells a download job from a verify job.
            if (r >= 0 && this->row(r).phase == BenchRow::Phase::queued)
                change(r, [](BenchRow& row) {
                    row.phase = row.writes ? BenchRow::Phase::writing : BenchRow::Phase::verifying;
                });
        });
        connect(worker, &UnitWorker::progressed, this, [this, path](int tool_phase, int percent) {
            const int r = rowOf(path);
            if (r < 0)
                return;
            const BenchRow::Phase phase = this->row(r).phase;
            // While writing, upload progress is ignored and erase and write progress merge into
            // one figure; while verifying, only upload progress counts, taken as is.
            if (phase == BenchRow::Phase::writing && tool_phase != DFU::Progress::upload)
                change(r, [tool_phase, percent](BenchRow& row) {
                    row.erasing = tool_phase == DFU::Progress::erase;
                    row.percent = UpgradeSteps::download_percent(DFU::Progress::Phase(tool_phase), percent);
                });
            else if (phase == BenchRow::Phase::verifying && tool_phase == DFU::Progress::upload)
                change(r, [percent](BenchRow& row) { row.percent = percent; });
        });
        connect(worker, &UnitWorker::downloaded, this,
                [this](const DFU::DeviceItem& unit, const DFU::Result& result) {
                    const int r = rowOf(unit.path);
                    if (r < 0)
                        return;
                    change(r, [](BenchRow& row) { row.busy = false; });
                    // A download that failed after the image was written still counts as written
                    // and goes on to the restart wait.
                    const bool written = result.code == 0 || DFU::download_written_before_failure(result);
                    if (!written) {
                        fail(r, BenchRow::Cause::download, {DFU::short_reason(result).english()});
                        return;
                    }
                    // The row stays in restarting with no entry in download_ended_, so neither a
                    // listing nor checkBackLimits acts on it again.
                    if (stopping()) {
                        // Written; the program ends before the unit is back to be checked.
                        change(r, [](BenchRow& row) { row.phase = BenchRow::Phase::restarting; });
                        journal(this->row(r), QStringLiteral("written, not verified"),
                                words(BenchRow::Cause::ended));
                        return;
                    }
                    qInfo() << "Bench:" << unit.path << unit.serial << "written; waiting for it to restart";
                    // This end time lets takeListing accept only a listing begun after it, and
                    // lets checkBackLimits measure the absence.
                    download_ended_[unit.path] = monotonic_ms();
                    change(r, [](BenchRow& row) {
                        row.phase = BenchRow::Phase::restarting;
                        row.percent = 100;
                    });
                    // A non-empty download_ended_ switches the listing to expecting a return and
                    // starts the back timer.
                    updateListingPace();
                    emit changed();
                });
        connect(worker, &UnitWorker::downloadEnded, this, [this] {
            updateUnderWay();
            // ended() is emitted only while stopping and only when no download runs any more.
            if (stopping() && runs_.downloads() == 0) {
                qInfo() << "Bench: the last download has ended";
                emit ended();
            }
        });
        connect(worker, &UnitWorker::verified, this, [this](const DFU::DeviceItem& unit, bool matches) {
            const int r = rowOf(unit.path);
            // The serial check drops a result for a unit that has since been replaced on that
            // port.
            if (r < 0 || this->row(r).serial != unit.serial)
                return;
            change(r, [](BenchRow& row) { row.busy = false; });
            const BenchRow& row = this->row(r);
            // startUpgrade sets from_revision to a non-null value, even "" for an unread revision,
            // so non-null marks a written row and decides upgraded against up_to_date.
            const bool upgraded = !row.from_revision.isNull();
            if (matches) {
                qInfo() << "Bench:" << unit.path << unit.serial << "verified";
                finish(r, upgraded ? BenchRow::Result::upgraded : BenchRow::Result::up_to_date);
            } else if (!row.present) {
                fail(r, BenchRow::Cause::lost);
            } else {
                // As in the single-unit window: a unit whose flash differs is offered the upgrade.
                change(r, [](BenchRow& row) { row.judgement.offer = true; });
                fail(r, BenchRow::Cause::differs);
            }
        });
        connect(worker, &UnitWorker::jobDropped, this, [this, path] {
            const int r = rowOf(path);
            if (r >= 0)
                change(r, [](BenchRow& row) { row.busy = false; });
        });
        // One worker's finding withdraws offers on every row through programDamaged, then fails
        // this unit's row.
        connect(worker, &UnitWorker::carriedFileDamaged, this,
                [this](const DFU::DeviceItem& unit, const QString& file) {
                    programDamaged(file);
                    const int r = rowOf(unit.path);
                    if (r >= 0)
                        fail(r, BenchRow::Cause::damaged, {file});
                });
    }
    return worker;
}

void Bench::takeListing(const std::vector<DFU::DeviceItem>& units, qint64 started_ms) {
    if (stopping())
        return;
    // Paths seen in this listing; a path listed twice counts once.
    std::vector<QString> present;
    for (const DFU::DeviceItem& unit : units) {
        // A port holds one unit; a second line for it is the listing's, not a second unit.
        if (std::find(present.begin(), present.end(), unit.path) != present.end())
            continue;
        present.push_back(unit.path);
        int r = rowOf(unit.path);
        if (r < 0) {
            BenchRow row;
            row.path = unit.path;
            row.serial = unit.serial;
            r = add(row);
            qInfo() << "Bench: a unit on port" << unit.path << "serial" << unit.serial;
            newUnit(r, unit);
            continue;
        }
        const BenchRow& row = this->row(r);
        // A busy row has a job in flight; it is looked at again by a later listing once the job
        // has reported.
        if (row.busy)
            continue;
        if (row.serial == unit.serial) {
            if (row.phase == BenchRow::Phase::restarting) {
                // Back after its upgrade, if this listing began after the download ended.
                const auto ended = download_ended_.find(unit.path);
                // The unit counts as back only when the listing started strictly after the
                // download ended: with an end at 10000 ms, a listing started at 9800 ms still saw
                // the unit before it restarted and is skipped.
                if (ended == download_ended_.end() || started_ms <= ended->second)
                    continue;
                qInfo() << "Bench:" << unit.path << unit.serial << "is back after its upgrade";
                download_ended_.erase(ended);
                change(r, [](BenchRow& row) {
                    row.present = true;
                    row.phase = BenchRow::Phase::checking;
                });
                updateListingPace();
                read(r);
            } else if (row.phase == BenchRow::Phase::gone || !row.present) {
                // Reconnected: judged afresh.
                newUnit(r, unit);
            }
            continue;
        }
        // Another unit on the port.
        if (row.phase == BenchRow::Phase::restarting) {
            qInfo() << "Bench: on port" << unit.path << "unit" << unit.serial << "came back instead of"
                    << row.serial << "; it is not written";
            // Removing the end time ends the wait for this port's return, which updateListingPace
            // reads.
            download_ended_.erase(unit.path);
            fail(r, BenchRow::Cause::exchanged, {unit.serial});
        } else {
            qInfo() << "Bench: on port" << unit.path << "unit" << unit.serial << "replaces" << row.serial;
        }
        // The exchanged failure stays in the journal and in failed_serials_; the row itself starts
        // afresh for the new serial.
        newUnit(r, unit);
    }
    // Rows missing from this listing become absent. Only settled phases (judged, unreadable, or
    // reading with no job) turn into gone; restarting, writing, queued, failed or done rows keep
    // their phase.
    for (int r = 0; r < rowCount(); ++r) {
        const BenchRow& row = this->row(r);
        if (!row.present || std::find(present.begin(), present.end(), row.path) != present.end())
            continue;
        change(r, [](BenchRow& row) {
            row.present = false;
            if (row.phase == BenchRow::Phase::judged || row.phase == BenchRow::Phase::unreadable ||
                (row.phase == BenchRow::Phase::reading && !row.busy))
                row.phase = BenchRow::Phase::gone;
        });
    }
    updateListingPace();
    emit changed();
}

// The fresh row keeps only path and serial; held, result, from_revision and every other field
// return to BenchRow's defaults.
void Bench::newUnit(int r, const DFU::DeviceItem& unit) {
    change(r, [&unit](BenchRow& row) {
        BenchRow fresh;
        fresh.path = row.path;
        fresh.serial = unit.serial;
        row = fresh;
    });
    workerFor(this->row(r))->setUnit(DFU::DeviceItem{unit.serial, unit.path});
    read(r);
}

void Bench::read(int r) {
    // busy is set before the read so takeListing leaves the row alone until judge clears it.
    change(r, [](BenchRow& row) { row.busy = true; });
    workerFor(this->row(r))->read();
}

void Bench::judge(int r, const DFU::Result& result, const DFU::DeviceInfo& info) {
    change(r, [](BenchRow& row) { row.busy = false; });
    const BenchRow& row = this->row(r);
    // checking is set only when a unit came back after its upgrade, so this read is the
    // post-upgrade check.
    const bool after_upgrade = row.phase == BenchRow::Phase::checking;
    if (result.code != 0) {
        // After an upgrade an unreadable unit is a failure; otherwise it is only shown, and
        // journaled while present, without holding the row.
        if (after_upgrade) {
            fail(r, BenchRow::Cause::unreadable, {DFU::short_reason(result).english()});
            return;
        }
        const DFU::Cause diagnosis = DFU::diagnose(result);
        const BenchRow::Cause cause = diagnosis == DFU::Cause::access_denied ? BenchRow::Cause::access
                                      : diagnosis == DFU::Cause::busy        ? BenchRow::Cause::busy
                                                                             : BenchRow::Cause::unreadable;
        const QString reason = DFU::short_reason(result).english();
        change(r, [cause, reason](BenchRow& row) {
            row.phase = row.present ? BenchRow::Phase::unreadable : BenchRow::Phase::gone;
            row.cause = cause;
            row.cause_values = QStringList{reason};
        });
        if (this->row(r).present)
            journal(this->row(r), QStringLiteral("unreadable"), words(cause, {reason}));
        return;
    }
    const Judgement::Judgement judgement =
        Judgement::judge(info, desired_.type, desired_.revision, have_service_build());
    qInfo() << "Bench:" << row.path << row.serial << "revision" << info.FW_revision << "judged"
            << Judgement::to_QString(judgement.verdict);
    change(r, [&](BenchRow& row) {
        row.info = info;
        row.judgement = judgement;
        row.judged = true;
    });
    // After an upgrade only same_revision goes on to verification; any other verdict fails the row
    // with the revision read.
    if (after_upgrade) {
        if (judgement.verdict == Judgement::Verdict::same_revision)
            startVerify(r);
        else
            // An empty revision is worded as unknown.
            fail(r, BenchRow::Cause::revision, {info.FW_revision});
        return;
    }
    change(r, [](BenchRow& row) { row.phase = BenchRow::Phase::judged; });
    // Checked in this order: verification, no offer, damaged program, then the automatic switch,
    // which skips a held row and any serial that failed before.
    if (judgement.verify) {
        startVerify(r);
    } else if (!judgement.offer) {
        change(r, [](BenchRow& row) { row.result = BenchRow::Result::not_offered; });
        journal(this->row(r), QStringLiteral("not offered"), Judgement::to_QString(judgement.verdict));
    } else if (!damaged_.isEmpty()) {
        // Nothing is offered while the program is damaged; the window says why.
        change(r, [](BenchRow& row) { row.judgement.offer = false; });
    } else if (auto_ && upgrades_without_asking(judgement) && !this->row(r).held &&
               failed_serials_.count(this->row(r).serial) == 0) {
        startUpgrade(r);
    }
    emit changed();
}

// Does nothing while stopping and fails the row while the program is damaged. duration_ms stays -1
// until an outcome; erasing starts true because a download begins by erasing.
void Bench::startUpgrade(int r) {
    if (stopping())
        return;
    if (!damaged_.isEmpty()) {
        fail(r, BenchRow::Cause::damaged, {damaged_});
        return;
    }
    qInfo() << "Bench: upgrading" << this->row(r).path << this->row(r).serial;
    change(r, [this](BenchRow& row) {
        row.phase = BenchRow::Phase::queued;
        row.result = BenchRow::Result::none;
        row.cause = BenchRow::Cause::none;
        row.percent = 0;
        row.erasing = true;
        row.started_ms = now();
        row.duration_ms = -1;
        row.from_revision = row.info.FW_revision.isNull() ? QStringLiteral("") : row.info.FW_revision;
        row.writes = true;
        row.busy = true;
    });
    workerFor(this->row(r))->download(image_, tool_files);
    emit changed();
}

// An existing started_ms is kept, so a verify after an upgrade measures the whole run; writes
// false makes jobStarted move the row to verifying.
void Bench::startVerify(int r) {
    if (stopping())
        return;
    if (!damaged_.isEmpty()) {
        fail(r, BenchRow::Cause::damaged, {damaged_});
        return;
    }
    change(r, [this](BenchRow& row) {
        row.phase = BenchRow::Phase::queued;
        row.percent = 0;
        if (row.started_ms < 0)
            row.started_ms = now();
        row.writes = false;
        row.busy = true;
    });
    workerFor(this->row(r))->verify(image_, tool_files);
}

// The row is held and its serial recorded, so the automatic switch skips that serial even after a
// reconnect or on another port, until upgradeRow forgets it. The duration is set only for a row
// that was started.
void Bench::fail(int r, BenchRow::Cause cause, const QStringList& values) {
    change(r, [this, cause, &values](BenchRow& row) {
        row.phase = BenchRow::Phase::failed;
        row.result = BenchRow::Result::failed;
        row.cause = cause;
        row.cause_values = values;
        row.held = true;
        row.busy = false;
        if (row.started_ms >= 0)
            row.duration_ms = now() - row.started_ms;
    });
    const BenchRow& row = this->row(r);
    // Also after it was reconnected: the switch leaves it to someone's click.
    failed_serials_.insert(row.serial);
    qInfo() << "Bench:" << row.path << row.serial << "failed:" << words(cause, values);
    journal(row, QStringLiteral("failed"), words(cause, values));
    emit changed();
}

void Bench::finish(int r, BenchRow::Result result) {
    change(r, [this, result](BenchRow& row) {
        row.phase = BenchRow::Phase::done;
        row.result = result;
        row.percent = 100;
        if (row.started_ms >= 0)
            row.duration_ms = now() - row.started_ms;
    });
    journal(this->row(r),
            result == BenchRow::Result::upgraded ? QStringLiteral("upgraded") : QStringLiteral("up to date"),
            QString());
    emit changed();
}

// For a row never written, both revisions are the one read; for a written row, from is the
// revision before and to is the desired one. A negative duration is journaled as 0. A journal that
// refuses the entry only gets a warning, and outcomeReached is emitted with or without a journal.
void Bench::journal(const BenchRow& row, const QString& result, const QString& cause) {
    JournalEntry entry;
    entry.time = QDateTime::currentDateTimeUtc();
    entry.station = station;
    entry.port_path = row.path;
    entry.serial = row.serial;
    entry.product = row.info.OTP_info.product_name();
    entry.from_revision = row.from_revision.isNull() ? row.info.FW_revision : row.from_revision;
    entry.to_revision = row.from_revision.isNull() ? row.info.FW_revision : desired_.revision;
    entry.result = result;
    entry.cause = cause;
    entry.duration_ms = std::max<qint64>(row.duration_ms, 0);
    entry.firmware_digest = image_digest_;
    if (journal_ && !journal_->append(entry))
        qWarning() << "Bench: the journal did not take the outcome of" << row.path << row.serial;
    emit outcomeReached(entry);
}

// With a limit of 60000 ms and an end at 100000 ms, the row fails on the first tick at or after
// 160000 ms. The end time is erased first, so this happens once per download.
void Bench::checkBackLimits() {
    const qint64 t = monotonic_ms();
    for (int r = 0; r < rowCount(); ++r) {
        const BenchRow& row = this->row(r);
        const auto ended = download_ended_.find(row.path);
        if (row.phase != BenchRow::Phase::restarting || ended == download_ended_.end() ||
            t - ended->second < back_limit_ms)
            continue;
        qInfo() << "Bench:" << row.path << row.serial << "has not come back within" << back_limit_ms << "ms";
        download_ended_.erase(ended);
        fail(r, BenchRow::Cause::not_back);
    }
    updateListingPace();
}

// A return is expected as long as any end time remains; the timer is not restarted while stopping.
void Bench::updateListingPace() {
    const bool expecting = !download_ended_.empty();
    listing_->setExpectingReturn(expecting);
    if (expecting && !back_timer_->isActive() && !stopping())
        back_timer_->start();
    else if (!expecting)
        back_timer_->stop();
}

// Only the first damaged file is kept, and later reports are ignored. From now on startUpgrade and
// startVerify fail rows with this file.
void Bench::programDamaged(const QString& file) {
    if (!damaged_.isEmpty())
        return;
    damaged_ = file;
    qWarning() << "Bench: the program is damaged: its file" << file
               << "is not as it was built. Nothing is offered, written or verified.";
    for (int r = 0; r < rowCount(); ++r)
        change(r, [](BenchRow& row) { row.judgement.offer = false; });
    emit carriedFileDamaged(file);
    emit changed();
}

// Running downloads count even while stopping; rows' upgrading() is consulted only when not
// stopping. The signal comes only on a change.
void Bench::updateUnderWay() {
    bool under_way = runs_.downloads() > 0;
    for (int r = 0; !under_way && !stopping() && r < rowCount(); ++r)
        under_way = row(r).upgrading();
    if (under_way == under_way_)
        return;
    under_way_ = under_way;
    emit underWayChanged(under_way);
}

// Rows needing confirmation are skipped and left to upgradeRow; unlike upgradeRow, this does not
// release holds or forget failed serials.
void Bench::upgradeAll() {
    for (int r = 0; r < rowCount(); ++r) {
        const BenchRow& row = this->row(r);
        if (row.clickable() && !row.judgement.needs_confirmation)
            startUpgrade(r);
    }
}

// A click releases the hold and forgets the serial's failure, so the automatic switch may act on
// that unit again.
void Bench::upgradeRow(int r) {
    if (r < 0 || r >= rowCount() || !this->row(r).clickable())
        return;
    change(r, [](BenchRow& row) { row.held = false; });
    failed_serials_.erase(this->row(r).serial);
    startUpgrade(r);
}

// Turning the switch on starts nothing here; judge consults auto_ when it judges a unit.
void Bench::setAutoUpgrade(bool on) {
    if (auto_ == on)
        return;
    auto_ = on;
    qInfo() << "Bench: automatic upgrade" << (on ? "on" : "off");
}
