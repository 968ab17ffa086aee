// One CAN or CAN-FD frame as every bus back end hands it over.
#pragma once

#include <cstdint>

#include "protocol/bytes.h"

struct CanMessage {
    uint32_t arbitration_id = 0;  // 29 bits used
    Bytes data;                   // 0..64 bytes; unpadded when sent
    bool is_extended_id = false;
    bool is_fd = false;
    bool bitrate_switch = false;
    bool error_state_indicator = false;
    bool is_remote_frame = false;
    bool is_error_frame = false;
    bool is_rx = true;       // false for the echo of an own transmission
    double timestamp = 0.0;  // seconds, as the adapter reports it
};
