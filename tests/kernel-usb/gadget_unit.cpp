// A unit in USB DFU mode on a USB device controller of the running kernel (in the tests, dummy_hcd in a
// QEMU guest): a configfs gadget 0483:df11 with one FunctionFS function that this program serves. The
// unit itself (memory in the unit directory's files, DfuSe protocol, knobs) is the emulated unit's model,
// so the host's kernel, usbfs, udev and libusb see the same unit that the libusb stand-in shows above them.
//
//   gadget_unit [--udc NAME] UNIT_DIR
//
// Needs root, configfs at /sys/kernel/config and the modules libcomposite and usb_f_fs. NAME defaults to
// the first controller in /sys/class/udc. "leave" unbinds the gadget from its controller (the unit drops
// off the bus) and binds it again after reappear_ms: the host enumerates it anew, with a new device number.
// Ends on SIGTERM or SIGINT, unplugging the unit and removing its gadget. Says what happens on standard
// error, one line each: "SERIAL on UDC: plugged in", "SERIAL leaves DFU mode", "SERIAL is back",
// "SERIAL is gone for good", "SERIAL unplugged".
#include "gadget_protocol.h"
#include "unit_model.h"

#include <linux/usb/functionfs.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace emulated_unit;

namespace {

const std::string configfs = "/sys/kernel/config/usb_gadget";
const std::string mounts = "/run/gadget_unit";
// How long the unit takes to start its application after answering dfuMANIFEST: the host's status
// stage of that last request completes before the unit drops off the bus.
constexpr long long settle_ms = 100;

volatile sig_atomic_t stop_requested = 0;

void on_signal(int) {
    stop_requested = 1;
}

void say(const std::string& text) {
    fprintf(stderr, "gadget_unit: %s\n", text.c_str());
    fflush(stderr);
}

bool write_file(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

bool write_all(int fd, const std::vector<uint8_t>& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Sleeps, but not past a stop request.
void pause_ms(long long ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    while (!stop_requested && nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::string first_udc() {
    std::string name;
    if (DIR* dir = opendir("/sys/class/udc")) {
        while (const dirent* e = readdir(dir))
            if (e->d_name[0] != '.' && (name.empty() || name > e->d_name))
                name = e->d_name;
        closedir(dir);
    }
    return name;
}

class Gadget {
public:
    Gadget(std::string udc, std::string serial)
        : udc_(std::move(udc)), serial_(std::move(serial)), name_("unit-" + safe(udc_)),
          dir_(configfs + "/" + name_), mount_(mounts + "/" + name_) {}
    ~Gadget() { remove(); }

    // The gadget with its function, the function's ep0 opened and its descriptors written.
    bool make(const Knobs& knobs) {
        remove(); // what an earlier run on this controller may have left
        const std::string function = dir_ + "/functions/ffs." + name_;
        const std::string config = dir_ + "/configs/c.1";
        const bool made =
            mkdir(dir_.c_str(), 0755) == 0 && write_file(dir_ + "/idVendor", "0x0483") &&
            write_file(dir_ + "/idProduct", "0xdf11") && write_file(dir_ + "/bcdDevice", "0x2200") &&
            mkdir((dir_ + "/strings/0x409").c_str(), 0755) == 0 &&
            write_file(dir_ + "/strings/0x409/manufacturer", string_descriptor(knobs, serial_, 1)) &&
            write_file(dir_ + "/strings/0x409/product", string_descriptor(knobs, serial_, 2)) &&
            write_file(dir_ + "/strings/0x409/serialnumber", serial_) && mkdir(config.c_str(), 0755) == 0 &&
            write_file(config + "/bmAttributes", "0xc0") && write_file(config + "/MaxPower", "100") &&
            mkdir(function.c_str(), 0755) == 0 &&
            symlink(function.c_str(), (config + "/ffs." + name_).c_str()) == 0;
        if (!made)
            return fail("cannot make the gadget in " + dir_);
        if (mkdir(mounts.c_str(), 0755) != 0 && errno != EEXIST)
            return fail("cannot make " + mounts);
        if (mkdir(mount_.c_str(), 0755) != 0 && errno != EEXIST)
            return fail("cannot make " + mount_);
        if (mount(name_.c_str(), mount_.c_str(), "functionfs", 0, nullptr) != 0)
            return fail("cannot mount FunctionFS " + name_ + " on " + mount_);
        mounted_ = true;
        ep0_ = open((mount_ + "/ep0").c_str(), O_RDWR | O_CLOEXEC);
        if (ep0_ < 0)
            return fail("cannot open " + mount_ + "/ep0");
        if (!write_all(ep0_, gadget::descriptors(knobs)))
            return fail("FunctionFS refused the descriptors");
        if (!write_all(ep0_, gadget::strings(knobs)))
            return fail("FunctionFS refused the strings");
        return true;
    }

    // Plugged into the controller's port, or pulled out of it.
    bool plug(bool in) {
        if (in == bound_)
            return true;
        if (!write_file(dir_ + "/UDC", in ? udc_ : "\n"))
            return fail(std::string("cannot ") + (in ? "bind the gadget to " : "unbind the gadget from ") +
                        udc_);
        bound_ = in;
        return true;
    }

    int ep0() const { return ep0_; }

    void remove() {
        plug(false);
        if (ep0_ >= 0)
            close(ep0_);
        ep0_ = -1;
        if (mounted_ && umount(mount_.c_str()) != 0)
            say("cannot unmount " + mount_ + ": " + strerror(errno));
        mounted_ = false;
        rmdir(mount_.c_str());
        struct stat st {};
        if (stat(dir_.c_str(), &st) != 0)
            return;
        // A gadget left by an earlier run may still be bound.
        write_file(dir_ + "/UDC", "\n");
        unlink((dir_ + "/configs/c.1/ffs." + name_).c_str());
        rmdir((dir_ + "/configs/c.1").c_str());
        rmdir((dir_ + "/functions/ffs." + name_).c_str());
        rmdir((dir_ + "/strings/0x409").c_str());
        if (rmdir(dir_.c_str()) != 0)
            say("cannot remove " + dir_ + ": " + strerror(errno));
    }

private:
    static std::string safe(const std::string& text) {
        std::string out = text;
        for (char& c : out)
            if (!(isalnum(static_cast<unsigned char>(c)) || c == '-'))
                c = '_';
        return out;
    }

    bool fail(const std::string& what) {
        say(what + ": " + strerror(errno));
        return false;
    }

    std::string udc_, serial_, name_, dir_, mount_;
    int ep0_ = -1;
    bool mounted_ = false;
    bool bound_ = false;
};

Setup setup_of(const usb_ctrlrequest& r) {
    return {r.bRequestType, r.bRequest, static_cast<uint16_t>(le16toh(r.wValue)),
            static_cast<uint16_t>(le16toh(r.wIndex)), static_cast<uint16_t>(le16toh(r.wLength))};
}

// Carries out one answer on ep0. A stall comes back as EL2HLT; a request the host gave up meanwhile
// as EIDRM.
void carry_out(Gadget& gadget, Unit& unit, const Setup& setup, const gadget::Ep0& step) {
    ssize_t n = 0;
    std::vector<uint8_t> data(step.length);
    do {
        if (step.op == gadget::Ep0::write)
            n = write(gadget.ep0(), step.data.data(), step.data.size());
        else if (step.op == gadget::Ep0::read)
            n = read(gadget.ep0(), data.data(), data.size());
    } while (n < 0 && errno == EINTR && !stop_requested);
    if (n < 0 && !(step.stall && errno == EL2HLT)) {
        trace("ep0 %s: %s", step.op == gadget::Ep0::write ? "write" : "read", strerror(errno));
        return;
    }
    if (step.takes_data && !gadget::on_data(unit, setup, data))
        say("the unit refused the data of request " + std::to_string(setup.request) + " after taking them");
}

int serve(Gadget& gadget, Unit& unit, const std::string& udc) {
    unit.accept_any_alt(); // FunctionFS does not say which alternate setting the host chose
    if (!gadget.plug(true))
        return 1;
    say(unit.serial() + " on " + udc + ": plugged in");
    usb_functionfs_event events[4];
    while (!stop_requested) {
        const ssize_t n = read(gadget.ep0(), events, sizeof events);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            say(std::string("reading ep0 failed: ") + strerror(errno));
            return 1;
        }
        for (size_t i = 0; i < static_cast<size_t>(n) / sizeof events[0] && !stop_requested; ++i) {
            const usb_functionfs_event& event = events[i];
            if (event.type == FUNCTIONFS_ENABLE || event.type == FUNCTIONFS_DISABLE) {
                unit.select_alt(0); // a new configuration or alternate setting: the state starts over
                continue;
            }
            if (event.type != FUNCTIONFS_SETUP)
                continue;
            const Setup setup = setup_of(event.u.setup);
            const gadget::Ep0 step = gadget::on_setup(unit, setup);
            carry_out(gadget, unit, setup, step);
            if (!unit.left())
                continue;
            if (step.op != gadget::Ep0::nothing)
                pause_ms(settle_ms);
            if (!gadget.plug(false))
                return 1;
            if (unit.for_good()) {
                say(unit.serial() + " is gone for good");
                while (!stop_requested)
                    pause();
                return 0;
            }
            say(unit.serial() + " leaves DFU mode");
            pause_ms(unit.knobs().reappear_ms);
            unit.come_back();
            if (stop_requested || !gadget.plug(true))
                return stop_requested ? 0 : 1;
            say(unit.serial() + " is back");
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string udc, unit_dir;
    bool usage = false;
    for (int i = 1; i < argc && !usage; ++i) {
        const std::string arg = argv[i];
        if (arg == "--udc" && i + 1 < argc)
            udc = argv[++i];
        else if (unit_dir.empty() && !arg.empty() && arg[0] != '-')
            unit_dir = arg;
        else
            usage = true;
    }
    if (usage || unit_dir.empty()) {
        fprintf(stderr, "usage: gadget_unit [--udc NAME] UNIT_DIR\n");
        return 2;
    }
    if (udc.empty())
        udc = first_udc();
    if (udc.empty()) {
        say("no USB device controller in /sys/class/udc (modprobe dummy_hcd)");
        return 1;
    }
    Knobs knobs;
    if (!parse_knobs(unit_dir + "/knobs", &knobs))
        return 2;
    // What the host's kernel decides, or what only the libusb stand-in can fake.
    for (const std::string& key : knobs.set)
        if (key == "devnum" || key == "path" || key == "access_denied" || key == "busy" ||
            key == "list_fails_once") {
            say("knob " + key + " has no meaning on a USB gadget (the host's kernel and udev decide it)");
            return 2;
        }
    std::string serial = knobs.serial;
    if (serial.empty()) {
        const size_t slash = unit_dir.find_last_of('/', unit_dir.size() - 2);
        serial = unit_dir.substr(slash == std::string::npos ? 0 : slash + 1);
        while (!serial.empty() && serial.back() == '/')
            serial.pop_back();
    }
    if (!valid_serial(serial)) {
        say("the serial '" + serial + "' cannot be a USB string descriptor");
        return 2;
    }

    struct sigaction action {};
    action.sa_handler = on_signal; // without SA_RESTART: a blocked read of ep0 returns
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    Unit unit(unit_dir, serial, knobs);
    Gadget gadget(udc, serial);
    if (!gadget.make(knobs))
        return 1;
    const int status = serve(gadget, unit, udc);
    gadget.remove();
    say(serial + " unplugged");
    return status;
}
