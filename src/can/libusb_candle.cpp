// gs_usb adapters reached through libusb: enumeration, claiming and the raw transfers. Nothing
// here is protocol; gs_usb.cpp speaks it over these transfers.
#include <libusb.h>

#include <array>
#include <cmath>

#include "can/candle_api_bus.h"
#include "protocol/bytes.h"

namespace {

constexpr unsigned CONTROL_TIMEOUT_MS = 1000;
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

struct Context {
    libusb_context* ctx = nullptr;
    Context() {
        if (libusb_init(&ctx) != 0) throw BusError("无法加载libusb运行库");
    }
    ~Context() { libusb_exit(ctx); }
};

unsigned to_ms(double seconds) {
    return std::max(1u, unsigned(std::lround(seconds * 1000)));
}

class LibusbTransport : public gs_usb::Transport {
  public:
    LibusbTransport(std::shared_ptr<Context> context, libusb_device* device)
        : context_(std::move(context)) {
        const int rc = libusb_open(device, &handle_);
        if (rc != 0) throw BusError("open device failed: " + usb_error(rc));
        libusb_set_auto_detach_kernel_driver(handle_, 1);
        const int claim = libusb_claim_interface(handle_, 0);
        if (claim != 0) {
            libusb_close(handle_);
            throw BusError("open device failed: " + usb_error(claim));
        }
        find_endpoints(device);
    }
    ~LibusbTransport() override {
        libusb_release_interface(handle_, 0);
        libusb_close(handle_);
    }

    void control_out(uint8_t request, uint16_t channel, const Bytes& data) override {
        Bytes copy = data;
        const int rc =
            libusb_control_transfer(handle_, REQUEST_OUT, request, channel, 0, copy.data(),
                                    uint16_t(copy.size()), CONTROL_TIMEOUT_MS);
        if (rc < 0) throw BusError("CANable2控制请求失败: " + usb_error(rc));
    }
    Bytes control_in(uint8_t request, uint16_t channel, size_t length) override {
        Bytes data(length);
        const int rc = libusb_control_transfer(handle_, REQUEST_IN, request, channel, 0,
                                               data.data(), uint16_t(length), CONTROL_TIMEOUT_MS);
        if (rc < 0) throw BusError("CANable2控制请求失败: " + usb_error(rc));
        data.resize(size_t(rc));
        return data;
    }
    void bulk_out(const Bytes& data, double timeout) override {
        Bytes copy = data;
        int sent = 0;
        const int rc = libusb_bulk_transfer(handle_, ep_out_, copy.data(), int(copy.size()), &sent,
                                            to_ms(timeout));
        if (rc != 0) throw BusError("CANable2发送失败: " + usb_error(rc));
    }
    std::optional<Bytes> bulk_in(double timeout) override {
        Bytes data(gs_usb::FD_FRAME_SIZE);
        int got = 0;
        const int rc = libusb_bulk_transfer(handle_, ep_in_, data.data(), int(data.size()), &got,
                                            to_ms(timeout));
        if (rc == LIBUSB_ERROR_TIMEOUT && got == 0) return std::nullopt;
        if (rc != 0 && rc != LIBUSB_ERROR_TIMEOUT)
            throw BusError("CANable2接收失败: " + usb_error(rc));
        data.resize(size_t(got));
        return data;
    }

  private:
    void find_endpoints(libusb_device* device) {
        libusb_config_descriptor* config = nullptr;
        if (libusb_get_active_config_descriptor(device, &config) != 0 || !config) return;
        if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0) {
            const auto& alt = config->interface[0].altsetting[0];
            for (int i = 0; i < alt.bNumEndpoints; ++i) {
                const auto& ep = alt.endpoint[i];
                if ((ep.bmAttributes & 0x3) != LIBUSB_TRANSFER_TYPE_BULK) continue;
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
    if (!index) return {};
    unsigned char text[256];
    const int n = libusb_get_string_descriptor_ascii(h, index, text, sizeof text);
    return n > 0 ? std::string(reinterpret_cast<char*>(text), size_t(n)) : std::string();
}

// Calls `visit` for each gs_usb device in enumeration order.
template <class Visit>
void for_each_gs_usb(const std::shared_ptr<Context>& context, Visit visit) {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context->ctx, &list);
    if (count < 0) throw BusError(usb_error(int(count)));
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(list[i], &d) == 0 && is_gs_usb(d)) visit(list[i], d);
    }
    libusb_free_device_list(list, 1);
}

}  // namespace

std::vector<gs_usb::DeviceEntry> list_libusb_candle_devices() {
    auto context = std::make_shared<Context>();
    std::vector<gs_usb::DeviceEntry> entries;
    for_each_gs_usb(context, [&](libusb_device* device, const libusb_device_descriptor& d) {
        gs_usb::DeviceEntry entry;
        entry.vid = d.idVendor;
        entry.pid = d.idProduct;
        entry.bus = libusb_get_bus_number(device);
        entry.address = libusb_get_device_address(device);
        libusb_device_handle* h = nullptr;
        if (libusb_open(device, &h) != 0) return;  // held elsewhere or not permitted: not listable
        entry.product = string_descriptor(h, d.iProduct);
        entry.serial = string_descriptor(h, d.iSerialNumber);
        libusb_close(h);
        try {
            // Only adapters that report CAN-FD can carry the protocol.
            LibusbTransport probe(context, device);
            const Bytes bt = probe.control_in(gs_usb::BT_CONST, 0, 40);
            if (bt.size() < 4 || !(le::u32(bt, 0) & gs_usb::FEATURE_FD)) return;
            const Bytes config = probe.control_in(gs_usb::DEVICE_CONFIG, 0, 12);
            if (config.size() >= 12) entry.channels = config[3] + 1;
        } catch (const BusError&) {
            return;
        }
        libusb_ref_device(device);
        std::shared_ptr<libusb_device> held(device, libusb_unref_device);
        entry.open = [context, held]() -> std::unique_ptr<gs_usb::Transport> {
            return std::make_unique<LibusbTransport>(context, held.get());
        };
        entries.push_back(std::move(entry));
    });
    return entries;
}

std::vector<GsUsbDeviceRecord> scan_gs_usb_devices() {
    try {
        auto context = std::make_shared<Context>();
        std::vector<GsUsbDeviceRecord> records;
        for_each_gs_usb(context, [&](libusb_device* device, const libusb_device_descriptor& d) {
            records.push_back({int(records.size()), d.idVendor, d.idProduct,
                               libusb_get_bus_number(device), libusb_get_device_address(device)});
        });
        return records;
    } catch (const std::exception& e) {
        throw BusError(std::string("gs_usb扫描失败: ") + e.what());
    }
}
