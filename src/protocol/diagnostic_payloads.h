// Payloads of the diagnostic-trace function (0x125). Its first request byte selects a
// sub-command; the release guard (sub-command 3) sets and reads the drive's RAM-only guard that
// removes Iq when a stalled dynamometer lets go.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/bytes.h"

inline constexpr uint8_t DIAG_SUBCOMMAND_RELEASE_GUARD = 3;
// Byte 1 of a valid query answer.
inline constexpr int GUARD_QUERY_FORMAT = 1;
inline constexpr size_t GUARD_SET_ANSWER_MIN_SIZE = 2;
inline constexpr size_t GUARD_QUERY_ANSWER_MIN_SIZE = 3;
inline constexpr size_t GUARD_QUERY_ANSWER_COUNT_SIZE = 8;  // from here on the count is present

// The sub-command byte of a diagnostic-trace request; none for an empty payload.
std::optional<int> unpack_diag_subcommand(ByteView payload);

// A release-guard request: a set when `enable` is present, a query otherwise.
struct GuardRequest {
    std::optional<bool> enable;
};

struct GuardSetAnswer {
    int result = 0;        // 0 = accepted
    bool enabled = false;  // the guard state now in force
};

struct GuardQueryAnswer {
    int result = 0;  // 0 = valid
    int format = GUARD_QUERY_FORMAT;
    int state = 0;                         // guard state bits, bit 0 = on
    std::optional<uint32_t> action_count;  // guard actions since power-up, from 8 bytes

    bool enabled() const { return (state & 1) != 0; }
    // What the host accepts: status 0 and the known format.
    bool valid() const { return result == 0 && format == GUARD_QUERY_FORMAT; }
};

Bytes pack_guard_set_request(bool enable);
Bytes pack_guard_query_request();
// None unless byte 0 is the release-guard sub-command; a set from 2 bytes (bit 0 of byte 1).
std::optional<GuardRequest> unpack_guard_request(ByteView payload);

Bytes pack_guard_set_answer(const GuardSetAnswer& answer);
// None below 2 bytes; further bytes are not examined.
std::optional<GuardSetAnswer> unpack_guard_set_answer(ByteView payload);

// 4 bytes, or 8 with the action count.
Bytes pack_guard_query_answer(const GuardQueryAnswer& answer);
// None below 3 bytes.
std::optional<GuardQueryAnswer> unpack_guard_query_answer(ByteView payload);
