/*
 * Speaks the gs_usb requests and frame layout over a Transport, and lists attached adapters
 * without claiming them. An Adapter announces the byte order and reads the channel count when
 * built; timing() should precede start(), as it learns whether the device can stamp frames. After
 * that send() writes frames, wait() moves arriving ones into a queue shared by the channels, and
 * take() picks out those of one channel. queue_mutex_ guards the queue, the started channels, the
 * echo counter and the timestamp flag, and is released during USB transfers.
 */
#include "can/gs_usb.h"

#include "can/can_bus.h"
#include "protocol/bytes.h"
#include "protocol/commander.h"

namespace gs_usb {

namespace {
// Reads eight consecutive words in the field order of BitTimingLimits. The caller must have
// checked that 32 bytes follow `at`.
BitTimingLimits limits_at(const Bytes& b, size_t at) {
    return {le::u32(b, at),      le::u32(b, at + 4),  le::u32(b, at + 8),  le::u32(b, at + 12),
            le::u32(b, at + 16), le::u32(b, at + 20), le::u32(b, at + 24), le::u32(b, at + 28)};
}
}  // namespace

Adapter::Adapter(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {
    Bytes host;
    le::put_u32(host, HOST_BYTE_ORDER);
    // wValue 1 for the two device-wide requests, as the Linux driver sends them.
    transport_->control_out(HOST_FORMAT, 1, host);
    const Bytes config = transport_->control_in(DEVICE_CONFIG, 1, 12);
    if (config.size() < 12) throw BusError("CANable2设备配置应答过短");
    // The device reports the count less one: a byte of 1 means two channels.
    channel_count_ = config[3] + 1;
}

ChannelTiming Adapter::timing(int channel) {
    const Bytes ext = transport_->control_in(BT_CONST_EXT, uint16_t(channel), 72);
    // The 72 bytes are the feature word, the clock and two blocks of 32 bytes, nominal limits at 8
    // and data limits at 40.
    if (ext.size() < 72) throw BusError("CANable2不支持CAN-FD位时序查询（BT_CONST_EXT）");
    const uint32_t features = le::u32(ext, 0);
    if (!(features & FEATURE_FD)) throw BusError("所选设备不支持CAN-FD");
    {
        std::lock_guard lock(queue_mutex_);
        // Remembered for start(), which asks for time stamps only when this is set.
        hw_timestamp_ = features & FEATURE_HW_TIMESTAMP;
    }
    return {le::u32(ext, 4), limits_at(ext, 8), limits_at(ext, 40)};
}

void Adapter::set_timing(int channel, bool data_phase, const BitTiming& t) {
    Bytes b;
    // The order of this list is the order on the wire.
    for (uint32_t v : {t.prop_seg, t.phase_seg1, t.phase_seg2, t.sjw, t.brp}) le::put_u32(b, v);
    transport_->control_out(data_phase ? DATA_BITTIMING : BITTIMING, uint16_t(channel), b);
}

void Adapter::start(int channel, bool fd) {
    Bytes b;
    le::put_u32(b, MODE_START);
    uint32_t flags = MODE_FLAG_BERR_REPORTING | (fd ? MODE_FLAG_FD : 0);
    {
        std::lock_guard lock(queue_mutex_);
        if (hw_timestamp_) flags |= MODE_FLAG_HW_TIMESTAMP;
    }
    le::put_u32(b, flags);
    transport_->control_out(MODE, uint16_t(channel), b);
    std::lock_guard lock(queue_mutex_);
    // Marked only once the request has succeeded; until then wait() drops the channel's frames,
    // and a throw leaves the channel unstarted.
    started_.insert(channel);
}

void Adapter::reset(int channel) {
    {
        // Taken out before the request, so frames arriving during the reset are not queued. Those
        // already queued stay until take() fetches them.
        std::lock_guard lock(queue_mutex_);
        started_.erase(channel);
    }
    Bytes b;
    le::put_u32(b, MODE_RESET);
    le::put_u32(b, 0);
    transport_->control_out(MODE, uint16_t(channel), b);
}

void Adapter::send(int channel, const CanMessage& message, double timeout) {
    uint32_t echo_id;
    {
        std::lock_guard lock(queue_mutex_);
        echo_id = next_echo_id_;
        // Ids run from 0 to 63 and start over, across all channels, and so never equal ECHO_ID_RX,
        // by which decode_frame tells received frames from echoes.
        next_echo_id_ = (next_echo_id_ + 1) % 64;  // the firmware keeps a small echo pool
    }
    // Sent without the lock, so a slow transfer does not hold up take() or wait().
    transport_->bulk_out(encode_frame(channel, echo_id, message), timeout);
}

bool Adapter::wait(double timeout) {
    {
        std::lock_guard lock(queue_mutex_);
        // A queued frame of any channel ends the wait, so take() may still find nothing for the
        // caller's own channel.
        if (!received_.empty()) return true;
    }
    auto transfer = transport_->bulk_in(timeout);
    if (!transfer) return false;
    auto frame = decode_frame(*transfer);
    // False therefore means either a timeout or a transfer too short to be a frame.
    if (!frame) return false;
    std::lock_guard lock(queue_mutex_);
    // A frame of a channel nobody started wakes the wait but is not kept.
    if (started_.count(frame->channel)) received_.push_back(std::move(*frame));
    return true;
}

std::optional<CanMessage> Adapter::take(int channel) {
    std::lock_guard lock(queue_mutex_);
    // Searches from the front, so each channel gets its frames in order of arrival while those of
    // other channels keep their places.
    for (auto it = received_.begin(); it != received_.end(); ++it)
        if (it->channel == channel) {
            CanMessage m = std::move(it->message);
            received_.erase(it);
            return m;
        }
    return std::nullopt;
}

std::string occupancy_note(const Occupancy& o) {
    switch (o.holder) {
        case Holder::NOBODY:
            return {};
        case Holder::KERNEL_DRIVER:
            return "已被内核驱动" + o.detail + "占用";
        case Holder::OTHER_PROGRAM:
            return "正被其他程序或连接使用";
        case Holder::NO_PERMISSION:
            return "无权访问该USB设备";
        case Holder::UNREACHABLE:
            return "无法访问该USB设备: " + o.detail;
    }
    return {};
}

std::string open_refusal(const Occupancy& o) {
    std::string text = OPEN_FAILURE + occupancy_note(o);
    // Unbinding the driver would take its network interface down under whoever uses it.
    if (o.holder == Holder::KERNEL_DRIVER) text += "；请改用socketcan接口，或先解除该驱动的绑定";
    return text;
}

namespace {

std::unique_ptr<Transport> open_unless_held(UsbDevice& device) {
    // Asked again: the holder may have come or gone since the list was made.
    const Occupancy now = device.inspect().occupancy;
    if (now.holder != Holder::NOBODY) throw BusError(open_refusal(now));
    // Someone may still take the device after the check above; claim() then throws.
    return device.claim();
}

}  // namespace

std::vector<DeviceEntry> list_adapters(const std::vector<std::shared_ptr<UsbDevice>>& devices) {
    std::vector<DeviceEntry> entries;
    for (const auto& device : devices) {
        const UsbIdentity id = device->identity();
        const Inspection seen = device->inspect();
        DeviceEntry entry;
        entry.vid = id.vid;
        entry.pid = id.pid;
        entry.bus = id.bus;
        entry.address = id.address;
        entry.product = seen.product;
        entry.serial = seen.serial;
        entry.note = occupancy_note(seen.occupancy);
        // A held device is not queried: it is listed with its note and the default of one channel.
        if (seen.occupancy.holder == Holder::NOBODY) {
            try {
                const Bytes bt = device->query(BT_CONST, 0, 40);
                // Only adapters that report CAN-FD can carry the protocol.
                if (bt.size() < 4 || !(le::u32(bt, 0) & FEATURE_FD)) continue;
                const Bytes config = device->query(DEVICE_CONFIG, 1, 12);
                if (config.size() >= 12) entry.channels = config[3] + 1;
            } catch (const BusError& e) {
                // A failed query keeps the device in the list with the reason, unlike an adapter
                // known to lack CAN-FD, which is skipped.
                entry.note = std::string("无法读取设备能力: ") + e.what();
            }
        }
        // The captured pointer keeps the device alive, so `open` works after the caller's list is
        // gone.
        entry.open = [device] { return open_unless_held(*device); };
        entries.push_back(std::move(entry));
    }
    return entries;
}

Bytes encode_frame(int channel, uint32_t echo_id, const CanMessage& m) {
    const auto code = fd_dlc_code(m.data.size());
    if (!code) throw BusError("CAN-FD数据不能超过64字节。");
    // Masked before the flags are added, so stray high bits of the identifier cannot pass for
    // flags.
    uint32_t id = m.arbitration_id & (m.is_extended_id ? 0x1FFFFFFFu : 0x7FFu);
    if (m.is_extended_id) id |= CAN_EFF_FLAG;
    if (m.is_remote_frame) id |= CAN_RTR_FLAG;
    uint8_t flags = 0;
    if (m.is_fd) flags |= FRAME_FLAG_FD;
    if (m.is_fd && m.bitrate_switch) flags |= FRAME_FLAG_BRS;
    if (m.is_fd && m.error_state_indicator) flags |= FRAME_FLAG_ESI;
    Bytes b;
    b.reserve(FRAME_HEADER_SIZE + 64);
    le::put_u32(b, echo_id);
    le::put_u32(b, id);
    b.push_back(*code);
    b.push_back(uint8_t(channel));
    b.push_back(flags);
    b.push_back(0);
    b.insert(b.end(), m.data.begin(), m.data.end());
    // The data area has a fixed size: 5 bytes of data make a transfer of 76 bytes as CAN-FD and 20
    // as classic CAN.
    b.resize(FRAME_HEADER_SIZE + (m.is_fd ? 64 : 8), 0);
    return b;
}

std::optional<ReceivedFrame> decode_frame(const Bytes& t) {
    if (t.size() < FRAME_HEADER_SIZE) return std::nullopt;
    const uint32_t echo_id = le::u32(t, 0);
    const uint32_t id = le::u32(t, 4);
    const uint8_t code = t[8] & 0x0F;
    const uint8_t flags = t[10];
    const bool fd = flags & FRAME_FLAG_FD;
    const size_t room = fd ? 64 : 8;
    // A classic frame may carry a code above 8: code 13 stands for 32 bytes in the table but is
    // cut to 8 here.
    const size_t length = std::min<size_t>(CAN_FD_DLC_LENGTHS[code], room);
    if (t.size() < FRAME_HEADER_SIZE + length) return std::nullopt;

    ReceivedFrame f;
    f.channel = t[9];
    CanMessage& m = f.message;
    m.is_extended_id = id & CAN_EFF_FLAG;
    m.is_remote_frame = id & CAN_RTR_FLAG;
    m.is_error_frame = id & CAN_ERR_FLAG;
    m.arbitration_id = id & (m.is_extended_id ? 0x1FFFFFFFu : 0x7FFu);
    m.is_fd = fd;
    m.bitrate_switch = flags & FRAME_FLAG_BRS;
    m.error_state_indicator = flags & FRAME_FLAG_ESI;
    // An echo of a sent frame carries the id send() gave it and so counts as transmitted.
    m.is_rx = echo_id == ECHO_ID_RX;
    m.data.assign(t.begin() + FRAME_HEADER_SIZE, t.begin() + long(FRAME_HEADER_SIZE + length));
    // The stamp follows the whole data area, not the bytes in use: at 76 for CAN-FD, at 20 for
    // classic CAN. It counts microseconds in 32 bits, so it wraps after about 71 minutes. Without
    // it the timestamp keeps its default.
    const size_t stamp_at = FRAME_HEADER_SIZE + room;
    if (t.size() >= stamp_at + 4) m.timestamp = le::u32(t, stamp_at) / 1e6;
    return f;
}

}  // namespace gs_usb
