// The unit that the test fixtures play: the system bootloader of an STM32F4 in USB DFU mode, its memory
// kept in the files of a unit directory, its DfuSe protocol and the knobs that make it misbehave as units
// in the field do. Two fixtures present it: the libusb stand-in (emulated_libusb.cpp, above the kernel)
// and the gadget program (tests/kernel-usb, below it, on a real USB device controller). Plain C++ and
// POSIX: no libusb or kernel header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace emulated_unit {

constexpr uint32_t flash_base = 0x08000000;
constexpr uint32_t flash_size = 1024 * 1024;
constexpr uint32_t otp_base = 0x1FFF7800;
constexpr uint32_t otp_size = 512;
constexpr uint32_t otp_lock_base = 0x1FFF7A00;
constexpr uint32_t otp_lock_size = 16;
constexpr uint32_t option_base = 0x1FFFC000;
constexpr uint32_t option_size = 16;
constexpr uint32_t feature_base = 0xFFFF0000;
constexpr uint32_t feature_size = 4;
constexpr uint32_t block_size = 2048;
// absent_until of a unit that never comes back.
constexpr long long never_ms = 99999999999999LL;

enum State : uint8_t {
    dfuIDLE = 2,
    dfuDNLOAD_SYNC = 3,
    dfuDNBUSY = 4,
    dfuDNLOAD_IDLE = 5,
    dfuMANIFEST_SYNC = 6,
    dfuMANIFEST = 7,
    dfuUPLOAD_IDLE = 9,
    dfuERROR = 10,
};

enum Status : uint8_t {
    OK = 0x00,
    errTARGET = 0x01,
    errADDRESS = 0x08,
    errSTALLEDPKT = 0x0F,
};

enum Request : uint8_t { DNLOAD = 1, UPLOAD = 2, GETSTATUS = 3, CLRSTATUS = 4, GETSTATE = 5, ABORT = 6 };

struct Knobs {
    int devnum = -1;
    long long reappear_ms = 2000;
    bool never_returns = false;
    bool otp_read_fails = false;
    bool download_fails = false;
    bool vanishes_during_download = false;
    bool vanishes_during_verify = false;
    long long slow_read_ms = 0;
    bool extra_listing_line = false;
    bool no_status_after_leave = false;
    bool upload_stall = false;
    bool erase_fails = false;
    bool access_denied = false;
    bool busy = false;
    bool list_fails_once = false;
    // Identity: where the unit is plugged in and what it calls itself, when not the defaults
    // (port 4 + n of hub 1-1, the directory's name).
    std::string path;
    std::string serial;
    // The name of alt 3 (listed first), when not the bootloader's: a unit whose own strings hold quotes
    // or line breaks.
    std::string feature_name;
    // The keys the file set, in its order.
    std::vector<std::string> set;
};

// Reads a knobs file (a missing one sets nothing). Unknown keys and malformed lines are errors, said on
// standard error, so that a typo in a scenario never passes silently.
bool parse_knobs(const std::string& path, Knobs* knobs);
// "BUS-PORT[.PORT]...", as dfu-util prints and matches it; at most 7 ports, as USB allows.
bool parse_path(const std::string& text, uint8_t* bus, std::vector<uint8_t>* ports);
// A serial the way a string descriptor can carry it and dfu-util prints it: printable, no blanks.
bool valid_serial(const std::string& serial);
// Removes a knob's lines (slow_read_ms, list_fails_once): what they do happens once.
void drop_knob_line(const std::string& path, const std::string& key);

// $VELTARO_UNITS_DIR, or ${TMPDIR:-/tmp}/veltaro-units-<uid>.
std::string units_dir();
bool read_text(const std::string& path, std::string* out);
// Written beside and renamed into place.
bool write_text(const std::string& path, const std::string& text);
std::string trim(const std::string& text);
// What the unit directory's absent_until says (0 when there is none).
long long absent_until(const std::string& dir);
long long now_epoch_ms();
void sleep_us(long long us);
// VELTARO_UNIT_TIMING=realistic: the part's own erase and program times.
bool realistic();
// VELTARO_UNIT_TRACE: each request and the unit's actions on standard error.
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The descriptors a host reads from the unit: four alternate settings (five with extra_listing_line),
// their names, the DFU functional descriptor (in the last one's extra bytes, as libusb hands it over).
int alt_count(const Knobs& knobs);
// String descriptor `index` as text: 1 manufacturer, 2 product, 3 serial, 4 + n the name of alternate
// setting n; empty for none.
std::string string_descriptor(const Knobs& knobs, const std::string& serial, uint8_t index);
extern const uint8_t functional_descriptor[9];

// A control request to the unit, as its SETUP packet says.
struct Setup {
    uint8_t request_type = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;
    bool in() const { return request_type & 0x80; }
};

struct Reply {
    enum Kind {
        data,     // `length` bytes: sent (IN) or taken (OUT)
        stall,    // the request is refused: a stall handshake
        gone,     // the unit dropped off the bus instead of answering
        no_reply, // the unit reset before it answered (the host sees an I/O error)
    };
    Kind kind = stall;
    uint16_t length = 0;
};

// One unit as one host session sees it: the DfuSe state starts at dfuIDLE, the memory is the directory's
// files, read and written through at each access (a tool often exits without cleaning up).
class Unit {
public:
    Unit(std::string dir, std::string serial, Knobs knobs);

    const std::string& dir() const { return dir_; }
    const std::string& serial() const { return serial_; }
    const Knobs& knobs() const { return knobs_; }

    // A class request to the DFU interface. `data` holds the request's data for OUT, and receives at
    // most setup.length bytes for IN.
    Reply control(const Setup& setup, uint8_t* data);
    // Whether the unit stalls this OUT request whatever its data: a device must decide before it takes
    // the data stage, after which it can no longer stall.
    bool refuses(const Setup& setup) const;
    // Refuses the request in hand: dfuERROR (errSTALLEDPKT), and the reply to give.
    Reply stall();

    // SET_INTERFACE: the host chose an alternate setting; the state starts over.
    void select_alt(int alt);
    // Where the host's choice cannot be seen (FunctionFS does not pass it on), each address reaches the
    // memory that holds it.
    void accept_any_alt() { any_alt_ = true; }

    // "leave": the unit starts its application and drops off the bus, for good with never_returns (or
    // after vanishing mid-transfer). Whoever presents the unit carries it out once left() is true.
    void leave();
    bool left() const { return left_; }
    bool for_good() const { return knobs_.never_returns; }
    // The unit is back in DFU mode: a new session.
    void come_back();

private:
    Reply get_status(uint8_t* data, uint16_t length);
    Reply upload(uint16_t block, uint8_t* data, uint16_t length);
    Reply dnload(uint16_t block, const uint8_t* data, uint16_t length);
    long long execute_pending();
    void end_of_upload();
    bool alt_holds(uint32_t address) const;

    std::string dir_;
    std::string serial_;
    Knobs knobs_;
    bool any_alt_ = false;
    bool left_ = false;
    uint8_t state_ = dfuIDLE;
    uint8_t status_ = OK;
    int alt_ = 0;
    uint32_t pointer_ = flash_base;
    std::vector<uint8_t> pending_;
    uint16_t pending_block_ = 0;
    long long busy_until_us_ = 0;
    bool busy_fails_ = false;
    uint8_t busy_fail_status_ = OK;
    int data_writes_ = 0;
    // The read in progress, for slow_read_ms (which concerns a read of exactly the first 2048 bytes).
    uint32_t upload_start_ = 0;
    uint32_t upload_bytes_ = 0;
};

} // namespace emulated_unit
