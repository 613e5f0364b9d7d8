/*
 * Keeps this session's tool-run record behind one mutex. Texts are trimmed outside the lock. A
 * successful listing only raises a count and replaces the last listing. Every other run joins a
 * list capped at tool_runs_kept, dropping the oldest.
 */
#include "dfu/ToolRuns.h"

#include <QMutex>
#include <QMutexLocker>

namespace DFU {

int tool_runs_kept = 300;

namespace {

constexpr int max_text_chars = 8000;

QMutex mutex;
ToolRunLog log_;

QString bounded(const QString& text) {
    if (text.size() <= max_text_chars)
        return text;
    // Keeps both ends of a long text: 10000 characters keep the first and last 4000, with 2000
    // noted as left out.
    return text.left(max_text_chars / 2) +
           QStringLiteral("\n[... %1 characters left out ...]\n").arg(text.size() - max_text_chars) +
           text.right(max_text_chars / 2);
}

} // namespace

void note_tool_run(const ToolRun& run, bool listing) {
    ToolRun kept = run;
    kept.error = bounded(run.error);
    kept.output = listing ? bounded(run.output) : QString();
    QMutexLocker lock(&mutex);
    if (listing) {
        log_.has_listing = true;
        log_.last_listing = kept;
        if (run.code == 0) {
            ++log_.listings;
            return;
        }
    }
    kept.output.clear();
    log_.runs.push_back(kept);
    while (int(log_.runs.size()) > tool_runs_kept) {
        log_.runs.erase(log_.runs.begin());
        ++log_.left_out;
    }
}

ToolRunLog tool_run_log() {
    QMutexLocker lock(&mutex);
    return log_;
}

} // namespace DFU
