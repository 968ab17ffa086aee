// The debug-command bridge (function 0x1A4): one of the drive's one-character debug commands
// carried over CAN, answered with the state of its debug state machine.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/bytes.h"

inline constexpr uint8_t DEBUG_CMD_MENU = 27;
inline constexpr uint8_t DEBUG_CMD_FACTORY_ERASE = 0x66;
inline constexpr uint8_t DEBUG_CMD_RESET = 0x72;
inline constexpr uint8_t DEBUG_CMD_CALIBRATE = 0x63;
inline constexpr uint8_t DEBUG_CMD_SAVE = 0x75;
inline constexpr uint8_t DEBUG_CMD_CLEAR_ERROR = 0x7A;
inline constexpr int FSM_MENU_MODE = 1;
inline constexpr int FSM_CALIBRATION_MODE = 3;

inline constexpr size_t DEBUG_STATUS_MIN_SIZE = 5;
inline constexpr size_t DEBUG_STATUS_SIZE = 9;  // with the state machine's error word

// An empty request only asks for the state.
struct DebugRequest {
    std::optional<uint8_t> command;
};

struct DebugStatus {
    uint8_t result = 0;
    uint8_t fsm_state = 0;
    bool calibration_valid = false;
    uint8_t step = 0;
    uint8_t calibration_error = 0;
    uint32_t fsm_error = 0;  // 0 when the answer has fewer than 9 bytes
};

Bytes pack_debug_request(std::optional<uint8_t> command);
// Every payload is a request: byte 0 is the command, an empty payload queries the state.
DebugRequest unpack_debug_request(ByteView payload);

// 9 bytes.
Bytes pack_debug_status(const DebugStatus& status);
// None below 5 bytes.
std::optional<DebugStatus> unpack_debug_status(ByteView payload);
