// Where the drive's bootloader puts the application, and how an image travels to it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bootloader {
inline constexpr uint32_t APP_BASE = 0x08004000;  // first address of the application area
inline constexpr uint32_t APP_END = 0x0801E000;   // first address after it
inline constexpr uint32_t APP_SIZE = APP_END - APP_BASE;
inline constexpr uint32_t PAGE_SIZE = 2048;
inline constexpr int APP_FIRST_PAGE = 8;
inline constexpr size_t CHUNK = 56;  // image bytes per write request
}  // namespace bootloader
