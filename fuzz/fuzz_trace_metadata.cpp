// Trace metadata answers of any length: decoded from 27 bytes on, and packed back to the bytes
// that were read (the protocol-2 fields as zeros when the answer stopped short of any of them).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/trace_payloads.h"

namespace {

bool same(const TraceMetadata& a, const TraceMetadata& b) {
    return a.status == b.status && a.protocol == b.protocol && a.capacity == b.capacity &&
           a.count == b.count && a.trigger_index == b.trigger_index &&
           a.sample_period_us == b.sample_period_us && a.trigger_reason == b.trigger_reason &&
           a.error_flags == b.error_flags && a.min_vbus_filtered_cv == b.min_vbus_filtered_cv &&
           a.min_vbus_raw_cv == b.min_vbus_raw_cv && a.nfault_edge_count == b.nfault_edge_count &&
           a.post_samples == b.post_samples && a.recorder_flags == b.recorder_flags &&
           a.adc_offsets == b.adc_offsets && a.rail_sample_count == b.rail_sample_count &&
           a.reconstructed_sample_count == b.reconstructed_sample_count &&
           a.multi_rail_sample_count == b.multi_rail_sample_count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteView payload(data, size);
    const auto meta = unpack_trace_metadata(payload);
    if (meta.has_value() != (size >= TRACE_METADATA_V1_SIZE)) abort();
    if (!meta) return 0;
    if (meta->status < 0 || meta->status > 255 || meta->protocol < 0 || meta->protocol > 255 ||
        meta->recorder_flags < 0 || meta->recorder_flags > 255)
        abort();
    const bool extended = meta->protocol >= 2;
    const Bytes packed = pack_trace_metadata(*meta);
    if (packed.size() != (extended ? TRACE_METADATA_V2_SIZE : TRACE_METADATA_V1_SIZE)) abort();
    // What was read of the answer: the protocol-2 fields only when all of them are there.
    const size_t read = extended && size >= TRACE_METADATA_V2_SIZE ? TRACE_METADATA_V2_SIZE
                                                                   : TRACE_METADATA_V1_SIZE;
    for (size_t i = 0; i < packed.size(); ++i)
        if (packed[i] != (i < read ? data[i] : 0)) abort();
    const auto again = unpack_trace_metadata(packed);
    if (!again || !same(*meta, *again)) abort();
    return 0;
}
