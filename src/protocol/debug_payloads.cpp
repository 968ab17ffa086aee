// Codecs of the debug-command bridge; every multi-byte field is little-endian.
#include "protocol/debug_payloads.h"

Bytes pack_debug_request(std::optional<uint8_t> command) {
    return command ? Bytes{*command} : Bytes{};
}

DebugRequest unpack_debug_request(ByteView payload) {
    if (payload.empty()) return {};
    return DebugRequest{payload[0]};
}

Bytes pack_debug_status(const DebugStatus& status) {
    Bytes p{status.result, status.fsm_state, uint8_t(status.calibration_valid ? 1 : 0), status.step,
            status.calibration_error};
    le::put_u32(p, status.fsm_error);
    return p;
}

std::optional<DebugStatus> unpack_debug_status(ByteView payload) {
    if (payload.size() < DEBUG_STATUS_MIN_SIZE) return std::nullopt;
    return DebugStatus{
        payload[0], payload[1], payload[2] != 0,
        payload[3], payload[4], payload.size() >= DEBUG_STATUS_SIZE ? le::u32(payload, 5) : 0};
}
