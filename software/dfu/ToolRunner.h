#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <map>
#include <utility>
#include <vector>

// The one runner of the external dfu-util tool: its fixed command lines, and every run started, streamed
// (progress lines), limited, stopped and reaped here. Nothing else starts the tool.
namespace DFU {

enum CmdID : int {
    version = 0,
    list = 1,
    upload_OTP = 2,
    upload_FW_info = 3,
    upload_FW = 4,
    download_FW = 5,
    setup_prepared_config = 6,
};

struct Command {
    QString program = QStringLiteral("dfu-util");
    QStringList arguments;

    // "program(arg1,arg2,...)", for diagnostics.
    operator QString() const;
};

struct Result {
    int code = 0;  // 0 success, the tool's exit code, or -1 when it crashed, was ended or could not start
    QString text;  // the tool's standard output up to its first NUL byte, or a message
    QString error; // the tool's standard error, where it says why it failed
    bool timed_out = false; // ended at its time limit
    bool stopped = false;   // ended by a stop request
};

// What a running tool says of its progress ("Erase", "Download", "Upload" and a percentage).
struct Progress {
    enum Phase : int { erase = 0, download = 1, upload = 2 };
    Phase phase = erase;
    int percent = 0;
};

// The percentages in a piece of the tool's standard output; lines end in "\r" or "\n".
std::vector<Progress> progress_in(const QString& output);

// A caller's hold on its tool runs, shared with the thread that may ask them to stop.
class RunControl {
public:
    // Any thread: a running listing or read ends at once, and so does every later one until
    // clear_stop(). A download is never cut short: a unit left with half an image does not start.
    void request_stop() { stop_.store(true); }
    void clear_stop() { stop_.store(false); }
    bool stop_requested() const { return stop_.load(); }

    // Called on the running thread with each new percentage that a tool prints.
    std::function<void(const Progress&)> on_progress;

private:
    std::atomic<bool> stop_{false};
};

struct RunOptions {
    RunOptions() = default;
    RunOptions(QString serial, RunControl* control) : serial(std::move(serial)), control(control) {}
    RunOptions(QString serial, QString path, RunControl* control)
        : serial(std::move(serial)), path(std::move(path)), control(control) {}
    // The unit to address: "-S <serial>" follows the vendor filter, so the tool refuses any other unit.
    QString serial;
    // With a port as well ("-p <path>" before "-S"), only the unit on that port with that serial: two
    // units with one serial are told apart, and a unit exchanged on the port is refused.
    QString path;
    RunControl* control = nullptr;
};

// Starts the tool with one of its seven command lines. Set up before the first run and then only read, so
// that any thread may run the tool through it (the device worker, the bench's listing and its workers).
// The simulator and the tests make their own: another program, or the same one elsewhere.
class ToolRunner {
public:
    // dfu-util in `directory` (the working directory it was unpacked into); empty: found through the
    // search path.
    explicit ToolRunner(QString directory = QString());

    // Runs a command with `extra` appended and waits until the tool has ended, it outlived its time
    // limit, or (listings and reads only) a stop was requested through `options.control`.
    Result run(CmdID id, const QStringList& extra = {}, const RunOptions& options = {}) const;

    const Command& command(CmdID id) const { return commands_.at(id); }
    // For the set-up, before the first run.
    Command& command(CmdID id) { return commands_.at(id); }
    const std::map<CmdID, Command>& commands() const { return commands_; }
    // Where the commands' program lies; empty: the program as a command names it (found through the
    // search path, or a path of its own).
    QString directory() const { return directory_; }
    void set_directory(const QString& directory) { directory_ = directory; }

    // Time limits of a run, in milliseconds; a run that outlives its limit is ended and fails.
    int run_time_limit_ms = 30000;
    // A download of the whole flash at the slowest erase and program times the part allows: 1 MiB at 4 s
    // per 128 KiB sector and 100 µs per byte comes to about 2.5 minutes; twice that.
    int download_time_limit_ms = 300000;
    // How much of each output stream a run keeps: the last bytes, where a tool says how it ended.
    int output_tail_bytes = 64 * 1024;

private:
    QString directory_;
    std::map<CmdID, Command> commands_;
};

} // namespace DFU
