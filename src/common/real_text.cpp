#include "common/real_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

std::string shortest_real_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

    // to_chars without a precision gives the shortest round-trip digits: "d[.ddd]e±XX".
    char scientific[64];
    const auto [end, ec] = std::to_chars(scientific, scientific + sizeof scientific, value,
                                         std::chars_format::scientific);
    if (ec != std::errc()) return std::to_string(value);

    // Laid out in a buffer of its own: rows of reals are written at the status rate.
    char text[96];
    size_t length = 0;
    const char* at = scientific;
    if (*at == '-') text[length++] = *at++;
    const char* e = std::find(at, static_cast<const char*>(end), 'e');
    char digits[32];
    size_t count = 0;
    for (const char* c = at; c < e; ++c)
        if (*c != '.') digits[count++] = *c;
    int exponent = 0;
    std::from_chars(e + 1 + (e[1] == '+'), end, exponent);
    const auto put = [&](const char* from, size_t n) {
        std::memcpy(text + length, from, n);
        length += n;
    };
    const auto put_zeros = [&](size_t n) {
        std::memset(text + length, '0', n);
        length += n;
    };

    // The decimal point sits after `point` digits; scientific below 1e-4 and from 1e16 up.
    const int point = exponent + 1;
    if (point <= -4 || point > 16) {
        put(digits, 1);
        if (count > 1) {
            text[length++] = '.';
            put(digits + 1, count - 1);
        }
        length += size_t(std::snprintf(text + length, sizeof text - length, "e%c%02d",
                                       exponent < 0 ? '-' : '+', std::abs(exponent)));
    } else if (point <= 0) {
        put("0.", 2);
        put_zeros(size_t(-point));
        put(digits, count);
    } else if (size_t(point) >= count) {
        put(digits, count);
        put_zeros(size_t(point) - count);
        put(".0", 2);
    } else {
        put(digits, size_t(point));
        text[length++] = '.';
        put(digits + point, count - size_t(point));
    }
    return std::string(text, length);
}

std::string general_real_text(double value, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    return text;
}
