// Byte buffers and little-endian field access used by every payload codec.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

namespace le {

inline uint16_t u16(ByteView b, size_t at) {
    return uint16_t(b[at] | (b[at + 1] << 8));
}
inline int16_t i16(ByteView b, size_t at) {
    return int16_t(u16(b, at));
}
inline uint32_t u32(ByteView b, size_t at) {
    return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) |
           (uint32_t(b[at + 3]) << 24);
}
inline int32_t i32(ByteView b, size_t at) {
    return int32_t(u32(b, at));
}
inline float f32(ByteView b, size_t at) {
    uint32_t raw = u32(b, at);
    float f;
    std::memcpy(&f, &raw, sizeof f);
    return f;
}

inline void put_u16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
inline void put_u32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void put_f32(Bytes& b, float f) {
    uint32_t raw;
    std::memcpy(&raw, &f, sizeof raw);
    put_u32(b, raw);
}

}  // namespace le
