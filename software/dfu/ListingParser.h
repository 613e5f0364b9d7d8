#pragma once

#include "dfu/Diagnosis.h"

#include <QMetaType>
#include <QString>

#include <utility>
#include <vector>

namespace DFU {
// One unit in DFU mode as the listing shows it: its serial and the USB port it sits on ("1-1.4"; empty
// where the tool does not print it). Two units may share a serial, never a port.
struct DeviceItem {
    DeviceItem() = default;
    DeviceItem(QString serial, QString path = QString()) : serial(std::move(serial)), path(std::move(path)) {}
    QString serial;
    QString path;
};
} // namespace DFU

// Turns the output of "dfu-util -d 0483 -l" into a verdict on the units in DFU mode.
class DfuUtilParser {
public:
    enum Status : int {
        no_dfu_device = 0,
        one_dfu_device = 1,
        invalid_dfu_device = 2,
        multiple_dfu_devices = 3,
    };

    explicit DfuUtilParser(const QString& listing);

    QString status_as_string() const;

    Status status = no_dfu_device;
    std::vector<QString> serials;
    // The port of the line that gave each entry of serials.
    std::vector<QString> serial_paths;
    int nr_of_devices = 0;
    // Every unit with a serial, once per port and serial, in listing order, whatever the verdict: a unit
    // without a readable serial does not hide the others, and two units with one serial stay two.
    std::vector<DFU::DeviceItem> units;

    // A candidate line: a unit in DFU mode. Only a line of exactly the tool's form (line_RE) counts; its
    // serial is its own last field (extract_serial_RE): hexadecimal, as long as a USB string can be.
    static const QString prefix_RE;
    static const QString extract_serial_RE;
    static const QString line_RE;
};

namespace DFU {

using ::DfuUtilParser;

struct ScanResult {
    int code = 1; // 0 exactly when one valid unit was listed
    std::vector<DeviceItem> devices;
    // Every unit listed, by port and serial (DfuUtilParser::units).
    std::vector<DeviceItem> units;
    // Why no unit can be used although the bus holds one (see diagnose()), and the tool's words for it;
    // none otherwise.
    Cause diagnosis = Cause::none;
    QString reason;
};

// The verdict on a listing the tool printed.
ScanResult scan_for_devices(QString listing);

} // namespace DFU

Q_DECLARE_METATYPE(DFU::DeviceItem)
