// gs_usb adapters reached through libusb: enumeration, who holds a device, claiming and the raw
// transfers. Nothing here is protocol; gs_usb.cpp speaks it over these transfers.
#include <libusb.h>

#include <array>
#include <cmath>
#include <filesystem>

#include "can/candle_api_bus.h"

namespace {

// Applies to every control request; only the bulk transfers take a timeout from the caller.
constexpr unsigned CONTROL_TIMEOUT_MS = 1000;
// The casts are there because combining enumerators of different enums directly is deprecated in
// C++20.
constexpr uint8_t REQUEST_OUT = unsigned(LIBUSB_ENDPOINT_OUT) |
                                unsigned(LIBUSB_REQUEST_TYPE_VENDOR) |
                                unsigned(LIBUSB_RECIPIENT_INTERFACE);
constexpr uint8_t REQUEST_IN = unsigned(LIBUSB_ENDPOINT_IN) | unsigned(LIBUSB_REQUEST_TYPE_VENDOR) |
                               unsigned(LIBUSB_RECIPIENT_INTERFACE);

// candleLight, CANable and the other gs_usb firmwares.
constexpr std::array<std::pair<uint16_t, uint16_t>, 4> GS_USB_IDS = {{
    {0x1D50, 0x606F},
    {0x1209, 0x2323},
    {0x1CD2, 0x606F},
    {0x16D0, 0x10B8},
}};

bool is_gs_usb(const libusb_device_descriptor& d) {
    for (const auto& [vid, pid] : GS_USB_IDS)
        if (d.idVendor == vid && d.idProduct == pid) return true;
    return false;
}

std::string usb_error(int code) {
    return libusb_strerror(libusb_error(code));
}

// Owns one libusb session. Devices and transports share it through a shared_ptr, so libusb_exit
// runs only after the last of them has closed its handle or dropped its device reference.
struct Context {
    libusb_context* ctx = nullptr;
    Context() {
        if (libusb_init(&ctx) != 0) throw BusError("无法加载libusb运行库");
    }
    ~Context() { libusb_exit(ctx); }
};

unsigned to_ms(double seconds) {
    // libusb takes a timeout of 0 as "wait without limit", so short waits are raised to 1 ms:
    // 0.0004 s rounds to 0 and becomes 1, while 0.25 s gives 250. `seconds` must not be negative.
    return std::max(1u, unsigned(std::lround(seconds * 1000)));
}

// Shared by the claimed transport and the unclaimed query. The index argument 0 addresses
// interface 0, and `length` must fit the 16-bit length field of a control request.
Bytes vendor_in(libusb_device_handle* handle, uint8_t request, uint16_t value, size_t length) {
    Bytes data(length);
    const int rc = libusb_control_transfer(handle, REQUEST_IN, request, value, 0, data.data(),
                                           uint16_t(length), CONTROL_TIMEOUT_MS);
    if (rc < 0) throw BusError("CANable2控制请求失败: " + usb_error(rc));
    // A device may answer with fewer bytes than asked; the result shrinks to what came, and
    // callers check its size.
    data.resize(size_t(rc));
    return data;
}

// Why libusb_open refused a device.
gs_usb::Occupancy refused_open(int rc) {
    switch (rc) {
        case LIBUSB_ERROR_BUSY:
            return {gs_usb::Holder::OTHER_PROGRAM, {}};
        case LIBUSB_ERROR_ACCESS:
#ifdef _WIN32
            // WinUSB lets one program at a time open a device and answers the others so.
            return {gs_usb::Holder::OTHER_PROGRAM, {}};
#else
            return {gs_usb::Holder::NO_PERMISSION, {}};
#endif
        default:
            return {gs_usb::Holder::UNREACHABLE, usb_error(rc)};
    }
}

// The name of the driver bound to interface 0, where the system tells it (Linux sysfs);
// "usbfs" when a program has claimed the interface.
std::string interface_driver(libusb_device* device) {
#ifdef __linux__
    // USB allows a chain of at most seven ports, so eight entries are enough.
    uint8_t ports[8];
    const int depth = libusb_get_port_numbers(device, ports, sizeof ports);
    // A root hub has no port path, and errors are negative; neither leads to an interface name.
    if (depth <= 0) return {};
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != 0 || !config) return {};
    std::string name = std::to_string(libusb_get_bus_number(device)) + "-";
    // Builds the sysfs name of the interface: bus 1, ports 2 and 4, configuration 1 give
    // "1-2.4:1.0".
    for (int i = 0; i < depth; ++i) name += (i ? "." : "") + std::to_string(ports[i]);
    name += ":" + std::to_string(config->bConfigurationValue) + ".0";
    libusb_free_config_descriptor(config);
    std::error_code error;
    const auto target =
        std::filesystem::read_symlink("/sys/bus/usb/devices/" + name + "/driver", error);
    // The link points at the driver's directory, whose last component is the name. With no driver
    // bound there is no link, and the error turns into an empty name.
    return error ? std::string() : target.filename().string();
#else
    (void)device;
    return {};
#endif
}

