// Parameter replies and short command results of any length.
#include <cstddef>
#include <cstdint>

#include "protocol/payloads.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteView payload(data, size);
    if (auto reply = unpack_param_reply(payload)) {
        if (reply->number < 0 || reply->number > 0xFFFF) __builtin_trap();
        if (reply->attribute < 0 || reply->attribute > 255) __builtin_trap();
    }
    const int result = last_byte_result(payload);
    if (result < 0 || result > 255) __builtin_trap();
    return 0;
}
