/*
 * Runs the bench's listing loop on its own thread: each round looks at the bus, scans through the
 * tool unless the bus is seen empty, emits the units with the round's start time, then sleeps.
 * stop(), setExpectingReturn() and the presence watch share one mutex and wait condition, so any
 * of them can cut the sleep short from another thread.
 */
#include "station/BenchListing.h"

#include "dfu/UnitOperations.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

#include <chrono>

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

qint64 BenchListing::clock_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void BenchListing::stop() {
    QMutexLocker lock(&mutex_);
    stopping_ = true;
    // This also ends a scan already running through the tool, not only the sleep.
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
    const QDeadlineTimer deadline = ms < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(ms);
    while (!stopping_ && !busChanged_ && !deadline.hasExpired())
        wake_.wait(&mutex_, deadline);
    // A bus change is taken once: the next pause waits again until another comes.
    busChanged_ = false;
    return stopping_;
}

void BenchListing::run() {
    // The watch may call from another thread and only marks the change and wakes the pause;
    // bus_reports is false without a presence or when it cannot watch.
    const bool bus_reports = presence && presence->watch([this] {
        QMutexLocker lock(&mutex_);
        busChanged_ = true;
        wake_.wakeAll();
    });
    for (;;) {
        const qint64 started = clock_ms();
        std::vector<DFU::DeviceItem> units;
        DFU::Cause diagnosis = DFU::Cause::none;
        const bool none = presence && presence->look() == DFU::Presence::none;
        if (!none) {
            const DFU::ScanResult scan = DFU::make_scan(*tool_, &control_);
            units = scan.units;
            // A cause is kept only while nothing is listed: listed units mean nothing stands in
            // the way.
            if (units.empty())
                diagnosis = scan.diagnosis;
        }
        {
            QMutexLocker lock(&mutex_);
            // A listing that ends after stop() is dropped, never emitted.
            if (stopping_)
                return;
        }
        emit listed(units, started, diagnosis);
        int ms = poll_interval_ms;
        {
            QMutexLocker lock(&mutex_);
            // With the defaults, 500 ms becomes 100 ms while a unit is expected back.
            if (expecting_)
                ms = std::min(ms, expected_back_poll_ms);
        }
        // Where the system reports the bus's changes, an empty bus is not looked at again until one
        // comes: a unit that arrives (or returns after its upgrade) makes its device node.
        if (none && bus_reports)
            ms = -1;
        if (pause(ms))
            return;
    }
}
