// Trace sample answers of any length in every protocol, known or not (the first input byte picks
// 0 to 4): decoded from the protocol's minimum length on, and packed back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/trace_payloads.h"

namespace {

constexpr int PROTOCOLS = 5;

bool same(const TraceSample& a, const TraceSample& b) {
    return a.status == b.status && a.index == b.index && a.vbus_filtered_cv == b.vbus_filtered_cv &&
           a.vbus_raw_cv == b.vbus_raw_cv && a.phase_ma == b.phase_ma &&
           a.iq_actual_ma == b.iq_actual_ma && a.iq_target_ma == b.iq_target_ma &&
           a.encoder_rx16 == b.encoder_rx16 && a.encoder_last_raw14 == b.encoder_last_raw14 &&
           a.pwm_ccr == b.pwm_ccr && a.io_flags == b.io_flags &&
           a.encoder_health == b.encoder_health && a.output_speed_mrad_s == b.output_speed_mrad_s &&
           a.adc_counts == b.adc_counts && a.current_flags == b.current_flags;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int protocol = data[0] % PROTOCOLS;
    const ByteView payload(data + 1, size - 1);
    const size_t minimum = trace_sample_min_size(protocol);
    const auto sample = unpack_trace_sample(payload, protocol);
    if (sample.has_value() != (minimum > 0 && payload.size() >= minimum)) abort();
    if (!sample) return 0;
    if (sample->status < 0 || sample->status > 255) abort();
    // Fields a protocol does not carry stay zero.
    if (protocol < 3 && sample->output_speed_mrad_s != 0) abort();
    if (protocol < 2 && (sample->current_flags != 0 || sample->adc_counts[0] != 0 ||
                         sample->adc_counts[1] != 0 || sample->adc_counts[2] != 0))
        abort();
    const Bytes packed = pack_trace_sample(*sample, protocol);
    if (packed.size() != minimum) abort();
    for (size_t i = 0; i < packed.size(); ++i)
        if (packed[i] != payload[i]) abort();
    const auto again = unpack_trace_sample(packed, protocol);
    if (!again || !same(*sample, *again)) abort();
    return 0;
}
