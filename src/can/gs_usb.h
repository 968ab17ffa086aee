// The gs_usb USB protocol of candleLight-style CAN-FD adapters: control requests, the host
// frame layout and an adapter object over a small transport seam, so that everything above the
// raw USB transfers can be driven by a scripted device.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "can/bit_timing.h"
#include "can/can_message.h"

namespace gs_usb {

enum Request : uint8_t {
    HOST_FORMAT = 0,
    BITTIMING = 1,
    MODE = 2,
    BT_CONST = 4,
    DEVICE_CONFIG = 5,
    DATA_BITTIMING = 10,
    BT_CONST_EXT = 11,
};

inline constexpr uint32_t HOST_BYTE_ORDER = 0x0000BEEF;
inline constexpr uint32_t MODE_RESET = 0;
inline constexpr uint32_t MODE_START = 1;
inline constexpr uint32_t MODE_FLAG_HW_TIMESTAMP = 1u << 4;
inline constexpr uint32_t MODE_FLAG_FD = 1u << 8;
inline constexpr uint32_t MODE_FLAG_BERR_REPORTING = 1u << 12;
inline constexpr uint32_t FEATURE_HW_TIMESTAMP = 1u << 4;
inline constexpr uint32_t FEATURE_FD = 1u << 8;
inline constexpr uint32_t FEATURE_BT_CONST_EXT = 1u << 10;

inline constexpr uint32_t CAN_EFF_FLAG = 0x80000000u;
inline constexpr uint32_t CAN_RTR_FLAG = 0x40000000u;
inline constexpr uint32_t CAN_ERR_FLAG = 0x20000000u;
inline constexpr uint8_t FRAME_FLAG_FD = 1u << 1;
inline constexpr uint8_t FRAME_FLAG_BRS = 1u << 2;
inline constexpr uint8_t FRAME_FLAG_ESI = 1u << 3;
inline constexpr uint32_t ECHO_ID_RX = 0xFFFFFFFFu;

inline constexpr size_t FRAME_HEADER_SIZE = 12;
inline constexpr size_t FD_FRAME_SIZE = FRAME_HEADER_SIZE + 64 + 4;  // with the hardware timestamp

// One opened USB device: vendor control requests on the interface and the two bulk endpoints.
class Transport {
  public:
    virtual ~Transport() = default;
    // Throw BusError on failure.
    virtual void control_out(uint8_t request, uint16_t channel, const Bytes& data) = 0;
    virtual Bytes control_in(uint8_t request, uint16_t channel, size_t length) = 0;
    virtual void bulk_out(const Bytes& data, double timeout) = 0;
    // One transfer from the IN endpoint, or none when nothing arrived in time.
    virtual std::optional<Bytes> bulk_in(double timeout) = 0;
};

// Who holds an attached device's interface, as far as can be told without claiming it.
enum class Holder {
    NOBODY,
    KERNEL_DRIVER,  // detail: the driver's name, when the system tells it
    OTHER_PROGRAM,  // another program, or another connection of this one
    NO_PERMISSION,
    UNREACHABLE,  // detail: the USB library's reason
};

struct Occupancy {
    Holder holder = Holder::NOBODY;
    std::string detail;
};

// What a device tells without its interface being claimed.
struct Inspection {
    Occupancy occupancy;
    std::string product, serial;  // empty when the device names none or cannot be opened
};

struct UsbIdentity {
    uint16_t vid = 0, pid = 0;
    uint8_t bus = 0, address = 0;
};

// An attached gs_usb device before this program uses it. Only `claim` takes the interface, and
// not even it unbinds a kernel driver: a list must leave a device in use (a running can0 of the
// kernel's gs_usb driver, another program's session) exactly as it found it.
class UsbDevice {
  public:
    virtual ~UsbDevice() = default;
    virtual UsbIdentity identity() const = 0;
    virtual Inspection inspect() = 0;
    // A vendor IN request to the interface without claiming it; only for a device nobody holds.
    // Throws BusError.
    virtual Bytes query(uint8_t request, uint16_t value, size_t length) = 0;
    // Claims the interface for this program. Throws BusError.
    virtual std::unique_ptr<Transport> claim() = 0;
};

// A listed adapter; `open` claims it, or refuses with OPEN_FAILURE when it is held.
struct DeviceEntry {
    uint16_t vid = 0, pid = 0;
    uint8_t bus = 0, address = 0;
    std::string product, serial;
    int channels = 1;
    std::string note;  // why the details are unknown; empty for a device nobody holds
    std::function<std::unique_ptr<Transport>()> open;
};

// Callers that wait for a busy adapter (the upgrade worker) look for "open device".
inline constexpr const char* OPEN_FAILURE = "无法打开CANable2 (open device): ";

// The short reason shown with a held device; empty when nobody holds it.
std::string occupancy_note(const Occupancy& occupancy);
// The refusal to open a held device, starting with OPEN_FAILURE.
std::string open_refusal(const Occupancy& occupancy);

// One entry per CAN-FD adapter in the given order, and one per held device whose abilities
// cannot be read without disturbing its holder. Adapters known to be classic CAN are left to
// the classic scan. Never claims an interface.
std::vector<DeviceEntry> list_adapters(const std::vector<std::shared_ptr<UsbDevice>>& devices);

struct ChannelTiming {
    uint32_t clock_hz = 0;
    BitTimingLimits nominal{};
    BitTimingLimits data{};
};

struct ReceivedFrame {
    int channel = 0;
    CanMessage message;
};

// The adapter's operations as the bus needs them.
class Adapter {
  public:
    explicit Adapter(std::unique_ptr<Transport> transport);
    int channel_count() const { return channel_count_; }
    ChannelTiming timing(int channel);
    void set_timing(int channel, bool data_phase, const BitTiming& timing);
    void start(int channel, bool fd);
    void reset(int channel);
    void send(int channel, const CanMessage& message, double timeout);
    // Waits up to `timeout` for a frame on any channel.
    bool wait(double timeout);
    std::optional<CanMessage> take(int channel);

  private:
    std::unique_ptr<Transport> transport_;
    int channel_count_ = 1;
    uint32_t next_echo_id_ = 0;
    std::mutex queue_mutex_;
    std::deque<ReceivedFrame> received_;  // frames of started channels only
    std::set<int> started_;
    bool hw_timestamp_ = false;  // frames then carry a microsecond time stamp
};

// Host frame codecs, kept apart for the tests.
Bytes encode_frame(int channel, uint32_t echo_id, const CanMessage& message);
std::optional<ReceivedFrame> decode_frame(const Bytes& transfer);

}  // namespace gs_usb