// Who holds interface 0 of an opened (not claimed) device.
gs_usb::Occupancy occupancy(libusb_device* device, libusb_device_handle* handle) {
    const std::string driver = interface_driver(device);
    // Compared with exactly 1, because a negative result, as on a platform without this query,
    // must not count as a kernel driver.
    if (libusb_kernel_driver_active(handle, 0) == 1) return {gs_usb::Holder::KERNEL_DRIVER, driver};
    // Needed as a separate test since libusb does not count usbfs as a kernel driver.
    if (driver == "usbfs") return {gs_usb::Holder::OTHER_PROGRAM, {}};
    return {};
}

// Owns an opened and claimed handle for its whole life: the constructor either gets both or closes
// what it opened and throws.
class LibusbTransport : public gs_usb::Transport {
  public:
    LibusbTransport(std::shared_ptr<Context> context, libusb_device* device)
        : context_(std::move(context)) {
        const int rc = libusb_open(device, &handle_);
        if (rc != 0) throw BusError(gs_usb::open_refusal(refused_open(rc)));
        // No automatic detach: a kernel driver keeps its interface and the claim fails instead.
        const int claim = libusb_claim_interface(handle_, 0);
        if (claim != 0) {
            // Asked while the handle is still open, since the driver query needs it.
            gs_usb::Occupancy why = occupancy(device, handle_);
            // When the queries find no holder, the claim's own error decides between a busy
            // interface and any other failure.
            if (why.holder == gs_usb::Holder::NOBODY)
                why = claim == LIBUSB_ERROR_BUSY
                          ? gs_usb::Occupancy{gs_usb::Holder::OTHER_PROGRAM, {}}
                          : gs_usb::Occupancy{gs_usb::Holder::UNREACHABLE, usb_error(claim)};
            // The destructor does not run when the constructor throws, so the handle has to be
            // closed here.
            libusb_close(handle_);
            throw BusError(gs_usb::open_refusal(why));
        }
        find_endpoints(device);
    }
    ~LibusbTransport() override {
        // The interface is given back before its handle closes. Both happen before context_ is
        // released, since members are destroyed after this body.
        libusb_release_interface(handle_, 0);
        libusb_close(handle_);
    }

