// Identity replies of any length.
#include <cstddef>
#include <cstdint>

#include "protocol/payloads.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (auto info = unpack_device_info(ByteView(data, size))) {
        if (info->uid.size() != 24 || info->version.empty()) __builtin_trap();
        // The UID text of a record must be accepted back by the node assignment.
        if (assign_uid_payload(info->uid, info->node).size() != 13) __builtin_trap();
    }
    return 0;
}
