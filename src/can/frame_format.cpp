#include "can/frame_format.h"

namespace {
constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
}

std::string format_can_id(uint32_t arbitration_id) {
    std::string text = "0x00000000";
    for (int i = 9; i >= 2; --i, arbitration_id >>= 4)
        text[size_t(i)] = HEX_DIGITS[arbitration_id & 0xF];
    return text;
}

std::string format_hex(ByteView data) {
    std::string text;
    if (data.empty()) return text;
    text.resize(data.size() * 3 - 1, ' ');
    for (size_t i = 0; i < data.size(); ++i) {
        text[i * 3] = HEX_DIGITS[data[i] >> 4];
        text[i * 3 + 1] = HEX_DIGITS[data[i] & 0xF];
    }
    return text;
}
