#pragma once

#include "dfu/Diagnosis.h"

#include <QObject>
#include <QString>

// One upgrade as the single-unit window follows it, from the click to its verdict: its phase, what the
// tool does for it now, and its failure, which stays with its unit until that unit is gone or another
// takes its place. The window's words are the presenter's (UpgradeScreen). Main thread only.
class UpgradeAttempt : public QObject {
    Q_OBJECT

public:
    enum class Phase {
        idle,       // no upgrade under way
        requested,  // clicked; the worker has not started writing yet
        writing,    // the tool writes the image
        restarting, // written; the unit restarts and is expected back
        failed,     // the download failed; shown until the user clicks again
        judging,    // back after its upgrade; read again, its verdict not yet given
    };
    // What the tool does now, for the bar.
    enum class Task { none, download, upload };

    using QObject::QObject;

    Phase phase() const { return phase_; }
    void setPhase(Phase next);
    // Not back within the limit after its upgrade: nothing runs until the user brings it back.
    bool notBack() const { return notBack_; }
    void setNotBack(bool value);
    // From the click until a verdict or a failure; a unit that stays away past the limit ends it too.
    bool underWay() const { return underWay_; }

    // A new attempt on the unit of `serial` (its phase is then `requested`): the last one's failure no
    // longer stands.
    void begin(const QString& serial);
    // The download failed: shown, with its unit, until the user clicks again.
    void fail(const DFU::Reason& reason);
    const DFU::Reason& failure() const { return failure_; }
    void clearFailure() { failure_ = DFU::Reason(); }
    // A unit was judged after the failure; false when it is not the failed one (another took its place).
    bool judgedAgain(const QString& serial);
    bool failedUnitJudged() const { return failedUnitJudged_; }
    // The worker starts over: the first time after a failed download that is the download's own end; a
    // second time, before the unit was judged again, means it was not found. True then.
    bool failedUnitNotFound();

    Task task = Task::none;
    bool toolReports = false; // the tool has printed a percentage

signals:
    // The system must not sleep while an upgrade is under way.
    void underWayChanged(bool underWay);

private:
    Phase phase_ = Phase::idle;
    bool notBack_ = false;
    bool underWay_ = false;
    DFU::Reason failure_;
    QString attemptSerial_; // the unit of the last upgrade started
    QString failedSerial_;  // the unit whose download failed
    bool failedUnitJudged_ = false;
    int startsSinceFailure_ = 0;
};
