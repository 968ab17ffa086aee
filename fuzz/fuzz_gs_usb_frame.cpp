// Any IN transfer from a USB CAN-FD adapter: decoded within its DLC length or dropped.
#include <cstddef>
#include <cstdint>

#include "can/gs_usb.h"
#include "protocol/commander.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Bytes transfer(data, data + size);
    if (auto frame = gs_usb::decode_frame(transfer)) {
        if (frame->message.data.size() > 64) __builtin_trap();
        if (frame->message.data.size() + gs_usb::FRAME_HEADER_SIZE > size) __builtin_trap();
    }
    return 0;
}
