#pragma once

#include "dfu/UnitOperations.h"
#include "workflow/Judgement.h"

#include <QString>
#include <QStringList>

// One port of the bench and the unit on it. A unit that leaves and comes back on its port (its restart
// after an upgrade) stays in its row; another unit on the port takes the row over.
struct BenchRow {
    enum class Phase {
        reading,    // its information is being read
        unreadable, // it could not be read; `cause` says why
        judged,     // read and judged; `judgement` says what is offered
        queued,     // to be upgraded or verified once a worker is free
        writing,    // the tool writes the image; `percent` of the whole download
        restarting, // written; the unit restarts and is expected back on its port
        checking,   // back after its upgrade: read again
        verifying,  // its flash is read back and compared; `percent` of the read-back
        done,       // the carried firmware is in it, read back and compared
        failed,     // `cause` says why
        gone,       // disconnected while nothing was under way
    };
    enum class Result { none, upgraded, up_to_date, failed, not_offered };
    // Why it failed or cannot be read; the bench's window words it, with `cause_values` filled in.
    enum class Cause {
        none,
        download,   // the download failed: the tool's reason
        ended,      // written, but the program ended before the unit was back to be checked
        lost,       // gone during its verification
        differs,    // its flash differs from the image
        exchanged,  // another unit (its serial) came back on the port after the upgrade
        not_back,   // not back on its port within the limit after its upgrade
        unreadable, // could not be read: the tool's reason
        access,     // this user may not open it: the tool's reason
        busy,       // another program holds it: the tool's reason
        revision,   // back after its upgrade with another revision (empty: unknown)
        damaged,    // a carried file is not as it was built: its name
    };

    QString path;
    QString serial;
    DFU::DeviceInfo info;
    Judgement::Judgement judgement;
    bool judged = false;
    Phase phase = Phase::reading;
    Result result = Result::none;
    int percent = 0;
    bool erasing = false; // writing: the tool still erases
    Cause cause = Cause::none;
    QStringList cause_values;
    // Revision before the upgrade, for the journal.
    QString from_revision;
    qint64 started_ms = -1; // monotonic time the upgrade or verification began; -1 before
    qint64 duration_ms = -1;
    bool present = true;
    // A failure holds the automatic upgrade off this unit until someone clicks.
    bool held = false;
    // A job of its worker runs or waits for a thread; `writes`: that job is a download.
    bool busy = false;
    bool writes = false;

    // From its click (or the start of its verification) to its outcome, its restart included.
    bool upgrading() const;
    // Upgrading, or a job of its worker runs (a read).
    bool underWay() const;
    // What its button does now: upgrade (or downgrade) it; false when there is nothing to click.
    bool clickable() const;
};
