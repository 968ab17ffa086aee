// Calibration status answers and start requests of any length: the status decoded from 2 bytes
// on and packed back to the same bytes (the stage and quality as zeros when the answer stopped
// short of them), the start word taken only at its exact length and packed back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/calibration_payloads.h"

namespace {

void check_status(ByteView payload) {
    const auto status = unpack_calibration_status(payload);
    if (status.has_value() != (payload.size() >= CALIBRATION_STATUS_MIN_SIZE)) abort();
    if (!status) return;
    const bool probes = payload.size() >= CALIBRATION_STATUS_PROBE_SIZE;
    if (status->probe_current_ma.has_value() != probes ||
        status->probe_voltage_mv.has_value() != probes)
        abort();
    if (status->has_quality != (payload.size() >= 4)) abort();
    if ((payload.size() < 3 && status->stage != 0) || (payload.size() < 4 && status->quality != 0))
        abort();
    const Bytes packed = pack_calibration_status(*status);
    if (packed.size() != (probes ? CALIBRATION_STATUS_PROBE_SIZE : 4)) abort();
    for (size_t i = 0; i < packed.size(); ++i)
        if (packed[i] != (i < payload.size() ? payload[i] : 0)) abort();
    const auto again = unpack_calibration_status(packed);
    if (!again || again->status != status->status || again->detail != status->detail ||
        again->stage != status->stage || again->quality != status->quality ||
        again->probe_current_ma != status->probe_current_ma ||
        again->probe_voltage_mv != status->probe_voltage_mv || !again->has_quality)
        abort();
}

void check_start(ByteView payload) {
    const auto word = unpack_calibration_start(payload);
    if (word.has_value() != (payload.size() == CALIBRATION_WORD_SIZE)) abort();
    if (!word) return;
    const Bytes packed = pack_calibration_start(*word);
    if (packed != Bytes(payload.begin(), payload.end())) abort();
    const auto again = unpack_calibration_start(packed);
    if (!again || *again != *word) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteView payload(data, size);
    check_status(payload);
    check_start(payload);
    return 0;
}
