// What the gadget program says through FunctionFS: the descriptors and strings it writes to ep0 once, and
// for each SETUP event the one operation on ep0 that answers it. Pure functions of the unit model, so that
// they are tested on any host; gadget_unit.cpp only carries them out on a real ep0.
#pragma once

#include "unit_model.h"

#include <cstdint>
#include <vector>

namespace gadget {

// The FunctionFS descriptor block (format V2): full and high speed alike, interface 0 with one alternate
// setting per memory, class FE/01/02, no endpoints, and the DFU functional descriptor after the last one.
std::vector<uint8_t> descriptors(const emulated_unit::Knobs& knobs);
// The FunctionFS string block: the alternate settings' names (US English), numbered from 1 in the
// descriptors above. The device's own strings (maker, product, serial) are the gadget's, in configfs.
std::vector<uint8_t> strings(const emulated_unit::Knobs& knobs);

// One operation on ep0 after a SETUP event. FunctionFS stalls a request when ep0 is used against its
// direction: an IN request is refused by a read, an OUT request by a write.
struct Ep0 {
    enum Op {
        write,   // IN data stage: `data`; or the stall of an OUT request (no data)
        read,    // OUT data stage of `length` bytes (0: the status stage); or the stall of an IN request
        nothing, // no answer: the unit dropped off the bus
    };
    Op op = nothing;
    std::vector<uint8_t> data;
    uint16_t length = 0;
    bool stall = false;
    // A read that takes the data of an OUT request: hand them to on_data() once read.
    bool takes_data = false;
};

// The answer to a SETUP packet. The data stage of an OUT request is taken only after the unit has
// accepted the request: once read, it can no longer be stalled.
Ep0 on_setup(emulated_unit::Unit& unit, const emulated_unit::Setup& setup);
// The unit's part once the data of an OUT request are read (takes_data). Returns false when the unit
// refused them after all, which ep0 can no longer say.
bool on_data(emulated_unit::Unit& unit, const emulated_unit::Setup& setup, const std::vector<uint8_t>& data);

} // namespace gadget
