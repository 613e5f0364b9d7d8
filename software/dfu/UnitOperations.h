#pragma once

// What the program does with a unit through the tool: list the units, read a unit's OTP area and
// firmware information, write the image, read the flash back and compare it. Each takes the runner it
// runs the tool with.

#include "device/Device.h"
#include "dfu/ListingParser.h"
#include "dfu/ToolRunner.h"

#include <QByteArray>
#include <QDebug>
#include <QMetaType>
#include <QString>

namespace DFU {

// Lists the units in DFU mode and judges the listing.
ScanResult make_scan(const ToolRunner& tool, RunControl* control = nullptr);

struct DeviceInfo {
    bool valid = false;
    QString FW_revision;
    Device::OTP_Info OTP_info;
    Device::FW_Info FW_info;
    Device::Type device_type = Device::Type(0);

    operator QString() const;
};

// The reads and writes address the unit of `item` by its serial, and by its port too where the item
// names one; a null item addresses whatever unit of the vendor is connected. The reads write their files
// into `directory` (default: the working directory), so that units read at once keep theirs apart.
Result read_device_info(const ToolRunner& tool, const DeviceItem* item, DeviceInfo* info,
                        RunControl* control = nullptr, const QString& directory = QString());
Device::FW_Info read_FW_Info(const ToolRunner& tool, const DeviceItem* item, RunControl* control = nullptr,
                             const QString& directory = QString());

Result download_FW_to_device(const ToolRunner& tool, QString image, const DeviceItem* item = nullptr,
                             RunControl* control = nullptr);
// True when a failed download's output shows that the whole image was written and only the unit's
// answer after the leave request failed: then the read-back decides.
bool download_written_before_failure(const Result& result);
int upload_FW_from_device(const ToolRunner& tool, QString file, int size, const DeviceItem* item = nullptr,
                          RunControl* control = nullptr);
int size_of_binary_file(QString path);
bool compare_FW_bin_files(QString first, QString second);
bool upload_and_compare_FW_bin(const ToolRunner& tool, QString reference, QString target,
                               const DeviceItem* item = nullptr, RunControl* control = nullptr);
// The same against an image held in memory: the unit's flash, read back into `target`, equals `image`.
bool upload_and_compare_with_image(const ToolRunner& tool, const QByteArray& image, QString target,
                                   const DeviceItem* item = nullptr, RunControl* control = nullptr);
Device::FW_Info read_FW_Info_from_desired_FW();
// Read from the working copy of "firmware.bin" at the first call, then kept for the whole run.
const Device::FW_Info& desired_FW_Info();

} // namespace DFU

QDebug operator<<(QDebug debug, const DFU::DeviceInfo& info);

Q_DECLARE_METATYPE(DFU::DeviceInfo)