    void control_out(uint8_t request, uint16_t channel, const Bytes& data) override {
        // libusb takes a non-const buffer even for outgoing data, hence the copy; bulk_out does
        // the same.
        Bytes copy = data;
        const int rc =
            libusb_control_transfer(handle_, REQUEST_OUT, request, channel, 0, copy.data(),
                                    uint16_t(copy.size()), CONTROL_TIMEOUT_MS);
        if (rc < 0) throw BusError("CANable2控制请求失败: " + usb_error(rc));
    }
    Bytes control_in(uint8_t request, uint16_t channel, size_t length) override {
        return vendor_in(handle_, request, channel, length);
    }
    void bulk_out(const Bytes& data, double timeout) override {
        Bytes copy = data;
        int sent = 0;
        const int rc = libusb_bulk_transfer(handle_, ep_out_, copy.data(), int(copy.size()), &sent,
                                            to_ms(timeout));
        if (rc != 0) throw BusError("CANable2发送失败: " + usb_error(rc));
    }
    std::optional<Bytes> bulk_in(double timeout) override {
        // 80 bytes: the 12-byte header, 64 data bytes and the 4-byte time stamp, which is all that
        // decode_frame reads.
        Bytes data(gs_usb::FD_FRAME_SIZE);
        int got = 0;
        const int rc = libusb_bulk_transfer(handle_, ep_in_, data.data(), int(data.size()), &got,
                                            to_ms(timeout));
        // A timeout may still have delivered some bytes. Only an empty one means that nothing
        // arrived; otherwise the bytes are passed on below.
        if (rc == LIBUSB_ERROR_TIMEOUT && got == 0) return std::nullopt;
        if (rc != 0 && rc != LIBUSB_ERROR_TIMEOUT)
            throw BusError("CANable2接收失败: " + usb_error(rc));
        data.resize(size_t(got));
        return data;
    }

  private:
    // Looks up the bulk endpoints in the first alternate setting of interface 0. It reports no
    // failure: a direction it cannot find keeps the default address of its member.
    void find_endpoints(libusb_device* device) {
        libusb_config_descriptor* config = nullptr;
        if (libusb_get_active_config_descriptor(device, &config) != 0 || !config) return;
        if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0) {
            const auto& alt = config->interface[0].altsetting[0];
            for (int i = 0; i < alt.bNumEndpoints; ++i) {
                const auto& ep = alt.endpoint[i];
                // The low two bits of the attributes hold the transfer type.
                if ((ep.bmAttributes & 0x3) != LIBUSB_TRANSFER_TYPE_BULK) continue;
                // The top bit of the address is the direction: 0x81 is endpoint 1 IN, 0x02 is
                // endpoint 2 OUT.
                if (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN)
                    ep_in_ = ep.bEndpointAddress;
                else
                    ep_out_ = ep.bEndpointAddress;
            }
        }
        libusb_free_config_descriptor(config);
    }

    std::shared_ptr<Context> context_;
    libusb_device_handle* handle_ = nullptr;
    uint8_t ep_in_ = 0x81, ep_out_ = 0x02;
};

std::string string_descriptor(libusb_device_handle* h, uint8_t index) {
    // Index 0 is how a descriptor says that it has no such string.
    if (!index) return {};
    unsigned char text[256];
    // Characters outside ASCII come back as '?'. A failed read gives an empty string, so a device
    // without a readable name is still listed.
    const int n = libusb_get_string_descriptor_ascii(h, index, text, sizeof text);
    return n > 0 ? std::string(reinterpret_cast<char*>(text), size_t(n)) : std::string();
}

// A handle opened without claiming anything, closed at once so that it never stands in the way
// of another program.
struct Peek {
    // Must stay declared before rc: members are initialized in this order, and opening the device
    // in rc's initializer fills the handle. The other way round, the handle would be set back to
    // null afterwards.
    libusb_device_handle* handle = nullptr;
    int rc;
    explicit Peek(libusb_device* device) : rc(libusb_open(device, &handle)) {}
    ~Peek() {
        // There is a handle to close only when the open succeeded.
        if (rc == 0) libusb_close(handle);
    }
    // A copy would close the same handle twice.
    Peek(const Peek&) = delete;
    Peek& operator=(const Peek&) = delete;
};

