// A stand-in for libusb-1.0.so.0 that presents the units of $VELTARO_UNITS_DIR as STM32F4 system
// bootloaders in DFU mode, so that an unmodified dfu-util can run against them without hardware.
// Test fixture only: it is never shipped with the program.
#include "unit_model.h"

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace emulated_unit;

namespace {

// One full-speed control transfer: the setup and status stages take a frame, the data stage moves
// 64-byte packets at about four per frame, the pace of a full-speed bootloader's control pipe
// (a 2048-byte block in 9 ms, about 220 KiB/s for a read).
long long usb_time_us(uint16_t wLength) {
    const long long packets = (wLength + 63) / 64;
    return 1000 + packets * 250;
}

} // namespace

struct libusb_context {
    int dummy;
};

struct libusb_device {
    libusb_device(std::string dir, std::string serial, Knobs knobs)
        : unit(std::move(dir), std::move(serial), std::move(knobs)) {}
    int refs = 1;
    uint8_t bus = 1;
    std::vector<uint8_t> ports;
    uint8_t devnum = 7;
    bool gone = false;
    // The unit as this process sees it, its DfuSe state included.
    Unit unit;
};

struct libusb_device_handle {
    libusb_device* dev;
};

namespace {

libusb_context the_context{0};

// The unit left DFU mode: it stays off the (emulated) bus until absent_until, for every process.
void leave(libusb_device* d) {
    const long long until = d->unit.for_good() ? never_ms : now_epoch_ms() + d->unit.knobs().reappear_ms;
    write_text(d->unit.dir() + "/absent_until", std::to_string(until) + "\n");
    d->gone = true;
    trace("%s is absent until %lld", d->unit.serial().c_str(), until);
}

int standard_get_descriptor(libusb_device* d, uint16_t wValue, unsigned char* data, uint16_t wLength) {
    const uint8_t type = wValue >> 8, index = wValue & 0xFF;
    std::vector<uint8_t> desc;
    if (type == LIBUSB_DT_STRING) {
        if (index == 0) {
            desc = {0x04, 0x03, 0x09, 0x04};
        } else {
            const std::string s = string_descriptor(d->unit.knobs(), d->unit.serial(), index);
            if (s.empty())
                return LIBUSB_ERROR_PIPE;
            desc.push_back(static_cast<uint8_t>(2 + 2 * s.size()));
            desc.push_back(LIBUSB_DT_STRING);
            for (char c : s) {
                desc.push_back(static_cast<uint8_t>(c));
                desc.push_back(0);
            }
        }
    } else if (type == 0x21) {
        desc.assign(functional_descriptor, functional_descriptor + sizeof functional_descriptor);
    } else {
        return LIBUSB_ERROR_PIPE;
    }
    const uint16_t n = std::min<uint16_t>(wLength, static_cast<uint16_t>(desc.size()));
    memcpy(data, desc.data(), n);
    return n;
}

// The unit directories in byte order, as the C locale sorts them.
std::vector<std::string> unit_names(const std::string& base) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(base.c_str())) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.')
                continue;
            struct stat st {};
            if (stat((base + "/" + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                names.emplace_back(e->d_name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The n-th unit directory (from 0) sits on port 4 + n of hub 1-1 unless its knob says otherwise.
std::string unit_path(const Knobs& k, size_t index) {
    return k.path.empty() ? "1-1." + std::to_string(4 + index) : k.path;
}

// list_fails_once concerns the next listing only, not a read or download that comes first.
bool is_listing_run() {
    std::string cmdline;
    if (!read_text("/proc/self/cmdline", &cmdline))
        return false;
    size_t pos = cmdline.find('\0'); // skip the program's name
    while (pos != std::string::npos && pos + 1 < cmdline.size()) {
        const size_t end = cmdline.find('\0', pos + 1);
        const std::string arg = cmdline.substr(pos + 1, end == std::string::npos ? end : end - pos - 1);
        if (arg == "-l" || arg == "--list")
            return true;
        pos = end;
    }
    return false;
}

} // namespace

extern "C" {

// Knob files are checked here, where a failure makes dfu-util stop with "unable to initialize libusb"
// (exit 74); a failing device list would only make it free an uninitialised pointer.
int LIBUSB_CALL libusb_init(libusb_context** ctx) {
    const std::string base = units_dir() + "/units";
    bool glitch = false;
    const std::vector<std::string> names = unit_names(base);
    std::vector<std::pair<std::string, std::string>> paths; // of the present units: path, directory
    const long long now = now_epoch_ms();
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        const std::string knobs = base + "/" + name + "/knobs";
        Knobs k;
        if (!parse_knobs(knobs, &k))
            return LIBUSB_ERROR_OTHER;
        // One port holds one device: a scenario that plugs two into one is broken.
        if (now >= absent_until(base + "/" + name)) {
            const std::string path = unit_path(k, i);
            for (const auto& [other_path, other] : paths)
                if (other_path == path) {
                    fprintf(stderr, "units %s and %s are both present on path %s\n", other.c_str(),
                            name.c_str(), path.c_str());
                    return LIBUSB_ERROR_OTHER;
                }
            paths.emplace_back(path, name);
        }
        if (k.list_fails_once && is_listing_run()) {
            drop_knob_line(knobs, "list_fails_once");
            glitch = true;
        }
    }
    if (glitch) {
        // What a passing failure of libusb's start-up looks like (its udev scan or event monitor):
        // it comes before any device is looked at.
        trace("list_fails_once: libusb_init fails");
        return LIBUSB_ERROR_OTHER;
    }
    if (ctx)
        *ctx = &the_context;
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_exit(libusb_context*) {}

int LIBUSB_CALL libusb_set_option(libusb_context*, enum libusb_option, ...) {
    return LIBUSB_SUCCESS;
}

const struct libusb_version* LIBUSB_CALL libusb_get_version(void) {
    static const libusb_version v = {1, 0, 26, 11724, " (emulated unit)", "https://libusb.info"};
    return &v;
}

const char* LIBUSB_CALL libusb_error_name(int errcode) {
    switch (errcode) {
    case LIBUSB_SUCCESS:
        return "LIBUSB_SUCCESS";
    case LIBUSB_ERROR_IO:
        return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM:
        return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS:
        return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE:
        return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND:
        return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY:
        return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT:
        return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW:
        return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE:
        return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED:
        return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM:
        return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER:
        return "LIBUSB_ERROR_OTHER";
    default:
        return "**UNKNOWN**";
    }
}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context*, libusb_device*** list) {
    const std::string base = units_dir() + "/units";
    const std::vector<std::string> names = unit_names(base);
    // dfu-util frees the list even when this fails: give it nothing to free rather than garbage.
    *list = nullptr;
    std::vector<libusb_device*> devs;
    const long long now = now_epoch_ms();
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string dir = base + "/" + names[i];
        Knobs k;
        if (!parse_knobs(dir + "/knobs", &k)) {
            for (libusb_device* d : devs)
                delete d;
            return LIBUSB_ERROR_OTHER;
        }
        if (now < absent_until(dir))
            continue;
        const int devnum = k.devnum >= 0 ? k.devnum : 7 + static_cast<int>(i);
        const std::string path = unit_path(k, i);
        const std::string serial = k.serial.empty() ? names[i] : k.serial;
        auto* d = new libusb_device(dir, serial, std::move(k));
        parse_path(path, &d->bus, &d->ports);
        d->devnum = static_cast<uint8_t>(devnum);
        devs.push_back(d);
    }
    auto** out = static_cast<libusb_device**>(calloc(devs.size() + 1, sizeof(libusb_device*)));
    if (!out)
        return LIBUSB_ERROR_NO_MEM;
    // dfu-util prints the devices in the reverse of this order; reversed here, its listing follows
    // the directory names.
    std::copy(devs.rbegin(), devs.rend(), out);
    *list = out;
    trace("%zu unit(s) present", devs.size());
    return static_cast<ssize_t>(devs.size());
}

libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* dev) {
    ++dev->refs;
    return dev;
}

void LIBUSB_CALL libusb_unref_device(libusb_device* dev) {
    if (dev && --dev->refs == 0)
        delete dev;
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref_devices) {
    if (!list)
        return;
    if (unref_devices)
        for (libusb_device** p = list; *p; ++p)
            libusb_unref_device(*p);
    free(list);
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device*, struct libusb_device_descriptor* desc) {
    *desc = {};
    desc->bLength = 18;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->bcdUSB = 0x0100;
    desc->bMaxPacketSize0 = 64;
    desc->idVendor = 0x0483;
    desc->idProduct = 0xDF11;
    desc->bcdDevice = 0x2200;
    desc->iManufacturer = 1;
    desc->iProduct = 2;
    desc->iSerialNumber = 3;
    desc->bNumConfigurations = 1;
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device* dev, uint8_t config_index,
                                             struct libusb_config_descriptor** config) {
    if (config_index != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    const int alts = alt_count(dev->unit.knobs());
    // One allocation: the configuration, its interface, the alt settings and the functional descriptor.
    const size_t bytes = sizeof(libusb_config_descriptor) + sizeof(libusb_interface) +
                         alts * sizeof(libusb_interface_descriptor) + 9;
    auto* mem = static_cast<unsigned char*>(calloc(1, bytes));
    if (!mem)
        return LIBUSB_ERROR_NO_MEM;
    auto* cfg = reinterpret_cast<libusb_config_descriptor*>(mem);
    auto* intf = reinterpret_cast<libusb_interface*>(mem + sizeof(libusb_config_descriptor));
    auto* alt = reinterpret_cast<libusb_interface_descriptor*>(mem + sizeof(libusb_config_descriptor) +
                                                               sizeof(libusb_interface));
    auto* func = mem + sizeof(libusb_config_descriptor) + sizeof(libusb_interface) +
                 alts * sizeof(libusb_interface_descriptor);
    memcpy(func, functional_descriptor, sizeof functional_descriptor);
    cfg->bLength = 9;
    cfg->bDescriptorType = LIBUSB_DT_CONFIG;
    cfg->wTotalLength = static_cast<uint16_t>(9 + 9 * alts + 9);
    cfg->bNumInterfaces = 1;
    cfg->bConfigurationValue = 1;
    cfg->iConfiguration = 0;
    cfg->bmAttributes = 0xC0;
    cfg->MaxPower = 0x32;
    cfg->interface = intf;
    intf->altsetting = alt;
    intf->num_altsetting = alts;
    for (int n = 0; n < alts; ++n) {
        alt[n].bLength = 9;
        alt[n].bDescriptorType = LIBUSB_DT_INTERFACE;
        alt[n].bInterfaceNumber = 0;
        alt[n].bAlternateSetting = static_cast<uint8_t>(n);
        alt[n].bNumEndpoints = 0;
        alt[n].bInterfaceClass = 0xFE;
        alt[n].bInterfaceSubClass = 0x01;
        alt[n].bInterfaceProtocol = 0x02;
        alt[n].iInterface = static_cast<uint8_t>(4 + n);
    }
    alt[alts - 1].extra = func;
    alt[alts - 1].extra_length = 9;
    *config = cfg;
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor* config) {
    free(config);
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device* dev) {
    return dev->bus;
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* dev) {
    return dev->devnum;
}

int LIBUSB_CALL libusb_get_port_numbers(libusb_device* dev, uint8_t* port_numbers, int port_numbers_len) {
    const int n = static_cast<int>(dev->ports.size());
    if (port_numbers_len < n)
        return LIBUSB_ERROR_OVERFLOW;
    std::copy(dev->ports.begin(), dev->ports.end(), port_numbers);
    return n;
}

int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** handle) {
    if (dev->gone || now_epoch_ms() < absent_until(dev->unit.dir()))
        return LIBUSB_ERROR_NO_DEVICE;
    // The device node is there but not writable for this user (no udev rule).
    if (dev->unit.knobs().access_denied)
        return LIBUSB_ERROR_ACCESS;
    *handle = new libusb_device_handle{libusb_ref_device(dev)};
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* handle) {
    if (!handle)
        return;
    libusb_unref_device(handle->dev);
    delete handle;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* handle, int interface_number) {
    if (handle->dev->gone)
        return LIBUSB_ERROR_NO_DEVICE;
    // Another program (or a kernel driver) holds the interface.
    if (handle->dev->unit.knobs().busy)
        return LIBUSB_ERROR_BUSY;
    return interface_number == 0 ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* handle, int interface_number) {
    if (handle->dev->gone)
        return LIBUSB_ERROR_NO_DEVICE;
    return interface_number == 0 ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_set_interface_alt_setting(libusb_device_handle* handle, int interface_number,
                                                 int alternate_setting) {
    libusb_device* d = handle->dev;
    if (d->gone)
        return LIBUSB_ERROR_NO_DEVICE;
    if (interface_number != 0 || alternate_setting < 0 || alternate_setting >= alt_count(d->unit.knobs()))
        return LIBUSB_ERROR_NOT_FOUND;
    d->unit.select_alt(alternate_setting);
    return LIBUSB_SUCCESS;
}

// A reset makes the bootloader start the application, like "leave".
int LIBUSB_CALL libusb_reset_device(libusb_device_handle* handle) {
    if (!handle->dev->gone) {
        handle->dev->unit.leave();
        leave(handle->dev);
    }
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* handle, uint8_t request_type, uint8_t bRequest,
                                        uint16_t wValue, uint16_t wIndex, unsigned char* data,
                                        uint16_t wLength, unsigned int) {
    libusb_device* d = handle->dev;
    if (d->gone)
        return LIBUSB_ERROR_NO_DEVICE;
    if (realistic())
        sleep_us(usb_time_us(wLength));
    if (request_type == 0x80 && bRequest == LIBUSB_REQUEST_GET_DESCRIPTOR)
        return standard_get_descriptor(d, wValue, data, wLength);
    const Reply reply = d->unit.control({request_type, bRequest, wValue, wIndex, wLength}, data);
    if (d->unit.left())
        leave(d);
    switch (reply.kind) {
    case Reply::data:
        return reply.length;
    case Reply::stall:
        return LIBUSB_ERROR_PIPE;
    case Reply::gone:
        return LIBUSB_ERROR_NO_DEVICE;
    case Reply::no_reply:
        return LIBUSB_ERROR_IO;
    }
    return LIBUSB_ERROR_OTHER;
}

} // extern "C"
