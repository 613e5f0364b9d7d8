#include "dfu/ListingParser.h"

#include <QDebug>
#include <QRegularExpression>

#include <algorithm>
#include <map>

const QString DfuUtilParser::prefix_RE = QStringLiteral("^Found DFU: \\[0483:df11\\] ver=2200");
const QString DfuUtilParser::extract_serial_RE = QStringLiteral("serial=\\\"([0-9a-fA-F]{1,126})\\\"$");
const QString DfuUtilParser::line_RE =
    QStringLiteral("^Found DFU: \\[0483:df11\\] ver=2200, devnum=\\d+, cfg=\\d+, intf=\\d+, "
                   "(?:path=\"([^\"]*)\", )?alt=\\d+, name=\"[^\"]*\", serial=\"[^\"]*\"$");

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

const QRegularExpression& line_regex() {
    static const QRegularExpression re(DfuUtilParser::line_RE);
    return re;
}

// The tool ends every line it prints for a unit with the serial field.
const QRegularExpression& line_end_regex() {
    static const QRegularExpression re(QStringLiteral(", serial=\"[^\"]*\"$"));
    return re;
}

} // namespace

// The tool prints a unit's strings as they are: a name holding quotes could pass for another field, and
// one holding a line break could end its line early and make the rest look like a line of its own. So
// only a line of exactly the tool's form counts, its serial is its own last field, and after a line that
// a break cut short, every line up to the one that ends it is that same string's.
DfuUtilParser::DfuUtilParser(const QString& listing) {
    const QRegularExpression& prefix = prefix_regex();
    const QRegularExpression& form = line_regex();
    const QRegularExpression& serial = serial_regex();
    const QRegularExpression& line_end = line_end_regex();

    int candidates = 0;
    bool without_serial = false;
    bool broken_string = false;
    for (const QString& text : listing.split(QLatin1Char('\n'), Qt::KeepEmptyParts)) {
        const QString line = text.endsWith(QLatin1Char('\r')) ? text.chopped(1) : text;
        if (broken_string) {
            broken_string = !line_end.match(line).hasMatch();
            continue;
        }
        if (!prefix.match(line).hasMatch())
            continue;
        const QRegularExpressionMatch fields = form.match(line);
        const QRegularExpressionMatch m = fields.hasMatch() ? serial.match(line) : QRegularExpressionMatch();
        if (!m.hasMatch()) {
            // A unit without a readable serial number counts as absent on this poll.
            if (!without_serial)
                qDebug() << text;
            without_serial = true;
            broken_string = !line_end.match(line).hasMatch();
            continue;
        }
        const QString found = m.captured(1);
        const QString port = fields.captured(1);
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
