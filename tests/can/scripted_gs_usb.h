// A gs_usb device played by the test: it answers the configuration requests like candleLight
// firmware, records every request and frame the host sends, and hands out queued IN transfers.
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

    void control_out(uint8_t request, uint16_t channel, const Bytes& data) override {
        std::lock_guard lock(s_->mutex);
        s_->controls.push_back({request, channel, data});
        if (request == gs_usb::MODE && le::u32(data, 0) == gs_usb::MODE_RESET && s_->fail_reset)
            throw BusError("reset failed");
    }
    Bytes control_in(uint8_t request, uint16_t channel, size_t length) override {
        std::lock_guard lock(s_->mutex);
        s_->controls.push_back({request, channel, {}});
        Bytes b;
        if (request == gs_usb::DEVICE_CONFIG) {
            b = {0, 0, 0, uint8_t(s_->channels - 1)};
            le::put_u32(b, 2);
            le::put_u32(b, 1);
        } else if (request == gs_usb::BT_CONST_EXT || request == gs_usb::BT_CONST) {
            le::put_u32(b, s_->features);
            le::put_u32(b, s_->clock_hz);
            for (const BitTimingLimits* l : {&s_->nominal, &s_->data}) {
                for (uint32_t v : {l->tseg1_min, l->tseg1_max, l->tseg2_min, l->tseg2_max,
                                   l->sjw_max, l->brp_min, l->brp_max, l->brp_inc})
                    le::put_u32(b, v);
                if (request == gs_usb::BT_CONST) break;
            }
        }
        b.resize(std::min(b.size(), length));
        return b;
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
