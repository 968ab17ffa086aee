// Any identifier, flag and data field through the frame decoding rule and the meaning text.
#include <cstddef>
#include <cstdint>

#include "protocol/commander.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    const uint32_t id = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
                        uint32_t(data[3] & 0x1F) << 24;
    const bool extended = data[4] & 1, brs = data[4] & 2;
    ByteView field(data + 5, size - 5 > 64 ? 64 : size - 5);
    if (auto frame = decode_commander_frame(id, extended, field)) {
        if (frame->payload.size() + 1 > field.size()) __builtin_trap();
        if (frame->payload.size() != field[0]) __builtin_trap();
    }
    const std::string text = frame_meaning(id, field, brs);
    if (text.empty()) __builtin_trap();
    if (field.size() <= 64 && !field.empty()) {
        const Bytes framed = frame_payload(field.first(field.size() > 63 ? 63 : field.size()));
        if (!fd_padded_length(framed.size())) __builtin_trap();
    }
    return 0;
}
