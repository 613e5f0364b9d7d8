#pragma once

#include "dfu/UnitOperations.h"

// The worker's record of a unit as the judgement reads it, for tests that judge units without reading one.
inline DFU::DeviceInfo device_record(bool blank, bool valid, Device::Type type, const QString& revision) {
    DFU::DeviceInfo info;
    info.OTP_info.blank = blank;
    info.valid = valid;
    info.device_type = type;
    info.FW_revision = revision;
    return info;
}
