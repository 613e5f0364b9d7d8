#pragma once

#include "dfu/ToolRunner.h"

#include <QMetaType>
#include <QString>

// What a failed tool run says, as types: why a unit cannot be used (a cause the user can act on) and
// why a run failed (a reason, in short). Each screen words them in its own texts; the log, the upgrade
// records and the report for support keep the English words below.
namespace DFU {

// Why no unit can be used although one may be there.
enum class Cause {
    none,          // nothing stands in the way
    access_denied, // this user may not open it (no udev rule)
    busy,          // another program holds it
    two_units,     // more than one unit is in DFU mode
    unreadable,    // it was listed but could not be read
};

// The name the log and the report have always given a cause ("status_accessDenied", …; empty for none):
// support logs and scripts read them.
QString log_name(Cause cause);

// What the tool's words say about the unit; none when they say nothing the user can act on.
Cause diagnose(const Result& result);

// Why a run failed, in short enough for a status line.
struct Reason {
    enum class Kind {
        tool_said, // the tool's own words (or the runner's, where the tool did not start)
        timed_out, // it outlived its time limit
        stopped,   // ended by a stop request
        crashed,   // it ended without an exit code
        exit_code, // it failed without a word
    };
    Kind kind = Kind::tool_said;
    QString words; // tool_said: the words
    int exit_code = 0;

    // In English, as the log, the upgrade records and the report for support keep it.
    QString english() const;
};

// The last line of the tool's standard error that is not a warning, without the tool's name in front
// of it; else what the run itself says.
Reason short_reason(const Result& result);

} // namespace DFU

Q_DECLARE_METATYPE(DFU::Cause)
Q_DECLARE_METATYPE(DFU::Reason)
