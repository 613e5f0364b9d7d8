/*
 * Drives a unit through the tool runner: each operation chooses a command, appends file paths or a
 * flash range, and addresses the unit from the item. Reads delete their target file, run the tool,
 * and decode the file only after a zero exit code. read_device_info reads the OTP area, then the
 * firmware information, and keeps the firmware information only when the two product infos agree.
 * Verification reads back as many bytes as the reference holds and compares them byte for byte.
 */
#include "dfu/UnitOperations.h"

#include "files/Files.h"
#include "files/support_misc.h"

#include <QDebugStateSaver>
#include <QFile>

namespace DFU {

// A listing is parsed only when the tool exits with 0. When the scan's code is nonzero, the run is
// diagnosed. If that finds no cause and several units are listed, the result is reported as two
// units, e.g. "3 units listed". If there is still no cause, the reason is cleared.
ScanResult make_scan(const ToolRunner& tool, RunControl* control) {
    const Result run = tool.run(list, {}, RunOptions{QString(), QString(), control});
    ScanResult result = run.code == 0 ? scan_for_devices(run.text) : ScanResult();
    if (result.code != 0) {
        result.diagnosis = diagnose(run);
        result.reason = short_reason(run).english();
        if (result.diagnosis == Cause::none && result.devices.size() > 1) {
            result.diagnosis = Cause::two_units;
            result.reason = QStringLiteral("%1 units listed").arg(result.devices.size());
        }
        if (result.diagnosis == Cause::none)
            result.reason.clear();
    }
    return result;
}

namespace {
// Names a file in `directory`, or in the shared working directory when `directory` is empty.
QString working_file(const QString& name, const QString& directory = QString()) {
    return (directory.isEmpty() ? Files::external_dir.path() : directory) + QLatin1Char('/') + name;
}
} // namespace

DeviceInfo::operator QString() const {
    QString text = QStringLiteral("DeviceInfo:\n");
    if (valid) {
        text += QStringLiteral("\tDevice type:\t") + QString::number(int(device_type)) + QLatin1Char('\n');
        text += QStringLiteral("\tFW_revision:\t") + FW_revision + QLatin1Char('\n');
    } else {
        text += QStringLiteral("Invalid");
    }
    return text;
}

namespace {
// A null item leaves the serial and the port empty, so no particular unit is named; the control is
// passed on either way.
RunOptions addressing(const DeviceItem* item, RunControl* control) {
    return item ? RunOptions{item->serial, item->path, control} : RunOptions{QString(), QString(), control};
}
} // namespace

Device::FW_Info read_FW_Info(const ToolRunner& tool, const DeviceItem* item, RunControl* control,
                             const QString& directory) {
    // After a failed run, a default FW_Info is returned and the file is not decoded.
    const QString path = working_file(Files::uploaded_FW_info_fileName_bin, directory);
    // An earlier unit's data must never be decoded as this unit's.
    support_misc::ensure_file_is_deleted(path);
    const Result run = tool.run(upload_FW_info, {path}, addressing(item, control));
    if (run.code != 0)
        return Device::FW_Info();
    return Device::make_FW_Info(path);
}

Result read_device_info(const ToolRunner& tool, const DeviceItem* item, DeviceInfo* info, RunControl* control,
                        const QString& directory) {
    const QString path = working_file(Files::uploaded_OTP_fileName_bin, directory);
    support_misc::ensure_file_is_deleted(path);
    // A failed OTP read returns the tool's result as it is and leaves `info` untouched.
    Result result = tool.run(upload_OTP, {path}, addressing(item, control));
    if (result.code != 0)
        return result;

    info->OTP_info = Device::make_OTP_Info(path);
    if (info->OTP_info.blank)
        qInfo().noquote() << result.text << "OTP is blank.\n";
    info->device_type = info->OTP_info.product_info.type;
    info->valid = true;
    qInfo() << QString(info->OTP_info);

    // Read with the same item, control and directory. A failure of this run does not change
    // `result`; it shows only in FW_info.
    info->FW_info = read_FW_Info(tool, item, control, directory);

    // Firmware information is accepted when its product info equals the OTP's, or when the OTP is
    // blank in a service build. Otherwise the mismatch is appended to the text and FW_info is
    // marked invalid, while the code stays 0.
    const bool accepted = info->FW_info.product_info == info->OTP_info.product_info ||
                          (info->OTP_info.blank && have_service_build());
    if (accepted) {
        info->FW_revision = info->FW_info.revision;
        qInfo().noquote() << QString(*info);
        qInfo().noquote() << QString(info->FW_info);
    } else {
        result.text += QStringLiteral("FW assumed invalid because of product type mismatch.") +
                       QStringLiteral("\nOTP contains") + QString(info->OTP_info.product_info) +
                       QStringLiteral("\nwhereas FW contains\n") + QString(info->FW_info);
        qInfo().noquote() << result.text;
        info->FW_info.valid = false;
    }
    return result;
}

Result download_FW_to_device(const ToolRunner& tool, QString image, const DeviceItem* item,
                             RunControl* control) {
    return tool.run(download_FW, {image}, addressing(item, control));
}

// Requires a failure that was not a timeout and whose standard output reached the leave request.
bool download_written_before_failure(const Result& result) {
    return result.code != 0 && !result.timed_out &&
           result.text.contains(QLatin1String("Submitting leave request"));
}

// Reads `size` bytes of flash from 0x08000000 into `file`; a size of 4096 gives "0x08000000:4096".
// The file is deleted first, so a copy from an earlier read is never compared.
int upload_FW_from_device(const ToolRunner& tool, QString file, int size, const DeviceItem* item,
                          RunControl* control) {
    support_misc::ensure_file_is_deleted(file);
    const QStringList extra = {QStringLiteral("-s"), QStringLiteral("0x08000000:") + QString::number(size),
                               QStringLiteral("-U"), file};
    return tool.run(upload_FW, extra, addressing(item, control)).code;
}

int size_of_binary_file(QString path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    return int(file.size());
}

// An empty or unreadable first file never matches. The sizes are compared before both files are
// read whole.
bool compare_FW_bin_files(QString first, QString second) {
    const int size = size_of_binary_file(first);
    if (size <= 0)
        return false;
    if (size_of_binary_file(second) != size)
        return false;
    QFile a(first);
    QFile b(second);
    if (!a.open(QIODevice::ReadOnly) || !b.open(QIODevice::ReadOnly))
        return false;
    return a.readAll() == b.readAll();
}

bool upload_and_compare_FW_bin(const ToolRunner& tool, QString reference, QString target,
                               const DeviceItem* item, RunControl* control) {
    // The reference's size sets how much flash is read, so trailing flash beyond it is not
    // compared.
    const int size = size_of_binary_file(reference);
    if (size <= 0)
        return false;
    if (upload_FW_from_device(tool, target, size, item, control) != 0)
        return false;
    return compare_FW_bin_files(reference, target);
}

bool upload_and_compare_with_image(const ToolRunner& tool, const QByteArray& image, QString target,
                                   const DeviceItem* item, RunControl* control) {
    if (image.isEmpty())
        return false;
    if (upload_FW_from_device(tool, target, int(image.size()), item, control) != 0)
        return false;
    // Checking the size rejects a short read-back before the contents are compared.
    QFile read_back(target);
    return read_back.open(QIODevice::ReadOnly) && read_back.size() == image.size() &&
           read_back.readAll() == image;
}

Device::FW_Info read_FW_Info_from_desired_FW() {
    const QString path = working_file(Files::desired_FW_fileName_bin);
    qDebug() << "Reading desired FW_Info from " << path;
    return Device::make_FW_Info(path);
}

namespace {
bool desired_read = false;
Device::FW_Info& desired_storage() {
    static Device::FW_Info info;
    return info;
}
} // namespace

const Device::FW_Info& desired_FW_Info() {
    if (!desired_read) {
        // Set first: the file is read at most once, whatever the read yields.
        desired_read = true;
        desired_storage() = read_FW_Info_from_desired_FW();
    }
    return desired_storage();
}

} // namespace DFU

// Prints the multi-line text unquoted; the state saver restores the stream's quoting afterwards.
QDebug operator<<(QDebug debug, const DFU::DeviceInfo& info) {
    QDebugStateSaver saver(debug);
    debug.noquote() << QString(info);
    return debug;
}
