#include "workflow/DeviceWorker.h"

#include "workflow/UpgradeRecords.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QMetaObject>
#include <QMutexLocker>

namespace {

bool finds_one_unit(const DFU::ScanResult& scan) {
    return scan.code == 0 && scan.devices.size() == 1;
}

} // namespace

QString DeviceWorker::stepCode(Step step) {
    switch (step) {
    case Step::searching:
        return QStringLiteral("A0");
    case Step::noUnit:
        return QStringLiteral("A1");
    case Step::listing:
        return QStringLiteral("A2");
    case Step::unitReady:
        return QStringLiteral("A4");
    case Step::writing:
        return QStringLiteral("A5");
    case Step::verifying:
        return QStringLiteral("A6");
    case Step::unreadableUnit:
        return QStringLiteral("A7");
    }
    return QString();
}

DeviceWorker::DeviceWorker(const DFU::ToolRunner& tool, QString desired_FW_dfu_path,
                           QString desired_FW_bin_path, QString uploaded_FW_bin_path, QObject* parent)
    : QThread(parent), tool_(&tool), desiredFwDfuPath_(std::move(desired_FW_dfu_path)),
      desiredFwBinPath_(std::move(desired_FW_bin_path)), uploadedFwBinPath_(std::move(uploaded_FW_bin_path)) {
    qRegisterMetaType<DeviceWorker::Step>();
    qRegisterMetaType<DFU::Cause>();
    qRegisterMetaType<DFU::Reason>();
    control_.on_progress = [this](const DFU::Progress& p) { emit progressed(int(p.phase), p.percent); };
    qDebug() << "SM_A created";
}

DeviceWorker::~DeviceWorker() {
    {
        QMutexLocker lock(&mutex_);
        stopping_ = true;
        control_.request_stop();
        wake_.wakeAll();
    }
    qDebug() << "SM_A: Waiting in dtor";
    wait();
    // Its watch calls back into this object: it ends before the mutex goes.
    presence.reset();
}

void DeviceWorker::setCommand(Command command) {
    setCommand(command, unit_.number);
}

void DeviceWorker::setCommand(Command command, quint64 unit) {
    QMutexLocker lock(&mutex_);
    command_ = command;
    commandUnit_ = unit;
    wake_.wakeAll();
}

DeviceWorker::Command DeviceWorker::command() {
    QMutexLocker lock(&mutex_);
    return command_;
}

void DeviceWorker::stop() {
    QMutexLocker lock(&mutex_);
    stopping_ = true;
    control_.request_stop();
    wake_.wakeAll();
}

bool DeviceWorker::isStopping() {
    QMutexLocker lock(&mutex_);
    return stopping_;
}

bool DeviceWorker::pause(int ms, bool until_command, bool until_arrival) {
    // Only an arrival ends the pause: a device that was there already (a unit nobody may open, two
    // units) must not turn the pause into a busy loop.
    const bool watch = until_arrival && presence && lastLook_ == DFU::Presence::none;
    QMutexLocker lock(&mutex_);
    // Where the system reports changes of the bus, nothing arrives unreported: the worker sleeps until a
    // report comes, with no timed wake-up at all. Elsewhere it looks every presence_look_ms.
    const bool timed_looks = watch && !busReports_;
    const QDeadlineTimer ordinary(ms);
    QDeadlineTimer deadline = watch && busReports_ ? QDeadlineTimer(QDeadlineTimer::Forever) : ordinary;
    // The wait releases the mutex, so setCommand and stop are never held up by a sleep.
    while (!stopping_ && !(until_command && command_ != Command::none) && !deadline.hasExpired()) {
        if (!watch) {
            wake_.wait(&mutex_, deadline);
            continue;
        }
        if (timed_looks)
            wake_.wait(&mutex_, QDeadlineTimer(std::min<qint64>(presence_look_ms, deadline.remainingTime())));
        else if (!busChanged_)
            wake_.wait(&mutex_, deadline);
        if (stopping_)
            break;
        if (!timed_looks && !busChanged_)
            continue;
        busChanged_ = false;
        lock.unlock();
        lastLook_ = presence->look();
        lock.relock();
        if (lastLook_ == DFU::Presence::candidate)
            break;
        // The bus no longer tells (sysfs is gone): the tool is asked after the ordinary pause.
        if (lastLook_ == DFU::Presence::unknown)
            deadline = ordinary;
    }
    return stopping_;
}

void DeviceWorker::enter(Step step) {
    emit stepEntered(step);
}

// The main thread gets its own copy, queued ahead of unitFound(): whatever the worker does next, the
// guards and the machine's copy see exactly the unit that was just read.
void DeviceWorker::handOver(const DFU::DeviceInfo& info, quint64 unit, bool upgrade_unfinished) {
    handedOverUnit_ = unit != 0;
    const QString serial = unit != 0 ? currentSerial_ : QString();
    QMetaObject::invokeMethod(
        this,
        [this, info, unit, serial, upgrade_unfinished] {
            unit_ = {info, unit, serial, upgrade_unfinished};
        },
        Qt::QueuedConnection);
}

