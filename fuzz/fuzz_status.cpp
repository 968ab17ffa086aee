// Status and motion replies of any length, and the dashboard arithmetic on what they decode to.
#include <cstddef>
#include <cstdint>

#include "protocol/payloads.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteView payload(data, size);
    if (auto record = unpack_status_payload(payload)) {
        if (payload.size() >= STATUS_EXTENSION_A_MIN_PAYLOAD)
            add_encoder_extension(*record, payload, STATUS_BASE_SIZE);
        const bool reversed = size > 0 && (data[0] & 1);
        const auto d =
            build_status_diagnostics(*record, record->iq_actual, record->iq_target, reversed);
        if (d.gearbox_zeroed_rad &&
            !(*d.gearbox_zeroed_rad >= 0.0 && *d.gearbox_zeroed_rad <= TWO_PI))
            __builtin_trap();
        if (d.dual_encoder_error_rad &&
            !(*d.dual_encoder_error_rad >= -3.2 && *d.dual_encoder_error_rad < 3.2))
            __builtin_trap();
    }
    if (auto motion = unpack_motion_response(payload))
        build_status_diagnostics(*motion, 10.0, 0.0, false);
    return 0;
}
