/*
 * Models a DFU bootloader unit whose flash, OTP and OTP lock memories live as files in the unit's
 * directory, with option bytes and the feature area held fixed in code. Unit::control checks each
 * setup packet with refuses and hands it to get_status, upload or dnload. DNLOAD only stores the
 * block in pending_; the GETSTATUS that follows runs execute_pending, which sets the address
 * pointer, erases or programs through the file helpers, then holds dfuDNBUSY for the modelled time
 * when realistic timing is on. Knobs read by parse_knobs inject faults into this path. leave marks
 * the unit gone, and come_back rebuilds it with the same knobs.
 */
#include "unit_model.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace emulated_unit {

namespace {

// Any non-empty value other than "0" turns tracing on, so "1" and "yes" enable it while "0" and ""
// do not.
bool tracing() {
    const char* t = getenv("VELTARO_UNIT_TRACE");
    return t && *t && strcmp(t, "0") != 0;
}

// Monotonic microseconds, used for busy deadlines so that wall-clock changes cannot shorten or
// stretch them.
long long now_mono_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

struct Sector {
    uint32_t start, size;
};

// Built once on first use: four 16 KiB sectors, one 64 KiB sector and seven 128 KiB sectors from
// flash_base, so the fifth sector starts at flash_base + 64 KiB and the sixth at flash_base + 128
// KiB.
const std::vector<Sector>& flash_sectors() {
    static const std::vector<Sector> sectors = [] {
        std::vector<Sector> s;
        uint32_t a = flash_base;
        for (int i = 0; i < 4; ++i, a += 16 * 1024)
            s.push_back({a, 16 * 1024});
        s.push_back({a, 64 * 1024});
        a += 64 * 1024;
        for (int i = 0; i < 7; ++i, a += 128 * 1024)
            s.push_back({a, 128 * 1024});
        return s;
    }();
    return sectors;
}

// STM32F4 sector erase times at x32 parallelism (typical values).
long long erase_time_ms(uint32_t sector_size) {
    // Chosen by size alone: 16 KiB gives 250 ms, 64 KiB gives 550 ms, and anything larger gives
    // 1000 ms.
    if (sector_size <= 16 * 1024)
        return 250;
    if (sector_size <= 64 * 1024)
        return 550;
    return 1000;
}

// Memory areas as seen through the address pointer; files are opened per access so that every erase and
// write reaches the unit's files at once.
struct Area {
    uint32_t base = 0, size = 0;
    std::string file; // empty: fixed contents
    bool erasable = false;
};

// Each test subtracts the base before comparing, so base + size never has to be computed and
// cannot overflow. Only flash is marked erasable, and option bytes and the feature area get no
// file.
bool area_of(const std::string& dir, uint32_t addr, Area* a) {
    if (addr >= flash_base && addr - flash_base < flash_size) {
        *a = {flash_base, flash_size, dir + "/flash.bin", true};
        return true;
    }
    if (addr >= otp_base && addr - otp_base < otp_size) {
        *a = {otp_base, otp_size, dir + "/otp.bin", false};
        return true;
    }
    if (addr >= otp_lock_base && addr - otp_lock_base < otp_lock_size) {
        *a = {otp_lock_base, otp_lock_size, dir + "/otp_lock.bin", false};
        return true;
    }
    if (addr >= option_base && addr - option_base < option_size) {
        *a = {option_base, option_size, "", false};
        return true;
    }
    if (addr >= feature_base && addr - feature_base < feature_size) {
        *a = {feature_base, feature_size, "", false};
        return true;
    }
    return false;
}

// Reads what the unit holds at [addr, addr+len) within one area; a missing or short file reads as
// erased (0xFF). Returns the number of bytes available (the read stops at the end of the area).
uint32_t read_area(const std::string& dir, uint32_t addr, uint8_t* out, uint32_t len) {
    Area a;
    if (!area_of(dir, addr, &a))
        return 0;
    const uint32_t off = addr - a.base;
    // Clipped to the area's end: asking for 100 bytes 10 bytes before the end gives n = 10, and
    // read_memory carries on from the next address.
    const uint32_t n = std::min(len, a.size - off);
    if (a.file.empty()) {
        // Option bytes as shipped (RDP level 0, no write protection); feature area reads as zero.
        static const uint8_t option_bytes[option_size] = {0xAA, 0xED, 0x55, 0x12, 0xFF, 0x0F, 0x00, 0xF0,
                                                          0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00};
        // off + i stays below option_size because n was clipped to the area's remaining size.
        for (uint32_t i = 0; i < n; ++i)
            out[i] = a.base == option_base ? option_bytes[off + i] : 0x00;
        return n;
    }
    // Pre-filled with 0xFF so a missing file, or a read that ends early, leaves those bytes
    // reading as erased.
    memset(out, 0xFF, n);
    const int fd = open(a.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        uint32_t done = 0;
        while (done < n) {
            // pread may return fewer bytes than asked, so the loop resumes at the new offset; end
            // of file or an error stops it and n is still returned.
            const ssize_t r = pread(fd, out + done, n - done, off + done);
            if (r <= 0)
                break;
            done += static_cast<uint32_t>(r);
        }
        close(fd);
    }
    return n;
}

// Reads across neighbouring areas (the OTP area runs on into its lock bytes); returns the number of
// bytes read, less than len where the memory ends.
uint32_t read_memory(const std::string& dir, uint32_t addr, uint8_t* out, uint32_t len) {
    // Stops at the first address outside every area, so a read running past the last byte returns
    // only what was found.
    uint32_t done = 0;
    while (done < len) {
        const uint32_t n = read_area(dir, addr + done, out + done, len - done);
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

// Opens an area's file for writing, creating it erased or extending it with 0xFF to the area's size.
int open_for_write(const Area& a) {
    // Pads a short file from its current end up to the area's size, so later preads over the area
    // return whole ranges; a longer file is left as it is. The caller owns and must close the
    // returned descriptor.
    const int fd = open(a.file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_size < static_cast<off_t>(a.size)) {
        std::vector<uint8_t> ff(a.size - static_cast<uint32_t>(st.st_size), 0xFF);
        if (pwrite(fd, ff.data(), ff.size(), st.st_size) != static_cast<ssize_t>(ff.size())) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

// Flash-like programming: a write only clears bits (new = old & data).
bool program_memory(const std::string& dir, uint32_t addr, const uint8_t* data, uint32_t len) {
    Area a;
    // Refuses fixed-content areas and writes that cross the area's end; the bound uses a.size -
    // offset so it cannot overflow.
    if (!area_of(dir, addr, &a) || a.file.empty() || len > a.size - (addr - a.base))
        return false;
    const int fd = open_for_write(a);
    if (fd < 0)
        return false;
    const uint32_t off = addr - a.base;
    std::vector<uint8_t> buf(len, 0xFF);
    // The file was padded to the area's size by open_for_write, so this read covers the whole
    // range.
    if (pread(fd, buf.data(), len, off) < 0) {
        close(fd);
        return false;
    }
    // Bits can only be cleared: old 0xF0 programmed with 0x3C becomes 0x30, and 0xFF data leaves a
    // byte unchanged; only erase_range sets bits back.
    for (uint32_t i = 0; i < len; ++i)
        buf[i] &= data[i];
    const bool ok = pwrite(fd, buf.data(), len, off) == static_cast<ssize_t>(len);
    // A failing close also counts as a failed write.
    return close(fd) == 0 && ok;
}

// Only flash is erasable. The size is not checked against the area, so callers pass one sector or
// the whole flash.
bool erase_range(const std::string& dir, uint32_t start, uint32_t size) {
    Area a;
    if (!area_of(dir, start, &a) || !a.erasable)
        return false;
    const int fd = open_for_write(a);
    if (fd < 0)
        return false;
    std::vector<uint8_t> ff(size, 0xFF);
    const bool ok = pwrite(fd, ff.data(), size, start - a.base) == static_cast<ssize_t>(size);
    return close(fd) == 0 && ok;
}

// Poll timeout, in ms, reported while timing is not realistic.
constexpr uint32_t poll_ms_fast = 1;

} // namespace

// Only the exact value "realistic" turns on modelled busy times; any other value keeps polls at
// poll_ms_fast.
bool realistic() {
    const char* t = getenv("VELTARO_UNIT_TIMING");
    return t && strcmp(t, "realistic") == 0;
}

void trace(const char* fmt, ...) {
    if (!tracing())
        return;
    va_list ap;
    va_start(ap, fmt);
    fputs("[emulated-unit] ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

// Wall-clock milliseconds since the epoch, unlike the monotonic clock used for busy deadlines.
long long now_epoch_ms() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// nanosleep writes the time still to sleep back into ts, so a sleep cut short by a signal resumes
// for only the rest; zero or negative returns at once.
void sleep_us(long long us) {
    if (us <= 0)
        return;
    timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// VELTARO_UNITS_DIR wins; otherwise $TMPDIR, or /tmp, plus the user id, e.g.
// /tmp/veltaro-units-1000 for uid 1000.
std::string units_dir() {
    const char* d = getenv("VELTARO_UNITS_DIR");
    if (d && *d)
        return d;
    const char* tmp = getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/veltaro-units-" + std::to_string(getuid());
}

// Returns false only when the file cannot be opened; out is cleared only after that, and a read
// error ends with what was read so far.
bool read_text(const std::string& path, std::string* out) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return false;
    char buf[4096];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out->append(buf, n);
    fclose(f);
    return true;
}

// All-whitespace or empty input gives an empty string.
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Accepts "bus-port.port...", e.g. "1-2.3" gives bus 1 and ports {2, 3}. Each number has one to
// three digits, no leading zero (so 0 itself fails) and is at most 255; two to eight numbers in
// all. An empty text or a trailing separator fails on the empty number.
bool parse_path(const std::string& text, uint8_t* bus, std::vector<uint8_t>* ports) {
    std::vector<int> numbers;
    size_t pos = 0;
    for (;;) {
        size_t end = pos;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            ++end;
        if (end == pos || end - pos > 3 || text[pos] == '0')
            return false;
        numbers.push_back(atoi(text.substr(pos, end - pos).c_str()));
        if (numbers.back() > 255)
            return false;
        if (end == text.size())
            break;
        // The first separator must be '-' and every later one '.'.
        if (text[end] != (numbers.size() == 1 ? '-' : '.'))
            return false;
        pos = end + 1;
    }
    if (numbers.size() < 2 || numbers.size() > 8)
        return false;
    *bus = static_cast<uint8_t>(numbers[0]);
    ports->assign(numbers.begin() + 1, numbers.end());
    return true;
}

// One to 126 printable ASCII characters with no space or double quote; where char is signed, bytes
// of 0x80 and above are negative and fail the first test.
bool valid_serial(const std::string& s) {
    if (s.empty() || s.size() > 126)
        return false;
    for (char c : s)
        if (c <= ' ' || c > '~' || c == '"')
            return false;
    return true;
}

// A missing knob file means no knobs and succeeds. Each accepted key is appended to k->set, a
// repeated key is appended again and its last value wins. On any error the message goes to stderr
// and false is returned, with k possibly already changed by earlier lines.
bool parse_knobs(const std::string& path, Knobs* k) {
    std::string text;
    if (!read_text(path, &text))
        return true;
    size_t pos = 0;
    // Runs to pos == size so the text after the last newline is handled; a trailing newline yields
    // one empty line, then pos passes the end.
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        const std::string line = trim(text.substr(pos, nl - pos));
        pos = nl + 1;
        if (line.empty() || line[0] == '#')
            continue;
        const auto eq = line.find('=');
        const std::string key = trim(line.substr(0, eq));
        // A line without '=' is reported as an unknown knob.
        if (eq == std::string::npos) {
            fprintf(stderr, "unknown knob %s in %s\n", key.c_str(), path.c_str());
            return false;
        }
        const std::string value = trim(line.substr(eq + 1));
        if (key == "feature_name") {
            // "\n" stands for a line break, which a knob line cannot hold.
            std::string name;
            // Only a backslash followed by n is decoded; other backslashes stay. The length limit
            // applies after decoding, so "a\nb" in the file becomes three characters.
            for (size_t i = 0; i < value.size(); ++i) {
                if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == 'n') {
                    name += '\n';
                    ++i;
                } else {
                    name += value[i];
                }
            }
            if (name.empty() || name.size() > 126) {
                fprintf(stderr, "knob %s in %s has a bad value '%s'\n", key.c_str(), path.c_str(),
                        value.c_str());
                return false;
            }
            k->feature_name = name;
            k->set.push_back(key);
            continue;
        }
        if (key == "path" || key == "serial") {
            uint8_t bus;
            std::vector<uint8_t> ports;
            // The path is only validated; the parsed bus and ports are dropped and the text is
            // stored as written.
            if (key == "path" ? !parse_path(value, &bus, &ports) : !valid_serial(value)) {
                fprintf(stderr, "knob %s in %s has a bad value '%s'\n", key.c_str(), path.c_str(),
                        value.c_str());
                return false;
            }
            (key == "path" ? k->path : k->serial) = value;
            k->set.push_back(key);
            continue;
        }
        char* end = nullptr;
        errno = 0;
        // numeric needs the whole value consumed without overflow, so "12ms" or "" fails. The key
        // is matched first, so an unknown key is reported as unknown, and a known knob is assigned
        // v before a bad value is reported. Flag knobs take any nonzero integer as true, e.g. "2".
        const long long v = strtoll(value.c_str(), &end, 10);
        const bool numeric = !value.empty() && end && *end == '\0' && errno == 0;
        if (key == "devnum")
            k->devnum = static_cast<int>(v);
        else if (key == "reappear_ms")
            k->reappear_ms = v;
        else if (key == "never_returns")
            k->never_returns = v != 0;
        else if (key == "otp_read_fails")
            k->otp_read_fails = v != 0;
        else if (key == "download_fails")
            k->download_fails = v != 0;
        else if (key == "vanishes_during_download")
            k->vanishes_during_download = v != 0;
        else if (key == "vanishes_during_verify")
            k->vanishes_during_verify = v != 0;
        else if (key == "slow_read_ms")
            k->slow_read_ms = v;
        else if (key == "extra_listing_line")
            k->extra_listing_line = v != 0;
        else if (key == "no_status_after_leave")
            k->no_status_after_leave = v != 0;
        else if (key == "upload_stall")
            k->upload_stall = v != 0;
        else if (key == "erase_fails")
            k->erase_fails = v != 0;
        else if (key == "access_denied")
            k->access_denied = v != 0;
        else if (key == "busy")
            k->busy = v != 0;
        else if (key == "list_fails_once")
            k->list_fails_once = v != 0;
        else {
            fprintf(stderr, "unknown knob %s in %s\n", key.c_str(), path.c_str());
            return false;
        }
        if (!numeric) {
            fprintf(stderr, "knob %s in %s needs a decimal integer, not '%s'\n", key.c_str(), path.c_str(),
                    value.c_str());
            return false;
        }
        k->set.push_back(key);
    }
    return true;
}

// No file gives 0; text that does not start with a number also parses as 0.
long long absent_until(const std::string& dir) {
    std::string text;
    if (!read_text(dir + "/absent_until", &text))
        return 0;
    return strtoll(trim(text).c_str(), nullptr, 10);
}

// Written to path.tmp and renamed over path, so a reader sees either the old or the new contents
// whole.
bool write_text(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f)
        return false;
    fputs(text.c_str(), f);
    if (fclose(f) != 0)
        return false;
    return rename(tmp.c_str(), path.c_str()) == 0;
}

// Drops every line whose trimmed form is the key, optional blanks, then '='. "slow_read_ms_x=1"
// and "#slow_read_ms=1" are kept, and other lines keep their line endings. Nothing is written when
// the file cannot be read.
void drop_knob_line(const std::string& path, const std::string& key) {
    std::string text, out;
    if (!read_text(path, &text))
        return;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        const size_t end = nl == std::string::npos ? text.size() : nl + 1;
        const std::string line = text.substr(pos, end - pos);
        const std::string t = trim(line);
        if (!(t.compare(0, key.size(), key) == 0 && trim(t.substr(key.size())).compare(0, 1, "=") == 0))
            out += line;
        pos = end;
    }
    write_text(path, out);
}

// extra_listing_line adds a fifth alternate setting, matching string index 8.
int alt_count(const Knobs& knobs) {
    return knobs.extra_listing_line ? 5 : 4;
}

// Index 3 is the unit's own serial; index 7 gives the default feature area name unless
// feature_name is set. Index 8 is empty without extra_listing_line, and unknown indices give an
// empty string.
std::string string_descriptor(const Knobs& knobs, const std::string& serial, uint8_t index) {
    switch (index) {
    case 1:
        return "STMicroelectronics";
    case 2:
        return "STM32  BOOTLOADER";
    case 3:
        return serial;
    case 4:
        return "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg";
    case 5:
        return "@Option Bytes  /0x1FFFC000/01*016 e";
    case 6:
        return "@OTP Memory /0x1FFF7800/01*512 e,01*016 e";
    case 7:
        return knobs.feature_name.empty() ? "@Device Feature/0xFFFF0000/01*004 e" : knobs.feature_name;
    case 8:
        // Only with extra_listing_line: a fifth alternate setting that no real bootloader has.
        return knobs.extra_listing_line ? "@Reserved /0x00000000/01*001 e" : "";
    default:
        return {};
    }
}

// Will-detach, upload, download; detach time-out 255 ms; transfer size 2048; DFU 1.1a.
const uint8_t functional_descriptor[9] = {0x09, 0x21, 0x0B, 0xFF, 0x00, 0x00, 0x08, 0x1A, 0x01};

Unit::Unit(std::string dir, std::string serial, Knobs knobs)
    : dir_(std::move(dir)), serial_(std::move(serial)), knobs_(std::move(knobs)) {}

// Returns to dfuIDLE with status OK whatever the previous state, which also clears dfuERROR.
void Unit::select_alt(int alt) {
    alt_ = alt;
    state_ = dfuIDLE;
    status_ = OK;
}

void Unit::leave() {
    left_ = true;
    trace("%s leaves DFU mode%s", serial_.c_str(), for_good() ? " for good" : "");
}

// Copies knobs and any_alt_ first because the fresh Unit replaces every member; dir_ and serial_
// are taken by value, so they are copied before the assignment. Knobs changed at run time, such as
// never_returns or a cleared slow_read_ms, carry over; all other state returns to its defaults.
void Unit::come_back() {
    const Knobs knobs = knobs_;
    const bool any_alt = any_alt_;
    *this = Unit(dir_, serial_, knobs);
    any_alt_ = any_alt;
}

// With any_alt_ set, any known area can be addressed from any alternate; otherwise alternate 0
// holds flash, 1 option bytes, 2 OTP with its lock bytes, 3 the feature area, and others nothing.
bool Unit::alt_holds(uint32_t addr) const {
    if (any_alt_) {
        Area a;
        return area_of(dir_, addr, &a);
    }
    switch (alt_) {
    case 0:
        return addr >= flash_base && addr - flash_base < flash_size;
    case 1:
        return addr >= option_base && addr - option_base < option_size;
    case 2:
        return (addr >= otp_base && addr - otp_base < otp_size) ||
               (addr >= otp_lock_base && addr - otp_lock_base < otp_lock_size);
    case 3:
        return addr >= feature_base && addr - feature_base < feature_size;
    default:
        return false;
    }
}

// After a stall, every request but GETSTATUS, GETSTATE and CLRSTATUS stalls until CLRSTATUS clears
// dfuERROR.
Reply Unit::stall() {
    state_ = dfuERROR;
    status_ = errSTALLEDPKT;
    trace("stall");
    return {Reply::stall, 0};
}

bool Unit::refuses(const Setup& s) const {
    // Masking bit 7 ignores direction, so 0x21 and 0xA1 both pass as class requests to an
    // interface.
    if ((s.request_type & 0x7F) != 0x21 || s.index != 0)
        return true; // not a class request to interface 0
    if (s.in())
        return false;
    if (s.request != DNLOAD)
        return s.length > 0; // CLRSTATUS and ABORT carry no data
    // DNLOAD is taken only in dfuIDLE or dfuDNLOAD_IDLE. With data it must not use wValue 1 or
    // exceed block_size, e.g. 5 bytes at wValue 1 stall; zero length is the leave request.
    return (state_ != dfuIDLE && state_ != dfuDNLOAD_IDLE) ||
           (s.length > 0 && (s.value == 1 || s.length > block_size));
}

Reply Unit::control(const Setup& s, uint8_t* data) {
    trace("ctrl %02X %u wValue %u wLength %u state %u", s.request_type, s.request, s.value, s.length, state_);
    if (refuses(s))
        return stall();
    // GETSTATUS and GETSTATE come before the dfuERROR check so the host can still read the error.
    if (s.in() && s.request == GETSTATUS)
        return get_status(data, s.length);
    if (s.in() && s.request == GETSTATE) {
        if (s.length < 1)
            return stall();
        data[0] = state_;
        return {Reply::data, 1};
    }
    if (state_ == dfuERROR && !(s.request == CLRSTATUS && !s.in()))
        return stall();
    if (s.in() && s.request == UPLOAD)
        return upload(s.value, data, s.length);
    if (!s.in() && s.request == DNLOAD)
        return dnload(s.value, data, s.length);
    if (!s.in() && s.request == CLRSTATUS) {
        if (state_ != dfuERROR)
            return stall();
        state_ = dfuIDLE;
        status_ = OK;
        return {Reply::data, 0};
    }
    // From dfuUPLOAD_IDLE, end_of_upload runs first, so the slow_read_ms delay happens on this
    // ABORT. From dfuDNLOAD_SYNC the pending block is dropped without being executed; from
    // dfuDNBUSY ABORT stalls.
    if (!s.in() && s.request == ABORT) {
        switch (state_) {
        case dfuIDLE:
        case dfuDNLOAD_SYNC:
        case dfuDNLOAD_IDLE:
        case dfuMANIFEST_SYNC:
        case dfuUPLOAD_IDLE:
            if (state_ == dfuUPLOAD_IDLE)
                end_of_upload();
            state_ = dfuIDLE;
            status_ = OK;
            return {Reply::data, 0};
        default:
            return stall();
        }
    }
    return stall();
}

// Carries out the command or write received by DNLOAD; called on the GETSTATUS that answers dfuDNBUSY.
// Returns the time it takes on a real unit.
long long Unit::execute_pending() {
    // Cleared on every run so an earlier failure is not reported for this one.
    busy_fails_ = false;
    busy_fail_status_ = OK;
    auto fail = [this](uint8_t status) {
        busy_fails_ = true;
        busy_fail_status_ = status;
    };
    const std::vector<uint8_t>& p = pending_;
    if (pending_block_ == 0) {
        if (p.empty())
            return 1;
        const uint8_t cmd = p[0];
        uint32_t addr = 0;
        // Little-endian address: {0x21, 0x00, 0x40, 0x00, 0x08} gives 0x08004000.
        if (p.size() == 5)
            addr = p[1] | (p[2] << 8) | (p[3] << 16) | (static_cast<uint32_t>(p[4]) << 24);
        if (cmd == 0x21 && p.size() == 5) {
            // On failure the pointer keeps its old value.
            if (!alt_holds(addr))
                fail(errADDRESS);
            else
                pointer_ = addr;
            trace("SET_ADDRESS 0x%08X", addr);
            return 1;
        }
        if (cmd == 0x41 && p.size() == 5) {
            trace("ERASE 0x%08X", addr);
            if (!(addr >= flash_base && addr - flash_base < flash_size)) {
                fail(errTARGET);
                return 1;
            }
            for (const Sector& s : flash_sectors()) {
                // Any address inside a sector erases the whole sector: flash_base + 0x4100 erases
                // the 16 KiB sector at flash_base + 0x4000 and reports 250 ms. A flash address
                // beyond the listed sectors returns 1 without erasing or failing.
                if (addr >= s.start && addr - s.start < s.size) {
                    if (knobs_.erase_fails || !erase_range(dir_, s.start, s.size))
                        fail(errTARGET);
                    return erase_time_ms(s.size);
                }
            }
            return 1;
        }
        // A one-byte 0x41 or 0x92 erases all of flash and reports 8000 ms; any other command or
        // length fails with errTARGET.
        if ((cmd == 0x41 || cmd == 0x92) && p.size() == 1) {
            trace(cmd == 0x41 ? "MASS ERASE" : "READ UNPROTECT");
            if (knobs_.erase_fails || !erase_range(dir_, flash_base, flash_size))
                fail(errTARGET);
            return 8000;
        }
        fail(errTARGET);
        return 1;
    }
    // Data block: wValue 2 is the pointer itself, each further block 2048 bytes on.
    const uint64_t addr64 = pointer_ + static_cast<uint64_t>(pending_block_ - 2) * block_size;
    const uint32_t addr = static_cast<uint32_t>(addr64);
    // Counts every data block, failed or not, in any area; download_fails and
    // vanishes_during_download both read it.
    ++data_writes_;
    trace("WRITE 0x%08X %zu bytes", addr, p.size());
    Area a;
    // Fails for unknown addresses, for the option and feature areas, which have no file, and for
    // blocks running past their area's end.
    if (addr64 > 0xFFFFFFFFu || !area_of(dir_, addr, &a) || a.file.empty() ||
        p.size() > a.size - (addr - a.base)) {
        fail(errADDRESS);
        return 1;
    }
    // download_fails: the image is cut off after its first block, leaving the flash half-written.
    if (knobs_.download_fails && a.base == flash_base && data_writes_ > 1) {
        fail(errTARGET);
        return 1;
    }
    if (!program_memory(dir_, addr, p.data(), static_cast<uint32_t>(p.size())))
        fail(errTARGET);
    // 32-bit words at about 16 us each.
    return std::max<long long>(1, static_cast<long long>(p.size() / 4) * 16 / 1000);
}

Reply Unit::get_status(uint8_t* data, uint16_t length) {
    // wLength under 6 stalls, since the reply is six bytes.
    if (length < 6)
        return stall();
    uint32_t poll = poll_ms_fast;
    uint8_t status = status_;
    switch (state_) {
    case dfuDNLOAD_SYNC: {
        // vanishes_during_download: the second flash block never arrives; the unit is gone for good.
        if (knobs_.vanishes_during_download && pending_block_ >= 2 && data_writes_ >= 1 &&
            pointer_ >= flash_base && pointer_ - flash_base < flash_size) {
            knobs_.never_returns = true;
            leave();
            return {Reply::gone, 0};
        }
        // The work runs once here. dfuDNBUSY is entered with status OK even if it failed; the
        // failure shows on a later GETSTATUS once the busy time has passed. With fast timing the
        // deadline is now.
        const long long ms = execute_pending();
        busy_until_us_ = now_mono_us() + (realistic() ? ms * 1000 : 0);
        state_ = dfuDNBUSY;
        status = OK;
        poll = realistic() ? static_cast<uint32_t>(ms) : poll_ms_fast;
        break;
    }
    case dfuDNBUSY: {
        const long long left_us = busy_until_us_ - now_mono_us();
        if (left_us > 0) {
            // Rounded up to whole ms, e.g. 1500 us left gives a poll of 2.
            poll = static_cast<uint32_t>((left_us + 999) / 1000);
            status = OK;
            break;
        }
        if (busy_fails_) {
            state_ = dfuERROR;
            status_ = busy_fail_status_;
        } else {
            state_ = dfuDNLOAD_IDLE;
            status_ = OK;
        }
        status = status_;
        break;
    }
    case dfuMANIFEST_SYNC:
        // With this knob the unit leaves without replying; otherwise it reports dfuMANIFEST and
        // leaves once the reply is built.
        if (knobs_.no_status_after_leave) {
            // The unit resets before it answers; the image is already in place.
            leave();
            return {Reply::no_reply, 0};
        }
        state_ = dfuMANIFEST;
        status = OK;
        break;
    default:
        break;
    }
    // Status, 24-bit little-endian poll timeout, state, then a zero string index.
    data[0] = status;
    data[1] = poll & 0xFF;
    data[2] = (poll >> 8) & 0xFF;
    data[3] = (poll >> 16) & 0xFF;
    data[4] = state_;
    data[5] = 0;
    if (state_ == dfuMANIFEST)
        leave();
    return {Reply::data, 6};
}

Reply Unit::upload(uint16_t block, uint8_t* data, uint16_t length) {
    if (state_ != dfuIDLE && state_ != dfuUPLOAD_IDLE)
        return stall();
    if (block == 0) {
        // GET_COMMAND: the commands this bootloader understands.
        static const uint8_t cmds[] = {0x00, 0x21, 0x41, 0x92};
        // Truncated to wLength; this block moves to dfuUPLOAD_IDLE without starting an upload
        // record.
        const uint16_t n = std::min<uint16_t>(length, sizeof cmds);
        memcpy(data, cmds, n);
        state_ = dfuUPLOAD_IDLE;
        return {Reply::data, n};
    }
    // Block 1 and blocks longer than block_size stall.
    if (block < 2 || length > block_size)
        return stall();
    const uint64_t addr64 = pointer_ + static_cast<uint64_t>(block - 2) * block_size;
    const uint32_t addr = static_cast<uint32_t>(addr64);
    Area a;
    const bool known = addr64 <= 0xFFFFFFFFu && area_of(dir_, addr, &a);
    // These faults hit only flash reads: upload_stall stalls every one, and vanishes_during_verify
    // lets block 2 through, then leaves on block 3 or later.
    if (known && a.base == flash_base) {
        if (knobs_.upload_stall)
            return stall();
        if (knobs_.vanishes_during_verify && block >= 3) {
            // Gone for good, as a unit that dropped off the bus in the middle of a read.
            knobs_.never_returns = true;
            leave();
            return {Reply::gone, 0};
        }
    }
    if (known && (a.base == otp_base || a.base == otp_lock_base) && knobs_.otp_read_fails)
        return stall();
    // A block that reaches past the end of the memory is stalled.
    const uint32_t n = known ? read_memory(dir_, addr, data, length) : 0;
    // Also stalls for unknown addresses, so a read must lie wholly inside memory; 2048 bytes
    // starting near the end of the last area stall.
    if (n < length)
        return stall();
    trace("UPLOAD 0x%08X %u -> %u", addr, length, n);
    // The first block after dfuIDLE starts a new record; upload_bytes_ then grows across blocks
    // for end_of_upload.
    if (state_ == dfuIDLE) {
        upload_start_ = addr;
        upload_bytes_ = 0;
    }
    upload_bytes_ += n;
    state_ = dfuUPLOAD_IDLE;
    return {Reply::data, static_cast<uint16_t>(n)};
}

// slow_read_ms: the read of the flash information block (exactly 2048 bytes from the flash start) takes
// that long once; the knob line is removed first, as the unit's state says it happens once.
void Unit::end_of_upload() {
    // Only an upload starting at flash_base that totalled exactly block_size triggers it; two
    // blocks (4096 bytes) do not. The knob is cleared in memory, which come_back keeps, and in the
    // knob file before sleeping, so it happens once.
    if (knobs_.slow_read_ms <= 0 || upload_start_ != flash_base || upload_bytes_ != block_size)
        return;
    const long long ms = knobs_.slow_read_ms;
    knobs_.slow_read_ms = 0;
    drop_knob_line(dir_ + "/knobs", "slow_read_ms");
    sleep_us(ms * 1000);
}

Reply Unit::dnload(uint16_t block, const uint8_t* data, uint16_t length) {
    // A zero-length DNLOAD leaves DFU mode: the next GETSTATUS moves to dfuMANIFEST and the unit
    // leaves.
    if (length == 0) {
        state_ = dfuMANIFEST_SYNC;
        trace("leave request");
        return {Reply::data, 0};
    }
    // Only stored here; nothing is written or erased until GETSTATUS runs execute_pending, and
    // refuses has already kept the length within block_size.
    pending_.assign(data, data + length);
    pending_block_ = block;
    state_ = dfuDNLOAD_SYNC;
    return {Reply::data, length};
}

} // namespace emulated_unit
