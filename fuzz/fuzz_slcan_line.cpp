// Any line from the serial adapter: decoded or dropped, never a crash; what decodes as an FD
// frame encodes back to a line that decodes to the same frame.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "can/slcan_fd_bus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto message = SlcanFdBus::decode_line(line);
    if (!message || !message->is_fd) return 0;
    std::string encoded = SlcanFdBus::encode_message(*message);
    encoded.pop_back();  // the CR
    const auto again = SlcanFdBus::decode_line(encoded);
    if (!again || again->data != message->data ||
        again->arbitration_id != message->arbitration_id ||
        again->bitrate_switch != message->bitrate_switch)
        __builtin_trap();
    return 0;
}