// Where the bus shows no unit, there is nothing for the tool to find.
DFU::ScanResult DeviceWorker::scan() {
    if (presence)
        lastLook_ = presence->look();
    if (presence && lastLook_ == DFU::Presence::none)
        return DFU::ScanResult();
    return DFU::make_scan(*tool_, &control_);
}

// After a failed read-back: whether the unit it was meant for is still the one listed.
bool DeviceWorker::stillConnected() {
    const DFU::ScanResult listed = scan();
    return finds_one_unit(listed) && listed.devices[0].serial == currentSerial_;
}

// Written before the tool touches the unit: if the upgrade is cut short, the unit is known for it later.
void DeviceWorker::beginRecord() {
    UpgradeRecords::Record record;
    record.serial = currentSerial_;
    record.product = workerDeviceInfo_.OTP_info.product_name();
    record.from = workerDeviceInfo_.FW_revision;
    record.to = Device::make_FW_Info(desiredFwBinPath_).revision;
    UpgradeRecords::begin(record);
}

void DeviceWorker::setDiagnosis(DFU::Cause cause, const QString& because) {
    if (cause == diagnosis_)
        return;
    diagnosis_ = cause;
    if (cause == DFU::Cause::none)
        qInfo() << "SM_A: nothing stands in the way of a unit any more";
    else
        qInfo() << "SM_A: a unit cannot be used:" << DFU::log_name(cause)
                << "because the tool said:" << because;
    emit diagnosisChanged(cause);
}

QByteArray DeviceWorker::proveCarriedFiles() {
    QString damaged;
    const QByteArray image = Files::prove_upgrade_files(desiredFwBinPath_, tool_files, &damaged);
    if (image.isEmpty())
        emit carriedFileDamaged(damaged);
    return image;
}

