// Program texts and numbers as QStrings, for the layers that build messages with Qt.
#pragma once

#include <QString>
#include <cstdint>
#include <string_view>

#include "common/hex_text.h"

// A program text (UTF-8) as a QString.
inline QString qtext(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// The low four hex digits of a word, upper case, without a prefix: "01A0".
inline QString hex4(uint32_t value) {
    return QString::fromStdString(hex_word(value, 4));
}