// An attached device that is opened afresh for each question and not kept open in between. Its own
// libusb reference keeps device_ valid after the enumeration list has been freed.
class LibusbDevice : public gs_usb::UsbDevice {
  public:
    LibusbDevice(std::shared_ptr<Context> context, libusb_device* device,
                 const libusb_device_descriptor& descriptor)
        : context_(std::move(context)),
          device_(libusb_ref_device(device)),
          descriptor_(descriptor) {}
    // Runs while context_ still exists, as members go after the destructor's body.
    ~LibusbDevice() override { libusb_unref_device(device_); }
    // A copy would drop a reference it never took.
    LibusbDevice(const LibusbDevice&) = delete;
    LibusbDevice& operator=(const LibusbDevice&) = delete;

    gs_usb::UsbIdentity identity() const override {
        return {descriptor_.idVendor, descriptor_.idProduct, libusb_get_bus_number(device_),
                libusb_get_device_address(device_)};
    }
    gs_usb::Inspection inspect() override {
        gs_usb::Inspection seen;
        Peek peek(device_);
        if (peek.rc != 0) {
            // Without a handle the strings cannot be read, so product and serial stay empty.
            seen.occupancy = refused_open(peek.rc);
            return seen;
        }
        seen.occupancy = occupancy(device_, peek.handle);
        // Standard descriptor requests go to the device, not to the interface its holder owns.
        seen.product = string_descriptor(peek.handle, descriptor_.iProduct);
        seen.serial = string_descriptor(peek.handle, descriptor_.iSerialNumber);
        return seen;
    }
    Bytes query(uint8_t request, uint16_t value, size_t length) override {
        // The handle lives for this one request and is closed even when vendor_in throws.
        Peek peek(device_);
        if (peek.rc != 0) throw BusError(usb_error(peek.rc));
        return vendor_in(peek.handle, request, value, length);
    }
    std::unique_ptr<gs_usb::Transport> claim() override {
        // The transport gets its own share of the context and may outlive this object.
        return std::make_unique<LibusbTransport>(context_, device_);
    }

  private:
    std::shared_ptr<Context> context_;
    libusb_device* device_;
    libusb_device_descriptor descriptor_;
};

// Calls `visit` for each gs_usb device in enumeration order.
template <class Visit>
void for_each_gs_usb(const std::shared_ptr<Context>& context, Visit visit) {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context->ctx, &list);
    if (count < 0) throw BusError(usb_error(int(count)));
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor d{};
        // A device whose descriptor cannot be read is skipped, and the rest are still visited.
        if (libusb_get_device_descriptor(list[i], &d) == 0 && is_gs_usb(d)) visit(list[i], d);
    }
    // The 1 also drops the list's reference to each device, so a visitor that keeps the pointer
    // must take its own, as LibusbDevice does.
    libusb_free_device_list(list, 1);
}

}  // namespace

std::vector<gs_usb::DeviceEntry> list_libusb_candle_devices() {
    // Lives on after the return: each entry's `open` holds its device, which holds the context.
    auto context = std::make_shared<Context>();
    std::vector<std::shared_ptr<gs_usb::UsbDevice>> devices;
    for_each_gs_usb(context, [&](libusb_device* device, const libusb_device_descriptor& d) {
        devices.push_back(std::make_shared<LibusbDevice>(context, device, d));
    });
    return gs_usb::list_adapters(devices);
}

// Works from the enumeration alone and opens no device. The context ends with the call, so the
// records carry plain numbers instead of libusb pointers.
std::vector<GsUsbDeviceRecord> scan_gs_usb_devices() {
    try {
        auto context = std::make_shared<Context>();
        std::vector<GsUsbDeviceRecord> records;
        for_each_gs_usb(context, [&](libusb_device* device, const libusb_device_descriptor& d) {
            // The index counts gs_usb devices only, so the third match gets 2 whatever else is
            // attached.
            records.push_back({int(records.size()), d.idVendor, d.idProduct,
                               libusb_get_bus_number(device), libusb_get_device_address(device)});
        });
        return records;
    } catch (const std::exception& e) {
        // Rethrown as BusError with one prefix, so callers have a single type to catch.
        throw BusError(std::string("gs_usb扫描失败: ") + e.what());
    }
}
