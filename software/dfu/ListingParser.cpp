#include "dfu/ListingParser.h"

#include <QDebug>
#include <QRegularExpression>

#include <algorithm>
#include <map>

const QString DfuUtilParser::prefix_RE = QStringLiteral("^Found DFU: \\[0483:df11\\] ver=2200");
const QString DfuUtilParser::extract_serial_RE = QStringLiteral("serial=\\\"([0-9a-fA-F]+)\\\"");

namespace {

// Compiled on first use and kept: the listing is parsed on every poll.
const QRegularExpression& prefix_regex() {
    static const QRegularExpression re(DfuUtilParser::prefix_RE);
    return re;
}

const QRegularExpression& serial_regex() {
    static const QRegularExpression re(DfuUtilParser::extract_serial_RE);
    return re;
}

const QRegularExpression& path_regex() {
    static const QRegularExpression re(QStringLiteral("path=\"([^\"]*)\""));
    return re;
}

} // namespace

DfuUtilParser::DfuUtilParser(const QString& listing) {
    const QRegularExpression& prefix = prefix_regex();
    const QRegularExpression& serial = serial_regex();
    const QRegularExpression& path = path_regex();

    int candidates = 0;
    bool without_serial = false;
    for (const QString& line : listing.split(QLatin1Char('\n'), Qt::KeepEmptyParts)) {
        if (!prefix.match(line).hasMatch())
            continue;
        const QRegularExpressionMatch m = serial.match(line);
        if (!m.hasMatch()) {
            // A unit without a readable serial number counts as absent on this poll.
            if (!without_serial)
                qDebug() << line;
            without_serial = true;
            continue;
        }
        const QString found = m.captured(1);
        const QString port = path.match(line).captured(1);
        if (std::none_of(units.begin(), units.end(), [&](const DFU::DeviceItem& unit) {
                return unit.serial == found && unit.path == port;
            }))
            units.push_back(DFU::DeviceItem{found, port});
        // The verdict looks no further than the first line without a serial.
        if (without_serial)
            continue;
        ++candidates;
        if (serials.empty() || serials.back() != found) {
            serials.push_back(found);
            serial_paths.push_back(port);
        }
    }
    if (without_serial) {
        status = no_dfu_device;
        return;
    }

    nr_of_devices = int(serials.size());
    if (nr_of_devices == 1)
        status = candidates == 4 ? one_dfu_device : invalid_dfu_device;
    else if (nr_of_devices > 1)
        status = multiple_dfu_devices;
    else
        status = no_dfu_device;
}

QString DfuUtilParser::status_as_string() const {
    static const std::map<Status, QString> names = {
        {no_dfu_device, QStringLiteral("no_dfu_device")},
        {one_dfu_device, QStringLiteral("one_dfu_device")},
        {invalid_dfu_device, QStringLiteral("invalid_dfu_device")},
        {multiple_dfu_devices, QStringLiteral("multiple_dfu_devices")},
    };
    const auto it = names.find(status);
    return it == names.end() ? QString() : it->second;
}

namespace DFU {

ScanResult scan_for_devices(QString listing) {
    const DfuUtilParser parser(listing);
    ScanResult result;
    result.code = 1;
    result.devices.reserve(parser.serials.size());
    for (size_t i = 0; i < parser.serials.size(); ++i)
        result.devices.push_back(DeviceItem{parser.serials[i], parser.serial_paths[i]});
    result.units = parser.units;
    if (parser.status == DfuUtilParser::one_dfu_device)
        result.code = 0;
    return result;
}

} // namespace DFU
