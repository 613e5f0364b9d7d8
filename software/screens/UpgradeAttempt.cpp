/*
 * Holds an attempt's phase and derives underWay from phase and notBack, emitting only on change.
 */
#include "screens/UpgradeAttempt.h"

void UpgradeAttempt::setPhase(Phase next) {
    phase_ = next;
    // Re-derives underWay for the new phase.
    setNotBack(notBack_);
}

void UpgradeAttempt::setNotBack(bool value) {
    notBack_ = value;
    const bool now = !notBack_ && (phase_ == Phase::requested || phase_ == Phase::writing ||
                                   phase_ == Phase::restarting || phase_ == Phase::judging);
    if (now != underWay_) {
        underWay_ = now;
        emit underWayChanged(underWay_);
    }
}

void UpgradeAttempt::begin(const QString& serial) {
    failure_ = DFU::Reason();
    attemptSerial_ = serial;
}

void UpgradeAttempt::fail(const DFU::Reason& reason) {
    failure_ = reason;
    failedSerial_ = attemptSerial_;
    setPhase(Phase::failed);
    failedUnitJudged_ = false;
    startsSinceFailure_ = 0;
}

bool UpgradeAttempt::judgedAgain(const QString& serial) {
    failedUnitJudged_ = true;
    return serial == failedSerial_;
}

bool UpgradeAttempt::failedUnitNotFound() {
    // After fail(): the first call counts 1 (false), a second while unjudged counts 2 (true).
    return phase_ == Phase::failed && !failedUnitJudged_ && ++startsSinceFailure_ >= 2;
}
