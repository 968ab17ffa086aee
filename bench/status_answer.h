// The frame the receive-path benchmarks feed: node 1's 63-byte status answer, as an extended
// CAN-FD frame with BRS.
#pragma once

#include <cstring>

#include "can/can_message.h"
#include "protocol/commander.h"

inline CanMessage status_answer() {
    Bytes payload(63, 0);
    payload[0] = 2;
    for (size_t i = 15; i + 4 <= payload.size(); i += 4) {
        const float v = float(i) * 0.5f;
        std::memcpy(&payload[i], &v, 4);
    }
    CanMessage m;
    m.arbitration_id = commander_id(CAN_FUNC_STATUS + CAN_RESPONSE_OFFSET, 1);
    m.data = pack_commander(payload);
    m.is_extended_id = true;
    m.is_fd = true;
    m.bitrate_switch = true;
    return m;
}
