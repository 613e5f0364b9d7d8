// libFuzzer target: the listing parser and the scan verdict take whatever the tool printed.

#include "dfu/ListingParser.h"
#include "fuzz_target.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QString>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    fuzz::silence_qt_messages();
    // The bytes as the runner hands the tool's output over: UTF-8 up to the first NUL.
    QByteArray output(reinterpret_cast<const char*>(bytes), int(size));
    const int nul = output.indexOf('\0');
    if (nul >= 0)
        output.truncate(nul);
    const QString listing = QString::fromUtf8(output);

    // The same listing goes to both the parser and scan_for_devices, so the checks below can
    // compare their results item by item.
    const DfuUtilParser parser(listing);
    const DFU::ScanResult scan = DFU::scan_for_devices(listing);

    static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]+$"));
    const std::size_t found = parser.serials.size();
    FUZZ_CHECK(!parser.status_as_string().isEmpty());
    // A count of 0 is accepted with any number of serials. Any other count must equal the number
    // of serials found.
    FUZZ_CHECK(parser.nr_of_devices == 0 || std::size_t(parser.nr_of_devices) == found);
    // Each of these statuses promises a number of serials: one device and an invalid device mean
    // exactly one, multiple devices means more than one.
    FUZZ_CHECK(parser.status != DfuUtilParser::one_dfu_device || found == 1);
    FUZZ_CHECK(parser.status != DfuUtilParser::invalid_dfu_device || found == 1);
    FUZZ_CHECK(parser.status != DfuUtilParser::multiple_dfu_devices || found > 1);
    for (std::size_t i = 0; i < found; ++i) {
        const QString& serial = parser.serials[i];
        FUZZ_CHECK(hex.match(serial).hasMatch());
        // Each serial must appear quoted after serial= in the listing, so the parser never invents
        // or alters one.
        FUZZ_CHECK(listing.contains(QStringLiteral("serial=\"") + serial + QLatin1Char('"')));
        FUZZ_CHECK(i == 0 || serial != parser.serials[i - 1]); // repeats of one unit's lines fold
    }
    // The scan reports code 0 exactly when the parser reports one DFU device, and a nonzero code
    // for every other status.
    FUZZ_CHECK((scan.code == 0) == (parser.status == DfuUtilParser::one_dfu_device));
    FUZZ_CHECK(scan.devices.size() == found);
    FUZZ_CHECK(parser.serial_paths.size() == found);
    // The scan's devices keep the parser's order, with serial i paired with path i.
    for (std::size_t i = 0; i < found; ++i) {
        FUZZ_CHECK(scan.devices[i].serial == parser.serials[i]);
        FUZZ_CHECK(scan.devices[i].path == parser.serial_paths[i]);
    }
    // The bench's view: every unit once per port and serial, each one of the listing's.
    FUZZ_CHECK(scan.units.size() == parser.units.size());
    for (std::size_t i = 0; i < parser.units.size(); ++i) {
        const DFU::DeviceItem& unit = parser.units[i];
        FUZZ_CHECK(hex.match(unit.serial).hasMatch());
        FUZZ_CHECK(listing.contains(QStringLiteral("serial=\"") + unit.serial + QLatin1Char('"')));
        // An empty path is allowed. Any other path must appear literally in the listing.
        FUZZ_CHECK(unit.path.isEmpty() ||
                   listing.contains(QStringLiteral("path=\"") + unit.path + QLatin1Char('"')));
        // No earlier unit may have both the same serial and the same path.
        for (std::size_t j = 0; j < i; ++j)
            FUZZ_CHECK(parser.units[j].serial != unit.serial || parser.units[j].path != unit.path);
    }
    // Every serial the parser found, together with its path, must also appear among the units.
    for (std::size_t i = 0; i < found; ++i) {
        bool listed = false;
        for (const DFU::DeviceItem& unit : parser.units)
            listed = listed || (unit.serial == parser.serials[i] && unit.path == parser.serial_paths[i]);
        FUZZ_CHECK(listed);
    }
    return 0;
}
