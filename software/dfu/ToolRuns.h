#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <vector>

// The tool runs of this session as a report for support shows them: the runner notes each one here.
// Bounded: the latest runs are kept. A listing runs on every poll, so a successful listing is only
// counted, and the last one kept whole. Any thread.
namespace DFU {

struct ToolRun {
    QDateTime started; // UTC
    QString program;
    QStringList arguments;
    int code = 0;
    qint64 duration_ms = 0;
    QString output; // kept for the last listing only
    QString error;  // standard error, cut to a few kilobytes
    bool timed_out = false;
    bool stopped = false;
};

struct ToolRunLog {
    std::vector<ToolRun> runs; // oldest first
    qint64 left_out = 0;       // older runs no longer kept
    qint64 listings = 0;       // successful listings, not in `runs`
    bool has_listing = false;
    ToolRun last_listing;
};

void note_tool_run(const ToolRun& run, bool listing);
ToolRunLog tool_run_log();

extern int tool_runs_kept;

} // namespace DFU
