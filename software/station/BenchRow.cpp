/*
 * Derives from a row's phase and flags whether its unit is under way and whether its button can be
 * clicked.
 */
#include "station/BenchRow.h"

bool BenchRow::upgrading() const {
    switch (phase) {
    case Phase::queued:
    case Phase::writing:
    case Phase::restarting:
    case Phase::checking:
    case Phase::verifying:
        return true;
    default:
        return false;
    }
}

bool BenchRow::underWay() const {
    return upgrading() || busy;
}

bool BenchRow::clickable() const {
    // A unit upgraded and done has nothing left to click.
    return present && judged && judgement.offer && !underWay() && phase != Phase::reading &&
           !(phase == Phase::done && result == Result::upgraded);
}
