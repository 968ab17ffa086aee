// Texts of one logged frame, shared by the frame monitor and the frame CSV recording.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/bytes.h"

inline constexpr std::array<std::string_view, 6> FRAME_CSV_HEADER = {
    "时间", "方向", "CAN ID", "DLC", "HEX 数据", "协议解析与含义"};

// "0x" and eight upper-case hex digits.
std::string format_can_id(uint32_t arbitration_id);
// Every byte as two upper-case hex digits, separated by single spaces.
std::string format_hex(ByteView data);
