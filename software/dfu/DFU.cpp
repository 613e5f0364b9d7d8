/*
 * Runs the dfu-util tool and interprets what it prints. DfuUtilParser reads a listing of units in
 * DFU mode and decides whether exactly one usable unit is present. run_command starts a command
 * from the commands table, addressed to one unit when asked, within a deadline and with an
 * optional stop. It keeps a bounded tail of each output stream and reports progress as the output
 * arrives. The scan, the reading of the OTP and firmware blocks into a DeviceInfo, the download,
 * the read-back comparison and the tool's version check are built on it. short_reason, reason_text
 * and diagnose turn a failed Result into words for the log and text ids for the window.
 */
#include "dfu/DFU.h"

#include "dfu/ToolRuns.h"
#include "files/Files.h"
#include "files/support_misc.h"

#include <QByteArray>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDebugStateSaver>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <algorithm>
#include <utility>

#include <signal.h>
#include <unistd.h>

// ---------------------------------------------------------------------------------------------------
// Listing parser

const QString DfuUtilParser::prefix_RE = QStringLiteral("^Found DFU: \\[0483:df11\\] ver=2200");
const QString DfuUtilParser::extract_serial_RE = QStringLiteral("serial=\\\"([0-9a-fA-F]+)\\\"");

namespace {

// Compiled on first use and kept: the listing is parsed on every poll.
const QRegularExpression& prefix_regex() {
    // A function-local static is initialised once, on first use.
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

// UTF-8, cut at the first NUL byte.
QString decode_output(QByteArray bytes) {
    // Everything after the first NUL is dropped: "abc\0def" gives "abc".
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    return QString::fromUtf8(bytes);
}

} // namespace

DfuUtilParser::DfuUtilParser(const QString& listing) {
    const QRegularExpression& prefix = prefix_regex();
    const QRegularExpression& serial = serial_regex();
    const QRegularExpression& path = path_regex();

    int candidates = 0;
    bool without_serial = false;
    for (const QString& line : listing.split(QLatin1Char('\n'), Qt::KeepEmptyParts)) {
        // Only lines with this prefix count; header and other lines are skipped.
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
        // units gathers every distinct serial/path pair, also after a line without a serial;
        // serials covers only the lines before that line.
        if (std::none_of(units.begin(), units.end(), [&](const DFU::DeviceItem& unit) {
                return unit.serial == found && unit.path == port;
            }))
            units.push_back(DFU::DeviceItem{found, port});
        // The verdict looks no further than the first line without a serial.
        if (without_serial)
            continue;
        // candidates counts every matching line, while serials merges consecutive lines with the
        // same serial. One serial over exactly four lines is one_dfu_device; over three or five
        // lines it is invalid_dfu_device.
        ++candidates;
        // Only neighbours are merged: serials A, A, B, A give three entries and a verdict of
        // multiple units.
        if (serials.empty() || serials.back() != found) {
            serials.push_back(found);
            serial_paths.push_back(port);
        }
    }
    // A single line without a serial makes the whole poll no_dfu_device, even when other units
    // were listed.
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
    // A status that is not in the map gives an empty string.
    return it == names.end() ? QString() : it->second;
}

namespace DFU {

// ---------------------------------------------------------------------------------------------------
// Command table and runner

QString Command::path;

// Text for the log: the list command reads program(-d,0483,-l).
Command::operator QString() const {
    return program + QLatin1Char('(') + arguments.join(QLatin1Char(',')) + QLatin1Char(')');
}

namespace {
Command make_command(QStringList arguments) {
    Command c;
    c.arguments = std::move(arguments);
    return c;
}
} // namespace

// The program name is left at Command's default. Commands that read or write a file get its path
// appended as extra arguments, and upload_FW gets its -s range from upload_FW_from_device.
std::map<CmdID, Command> commands = {
    {version, make_command({QStringLiteral("-V")})},
    {list, make_command({QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-l")})},
    {upload_OTP,
     make_command({QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"), QStringLiteral("2"),
                   QStringLiteral("-s"), QStringLiteral("0x1FFF7800:512"), QStringLiteral("-U")})},
    {upload_FW_info,
     make_command({QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"), QStringLiteral("0"),
                   QStringLiteral("-s"), QStringLiteral("0x08000000:2048"), QStringLiteral("-U")})},
    {upload_FW,
     make_command({QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"), QStringLiteral("0")})},
    {download_FW,
     make_command({QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"), QStringLiteral("0"),
                   QStringLiteral("-s"), QStringLiteral("0x08000000:leave"), QStringLiteral("-D")})},
    {setup_prepared_config, make_command({})},
};

int run_time_limit_ms = 30000;
// 1 MiB of flash at the slowest sector erase (4 s per 128 KiB sector) and programming (100 µs per byte)
// that the part allows comes to about 2.5 minutes; twice that.
int download_time_limit_ms = 300000;
// The limit applies to each stream, and to a progress line that has no end yet.
int output_tail_bytes = 64 * 1024;

namespace {

// The tool gets a process group of its own: Ctrl+C in the terminal reaches the program (which lets a
// download finish) and not the tool, and ending a run ends whatever the tool itself started.
class ToolProcess : public QProcess {
protected:
    // setupChildProcess runs in the child before the tool's exec. setpgid(0, 0) makes the child
    // the leader of a new group whose id is its pid, so end_process_group can signal -pid.
    void setupChildProcess() override { ::setpgid(0, 0); }
};

void end_process_group(QProcess& process) {
    const qint64 pid = process.processId();
    // A negative pid signals the whole group. With no pid, or when that signal fails, QProcess
    // kills only the child.
    if (pid <= 0 || ::kill(-pid_t(pid), SIGKILL) != 0)
        process.kill();
    // SIGKILL cannot be caught; the wait only reaps.
    process.waitForFinished(5000);
}

// Keeps the last output_tail_bytes of a stream: a tool that floods cannot exhaust memory.
class Tail {
public:
    // True the first time something is cut.
    bool add(const QByteArray& chunk) {
        bytes_ += chunk;
        // Holding 60 KiB and adding 10 KiB gives 70 KiB, and the oldest 6 KiB are dropped; add()
        // returns true only at the first cut, so the run logs the cut once.
        if (bytes_.size() <= output_tail_bytes)
            return false;
        bytes_.remove(0, bytes_.size() - output_tail_bytes);
        const bool first = !cut_;
        cut_ = true;
        return first;
    }
    const QByteArray& bytes() const { return bytes_; }
    void clear() { bytes_.clear(); }

private:
    QByteArray bytes_;
    bool cut_ = false;
};

// Reports each new percentage of the progress lines that arrive, which may end anywhere in a chunk.
class ProgressReader {
public:
    explicit ProgressReader(RunControl* control) : control_(control) {}
    void feed(const QByteArray& chunk) {
        // Without a progress callback, nothing is buffered.
        if (!control_ || !control_->on_progress)
            return;
        pending_ += chunk;
        // Either \r or \n ends a line. Only text up to the last line end is parsed; the rest waits
        // for the next chunk.
        const int end = std::max(pending_.lastIndexOf('\r'), pending_.lastIndexOf('\n'));
        if (end < 0) {
            // A line without end is no progress line; its tail is enough to finish one.
            if (pending_.size() > output_tail_bytes)
                pending_.remove(0, pending_.size() - output_tail_bytes);
            return;
        }
        for (const Progress& p : progress_in(QString::fromUtf8(pending_.left(end + 1)))) {
            // A repeated phase and percent is reported once. seen_ makes sure the first progress
            // is reported even when it equals the default last_.
            if (p.phase == last_.phase && p.percent == last_.percent && seen_)
                continue;
            seen_ = true;
            last_ = p;
            control_->on_progress(p);
        }
        pending_.remove(0, end + 1);
    }

private:
    RunControl* control_;
    QByteArray pending_;
    Progress last_;
    bool seen_ = false;
};

// Milliseconds left until `deadline`, for a wait: never negative, which would mean "forever".
int left_ms(const QDeadlineTimer& deadline) {
    return int(std::max<qint64>(deadline.remainingTime(), 0));
}

QStringList arguments_for(const Command& command, const RunOptions& options, const QStringList& extra) {
    QStringList arguments = command.arguments;
    const int vendor = arguments.indexOf(QStringLiteral("-d"));
    // New arguments go just after the "-d" value, or at the end when there is none. List with
    // serial S and path P becomes -d 0483 -p P -S S -l. A path is used only together with a
    // serial, and extra is appended last.
    int at = vendor >= 0 && vendor + 1 < arguments.size() ? vendor + 2 : arguments.size();
    if (!options.serial.isEmpty() && !options.path.isEmpty()) {
        arguments.insert(at++, QStringLiteral("-p"));
        arguments.insert(at++, options.path);
    }
    if (!options.serial.isEmpty()) {
        arguments.insert(at++, QStringLiteral("-S"));
        arguments.insert(at, options.serial);
    }
    return arguments + extra;
}

} // namespace

std::vector<Progress> progress_in(const QString& output) {
    // Matches "Download\t[=====   ]  45%" as download at 45; a percent above 100, as in "999%", is
    // clamped to 100.
    static const QRegularExpression line(
        QStringLiteral("(Erase|Download|Upload)\\s*\\t\\[[= ]*\\]\\s*(\\d{1,3})%"));
    std::vector<Progress> found;
    QRegularExpressionMatchIterator it = line.globalMatch(output);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const QStringRef word = m.capturedRef(1);
        Progress p;
        p.phase = word == QLatin1String("Erase")      ? Progress::erase
                  : word == QLatin1String("Download") ? Progress::download
                                                      : Progress::upload;
        p.percent = std::min(m.capturedRef(2).toInt(), 100);
        found.push_back(p);
    }
    return found;
}

Result run_command(CmdID id, const QStringList& extra, const RunOptions& options) {
    const Command& command = commands[id];
    // With no path set, the bare program name is resolved by QProcess.
    const QString program =
        Command::path.isEmpty() ? command.program : Command::path + QLatin1Char('/') + command.program;
    const QStringList arguments = arguments_for(command, options, extra);

    // The listing runs on every poll; logging it would flood the log.
    if (id != list)
        qInfo() << "Start " << program << arguments;

    const QDateTime started = QDateTime::currentDateTimeUtc();
    QElapsedTimer clock;
    clock.start();
    RunControl* control = options.control;
    // A half-written unit would not start, so a download runs to its end whatever is asked.
    const bool stoppable = control && id != download_FW;
    const int limit_ms = id == download_FW ? download_time_limit_ms : run_time_limit_ms;
    // One deadline for the whole run: every wait takes only what is left of it.
    const QDeadlineTimer limit(limit_ms);

    // Made before the process and outliving it: its end may still deliver output.
    Tail output;
    Tail error;
    ProgressReader progress(control);
    bool cut_logged = false;
    const auto cut = [&](bool first) {
        if (first && !cut_logged) {
            cut_logged = true;
            qInfo() << "The output of" << program << "exceeds" << output_tail_bytes << "bytes: only the last"
                    << output_tail_bytes << "bytes of each stream are kept";
        }
    };

    ToolProcess process;
    // Separate channels keep standard error apart from standard output, so diagnose and
    // short_reason can read it on its own.
    process.setProcessChannelMode(QProcess::SeparateChannels);
    // Both streams are taken as they arrive, also while a wait is under way, so that neither piles up.
    const auto take_output = [&] {
        const QByteArray chunk = process.readAllStandardOutput();
        cut(output.add(chunk));
        progress.feed(chunk);
    };
    const auto take_error = [&] { cut(error.add(process.readAllStandardError())); };
    const QMetaObject::Connection output_taken =
        QObject::connect(&process, &QProcess::readyReadStandardOutput, take_output);
    const QMetaObject::Connection error_taken =
        QObject::connect(&process, &QProcess::readyReadStandardError, take_error);
    process.start(program, arguments, QIODevice::ReadWrite);

    Result result;
    // A tool that never ran must not pass for a successful one, and there is nothing to wait for.
    if (!process.waitForStarted(left_ms(limit))) {
        // Code -1 and a "Failed to start" text, which short_reason passes on unchanged.
        result.code = -1;
        result.text = QStringLiteral("Failed to start %1: %2").arg(program, process.errorString());
    } else {
        while (process.state() != QProcess::NotRunning) {
            // A stop request is checked before the deadline on each turn of the loop.
            if (stoppable && control->stop_requested()) {
                end_process_group(process);
                result.stopped = true;
                qInfo() << "Stop requested: ended" << program;
                break;
            }
            if (limit.hasExpired()) {
                qInfo() << "waitForFinished(): Process did not finish in time, exit status:"
                        << process.exitStatus() << "and output:" << decode_output(output.bytes());
                end_process_group(process);
                result.timed_out = true;
                qInfo() << "Ended" << program << "after its limit of" << limit_ms << "ms";
                // The text of a timed-out run is left empty; its tail was already logged above.
                output.clear();
                break;
            }
            // Short waits while someone may ask for a stop; otherwise what is left of the limit.
            process.waitForFinished(stoppable ? std::min(50, left_ms(limit)) : left_ms(limit));
        }
        if (!result.timed_out) {
            // Bytes still buffered when the tool ends are collected here, as no readyRead may have
            // come for them.
            take_output();
            take_error();
        }
        result.text = decode_output(output.bytes());
        result.error = decode_output(error.bytes());
        const bool ended = result.stopped || result.timed_out;
        // A stopped, timed-out or crashed run gives -1; a normal exit gives the tool's own exit
        // code.
        result.code = !ended && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
    QObject::disconnect(output_taken);
    QObject::disconnect(error_taken);

    if (result.code != 0) {
        QDebug line = qInfo();
        line << "Exit with" << result.code << "from" << program << arguments << "returned:" << result.text;
        if (!result.error.isEmpty())
            line << "and on standard error:" << result.error;
    }
    // Every run is recorded; the last argument marks listing runs.
    note_tool_run({started, program, arguments, result.code, clock.elapsed(), result.text, result.error,
                   result.timed_out, result.stopped},
                  id == list);
    return result;
}

namespace {

// Reasons that the tool's own words do not give: the log's English, and the window text that tells the
// user (in the user's language).
struct FixedReason {
    const char* id;
    const char* english; // %1: the exit code
};
// Each id's English words. reason_text maps these words back to their id.
constexpr FixedReason fixed_reasons[] = {
    {"reason_timedOut", "the tool did not finish in time"},
    {"reason_stopped", "stopped"},
    {"reason_crashed", "the tool crashed"},
    {"reason_exitCode", "exit code %1"},
};

QString english(const char* id) {
    for (const FixedReason& reason : fixed_reasons)
        if (qstrcmp(reason.id, id) == 0)
            return QString::fromLatin1(reason.english);
    return QString();
}

} // namespace

QString short_reason(const Result& result) {
    // A timeout or a stop takes precedence over anything on standard error.
    if (result.timed_out)
        return english("reason_timedOut");
    if (result.stopped)
        return english("reason_stopped");
    // The last line that is not a warning; the tool's name in front of it says nothing.
    const QStringList lines = result.error.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        QString line = it->trimmed();
        // The tool's prefix, 10 characters long.
        if (line.startsWith(QLatin1String("dfu-util: ")))
            line = line.mid(10);
        // With the error "Cannot open DFU device 0483:df11" followed by a "Warning..." line, the
        // warning is skipped and the "Cannot open" line is returned.
        if (line.isEmpty() || line.startsWith(QLatin1String("Warning")) ||
            line.startsWith(QLatin1String("A valid DFU suffix")) ||
            line.contains(QLatin1String("multiplier")))
            continue;
        return line;
    }
    // -1 with nothing useful on standard error: a start failure keeps its own text; anything else
    // counts as a crash.
    if (result.code == -1)
        return result.text.startsWith(QLatin1String("Failed to start")) ? result.text
                                                                        : english("reason_crashed");
    // Code 74 gives "exit code 74".
    return english("reason_exitCode").arg(result.code);
}

// Turns English words back into an id and its arguments, so the window can show them in its own
// language. "exit code 74": the text "exit code %1" has 12 characters, %1 sits at 10, and the
// prefix matches. 12 > 10, so mid(10, 2) = "74" gives {"reason_exitCode", {"74"}}. Words that
// match no entry come back whole as the only argument, with an empty id.
ReasonText reason_text(const QString& reason) {
    for (const FixedReason& fixed : fixed_reasons) {
        const QString text = QString::fromLatin1(fixed.english);
        const int value = text.indexOf(QLatin1String("%1"));
        if (value < 0 && reason == text)
            return {QString::fromLatin1(fixed.id), {}};
        if (value >= 0 && reason.startsWith(text.left(value)) && reason.endsWith(text.mid(value + 2)) &&
            reason.size() > text.size() - 2) {
            const QString number = reason.mid(value, reason.size() - (text.size() - 2));
            bool is_number = false;
            number.toInt(&is_number);
            if (is_number)
                return {QString::fromLatin1(fixed.id), {number}};
        }
    }
    return {QString(), {reason}};
}

QString diagnose(const Result& result) {
    // What the tool says on standard error, most specific first.
    static const std::vector<std::pair<QRegularExpression, QString>> table = {
        {QRegularExpression(QStringLiteral("Cannot open DFU device 0483:df11.*LIBUSB_ERROR_ACCESS")),
         QStringLiteral("status_accessDenied")},
        // Release 0.9 names no reason; access is what keeps a listed unit closed on a desktop.
        {QRegularExpression(QStringLiteral("Cannot open DFU device 0483:df11$"),
                            QRegularExpression::MultilineOption),
         QStringLiteral("status_accessDenied")},
        {QRegularExpression(QStringLiteral("LIBUSB_ERROR_ACCESS")), QStringLiteral("status_accessDenied")},
        {QRegularExpression(QStringLiteral("LIBUSB_ERROR_BUSY")), QStringLiteral("status_busy")},
        {QRegularExpression(QStringLiteral("More than one DFU capable USB device found")),
         QStringLiteral("status_twoUnits")},
    };
    for (const auto& [pattern, id] : table)
        if (pattern.match(result.error).hasMatch())
            return id;
    return QString();
}

// ---------------------------------------------------------------------------------------------------
// Scan

ScanResult scan_for_devices(QString listing) {
    const DfuUtilParser parser(listing);
    ScanResult result;
    result.code = 1;
    // code stays 1 unless the parser found exactly one unit. devices holds the serials after
    // consecutive repeats are merged, with their paths; units holds every pair seen.
    result.devices.reserve(parser.serials.size());
    for (size_t i = 0; i < parser.serials.size(); ++i)
        result.devices.push_back(DeviceItem{parser.serials[i], parser.serial_paths[i]});
    result.units = parser.units;
    if (parser.status == DfuUtilParser::one_dfu_device)
        result.code = 0;
    return result;
}

ScanResult make_scan(RunControl* control) {
    const Result run = run_command(list, {}, RunOptions{QString(), QString(), control});
    // A failed listing is not parsed.
    ScanResult result = run.code == 0 ? scan_for_devices(run.text) : ScanResult();
    if (result.code != 0) {
        result.diagnosis = diagnose(run);
        result.reason = short_reason(run);
        // When standard error explains nothing but several units were listed, the scan reports two
        // units: 3 devices give "3 units listed".
        if (result.diagnosis.isEmpty() && result.devices.size() > 1) {
            result.diagnosis = QStringLiteral("status_twoUnits");
            result.reason = QStringLiteral("%1 units listed").arg(result.devices.size());
        }
        // A reason is kept only along with a diagnosis, so a poll that simply finds no unit
        // carries no reason text.
        if (result.diagnosis.isEmpty())
            result.reason.clear();
    }
    return result;
}

// ---------------------------------------------------------------------------------------------------
// Device information

namespace {
QString working_file(const QString& name, const QString& directory = QString()) {
    // With no directory given, the file goes to the program's external working directory.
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
RunOptions addressing(const DeviceItem* item, RunControl* control) {
    // With no item, the run gets neither -S nor -p and addresses no particular unit.
    return item ? RunOptions{item->serial, item->path, control} : RunOptions{QString(), QString(), control};
}
} // namespace

Device::FW_Info read_FW_Info(const DeviceItem* item, RunControl* control, const QString& directory) {
    const QString path = working_file(Files::uploaded_FW_info_fileName_bin, directory);
    // An earlier unit's data must never be decoded as this unit's.
    support_misc::ensure_file_is_deleted(path);
    const Result run = run_command(upload_FW_info, {path}, addressing(item, control));
    // A failed upload gives a default FW_Info, and the file is not decoded.
    if (run.code != 0)
        return Device::FW_Info();
    return Device::make_FW_Info(path);
}

Result read_device_info(const DeviceItem* item, DeviceInfo* info, RunControl* control,
                        const QString& directory) {
    const QString path = working_file(Files::uploaded_OTP_fileName_bin, directory);
    support_misc::ensure_file_is_deleted(path);
    Result result = run_command(upload_OTP, {path}, addressing(item, control));
    if (result.code != 0)
        return result;

    info->OTP_info = Device::make_OTP_Info(path);
    // A blank OTP is only logged; the decoding goes on.
    if (info->OTP_info.blank)
        qInfo().noquote() << result.text << "OTP is blank.\n";
    info->device_type = info->OTP_info.product_info.type;
    // The DeviceInfo counts as valid once the OTP upload succeeded, even when the OTP entry itself
    // did not decode.
    info->valid = true;
    qInfo() << QString(info->OTP_info);

    info->FW_info = read_FW_Info(item, control, directory);

    // Accepted when the firmware block's type equals the OTP type (only the decoded type is
    // compared), or when the OTP is blank and this is a service build. Otherwise FW_info is forced
    // invalid and the explanation is added to result.text, while result.code stays 0.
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

// ---------------------------------------------------------------------------------------------------
// Download, read-back and comparison

int download_FW_to_device(QString image) {
    // Addresses no unit and cannot be stopped; only the exit code is returned.
    return download_FW_to_device(image, nullptr, nullptr).code;
}

Result download_FW_to_device(QString image, const DeviceItem* item, RunControl* control) {
    return run_command(download_FW, {image}, addressing(item, control));
}

bool download_written_before_failure(const Result& result) {
    // A timeout never counts: its output was cleared in run_command, so the text could not contain
    // the request anyway.
    return result.code != 0 && !result.timed_out &&
           result.text.contains(QLatin1String("Submitting leave request"));
}

int upload_FW_from_device(QString file, int size, const DeviceItem* item, RunControl* control) {
    // Deleted first, so that a failed upload cannot leave an earlier read-back behind to be
    // compared.
    support_misc::ensure_file_is_deleted(file);
    // The read-back length equals the reference size: a 123456-byte image gives
    // "0x08000000:123456".
    const QStringList extra = {QStringLiteral("-s"), QStringLiteral("0x08000000:") + QString::number(size),
                               QStringLiteral("-U"), file};
    return run_command(upload_FW, extra, addressing(item, control)).code;
}

int size_of_binary_file(QString path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    return int(file.size());
}

bool compare_FW_bin_files(QString first, QString second) {
    // An empty or unreadable first file gives false. The sizes are compared before either file is
    // read whole.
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

bool upload_and_compare_FW_bin(QString reference, QString target, const DeviceItem* item,
                               RunControl* control) {
    const int size = size_of_binary_file(reference);
    if (size <= 0)
        return false;
    if (upload_FW_from_device(target, size, item, control) != 0)
        return false;
    return compare_FW_bin_files(reference, target);
}

bool upload_and_compare_with_image(const QByteArray& image, QString target, const DeviceItem* item,
                                   RunControl* control) {
    // An empty image is never compared.
    if (image.isEmpty())
        return false;
    if (upload_FW_from_device(target, int(image.size()), item, control) != 0)
        return false;
    QFile read_back(target);
    // Both the length and every byte must match the image in memory.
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
        // The cache is never refreshed, so a later change to the file is not seen.
        desired_storage() = read_FW_Info_from_desired_FW();
    }
    return desired_storage();
}

// ---------------------------------------------------------------------------------------------------
// The tool itself

namespace dfu_util {

// The exact output that the version command must print for the tool to count as working.
const QString expected_output_of_execution_test =
    QStringLiteral("dfu-util 0.9\n"
                   "\n"
                   "Copyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.\n"
                   "Copyright 2010-2016 Tormod Volden and Stefan Schmidt\n"
                   "This program is Free Software and has ABSOLUTELY NO WARRANTY\n"
                   "Please report bugs to http://sourceforge.net/p/dfu-util/tickets/\n"
                   "\n");

QString basename() {
    return Files::dfu_util_executable_fileName;
}

QString full_path() {
    return QStringLiteral("%1/%2").arg(Files::external_dir.path(), Files::dfu_util_executable_fileName);
}

bool execution_test(Result* result) {
    const Result run = run_command(version, {});
    if (result)
        *result = run;
    QString text = run.text;
    if (support_misc::compiled_for_platform(support_misc::windows))
        text = support_misc::remove_carriage_returns(text, QChar(13));
    const bool as_expected = text == expected_output_of_execution_test;
    qInfo() << "Result of execution test: status was" << (run.code == 0 ? "ok" : "bad")
            << "and output:" << (as_expected ? QStringLiteral("as expected") : text);
    // Both are needed: an exit code of 0 and the exact text.
    return run.code == 0 && as_expected;
}

} // namespace dfu_util

} // namespace DFU

QDebug operator<<(QDebug debug, const DFU::DeviceInfo& info) {
    // The saver puts the stream's quoting back when it goes out of scope.
    QDebugStateSaver saver(debug);
    debug.noquote() << QString(info);
    return debug;
}
