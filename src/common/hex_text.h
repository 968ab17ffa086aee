// Hexadecimal texts of words and byte strings, as the monitor, the logs and the adapters
// write them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

enum class HexCase { Upper, Lower };

// The low `digits` hex digits of `value`, zero-padded: hex_word(0x1A0, 4) is "01A0".
std::string hex_word(uint64_t value, int digits, HexCase letters = HexCase::Upper);
void append_hex_word(std::string& out, uint64_t value, int digits,
                     HexCase letters = HexCase::Upper);

// Every byte as two hex digits, joined by `separator`: "0A 1B" with the default.
std::string hex_bytes(std::span<const uint8_t> bytes, std::string_view separator = " ",
                      HexCase letters = HexCase::Upper);
