#pragma once

#include "device/Device.h"
#include "dfu/UnitOperations.h"

#include <QString>

// The firmware the program carries, as a unit is judged against it.
struct DesiredFirmware {
    Device::Type type = Device::invalid;
    QString revision;
};

// What may be done with a unit that has just been read: one decision, used by the single-unit machine's
// guards and by the bench for each of its rows alike.
namespace Judgement {

// How the unit's firmware revision stands to the carried one.
enum class Order {
    older,   // the unit's is older: an upgrade
    same,    // the same version
    newer,   // the unit's is newer: writing ours is a downgrade
    unknown, // either side is missing or not a version
};

// Revisions compared as versions: an optional "v", numeric parts separated by dots compared as numbers
// (so "2.10.0" is newer than "2.9.1"; missing parts count as 0), then an optional pre-release after "-"
// ("3.0.0-rc1" is older than "3.0.0"; two pre-releases compare part by part, numbers as numbers).
// Anything else is unknown: a revision that does not parse is never guessed at.
Order compare_revisions(const QString& unit_revision, const QString& carried_revision);

enum class Verdict {
    unreadable,       // the unit's record could not be read: nothing is offered
    blank_OTP,        // never programmed: only the service build may write it
    other_product,    // another product: never written
    upgrade,          // the desired product with an older revision
    unknown_revision, // the desired product, its revision missing or not a version
    downgrade,        // the desired product with a newer revision: offered only behind a confirmation
    same_revision,    // the desired revision: its flash is read back and compared first
    interrupted,      // the desired product whose last upgrade did not finish: offered at once, whatever
                      // its flash holds now
};

struct Judgement {
    Verdict verdict = Verdict::unreadable;
    Order order = Order::unknown;    // the unit's revision against the carried one
    bool offer = false;              // the carried image may be written now
    bool needs_confirmation = false; // only after the user confirmed it (a downgrade)
    bool verify = false;             // read back and compare before anything is offered
};

// The first rule that holds decides: blank OTP, another product, an unfinished upgrade, then the
// revision. `upgrade_unfinished`: a record of an upgrade of this unit that did not finish is left.
Judgement judge(const DFU::DeviceInfo& unit, Device::Type desired_type, const QString& desired_revision,
                bool service_build, bool upgrade_unfinished = false);

// "upgrade", "downgrade", … for logs and journals.
QString to_QString(Verdict verdict);
QString to_QString(Order order);

} // namespace Judgement
