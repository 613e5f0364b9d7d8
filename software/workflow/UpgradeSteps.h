#pragma once

#include "dfu/ToolRunner.h"

// The upgrade's steps as a window shows them: how the tool's phases fill one bar, and how long a unit
// may stay away after its upgrade. The single-unit window and the bench use these alike.
namespace UpgradeSteps {

// Share of the bar for erasing; writing fills the rest. Measured with the real tool on the emulated unit
// at the part's own erase and program times (VELTARO_UNIT_TIMING=realistic), shipped 128 KiB image:
// erasing took 1.58 s and writing 1.80 s of the download's 3.39 s.
constexpr int erase_share = 47;

// The whole download's percentage for a percentage of the tool's erase or download phase.
constexpr int download_percent(DFU::Progress::Phase phase, int percent) {
    return phase == DFU::Progress::erase ? percent * erase_share / 100
                                         : erase_share + percent * (100 - erase_share) / 100;
}

// How long a unit may stay away after its upgrade before it counts as not back (ms). A unit restarts and
// is listed again within about 2 s; a minute is far beyond any restart, a slow hub's or desktop's handling
// of the new device included, yet short enough that the user learns what to do before taking the window
// for hung.
constexpr int back_limit_ms = 60000;

} // namespace UpgradeSteps
