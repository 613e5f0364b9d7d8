#include "dfu/ToolRunner.h"

#include "dfu/ToolRuns.h"

#include <QByteArray>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDebug>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>

#include <algorithm>
#include <utility>

#include <signal.h>
#include <unistd.h>

namespace DFU {

Command::operator QString() const {
    return program + QLatin1Char('(') + arguments.join(QLatin1Char(',')) + QLatin1Char(')');
}

namespace {

Command make_command(QStringList arguments) {
    Command c;
    c.arguments = std::move(arguments);
    return c;
}

// UTF-8, cut at the first NUL byte.
QString decode_output(QByteArray bytes) {
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    return QString::fromUtf8(bytes);
}

} // namespace

ToolRunner::ToolRunner(QString directory)
    : directory_(std::move(directory)),
      commands_{
          {version, make_command({QStringLiteral("-V")})},
          {list, make_command({QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-l")})},
          {upload_OTP, make_command({QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"),
                                     QStringLiteral("2"), QStringLiteral("-s"),
                                     QStringLiteral("0x1FFF7800:512"), QStringLiteral("-U")})},
          {upload_FW_info, make_command({QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"),
                                         QStringLiteral("0"), QStringLiteral("-s"),
                                         QStringLiteral("0x08000000:2048"), QStringLiteral("-U")})},
          {upload_FW, make_command({QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"),
                                    QStringLiteral("0")})},
          {download_FW, make_command({QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"),
                                      QStringLiteral("0"), QStringLiteral("-s"),
                                      QStringLiteral("0x08000000:leave"), QStringLiteral("-D")})},
          {setup_prepared_config, make_command({})},
      } {}

namespace {

// The tool gets a process group of its own: Ctrl+C in the terminal reaches the program (which lets a
// download finish) and not the tool, and ending a run ends whatever the tool itself started.
class ToolProcess : public QProcess {
protected:
    void setupChildProcess() override { ::setpgid(0, 0); }
};

void end_process_group(QProcess& process) {
    const qint64 pid = process.processId();
    if (pid <= 0 || ::kill(-pid_t(pid), SIGKILL) != 0)
        process.kill();
    // SIGKILL cannot be caught; the wait only reaps.
    process.waitForFinished(5000);
}

// Keeps the last bytes of a stream (output_tail_bytes): a tool that floods cannot exhaust memory.
class Tail {
public:
    explicit Tail(int limit) : limit_(limit) {}
    // True the first time something is cut.
    bool add(const QByteArray& chunk) {
        bytes_ += chunk;
        if (bytes_.size() <= limit_)
            return false;
        bytes_.remove(0, bytes_.size() - limit_);
        const bool first = !cut_;
        cut_ = true;
        return first;
    }
    const QByteArray& bytes() const { return bytes_; }
    void clear() { bytes_.clear(); }

private:
    int limit_;
    QByteArray bytes_;
    bool cut_ = false;
};

// Reports each new percentage of the progress lines that arrive, which may end anywhere in a chunk.
class ProgressReader {
public:
    ProgressReader(RunControl* control, int limit) : control_(control), limit_(limit) {}
    void feed(const QByteArray& chunk) {
        if (!control_ || !control_->on_progress)
            return;
        pending_ += chunk;
        const int end = std::max(pending_.lastIndexOf('\r'), pending_.lastIndexOf('\n'));
        if (end < 0) {
            // A line without end is no progress line; its tail is enough to finish one.
            if (pending_.size() > limit_)
                pending_.remove(0, pending_.size() - limit_);
            return;
        }
        for (const Progress& p : progress_in(QString::fromUtf8(pending_.left(end + 1)))) {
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
    int limit_;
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

Result ToolRunner::run(CmdID id, const QStringList& extra, const RunOptions& options) const {
    const Command& command = commands_.at(id);
    const QString program =
        directory_.isEmpty() ? command.program : directory_ + QLatin1Char('/') + command.program;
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
    Tail output(output_tail_bytes);
    Tail error(output_tail_bytes);
    ProgressReader progress(control, output_tail_bytes);
    bool cut_logged = false;
    const auto cut = [&](bool first) {
        if (first && !cut_logged) {
            cut_logged = true;
            qInfo() << "The output of" << program << "exceeds" << output_tail_bytes << "bytes: only the last"
                    << output_tail_bytes << "bytes of each stream are kept";
        }
    };

    ToolProcess process;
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
        result.code = -1;
        result.text = QStringLiteral("Failed to start %1: %2").arg(program, process.errorString());
    } else {
        while (process.state() != QProcess::NotRunning) {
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
                output.clear();
                break;
            }
            // Short waits while someone may ask for a stop; otherwise what is left of the limit.
            process.waitForFinished(stoppable ? std::min(50, left_ms(limit)) : left_ms(limit));
        }
        if (!result.timed_out) {
            take_output();
            take_error();
        }
        result.text = decode_output(output.bytes());
        result.error = decode_output(error.bytes());
        const bool ended = result.stopped || result.timed_out;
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
    note_tool_run({started, program, arguments, result.code, clock.elapsed(), result.text, result.error,
                   result.timed_out, result.stopped},
                  id == list);
    return result;
}

} // namespace DFU
