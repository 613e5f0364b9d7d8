#pragma once

// Shared pieces of the workflow tests: simulated units in a private state directory, and a recorder of
// the worker's signals that runs on the worker thread (direct connections), so that the order of
// emission is seen exactly, and hooks that act on the unit at a chosen step.

#include "device/Device.h"
#include "dfu/UnitOperations.h"
#include "dfu/simulator.h"
#include "workflow/DeviceWorker.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

inline const QString serial_X = QStringLiteral("3574364C3034");
inline const QString serial_Y = QStringLiteral("3574364C3035");

inline QString desired_FW_bin() {
    return QStringLiteral(UPGRADE_FIRMWARE_BIN);
}
inline Device::FW_Info desired_FW() {
    return Device::make_FW_Info(desired_FW_bin());
}

// Each test gets its own state directory, since ctest runs the test programs in parallel.
class SimulatedUnits {
public:
    SimulatedUnits() {
        qputenv("VELTARO_UNITS_DIR", dir.path().toLocal8Bit());
        qputenv("VELTARO_SIM_FIRMWARE", QByteArray(UPGRADE_FIRMWARE_BIN));
    }
    // A newer set may have taken over already (it is made before this one goes): its directory stays
    // named, or later runs of the script would fall back to the user's own state directory.
    ~SimulatedUnits() {
        if (qgetenv("VELTARO_UNITS_DIR") == dir.path().toLocal8Bit())
            qunsetenv("VELTARO_UNITS_DIR");
    }

    // The simulator's runner, handed to every worker of the tests.
    static const DFU::ToolRunner& tool() {
        static const DFU::ToolRunner runner = simulator::tool_runner(simulator::fast_progress);
        return runner;
    }

    bool scenario(const QString& name) { return simulator::sim_setup_prepared_config(tool(), name) == 0; }

    QString unit_dir(const QString& serial) const { return dir.path() + QStringLiteral("/units/") + serial; }

    bool add_knob(const QString& serial, const QString& line) {
        QFile knobs(unit_dir(serial) + QStringLiteral("/knobs"));
        return knobs.open(QIODevice::Append) && knobs.write((line + QStringLiteral("\n")).toUtf8()) > 0;
    }
    // Pulled: the unit's directory goes to a holding place, from where plug() brings it back.
    bool pull(const QString& serial) { return QDir().rename(unit_dir(serial), held(serial)); }
    bool plug(const QString& serial, const QString& as_serial) {
        return QDir().rename(held(serial), unit_dir(as_serial));
    }
    // Exchanged without an empty listing in between: another serial appears in the same instant.
    bool exchange(const QString& serial, const QString& new_serial) {
        return QDir().rename(unit_dir(serial), unit_dir(new_serial));
    }
    // A unit of another scenario, made in a second directory and held until plugged in.
    bool prepare_held(const QString& scenario, const QString& serial) {
        QProcess script;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VELTARO_UNITS_DIR"), other.path());
        script.setProcessEnvironment(env);
        script.start(
            simulator::dfu_util_path(QStringLiteral("dfu-util_simulator.sh")),
            {QStringLiteral("--dfu-util-command"), QStringLiteral("setup_prepared_config"), scenario});
        if (!script.waitForFinished(30000) || script.exitCode() != 0)
            return false;
        return QDir().rename(other.path() + QStringLiteral("/units/") + serial_X, held(serial));
    }

    QTemporaryDir dir;

private:
    QString held(const QString& serial) const { return dir.path() + QStringLiteral("/held-") + serial; }
    QTemporaryDir other;
};

// A worker on the simulated units that works in `work`, with the given pauses between listings.
inline std::unique_ptr<DeviceWorker> simulated_worker(const QTemporaryDir& work, int no_device_ms,
                                                      int device_ms) {
    auto worker =
        std::make_unique<DeviceWorker>(SimulatedUnits::tool(), work.filePath(QStringLiteral("firmware.dfu")),
                                       desired_FW_bin(), work.filePath(QStringLiteral("uploaded_FW.bin")));
    worker->poll_interval_no_device_ms = no_device_ms;
    worker->poll_interval_device_ms = device_ms;
    return worker;
}

class WorkerRecorder {
public:
    explicit WorkerRecorder(DeviceWorker* worker) {
        const auto add = [this, worker](void (DeviceWorker::*signal)(), const char* name) {
            const QString text = QString::fromLatin1(name);
            QObject::connect(
                worker, signal, worker, [this, text] { record(text); }, Qt::DirectConnection);
        };
        add(&DeviceWorker::noUnitFound, "NoDevConn");
        add(&DeviceWorker::unitFound, "DevConn");
        add(&DeviceWorker::listingStarted, "scanning");
        add(&DeviceWorker::readingStarted, "readingInfo");
        add(&DeviceWorker::downloadStarted, "FwDownloading");
        add(&DeviceWorker::downloadEnded, "FwDownloaded");
        add(&DeviceWorker::readBackStarted, "FwUploading");
        add(&DeviceWorker::readBackMismatched, "FwUploadedDiffers");
        add(&DeviceWorker::readBackMatched, "FwUploadedMatches");
        // Steps by their short codes ("A0", …).
        QObject::connect(
            worker, &DeviceWorker::stepEntered, worker,
            [this](DeviceWorker::Step step) { record(DeviceWorker::stepCode(step)); }, Qt::DirectConnection);
        QObject::connect(
            worker, &DeviceWorker::readFailed, worker,
            [this](const QString&) { record(QStringLiteral("DeviceError")); }, Qt::DirectConnection);
        QObject::connect(
            worker, &DeviceWorker::downloadFailed, worker,
            [this](const DFU::Reason& reason) {
                {
                    QMutexLocker lock(&mutex);
                    last_reason = reason.english();
                }
                record(QStringLiteral("FwDownloadFailed"));
            },
            Qt::DirectConnection);
        QObject::connect(
            worker, &DeviceWorker::carriedFileDamaged, worker,
            [this](const QString& file) { record(QStringLiteral("CarriedFileDamaged:") + file); },
            Qt::DirectConnection);
        QObject::connect(
            worker, &DeviceWorker::diagnosisChanged, worker,
            [this](DFU::Cause cause) { record(QStringLiteral("Diagnosis:") + DFU::log_name(cause)); },
            Qt::DirectConnection);
    }

    QString reason() const {
        QMutexLocker lock(&mutex);
        return last_reason;
    }

    int count(const QString& name) const {
        QMutexLocker lock(&mutex);
        return events.count(name);
    }
    QStringList sequence() const {
        QMutexLocker lock(&mutex);
        return events;
    }
    // Runs once on the worker thread, right when `name` is emitted for the time after `after` ones.
    void hook(const QString& name, int after, std::function<void()> action) {
        QMutexLocker lock(&mutex);
        hooks.push_back({name, after, std::move(action)});
    }

private:
    struct Hook {
        QString name;
        int after;
        std::function<void()> action;
    };
    void record(const QString& name) {
        std::vector<std::function<void()>> due;
        {
            QMutexLocker lock(&mutex);
            events << name;
            const int n = events.count(name);
            for (auto it = hooks.begin(); it != hooks.end();) {
                if (it->name == name && n > it->after) {
                    due.push_back(std::move(it->action));
                    it = hooks.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& action : due)
            action();
    }

    mutable QMutex mutex;
    QStringList events;
    QString last_reason;
    std::vector<Hook> hooks;
};
