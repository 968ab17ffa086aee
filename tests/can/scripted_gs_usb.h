// A gs_usb device played by the test: it answers the configuration requests like candleLight
// firmware, records every request and frame the host sends, and hands out queued IN transfers.
// Its holder plays the rest of the system: a kernel driver, another program, missing rights.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "can/gs_usb.h"
#include "protocol/bytes.h"

struct ScriptedGsUsbState {
    struct Control {
        uint8_t request;
        uint16_t channel;
        Bytes data;
    };
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Control> controls;  // OUT requests and IN requests (IN with empty data)
    std::vector<Bytes> bulk_out;
    std::deque<Bytes> bulk_in;
    int channels = 1;
    uint32_t features =
        gs_usb::FEATURE_FD | gs_usb::FEATURE_BT_CONST_EXT | gs_usb::FEATURE_HW_TIMESTAMP;
    uint32_t clock_hz = 170000000;
    BitTimingLimits nominal{2, 256, 2, 128, 128, 1, 512, 1};
    BitTimingLimits data{1, 32, 1, 16, 16, 1, 32, 1};
    bool fail_reset = false;

    std::string product, serial;
    gs_usb::Holder holder = gs_usb::Holder::NOBODY;  // someone outside this program
    std::vector<Control> queries;                    // vendor requests made without claiming
    int claims = 0;                                  // attempts to claim the interface
    bool claimed = false;                            // one of our transports holds it

    Bytes answer(uint8_t request, size_t length) const {  // caller holds mutex
        Bytes b;
        if (request == gs_usb::DEVICE_CONFIG) {
            b = {0, 0, 0, uint8_t(channels - 1)};
            le::put_u32(b, 2);
            le::put_u32(b, 1);
        } else if (request == gs_usb::BT_CONST_EXT || request == gs_usb::BT_CONST) {
            le::put_u32(b, features);
            le::put_u32(b, clock_hz);
            for (const BitTimingLimits* l : {&nominal, &data}) {
                for (uint32_t v : {l->tseg1_min, l->tseg1_max, l->tseg2_min, l->tseg2_max,
                                   l->sjw_max, l->brp_min, l->brp_max, l->brp_inc})
                    le::put_u32(b, v);
                if (request == gs_usb::BT_CONST) break;
            }
        }
        b.resize(std::min(b.size(), length));
        return b;
    }

    void queue_in(Bytes transfer) {
        {
            std::lock_guard lock(mutex);
            bulk_in.push_back(std::move(transfer));
        }
        cv.notify_all();
    }
    std::vector<Control> requests() {
        std::lock_guard lock(mutex);
        return controls;
    }
};

class ScriptedGsUsb : public gs_usb::Transport {
  public:
    explicit ScriptedGsUsb(std::shared_ptr<ScriptedGsUsbState> state) : s_(std::move(state)) {}
    ~ScriptedGsUsb() override {
        std::lock_guard lock(s_->mutex);
        s_->claimed = false;
    }

    void control_out(uint8_t request, uint16_t channel, const Bytes& data) override {
        std::lock_guard lock(s_->mutex);
        s_->controls.push_back({request, channel, data});
        if (request == gs_usb::MODE && le::u32(data, 0) == gs_usb::MODE_RESET && s_->fail_reset)
            throw BusError("reset failed");
    }
    Bytes control_in(uint8_t request, uint16_t channel, size_t length) override {
        std::lock_guard lock(s_->mutex);
        s_->controls.push_back({request, channel, {}});
        return s_->answer(request, length);
    }
    void bulk_out(const Bytes& data, double) override {
        std::lock_guard lock(s_->mutex);
        s_->bulk_out.push_back(data);
    }
    std::optional<Bytes> bulk_in(double timeout) override {
        std::unique_lock lock(s_->mutex);
        s_->cv.wait_for(lock, std::chrono::duration<double>(timeout),
                        [this] { return !s_->bulk_in.empty(); });
        if (s_->bulk_in.empty()) return std::nullopt;
        Bytes b = std::move(s_->bulk_in.front());
        s_->bulk_in.pop_front();
        return b;
    }

  private:
    std::shared_ptr<ScriptedGsUsbState> s_;
};

// The device as the adapter list sees it. A claim of a held device fails the way libusb's does
// without a kernel-driver detach, and with a text of its own: the "open device" refusal the
// tests look for has to come from the code under test.
class ScriptedUsbDevice : public gs_usb::UsbDevice {
  public:
    explicit ScriptedUsbDevice(std::shared_ptr<ScriptedGsUsbState> state) : s_(std::move(state)) {}

    gs_usb::UsbIdentity identity() const override { return {0x1D50, 0x606F, 1, 7}; }
    gs_usb::Inspection inspect() override {
        std::lock_guard lock(s_->mutex);
        gs_usb::Inspection seen;
        seen.occupancy.holder = s_->claimed ? gs_usb::Holder::OTHER_PROGRAM : s_->holder;
        if (seen.occupancy.holder == gs_usb::Holder::KERNEL_DRIVER)
            seen.occupancy.detail = "gs_usb";
        if (seen.occupancy.holder == gs_usb::Holder::NO_PERMISSION) return seen;  // not opened
        seen.product = s_->product;
        seen.serial = s_->serial;
        return seen;
    }
    Bytes query(uint8_t request, uint16_t value, size_t length) override {
        std::lock_guard lock(s_->mutex);
        s_->queries.push_back({request, value, {}});
        return s_->answer(request, length);
    }
    std::unique_ptr<gs_usb::Transport> claim() override {
        {
            std::lock_guard lock(s_->mutex);
            ++s_->claims;
            if (s_->claimed || s_->holder != gs_usb::Holder::NOBODY)
                throw BusError("LIBUSB_ERROR_BUSY");
            s_->claimed = true;
        }
        return std::make_unique<ScriptedGsUsb>(s_);
    }

  private:
    std::shared_ptr<ScriptedGsUsbState> s_;
};

// A host frame as the firmware sends it: header, 64 data bytes for FD, hardware timestamp.
inline Bytes device_frame(uint32_t echo_id, uint32_t can_id, uint8_t dlc, uint8_t channel,
                          uint8_t flags, const Bytes& data, uint32_t timestamp_us = 0) {
    Bytes b;
    le::put_u32(b, echo_id);
    le::put_u32(b, can_id);
    b.push_back(dlc);
    b.push_back(channel);
    b.push_back(flags);
    b.push_back(0);
    b.insert(b.end(), data.begin(), data.end());
    b.resize(gs_usb::FRAME_HEADER_SIZE + ((flags & gs_usb::FRAME_FLAG_FD) ? 64 : 8), 0);
    le::put_u32(b, timestamp_us);
    return b;
}
