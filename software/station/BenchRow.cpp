#include "station/BenchRow.h"

bool BenchRow::underWay() const {
    switch (phase) {
    case Phase::queued:
    case Phase::writing:
    case Phase::restarting:
    case Phase::checking:
    case Phase::verifying:
        return true;
    default:
        return busy;
    }
}

bool BenchRow::clickable() const {
    return present && judged && judgement.offer && !underWay() && phase != Phase::reading &&
           !(phase == Phase::done && result == Result::upgraded);
}
