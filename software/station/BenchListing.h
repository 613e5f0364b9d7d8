#pragma once

#include "dfu/Diagnosis.h"
#include "dfu/ListingParser.h"
#include "dfu/Presence.h"
#include "dfu/ToolRunner.h"

#include <QMetaType>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include <memory>
#include <vector>

Q_DECLARE_METATYPE(std::vector<DFU::DeviceItem>)

// The bench's one listing loop: lists the units in DFU mode, by port and serial, and hands every listing
// to the bench. Where the bus can be looked at (sysfs), no tool runs while no unit is there; where the
// device nodes report the bus's changes, an empty bus is not looked at again until one comes.
class BenchListing : public QThread {
    Q_OBJECT

public:
    // Lists through `tool`, which must outlive it.
    explicit BenchListing(const DFU::ToolRunner& tool, QObject* parent = nullptr);
    ~BenchListing() override;

    // The clock of the listings' times, in milliseconds, for any thread: monotonic.
    static qint64 clock_ms();

    std::unique_ptr<DFU::Presence> presence;
    int poll_interval_ms = 500;
    // While a unit is expected back after its upgrade.
    int expected_back_poll_ms = 100;

    void setExpectingReturn(bool expecting);
    void stop();

signals:
    // `started_ms` (clock_ms()) is when the listing began: a listing that began before an event (a
    // download's end) says nothing about what came after it.
    void listed(std::vector<DFU::DeviceItem> units, qint64 started_ms, DFU::Cause diagnosis);

protected:
    void run() override;

private:
    // Sleeps up to `ms` (forever: -1), woken early by a stop or a change of the bus; true when stopping.
    bool pause(int ms);

    const DFU::ToolRunner* tool_;
    DFU::RunControl control_;
    QMutex mutex_;
    QWaitCondition wake_;
    bool stopping_ = false;
    bool busChanged_ = false;
    bool expecting_ = false;
};
