/*
 * Builds the FunctionFS blocks and turns each SETUP packet into one ep0 operation, based on the
 * emulated unit's replies. descriptors() and strings() each write a zero length word, then patch
 * it at offset 4 once the whole block is built. on_setup() either asks the unit at once, with a
 * buffer of wLength bytes, or, for an OUT request with data, returns a read that takes the data.
 * on_data() then hands that data to the unit.
 */
#include "gadget_protocol.h"

#include <linux/usb/functionfs.h>

namespace gadget {

using namespace emulated_unit;

namespace {

// Appends the value little-endian: 0x12345678 becomes 78 56 34 12.
void put32(std::vector<uint8_t>* out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Overwrites four bytes starting at `at` in the same order. The vector must already hold at + 4
// bytes.
void set32(std::vector<uint8_t>* out, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        (*out)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

} // namespace

std::vector<uint8_t> descriptors(const Knobs& knobs) {
    const int alts = alt_count(knobs);
    std::vector<uint8_t> speed;
    for (int n = 0; n < alts; ++n) {
        // A 9-byte interface descriptor: interface 0, alternate setting n, no endpoints, class
        // FE/01/02, and string index 1 + n, so setting 0 is named by string 1.
        const uint8_t interface[9] = {
            9,    USB_DT_INTERFACE,           0, static_cast<uint8_t>(n), 0, 0xFE, 0x01,
            0x02, static_cast<uint8_t>(1 + n)};
        speed.insert(speed.end(), interface, interface + sizeof interface);
    }
    speed.insert(speed.end(), functional_descriptor, functional_descriptor + sizeof functional_descriptor);
    // One descriptor per alternate setting plus the functional descriptor. With 4 settings the
    // count is 5.
    const uint32_t count = static_cast<uint32_t>(alts + 1);

    std::vector<uint8_t> out;
    put32(&out, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    put32(&out, 0); // length, below
    put32(&out, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
    put32(&out, count);
    // The same count is given for full and high speed because the two copies of `speed` below are
    // identical.
    put32(&out, count);
    out.insert(out.end(), speed.begin(), speed.end());
    out.insert(out.end(), speed.begin(), speed.end());
    // With 4 settings: 20 header bytes + 2 × 45 = 110.
    set32(&out, 4, static_cast<uint32_t>(out.size()));
    return out;
}

std::vector<uint8_t> strings(const Knobs& knobs) {
    const int alts = alt_count(knobs);
    std::vector<uint8_t> out;
    put32(&out, FUNCTIONFS_STRINGS_MAGIC);
    put32(&out, 0); // length, below
    // The string count is one per alternate setting, followed by one language.
    put32(&out, static_cast<uint32_t>(alts));
    put32(&out, 1);
    out.push_back(0x09); // 0x0409, US English
    out.push_back(0x04);
    for (int n = 0; n < alts; ++n) {
        // Strings 4 + n of the unit: the alternate settings' names.
        const std::string name = string_descriptor(knobs, {}, static_cast<uint8_t>(4 + n));
        out.insert(out.end(), name.begin(), name.end());
        // Each name is NUL-terminated, so the block ends with a NUL.
        out.push_back(0);
    }
    set32(&out, 4, static_cast<uint32_t>(out.size()));
    return out;
}

namespace {

Ep0 refusal(const Setup& setup) {
    Ep0 step;
    step.op = setup.in() ? Ep0::read : Ep0::write;
    step.stall = true;
    return step;
}

Ep0 answer(const Setup& setup, const Reply& reply, const std::vector<uint8_t>& buffer) {
    Ep0 step;
    switch (reply.kind) {
    case Reply::data:
        if (setup.in()) {
            step.op = Ep0::write;
            // Only reply.length bytes of the wLength buffer are sent, so a shorter reply gives a
            // short data stage. reply.length must not exceed the buffer size.
            step.data.assign(buffer.begin(), buffer.begin() + reply.length);
        } else {
            step.op = Ep0::read; // the status stage
        }
        return step;
    case Reply::stall:
        return refusal(setup);
    case Reply::gone:
    case Reply::no_reply:
        // For these replies op stays `nothing`, so no operation is carried out on ep0.
        break;
    }
    return step;
}

} // namespace

Ep0 on_setup(Unit& unit, const Setup& setup) {
    // The unit is asked whether it refuses before the data are read, because once the data stage
    // has been read it can no longer be stalled.
    if (!setup.in() && setup.length > 0) {
        if (unit.refuses(setup))
            return answer(setup, unit.stall(), {});
        Ep0 step;
        step.op = Ep0::read;
        step.length = setup.length;
        step.takes_data = true;
        return step;
    }
    // IN requests and OUT requests without data are answered at once. The unit fills the wLength
    // buffer for IN; for a zero-length OUT the buffer is empty.
    std::vector<uint8_t> buffer(setup.length);
    const Reply reply = unit.control(setup, buffer.data());
    return answer(setup, reply, buffer);
}

bool on_data(Unit& unit, const Setup& setup, const std::vector<uint8_t>& data) {
    // Resizing to wLength pads a short read with zeros and cuts a long one, so control() always
    // sees wLength bytes.
    std::vector<uint8_t> copy = data;
    copy.resize(setup.length);
    return unit.control(setup, copy.data()).kind == Reply::data;
}

} // namespace gadget
