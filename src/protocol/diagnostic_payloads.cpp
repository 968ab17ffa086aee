// Codecs of the diagnostic-trace sub-commands; every multi-byte field is little-endian.
#include "protocol/diagnostic_payloads.h"

std::optional<int> unpack_diag_subcommand(ByteView payload) {
    if (payload.empty()) return std::nullopt;
    return payload[0];
}

Bytes pack_guard_set_request(bool enable) {
    return Bytes{DIAG_SUBCOMMAND_RELEASE_GUARD, uint8_t(enable ? 1 : 0)};
}

Bytes pack_guard_query_request() {
    return Bytes{DIAG_SUBCOMMAND_RELEASE_GUARD};
}

std::optional<GuardRequest> unpack_guard_request(ByteView payload) {
    if (unpack_diag_subcommand(payload) != DIAG_SUBCOMMAND_RELEASE_GUARD) return std::nullopt;
    GuardRequest request;
    if (payload.size() >= 2) request.enable = (payload[1] & 1) != 0;
    return request;
}

Bytes pack_guard_set_answer(const GuardSetAnswer& answer) {
    return Bytes{uint8_t(answer.result), uint8_t(answer.enabled ? 1 : 0)};
}

std::optional<GuardSetAnswer> unpack_guard_set_answer(ByteView payload) {
    if (payload.size() < GUARD_SET_ANSWER_MIN_SIZE) return std::nullopt;
    return GuardSetAnswer{payload[0], (payload[1] & 1) != 0};
}

Bytes pack_guard_query_answer(const GuardQueryAnswer& answer) {
    Bytes p{uint8_t(answer.result), uint8_t(answer.format), uint8_t(answer.state), 0};
    if (answer.action_count) le::put_u32(p, *answer.action_count);
    return p;
}

std::optional<GuardQueryAnswer> unpack_guard_query_answer(ByteView payload) {
    if (payload.size() < GUARD_QUERY_ANSWER_MIN_SIZE) return std::nullopt;
    GuardQueryAnswer answer{payload[0], payload[1], payload[2], std::nullopt};
    if (payload.size() >= GUARD_QUERY_ANSWER_COUNT_SIZE) answer.action_count = le::u32(payload, 4);
    return answer;
}
