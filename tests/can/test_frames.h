// Frames as the worker sends them: extended identifier, CAN-FD, optionally with bit-rate switch.
#pragma once

#include "can/can_message.h"

inline CanMessage fd_message(uint32_t id, Bytes data, bool brs = false) {
    CanMessage m;
    m.arbitration_id = id;
    m.data = std::move(data);
    m.is_extended_id = true;
    m.is_fd = true;
    m.bitrate_switch = brs;
    return m;
}