void DeviceWorker::run() {
    if (presence && !busReports_)
        busReports_ = presence->watch([this] {
            QMutexLocker lock(&mutex_);
            busChanged_ = true;
            wake_.wakeAll();
        });

    Step step = Step::searching;
    for (;;) {
        enter(step);
        switch (step) {
        case Step::searching: {
            currentSerial_.clear();
            currentUnit_ = 0;
            // A command still pending belongs to a unit that is gone.
            QMutexLocker lock(&mutex_);
            command_ = Command::none;
            commandUnit_ = 0;
            step = Step::noUnit;
            break;
        }
        case Step::noUnit:
            if (isStopping())
                return;
            workerDeviceInfo_ = DFU::DeviceInfo();
            if (handedOverUnit_)
                handOver(workerDeviceInfo_, 0);
            emit noUnitFound();
            if (firstPassDone_) {
                // An upgraded unit restarts and comes back within seconds: look for it more often.
                const int ms = expectedBack_.hasExpired()
                                   ? poll_interval_no_device_ms
                                   : std::min(expected_back_poll_ms, poll_interval_no_device_ms);
                if (pause(ms, false, true))
                    return;
            } else {
                firstPassDone_ = true;
            }
            step = Step::listing;
            break;
        case Step::listing: {
            emit listingStarted();
            const DFU::ScanResult listed = scan();
            if (isStopping())
                return;
            if (!finds_one_unit(listed)) {
                setDiagnosis(listed.diagnosis, listed.reason);
                step = Step::searching;
                break;
            }
            if (listed.devices[0].serial == currentSerial_) {
                step = Step::unitReady;
                break;
            }
            emit readingStarted();
            emit noUnitFound();
            currentSerial_ = listed.devices[0].serial;
            currentUnit_ = 0;
            // A fresh record: the reading fills only some fields, and an exchanged unit must not inherit
            // the previous unit's revision.
            workerDeviceInfo_ = DFU::DeviceInfo();
            // One unit at a time here: the serial alone addresses it.
            const DFU::DeviceItem unit{currentSerial_};
            const DFU::Result result = DFU::read_device_info(*tool_, &unit, &workerDeviceInfo_, &control_);
            if (isStopping())
                return;
            if (result.code != 0) {
                const DFU::Cause cause = DFU::diagnose(result);
                setDiagnosis(cause == DFU::Cause::none ? DFU::Cause::unreadable : cause,
                             DFU::short_reason(result).english());
                emit readFailed(result.text);
                step = Step::unreadableUnit;
                break;
            }
            setDiagnosis(DFU::Cause::none);
            expectedBack_ = QDeadlineTimer(0);
            currentUnit_ = ++lastUnit_;
            // Its flash may hold anything after an upgrade cut short; it is offered all the same.
            bool unfinished = false;
            if (currentSerial_ != returningSerial_ && UpgradeRecords::unfinished(currentSerial_)) {
                qInfo() << "SM_A: the last upgrade of" << currentSerial_ << "did not finish";
                UpgradeRecords::note_interrupted(currentSerial_);
                unfinished = true;
            }
            returningSerial_.clear();
            handOver(workerDeviceInfo_, currentUnit_, unfinished);
            emit unitFound();
            step = Step::unitReady;
            break;
        }
        case Step::unitReady: {
            if (isStopping())
                return;
            // A command ends the idle pause early; without one the unit is listed again after the pause.
            if (pause(poll_interval_device_ms, true))
                return;
            Command taken = Command::none;
            quint64 unit = 0;
            {
                QMutexLocker lock(&mutex_);
                std::swap(taken, command_);
                unit = commandUnit_;
                commandUnit_ = 0;
            }
            step = Step::listing;
            if (taken == Command::none)
                break;
            if (unit != currentUnit_) {
                // Given for a unit that is gone: read and judge the connected one again, so that the
                // machine never waits for an answer that will not come.
                qDebug() << "SM_A: command dropped, the unit it was given for is gone";
                step = Step::searching;
                break;
            }
            step = taken == Command::download ? Step::writing : Step::verifying;
            break;
        }
        case Step::writing: {
            if (proveCarriedFiles().isEmpty()) {
                // Nothing is written; the unit is judged again, and the window withholds the upgrade.
                step = Step::searching;
                break;
            }
            emit downloadStarted();
            const DFU::DeviceItem unit{currentSerial_};
            {
                // Under the lock: a stop either comes first (no download starts) or sees it running.
                QMutexLocker lock(&mutex_);
                if (stopping_)
                    return;
                downloading_ = true;
            }
            beginRecord();
            const DFU::Result result =
                DFU::download_FW_to_device(*tool_, desiredFwBinPath_, &unit, &control_);
            downloading_ = false;
            const bool written = result.code == 0 || DFU::download_written_before_failure(result);
            if (written) {
                returningSerial_ = currentSerial_;
                if (result.code != 0)
                    qInfo()
                        << "SM_A: the image was written but the unit's answer to the leave request failed;"
                           " the read-back decides";
                expectedBack_ = QDeadlineTimer(expected_back_ms);
            } else {
                const DFU::Reason reason = DFU::short_reason(result);
                UpgradeRecords::failed(currentSerial_, reason.english());
                emit downloadFailed(reason);
            }
            emit downloadEnded();
            step = Step::searching;
            break;
        }
        case Step::verifying: {
            // The read-back is compared with the very bytes whose digest was proven.
            const QByteArray image = proveCarriedFiles();
            if (image.isEmpty()) {
                // No verdict without a sound reference: the machine waits, nothing is claimed.
                step = Step::listing;
                break;
            }
            emit readBackStarted();
            const DFU::DeviceItem unit{currentSerial_};
            const bool matches =
                DFU::upload_and_compare_with_image(*tool_, image, uploadedFwBinPath_, &unit, &control_);
            if (isStopping())
                return;
            if (matches) {
                UpgradeRecords::finished(currentSerial_);
                qDebug() << "Uploaded FW matches";
                emit readBackMatched();
                step = Step::listing;
            } else if (stillConnected()) {
                UpgradeRecords::failed(currentSerial_,
                                       QStringLiteral("the read-back differs from the image"));
                qDebug() << "Uploaded FW does not match";
                emit readBackMismatched();
                step = Step::listing;
            } else {
                // A unit lost during the read-back has no verdict: it is reported as gone instead.
                if (isStopping())
                    return;
                qDebug() << "SM_A: unit lost during verification";
                step = Step::searching;
            }
            break;
        }
        case Step::unreadableUnit: {
            emit listingStarted();
            for (;;) {
                if (pause(poll_interval_device_ms))
                    return;
                const DFU::ScanResult listed = scan();
                if (isStopping())
                    return;
                if (!finds_one_unit(listed) || listed.devices[0].serial != currentSerial_)
                    break;
            }
            step = Step::searching;
            break;
        }
        }
    }
}

void DeviceWorker::logEvent(const char* name, bool repeating) {
    if (!(lastLoggedRepeating_ && repeating))
        qDebug() << QString(QStringLiteral("SM_A: /sig_") + QLatin1String(name));
    lastLoggedRepeating_ = repeating;
}

// The names the log has always given the events: support logs and scripts read them.
void DeviceWorker::enableDebugOutput() {
    qInfo() << "SM_A: Adding connections to show debug output (state transitions)";
    const auto add = [this](void (DeviceWorker::*signal)(), const char* name, bool repeating) {
        connect(
            this, signal, this, [this, name, repeating] { logEvent(name, repeating); }, Qt::DirectConnection);
    };
    add(&DeviceWorker::noUnitFound, "NoDevConn", true);
    add(&DeviceWorker::listingStarted, "scanning", true);
    add(&DeviceWorker::readingStarted, "readingInfo", false);
    add(&DeviceWorker::unitFound, "DevConn", false);
    add(&DeviceWorker::downloadStarted, "FwDownloading", false);
    add(&DeviceWorker::downloadEnded, "FwDownloaded", false);
    add(&DeviceWorker::readBackStarted, "FwUploading", false);
    add(&DeviceWorker::readBackMismatched, "FwUploadedDiffers", false);
    add(&DeviceWorker::readBackMatched, "FwUploadedMatches", false);
}
