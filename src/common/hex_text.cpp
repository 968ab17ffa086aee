#include "common/hex_text.h"

namespace {

const char* digits_of(HexCase letters) {
    return letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
}

}  // namespace

void append_hex_word(std::string& out, uint64_t value, int digits, HexCase letters) {
    const char* hex = digits_of(letters);
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        out.push_back(hex[(value >> shift) & 0xF]);
}

std::string hex_word(uint64_t value, int digits, HexCase letters) {
    std::string text;
    text.reserve(size_t(digits));
    append_hex_word(text, value, digits, letters);
    return text;
}

std::string hex_bytes(std::span<const uint8_t> bytes, std::string_view separator, HexCase letters) {
    const char* hex = digits_of(letters);
    std::string text;
    if (bytes.empty()) return text;
    text.reserve(bytes.size() * (2 + separator.size()));
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) text += separator;
        text.push_back(hex[bytes[i] >> 4]);
        text.push_back(hex[bytes[i] & 0xF]);
    }
    return text;
}
