// The dual-encoder snapshot the host samples during a BCT capture: both 16-bit encoder words
// taken together, with the drive tick, motor velocity, gear ratio and the current loop.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/bytes.h"

inline constexpr size_t BCT_SNAPSHOT_SIZE = 26;

struct BctSnapshotReply {
    int result = 0;  // 0: valid
    uint16_t motor_raw = 0;
    uint16_t gearbox_raw = 0;
    uint32_t tick_ms = 0;
    float motor_velocity = 0.0f;  // rad/s
    float gear_ratio = 0.0f;
    float iq_actual = 0.0f;
    float iq_target = 0.0f;
    bool valid = true;
};

Bytes pack_bct_snapshot(const BctSnapshotReply& reply);
// None below 26 bytes.
std::optional<BctSnapshotReply> unpack_bct_snapshot(ByteView payload);
