#include "station/Bench.h"

#include "files/Files.h"
#include "files/support_misc.h"
#include "ui/Settings.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QMutexLocker>
#include <QSysInfo>

#include <algorithm>
#include <chrono>
#include <limits>

namespace {

// One clock for the listing's thread and the bench.
qint64 monotonic_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Share of the bar for erasing; writing fills the rest (the single-unit window's measured split).
constexpr int erase_share = 47;

// The automatic switch acts on these only: the desired product, another revision.
bool upgrades_without_asking(const Judgement::Judgement& judgement) {
    return judgement.offer && !judgement.needs_confirmation &&
           (judgement.verdict == Judgement::Verdict::upgrade ||
            judgement.verdict == Judgement::Verdict::unknown_revision ||
            judgement.verdict == Judgement::Verdict::interrupted);
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Listing loop

BenchListing::BenchListing(const DFU::ToolRunner& tool, QObject* parent) : QThread(parent), tool_(&tool) {
    qRegisterMetaType<std::vector<DFU::DeviceItem>>();
    qRegisterMetaType<DFU::Cause>();
}

BenchListing::~BenchListing() {
    stop();
    wait();
    // Its watch calls back into this object: it ends before the mutex goes.
    presence.reset();
}

void BenchListing::stop() {
    QMutexLocker lock(&mutex_);
    stopping_ = true;
    control_.request_stop();
    wake_.wakeAll();
}

void BenchListing::setExpectingReturn(bool expecting) {
    QMutexLocker lock(&mutex_);
    if (expecting == expecting_)
        return;
    expecting_ = expecting;
    wake_.wakeAll();
}

bool BenchListing::pause(int ms) {
    QMutexLocker lock(&mutex_);
    QDeadlineTimer deadline(ms);
    while (!stopping_ && !bus_changed_ && !deadline.hasExpired())
        wake_.wait(&mutex_, deadline);
    bus_changed_ = false;
    return stopping_;
}

void BenchListing::run() {
    const bool bus_reports = presence && presence->watch([this] {
        QMutexLocker lock(&mutex_);
        bus_changed_ = true;
        wake_.wakeAll();
    });
    for (;;) {
        const qint64 started = monotonic_ms();
        std::vector<DFU::DeviceItem> units;
        DFU::Cause diagnosis = DFU::Cause::none;
        const bool none = presence && presence->look() == DFU::Presence::none;
        if (!none) {
            const DFU::ScanResult scan = DFU::make_scan(*tool_, &control_);
            units = scan.units;
            if (units.empty())
                diagnosis = scan.diagnosis;
        }
        {
            QMutexLocker lock(&mutex_);
            if (stopping_)
                return;
        }
        emit listed(units, started, diagnosis);
        int ms = poll_interval_ms;
        {
            QMutexLocker lock(&mutex_);
            if (expecting_)
                ms = std::min(ms, expected_back_poll_ms);
            // Where the system reports the bus's changes, an empty bus is not looked at again until one
            // comes.
            if (none && bus_reports && !expecting_)
                ms = std::numeric_limits<int>::max();
        }
        if (pause(ms))
            return;
    }
}

// ---------------------------------------------------------------------------------------------------
// The bench

Bench::Bench(const DFU::ToolRunner& tool, const Settings::Settings* settings, QString image,
             QString directory, QObject* parent)
    : QObject(parent), station(QSysInfo::machineHostName()), tool_(&tool), settings_(settings),
      image_(std::move(image)), directory_(std::move(directory)), model_(new BenchModel(settings, this)),
      listing_(new BenchListing(tool, this)), back_timer_(new QTimer(this)) {
    qRegisterMetaType<JournalEntry>();
    clock_.start();
    QFile image_file(image_);
    if (image_file.open(QIODevice::ReadOnly))
        image_digest_ = QString::fromLatin1(
            QCryptographicHash::hash(image_file.readAll(), QCryptographicHash::Sha256).toHex());
    pool_.setMaxThreadCount(256);
    pool_.setExpiryTimeout(5000);
    back_timer_->setInterval(500);
    connect(back_timer_, &QTimer::timeout, this, &Bench::checkBackLimits);
    connect(listing_, &BenchListing::listed, this,
            [this](std::vector<DFU::DeviceItem> units, qint64 started_ms, DFU::Cause diagnosis) {
                if (diagnosis != diagnosis_) {
                    diagnosis_ = diagnosis;
                    qInfo() << "Bench: what stands in the way of the units:" << DFU::log_name(diagnosis);
                    emit diagnosisChanged(diagnosis);
                }
                takeListing(units, started_ms);
            });
}

Bench::~Bench() {
    stop();
    waitForEnd();
    for (auto& [path, worker] : workers_)
        delete worker;
}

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

bool Bench::stop() {
    const bool none_running = runs_.stop();
    // Whatever waits for a thread is dropped; what runs ends at once, but a download.
    pool_.clear();
    for (auto& [path, worker] : workers_)
        worker->stop();
    listing_->stop();
    back_timer_->stop();
    return none_running;
}

void Bench::waitForEnd() {
    pool_.waitForDone();
    listing_->wait();
}

UnitWorker* Bench::workerFor(const BenchRow& row) {
    UnitWorker*& worker = workers_[row.path];
    if (!worker) {
        const QString dir = directory_ + QStringLiteral("/unit-%1").arg(++next_directory_);
        QDir().mkpath(dir);
        worker = new UnitWorker(*tool_, DFU::DeviceItem{row.serial, row.path}, dir, &pool_, &runs_);
        const QString path = row.path;
        connect(worker, &UnitWorker::unitRead, this,
                [this](const DFU::DeviceItem& unit, const DFU::Result& result, const DFU::DeviceInfo& info) {
                    const int r = model_->rowOf(unit.path);
                    if (r >= 0)
                        judge(r, result, info);
                });
        connect(worker, &UnitWorker::jobStarted, this, [this, path] {
            const int r = model_->rowOf(path);
            if (r >= 0 && model_->at(r).phase == BenchRow::Phase::queued)
                model_->change(r, [](BenchRow& row) {
                    row.phase = row.writes ? BenchRow::Phase::writing : BenchRow::Phase::verifying;
                });
        });
        connect(worker, &UnitWorker::progressed, this, [this, path](int tool_phase, int percent) {
            const int r = model_->rowOf(path);
            if (r < 0)
                return;
            const BenchRow::Phase phase = model_->at(r).phase;
            if (phase == BenchRow::Phase::writing && tool_phase == DFU::Progress::erase)
                model_->change(r, [percent](BenchRow& row) {
                    row.erasing = true;
                    row.percent = percent * erase_share / 100;
                });
            else if (phase == BenchRow::Phase::writing && tool_phase == DFU::Progress::download)
                model_->change(r, [percent](BenchRow& row) {
                    row.erasing = false;
                    row.percent = erase_share + percent * (100 - erase_share) / 100;
                });
            else if (phase == BenchRow::Phase::verifying && tool_phase == DFU::Progress::upload)
                model_->change(r, [percent](BenchRow& row) { row.percent = percent; });
        });
        connect(worker, &UnitWorker::downloaded, this,
                [this](const DFU::DeviceItem& unit, const DFU::Result& result) {
                    const int r = model_->rowOf(unit.path);
                    if (r < 0)
                        return;
                    model_->change(r, [](BenchRow& row) { row.busy = false; });
                    const bool written = result.code == 0 || DFU::download_written_before_failure(result);
                    if (!written) {
                        fail(r, "bench_causeDownload", {DFU::short_reason(result).english()});
                        return;
                    }
                    if (stopping()) {
                        // Written; the program ends before the unit is back to be checked.
                        model_->change(r, [](BenchRow& row) { row.phase = BenchRow::Phase::restarting; });
                        journal(model_->at(r), QStringLiteral("written, not verified"),
                                model_->text("bench_causeEnded"));
                        return;
                    }
                    qInfo() << "Bench:" << unit.path << unit.serial << "written; waiting for it to restart";
                    download_ended_[unit.path] = monotonic_ms();
                    model_->change(r, [](BenchRow& row) {
                        row.phase = BenchRow::Phase::restarting;
                        row.percent = 100;
                    });
                    updateListingPace();
                    emit changed();
                });
        connect(worker, &UnitWorker::downloadEnded, this, [this] {
            if (stopping() && runs_.downloads() == 0) {
                qInfo() << "Bench: the last download has ended";
                emit ended();
            }
        });
        connect(worker, &UnitWorker::verified, this, [this](const DFU::DeviceItem& unit, bool matches) {
            const int r = model_->rowOf(unit.path);
            if (r < 0 || model_->at(r).serial != unit.serial)
                return;
            model_->change(r, [](BenchRow& row) { row.busy = false; });
            const BenchRow& row = model_->at(r);
            const bool upgraded = !row.from_revision.isNull();
            if (matches) {
                qInfo() << "Bench:" << unit.path << unit.serial << "verified";
                finish(r, upgraded ? BenchRow::Result::upgraded : BenchRow::Result::up_to_date);
            } else if (!row.present) {
                fail(r, "bench_causeLost");
            } else {
                // As in the single-unit window: a unit whose flash differs is offered the upgrade.
                model_->change(r, [](BenchRow& row) { row.judgement.offer = true; });
                fail(r, "bench_causeDiffers");
            }
        });
        connect(worker, &UnitWorker::jobDropped, this, [this, path] {
            const int r = model_->rowOf(path);
            if (r >= 0)
                model_->change(r, [](BenchRow& row) { row.busy = false; });
        });
    }
    return worker;
}

void Bench::takeListing(const std::vector<DFU::DeviceItem>& units, qint64 started_ms) {
    if (stopping())
        return;
    std::vector<QString> present;
    for (const DFU::DeviceItem& unit : units) {
        // A port holds one unit; a second line for it is the listing's, not a second unit.
        if (std::find(present.begin(), present.end(), unit.path) != present.end())
            continue;
        present.push_back(unit.path);
        int r = model_->rowOf(unit.path);
        if (r < 0) {
            BenchRow row;
            row.path = unit.path;
            row.serial = unit.serial;
            r = model_->add(row);
            qInfo() << "Bench: a unit on port" << unit.path << "serial" << unit.serial;
            newUnit(r, unit);
            continue;
        }
        const BenchRow& row = model_->at(r);
        if (row.busy)
            continue;
        if (row.serial == unit.serial) {
            if (row.phase == BenchRow::Phase::restarting) {
                // Back after its upgrade, if this listing began after the download ended.
                const auto ended = download_ended_.find(unit.path);
                if (ended == download_ended_.end() || started_ms <= ended->second)
                    continue;
                qInfo() << "Bench:" << unit.path << unit.serial << "is back after its upgrade";
                download_ended_.erase(ended);
                model_->change(r, [](BenchRow& row) {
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
            download_ended_.erase(unit.path);
            fail(r, "bench_causeExchanged", {unit.serial});
        } else {
            qInfo() << "Bench: on port" << unit.path << "unit" << unit.serial << "replaces" << row.serial;
        }
        newUnit(r, unit);
    }
    for (int r = 0; r < model_->rowCount(); ++r) {
        const BenchRow& row = model_->at(r);
        if (!row.present || std::find(present.begin(), present.end(), row.path) != present.end())
            continue;
        model_->change(r, [](BenchRow& row) {
            row.present = false;
            if (row.phase == BenchRow::Phase::judged || row.phase == BenchRow::Phase::unreadable ||
                (row.phase == BenchRow::Phase::reading && !row.busy))
                row.phase = BenchRow::Phase::gone;
        });
    }
    updateListingPace();
    emit changed();
}

void Bench::newUnit(int r, const DFU::DeviceItem& unit) {
    model_->change(r, [&unit](BenchRow& row) {
        BenchRow fresh;
        fresh.path = row.path;
        fresh.serial = unit.serial;
        row = fresh;
    });
    workerFor(model_->at(r))->setUnit(DFU::DeviceItem{unit.serial, unit.path});
    read(r);
}

void Bench::read(int r) {
    model_->change(r, [](BenchRow& row) { row.busy = true; });
    workerFor(model_->at(r))->read();
}

void Bench::judge(int r, const DFU::Result& result, const DFU::DeviceInfo& info) {
    model_->change(r, [](BenchRow& row) { row.busy = false; });
    const BenchRow& row = model_->at(r);
    const bool after_upgrade = row.phase == BenchRow::Phase::checking;
    if (result.code != 0) {
        if (after_upgrade) {
            fail(r, "bench_causeUnreadable", {DFU::short_reason(result).english()});
            return;
        }
        const DFU::Cause diagnosis = DFU::diagnose(result);
        const char* cause = diagnosis == DFU::Cause::access_denied ? "bench_causeAccess"
                            : diagnosis == DFU::Cause::busy        ? "bench_causeBusy"
                                                                   : "bench_causeUnreadable";
        const QString reason = DFU::short_reason(result).english();
        model_->change(r, [cause, reason](BenchRow& row) {
            row.phase = row.present ? BenchRow::Phase::unreadable : BenchRow::Phase::gone;
            row.cause = QString::fromLatin1(cause);
            row.cause_values = QStringList{reason};
        });
        if (model_->at(r).present)
            journal(model_->at(r), QStringLiteral("unreadable"), model_->text(cause, {reason}));
        return;
    }
    const Judgement::Judgement judgement = Judgement::judge(
        info, settings_->desired_FW_type, settings_->desired_FW_revision, have_service_build());
    qInfo() << "Bench:" << row.path << row.serial << "revision" << info.FW_revision << "judged"
            << Judgement::to_QString(judgement.verdict);
    model_->change(r, [&](BenchRow& row) {
        row.info = info;
        row.judgement = judgement;
        row.judged = true;
    });
    if (after_upgrade) {
        if (judgement.verdict == Judgement::Verdict::same_revision)
            startVerify(r);
        else
            fail(r, "bench_causeRevision",
                 {info.FW_revision.isEmpty() ? model_->text("bench_revisionUnknown") : info.FW_revision});
        return;
    }
    model_->change(r, [](BenchRow& row) { row.phase = BenchRow::Phase::judged; });
    if (judgement.verify) {
        startVerify(r);
    } else if (!judgement.offer) {
        model_->change(r, [](BenchRow& row) { row.result = BenchRow::Result::not_offered; });
        journal(model_->at(r), QStringLiteral("not offered"), Judgement::to_QString(judgement.verdict));
    } else if (auto_ && upgrades_without_asking(judgement) && !model_->at(r).held &&
               failed_serials_.count(model_->at(r).serial) == 0) {
        startUpgrade(r);
    }
    emit changed();
}

void Bench::startUpgrade(int r) {
    if (stopping())
        return;
    qInfo() << "Bench: upgrading" << model_->at(r).path << model_->at(r).serial;
    model_->change(r, [this](BenchRow& row) {
        row.phase = BenchRow::Phase::queued;
        row.result = BenchRow::Result::none;
        row.cause.clear();
        row.percent = 0;
        row.erasing = true;
        row.started_ms = now();
        row.duration_ms = -1;
        row.from_revision = row.info.FW_revision.isNull() ? QStringLiteral("") : row.info.FW_revision;
        row.writes = true;
        row.busy = true;
    });
    workerFor(model_->at(r))->download(image_);
    emit changed();
}

void Bench::startVerify(int r) {
    if (stopping())
        return;
    model_->change(r, [this](BenchRow& row) {
        row.phase = BenchRow::Phase::queued;
        row.percent = 0;
        if (row.started_ms < 0)
            row.started_ms = now();
        row.writes = false;
        row.busy = true;
    });
    workerFor(model_->at(r))->verify(image_);
}

void Bench::fail(int r, const char* cause, const QStringList& values) {
    model_->change(r, [this, cause, &values](BenchRow& row) {
        row.phase = BenchRow::Phase::failed;
        row.result = BenchRow::Result::failed;
        row.cause = QString::fromLatin1(cause);
        row.cause_values = values;
        row.held = true;
        row.busy = false;
        if (row.started_ms >= 0)
            row.duration_ms = now() - row.started_ms;
    });
    const BenchRow& row = model_->at(r);
    // Also after it was reconnected: the switch leaves it to someone's click.
    failed_serials_.insert(row.serial);
    qInfo() << "Bench:" << row.path << row.serial << "failed:" << model_->text(cause, values);
    journal(row, QStringLiteral("failed"), model_->text(cause, values));
    emit changed();
}

void Bench::finish(int r, BenchRow::Result result) {
    model_->change(r, [this, result](BenchRow& row) {
        row.phase = BenchRow::Phase::done;
        row.result = result;
        row.percent = 100;
        if (row.started_ms >= 0)
            row.duration_ms = now() - row.started_ms;
    });
    journal(model_->at(r),
            result == BenchRow::Result::upgraded ? QStringLiteral("upgraded") : QStringLiteral("up to date"),
            QString());
    emit changed();
}

void Bench::journal(const BenchRow& row, const QString& result, const QString& cause) {
    JournalEntry entry;
    entry.time = QDateTime::currentDateTimeUtc();
    entry.station = station;
    entry.port_path = row.path;
    entry.serial = row.serial;
    entry.product = row.info.OTP_info.product_name();
    entry.from_revision = row.from_revision.isNull() ? row.info.FW_revision : row.from_revision;
    entry.to_revision = row.from_revision.isNull() ? row.info.FW_revision : settings_->desired_FW_revision;
    entry.result = result;
    entry.cause = cause;
    entry.duration_ms = std::max<qint64>(row.duration_ms, 0);
    entry.firmware_digest = image_digest_;
    if (journal_ && !journal_->append(entry))
        qWarning() << "Bench: the journal did not take the outcome of" << row.path << row.serial;
    emit outcomeReached(entry);
}

void Bench::checkBackLimits() {
    const qint64 t = monotonic_ms();
    for (int r = 0; r < model_->rowCount(); ++r) {
        const BenchRow& row = model_->at(r);
        const auto ended = download_ended_.find(row.path);
        if (row.phase != BenchRow::Phase::restarting || ended == download_ended_.end() ||
            t - ended->second < back_limit_ms)
            continue;
        qInfo() << "Bench:" << row.path << row.serial << "has not come back within" << back_limit_ms << "ms";
        download_ended_.erase(ended);
        fail(r, "bench_causeNotBack");
    }
    updateListingPace();
}

void Bench::updateListingPace() {
    const bool expecting = !download_ended_.empty();
    listing_->setExpectingReturn(expecting);
    if (expecting && !back_timer_->isActive() && !stopping())
        back_timer_->start();
    else if (!expecting)
        back_timer_->stop();
}

void Bench::upgradeAll() {
    for (int r = 0; r < model_->rowCount(); ++r) {
        const BenchRow& row = model_->at(r);
        if (row.clickable() && !row.judgement.needs_confirmation)
            startUpgrade(r);
    }
}

void Bench::upgradeRow(int r) {
    if (r < 0 || r >= model_->rowCount() || !model_->at(r).clickable())
        return;
    model_->change(r, [](BenchRow& row) { row.held = false; });
    failed_serials_.erase(model_->at(r).serial);
    startUpgrade(r);
}

void Bench::setAutoUpgrade(bool on) {
    if (auto_ == on)
        return;
    auto_ = on;
    qInfo() << "Bench: automatic upgrade" << (on ? "on" : "off");
}
