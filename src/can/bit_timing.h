// Bit-timing search for a CAN controller phase: the prescaler and segments that come closest to
// a sample-point target within the controller's limits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

inline constexpr double CAN_NOMINAL_SAMPLE_POINT = 87.65;
inline constexpr double CAN_DATA_SAMPLE_POINT_5M = 88.24;
inline constexpr double CAN_DATA_SAMPLE_POINT_1M = 88.24;

// Limits named as in Linux's can_bittiming_const.
struct BitTimingLimits {
    uint32_t tseg1_min, tseg1_max, tseg2_min, tseg2_max, sjw_max, brp_min, brp_max, brp_inc;
};

// The setter's arguments, in the order the controller takes them.
struct BitTiming {
    uint32_t prop_seg, phase_seg1, phase_seg2, sjw, brp;
    double sample_point;  // achieved, percent
    bool operator==(const BitTiming&) const = default;
};

std::optional<BitTiming> search_bit_timing(uint32_t clock_hz, uint32_t bitrate,
                                           double target_percent, const BitTimingLimits& limits);

// "CANable2无法配置数据相位 5Mbit/s。"
std::string bit_timing_refusal(const std::string& phase_name, uint32_t bitrate);
