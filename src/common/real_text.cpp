#include "common/real_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

std::string shortest_real_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

    // to_chars without a precision gives the shortest round-trip digits: "d[.ddd]e±XX".
    char buffer[64];
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (ec != std::errc()) return std::to_string(value);
    const std::string scientific(buffer, end);

    std::string sign, digits;
    size_t at = 0;
    if (scientific[at] == '-') {
        sign = "-";
        ++at;
    }
    const size_t e = scientific.find('e', at);
    for (size_t i = at; i < e; ++i)
        if (scientific[i] != '.') digits += scientific[i];
    const int exponent = std::atoi(scientific.c_str() + e + 1);

    // The decimal point sits after `point` digits; scientific below 1e-4 and from 1e16 up.
    const int point = exponent + 1;
    if (point <= -4 || point > 16) {
        std::string mantissa = digits.substr(0, 1);
        if (digits.size() > 1) mantissa += "." + digits.substr(1);
        char tail[16];
        std::snprintf(tail, sizeof tail, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        return sign + mantissa + tail;
    }
    if (point <= 0) return sign + "0." + std::string(size_t(-point), '0') + digits;
    if (size_t(point) >= digits.size())
        return sign + digits + std::string(size_t(point) - digits.size(), '0') + ".0";
    return sign + digits.substr(0, size_t(point)) + "." + digits.substr(size_t(point));
}

std::string general_real_text(double value, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    return text;
}
