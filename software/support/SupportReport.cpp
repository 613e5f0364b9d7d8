/*
 * Builds the support report as plain text from the build's facts, the firmware carried in the
 * resources, system and USB state read from the OS and sysfs, the caller's Facts, the upgrade
 * records, the tool run log and the session log. text() appends the sections in a fixed order,
 * each opened by section(). summary() reuses a few of the same line builders. Both pass their
 * result through without_home() as the last step, so every path shows the home directory as "~",
 * the log lines included. write() stores text() through QSaveFile, save_interactively() asks for
 * the path first, and copy_summary() fills the clipboard; no state is kept between calls.
 */
#include "support/SupportReport.h"

#include "dfu/Presence.h"
#include "dfu/ToolCheck.h"
#include "dfu/ToolRuns.h"
#include "files/Files.h"
#include "files/SessionLog.h"
#include "files/StateDir.h"
#include "files/support_misc.h"
#include "ui/Settings.h"
#include "version.h"
#include "workflow/UpgradeRecords.h"

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLocale>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSysInfo>
#include <QTextStream>

#include <cstdio>

#include <grp.h>
#include <unistd.h>

namespace support_report {

namespace {

QString yes_no(bool value) {
    return value ? QStringLiteral("yes") : QStringLiteral("no");
}

// The firmware compiled into the resources, or an empty array when the resource cannot be opened;
// the report then shows 0 bytes and the digest of no bytes.
QByteArray carried_firmware() {
    QFile file(QStringLiteral(":resources/") + Files::desired_FW_fileName_bin);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Empty both for a file that cannot be opened and for an empty one; the callers treat the two
// alike.
QString first_line_of(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readLine(4096)).trimmed();
}

QString tool_version() {
    // What the unpacked tool said of itself when this session checked it.
    static const QRegularExpression banner(QStringLiteral("output: \"(dfu-util [^\\\\\"]*)"));
    // Only the first log line with this prefix counts, since every branch below returns. The
    // status is words 4 to 6 of the line, split at spaces: for "Result of execution test: A B C D"
    // it is "A B C".
    for (const QString& line : SessionLog::lines()) {
        if (!line.startsWith(QLatin1String("Result of execution test:")))
            continue;
        const QString status = line.section(QLatin1Char(' '), 4, 6);
        // When the test matched, the version is the first line of the expected output, not text
        // read back from the log.
        if (line.endsWith(QLatin1String("as expected")))
            return DFU::dfu_util::expected_output_of_execution_test.section(QLatin1Char('\n'), 0, 0) +
                   QStringLiteral(" (%1)").arg(status);
        // Otherwise the version comes from a quoted `output: "dfu-util …` in the line, up to the
        // next backslash or quote.
        const QRegularExpressionMatch m = banner.match(line);
        return (m.hasMatch() ? m.captured(1) : QStringLiteral("unknown")) +
               QStringLiteral(" (%1)").arg(status);
    }
    return QStringLiteral("not run in this session");
}

QString udev_rule_state() {
    // An unset variable gives an empty root, so the paths start at "/". A root of "/tmp/t" gives
    // "/tmp/t/etc/udev/rules.d/<rule file>" and so on.
    const QString root = qEnvironmentVariable("VELTARO_UDEV_ROOT");
    QStringList found;
    QStringList looked;
    for (const char* dir :
         {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d", "/lib/udev/rules.d"}) {
        const QString path = QDir::cleanPath(root + QLatin1Char('/') + QLatin1String(dir)) +
                             QLatin1Char('/') + Files::udev_rule_fileName;
        looked << path;
        if (QFileInfo::exists(path))
            found << path;
    }
    // Every path looked at is named when none exists, and every existing copy is named when some
    // do, so support sees both what was found and where the search went.
    if (found.isEmpty())
        return QStringLiteral("not installed (looked for %1)").arg(looked.join(QStringLiteral(", ")));
    return QStringLiteral("installed: %1").arg(found.join(QStringLiteral(", ")));
}

QString plugdev_state() {
    const struct group* plugdev = ::getgrnam("plugdev");
    if (!plugdev)
        return QStringLiteral("the group does not exist on this system");
    const gid_t id = plugdev->gr_gid;
    // The real and effective group are checked first, because they need not appear in the
    // supplementary list.
    if (::getgid() == id || ::getegid() == id)
        return QStringLiteral("member (primary group)");
    // The first call only counts the groups. The membership counts only if the second call returns
    // exactly that count. This is the process's own group list, hence "in this session" in the
    // text.
    const int count = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? size_t(count) : 0);
    if (count > 0 && ::getgroups(count, groups.data()) == count)
        for (const gid_t g : groups)
            if (g == id)
                return QStringLiteral("member");
    return QStringLiteral("not a member (in this session)");
}

// Each USB device as sysfs shows it. Serial numbers are left out except for units of our vendor.
QStringList usb_devices() {
    const QString root = DFU::Presence::default_root();
    const QString devices = root + QStringLiteral("/bus/usb/devices");
    QStringList lines;
    const QStringList names =
        QDir(devices).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
    for (const QString& name : names) {
        const QString dir = devices + QLatin1Char('/') + name;
        const QString vendor = first_line_of(dir + QStringLiteral("/idVendor"));
        if (vendor.isEmpty())
            continue; // an interface, not a device
        const QString product = first_line_of(dir + QStringLiteral("/idProduct"));
        // For example "1-2  abcd:1234", followed by the quoted manufacturer and product strings
        // where sysfs has them.
        QString line = QStringLiteral("%1  %2:%3").arg(name, vendor, product);
        for (const char* attribute : {"manufacturer", "product"}) {
            const QString value = first_line_of(dir + QLatin1Char('/') + QLatin1String(attribute));
            if (!value.isEmpty())
                line += QStringLiteral("  \"%1\"").arg(value);
        }
        // The serial number is added only for devices whose idVendor reads 0483. Every other
        // device is listed without it.
        if (vendor == QLatin1String("0483")) {
            const QString serial = first_line_of(dir + QStringLiteral("/serial"));
            if (!serial.isEmpty())
                line += QStringLiteral("  serial %1").arg(serial);
        }
        lines << line;
    }
    // A missing or unreadable sysfs directory yields one line naming that directory instead of an
    // empty list.
    if (lines.isEmpty())
        lines << QStringLiteral("none shown in %1").arg(devices);
    return lines;
}

// The window's language (from the window's texts, else as a start would choose it) and the system's.
QString language(const Facts& facts) {
    const QString& asked = facts.language_option;
    // The order is: the loaded window language; else the system language when no --language was
    // given; else the supported form of the option; else "en". The result reads like "de (system
    // locale de_DE, --language de)".
    QString window = facts.window_language;
    if (window.isEmpty())
        window = asked.isEmpty() ? Settings::system_language() : Settings::supported_language(asked);
    if (window.isEmpty())
        window = QStringLiteral("en");
    return QStringLiteral("%1 (system locale %2%3)")
        .arg(window, QLocale::system().name(),
             asked.isEmpty() ? QString() : QStringLiteral(", --language %1").arg(asked));
}

QString program_line() {
    return QStringLiteral("%1 (build: %2, %3; service build: %4; DEBUG: %5)")
        .arg(QStringLiteral(UPGRADE_VERSION), QStringLiteral(UPGRADE_BUILD_TYPE),
             QStringLiteral(UPGRADE_COMPILER), yes_no(have_service_build()),
             yes_no(support_misc::compiled_w_DEBUG));
}

QString unit_line(const Facts& facts) {
    const ConnectedUnit& unit = facts.unit;
    // An empty serial is how Facts marks that no unit is connected.
    if (unit.serial.isEmpty())
        return QStringLiteral("none connected");
    const DFU::DeviceInfo& info = unit.info;
    return QStringLiteral("serial %1, %2, firmware %3%4")
        .arg(unit.serial,
             info.OTP_info.product_name().isEmpty() ? QStringLiteral("unknown product")
                                                    : info.OTP_info.product_name(),
             info.FW_revision.isEmpty() ? QStringLiteral("unknown") : info.FW_revision,
             unit.upgrade_unfinished ? QStringLiteral(", its last upgrade did not finish") : QString());
}

QString failure_line(const Facts& facts) {
    if (facts.last_failure.isEmpty())
        return QStringLiteral("none in this session");
    return facts.last_failure_cause.isEmpty()
               ? facts.last_failure
               : facts.last_failure + QStringLiteral(": ") + facts.last_failure_cause;
}

// The start time is converted to UTC in ISO form, like the report's "Written" line. An unknown
// starting revision reads "unknown", and the cause appears only when one was recorded.
QString record_line(const UpgradeRecords::Record& r) {
    return QStringLiteral("%1  %2  %3 → %4  started %5  %6%7")
        .arg(r.serial, r.product, r.from.isEmpty() ? QStringLiteral("unknown") : r.from, r.to,
             r.started.toUTC().toString(Qt::ISODate), r.state,
             r.cause.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(r.cause));
}

QString run_line(const DFU::ToolRun& run) {
    // The three-string arg() fills %1 to %3, and the following calls fill %4 with the exit code
    // and %5 with the duration.
    QString line = QStringLiteral("%1  %2 %3  exit %4 after %5 ms")
                       .arg(run.started.toUTC().toString(Qt::ISODateWithMs), run.program,
                            run.arguments.join(QLatin1Char(' ')))
                       .arg(run.code)
                       .arg(run.duration_ms);
    if (run.timed_out)
        line += QStringLiteral(" (ended at its time limit)");
    if (run.stopped)
        line += QStringLiteral(" (stopped)");
    const QString error = run.error.trimmed();
    // Standard error is trimmed, and each of its lines is indented six spaces so that it stays
    // nested under its run.
    if (!error.isEmpty())
        line += QStringLiteral("\n    standard error:\n") + QStringLiteral("      ") +
                QString(error).replace(QLatin1Char('\n'), QStringLiteral("\n      "));
    return line;
}

void section(QString& out, const QString& title) {
    out += QStringLiteral("\n== %1\n").arg(title);
}

// The home directory as "~", wherever it stands for itself (not as the start of a longer name).
QString without_home(QString text) {
    const QString home = QDir::cleanPath(QDir::homePath());
    // An empty home or "/" is left alone, since replacing "/" would turn every absolute path into
    // "~".
    if (home.isEmpty() || home == QLatin1String("/"))
        return text;
    // The lookahead lets the home match only at the end of the text or before "/", whitespace, a
    // quote, ")", ",", ":", ";" or "]". With home /home/ann, "/home/ann/x" becomes "~/x" and
    // "/home/anna" stays as it is.
    const QRegularExpression at_home(QRegularExpression::escape(home) +
                                     QStringLiteral("(?![^/\\s\"'),:;\\]])"));
    return text.replace(at_home, QStringLiteral("~"));
}

} // namespace

QString text(const Facts& facts) {
    QString out;
    out += QStringLiteral("Veltaro Firmware Upgrade Tool: report for support\n");
    out +=
        QStringLiteral("Written %1 (UTC)%2\n")
            .arg(QDateTime::currentDateTimeUtc().toString(Qt::ISODate),
                 facts.from_command_line ? QStringLiteral(" from the command line (--report)") : QString());

    section(out, QStringLiteral("Program"));
    out += QStringLiteral("Version: %1\n").arg(program_line());
    out += QStringLiteral("Simulator mode: %1\n").arg(yes_no(facts.simulator));
    // The bytes are read once, so the revision, the size and the digest below all describe the
    // same data.
    const QByteArray firmware = carried_firmware();
    const Device::FW_Info carried = Device::make_FW_Info(firmware);
    out += QStringLiteral("Carried firmware: %1 revision %2, firmware.bin %3 bytes\n")
               .arg(carried.product_info.product_name_full(), carried.revision)
               .arg(firmware.size());
    // The build's digest, and whether what the program carries now still has it.
    const QByteArray built = Files::built_digest(Files::desired_FW_bin);
    const QByteArray now = QCryptographicHash::hash(firmware, QCryptographicHash::Sha256).toHex();
    out += QStringLiteral("firmware.bin SHA-256: %1 (as built), %2\n")
               .arg(QString::fromLatin1(built),
                    now == built ? QStringLiteral("the carried file matches")
                                 : QStringLiteral("the carried file has %1").arg(QString::fromLatin1(now)));
    out += QStringLiteral("Tool: %1\n").arg(tool_version());

    section(out, QStringLiteral("System"));
    out += QStringLiteral("OS: %1\n").arg(QSysInfo::prettyProductName());
    out += QStringLiteral("Kernel: %1 %2 (%3)\n")
               .arg(QSysInfo::kernelType(), QSysInfo::kernelVersion(), QSysInfo::currentCpuArchitecture());
    out += QStringLiteral("Qt: %1 (built with %2)\n")
               .arg(QString::fromLatin1(qVersion()), QStringLiteral(QT_VERSION_STR));
    // The display line is written only when a QGuiApplication exists. A report written from the
    // command line may run under a plain core application, where the platform name is not
    // available.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        out += QStringLiteral("Display: %1, session %2\n")
                   .arg(QGuiApplication::platformName(),
                        qEnvironmentVariable("XDG_SESSION_TYPE", QStringLiteral("unknown")));
    out += QStringLiteral("Language: %1\n").arg(language(facts));

    section(out, QStringLiteral("USB access"));
    out += QStringLiteral("udev rule: %1\n").arg(udev_rule_state());
    out += QStringLiteral("Group plugdev: %1\n").arg(plugdev_state());
    out += QStringLiteral("USB devices (%1/bus/usb/devices):\n").arg(DFU::Presence::default_root());
    for (const QString& line : usb_devices())
        out += QStringLiteral("  ") + line + QLatin1Char('\n');

    section(out, QStringLiteral("This session"));
    out += QStringLiteral("Unit: %1\n").arg(unit_line(facts));
    out += QStringLiteral("Last failure: %1\n").arg(failure_line(facts));

    section(out, QStringLiteral("Upgrade records"));
    const QString records = UpgradeRecords::directory();
    // Without a records directory the report shows the general state directory instead.
    out +=
        QStringLiteral("State directory: %1\n").arg(records.isEmpty() ? Files::state_directory() : records);
    const std::vector<UpgradeRecords::Record> open = UpgradeRecords::all_unfinished();
    // The directory is checked again to tell "not kept" apart from "nothing unfinished".
    // Unfinished records are listed after either message.
    if (UpgradeRecords::directory().isEmpty())
        out += QStringLiteral("Not kept in this session\n");
    else if (open.empty())
        out += QStringLiteral("No unfinished upgrade\n");
    for (const UpgradeRecords::Record& r : open)
        out += QStringLiteral("Unfinished: ") + record_line(r) + QLatin1Char('\n');

    section(out, QStringLiteral(
                     "Upgrade history (time | serial | product | from → to | result | cause | duration)"));
    const QStringList history = UpgradeRecords::history();
    if (history.isEmpty())
        out += QStringLiteral("None recorded\n");
    for (const QString& line : history)
        out += line + QLatin1Char('\n');

    const DFU::ToolRunLog runs = DFU::tool_run_log();
    section(out, QStringLiteral("Tool runs"));
    // Successful listings are only counted here, and older runs beyond the log's limit only appear
    // in the second number.
    out += QStringLiteral("%1 successful listings not shown one by one; %2 older runs left out\n")
               .arg(runs.listings)
               .arg(runs.left_out);
    for (const DFU::ToolRun& run : runs.runs)
        out += run_line(run) + QLatin1Char('\n');

    section(out, QStringLiteral("Last listing"));
    if (!runs.has_listing) {
        out += QStringLiteral("None in this session\n");
    } else {
        // The last listing's standard output is shown in full, indented six spaces under its run
        // line.
        out += run_line(runs.last_listing) + QLatin1Char('\n');
        out += QStringLiteral("    standard output:\n      ") +
               runs.last_listing.output.trimmed().replace(QLatin1Char('\n'), QStringLiteral("\n      ")) +
               QLatin1Char('\n');
    }

    section(out, QStringLiteral("Session log"));
    for (const QString& line : SessionLog::lines())
        out += line + QLatin1Char('\n');

    // The session log lines go through the home replacement too, because it is applied to the
    // finished text.
    return without_home(out);
}

QString summary(const Facts& facts) {
    const Device::FW_Info carried = Device::make_FW_Info(carried_firmware());
    QString out;
    out += QStringLiteral("Veltaro Firmware Upgrade Tool %1, carrying firmware %2\n")
               .arg(program_line(), carried.revision);
    // The tool's version here is the first line of the expected test output, not what
    // tool_version() found in this session's log.
    out += QStringLiteral("%1, kernel %2, Qt %3, %4\n")
               .arg(QSysInfo::prettyProductName(), QSysInfo::kernelVersion(), QString::fromLatin1(qVersion()),
                    DFU::dfu_util::expected_output_of_execution_test.section(QLatin1Char('\n'), 0, 0));
    out += QStringLiteral("Unit: %1\n").arg(unit_line(facts));
    out += QStringLiteral("Last failure: %1\n").arg(failure_line(facts));
    return without_home(out);
}

bool write(const QString& path, const Facts& facts, QString* error) {
    // QSaveFile writes a temporary file and renames it on commit(), so an existing file is
    // replaced whole or not at all.
    QSaveFile file(path);
    // A directory the user may write a file in but not make another one (a temporary copy) in.
    file.setDirectWriteFallback(true);
    // The report is built before the file is opened. A failed open, a short write or a failed
    // commit all return the file's own error string.
    const QByteArray bytes = text(facts).toUtf8();
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

void save_interactively(QWidget* parent, const Settings::GUI& gui, const Facts& facts) {
    const QString proposed =
        QDir::homePath() + QStringLiteral("/veltaro-upgrade-report-%1.txt")
                               .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd-HHmm")));
    const QString path =
        QFileDialog::getSaveFileName(parent, gui.text(QStringLiteral("report_dialogTitle")), proposed,
                                     gui.text(QStringLiteral("report_fileFilter")));
    // An empty path is what the dialog returns when the user cancels it, so nothing is written and
    // nothing is shown.
    if (path.isEmpty())
        return;
    QString error;
    if (write(path, facts, &error)) {
        qInfo() << "Report for support written to" << path;
        return;
    }
    qWarning() << "The report could not be written to" << path << ":" << error;
    // The report_saveFailed text is filled with the path first and the error second.
    QMessageBox::warning(parent, gui.text(QStringLiteral("report_errorTitle")),
                         Settings::fill_text(gui.text(QStringLiteral("report_saveFailed")), {path, error}));
}

void copy_summary(const Facts& facts) {
    // This needs a QGuiApplication, unlike text() and write().
    QGuiApplication::clipboard()->setText(summary(facts));
    qInfo() << "Summary for support copied to the clipboard";
}

} // namespace support_report
