// The drive's flash parameter dictionary and the texts and colours the flash page shows with it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

struct FlashParamCfg {
    std::string_view page;   // "common", "calibration", "expert", "reserved"
    std::string_view group;  // header row on the page
    std::string_view name;   // also used in messages and the complete recording
    uint16_t number;
    std::string_view unit;           // may be empty
    std::optional<double> min, max;  // inclusive write range; only for writable entries
    bool writable;
    std::string_view tag;   // row-end label; selects the colours
    bool risk;              // writing needs an extra confirmation
    std::string_view note;  // tooltip text
};

// Fixed order: the order of "read all" and of the rows on each page.
extern const std::array<FlashParamCfg, 58> FLASH_PARAM_CATALOGUE;

// nullptr when the number is not in the catalogue.
const FlashParamCfg* find_flash_param(uint16_t number);

struct FlashPageTitle {
    std::string_view key;
    std::string_view title;
    std::string_view english;
};

// Sub-pages in tab order.
extern const std::array<FlashPageTitle, 4> FLASH_PAGE_TITLES;

struct FlashTagStyle {
    std::string_view tag;
    std::string_view english;  // empty when the tag has no English text
    std::string_view style;    // goes inside "QLabel { ... border-radius:3px; padding:2px 4px; }"
};

extern const std::array<FlashTagStyle, 10> FLASH_TAG_STYLES;
// Any tag not listed above (the catalogue's "实时诊断").
inline constexpr std::string_view FLASH_TAG_OTHER_STYLE = "background:#eeeeee;color:#555;";
