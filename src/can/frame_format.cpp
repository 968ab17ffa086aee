#include "can/frame_format.h"

#include "common/hex_text.h"

std::string format_can_id(uint32_t arbitration_id) {
    return "0x" + hex_word(arbitration_id, 8);
}

std::string format_hex(ByteView data) {
    return hex_bytes(data);
}
