// Codecs of the high-speed diagnostic trace; every multi-byte field is little-endian.
#include "protocol/trace_payloads.h"

size_t trace_sample_min_size(int protocol) {
    switch (protocol) {
        case 1:
            return 31;
        case 2:
            return 39;
        case 3:
            return 41;
        default:
            return 0;
    }
}

Bytes pack_trace_metadata_request() {
    return Bytes{DIAG_SUBCOMMAND_TRACE_METADATA};
}

Bytes pack_trace_sample_request(uint16_t index) {
    Bytes p{DIAG_SUBCOMMAND_TRACE_SAMPLE};
    le::put_u16(p, index);
    return p;
}

Bytes pack_trace_rearm_request() {
    return Bytes{DIAG_SUBCOMMAND_TRACE_REARM};
}

std::optional<uint16_t> unpack_trace_sample_request(ByteView payload) {
    if (payload.size() < 3 || payload[0] != DIAG_SUBCOMMAND_TRACE_SAMPLE) return std::nullopt;
    return le::u16(payload, 1);
}

Bytes pack_trace_metadata(const TraceMetadata& m) {
    Bytes p{uint8_t(m.status), uint8_t(m.protocol)};
    for (uint16_t v : {m.capacity, m.count, m.trigger_index, m.sample_period_us}) le::put_u16(p, v);
    le::put_u32(p, m.trigger_reason);
    le::put_u32(p, m.error_flags);
    for (uint16_t v :
         {m.min_vbus_filtered_cv, m.min_vbus_raw_cv, m.nfault_edge_count, m.post_samples})
        le::put_u16(p, v);
    p.push_back(uint8_t(m.recorder_flags));
    if (m.protocol >= 2) {
        for (int16_t v : m.adc_offsets) le::put_u16(p, uint16_t(v));
        for (uint16_t v :
             {m.rail_sample_count, m.reconstructed_sample_count, m.multi_rail_sample_count})
            le::put_u16(p, v);
    }
    return p;
}

std::optional<TraceMetadata> unpack_trace_metadata(ByteView p) {
    if (p.size() < TRACE_METADATA_V1_SIZE) return std::nullopt;
    TraceMetadata m;
    m.status = p[0];
    m.protocol = p[1];
    m.capacity = le::u16(p, 2);
    m.count = le::u16(p, 4);
    m.trigger_index = le::u16(p, 6);
    m.sample_period_us = le::u16(p, 8);
    m.trigger_reason = le::u32(p, 10);
    m.error_flags = le::u32(p, 14);
    m.min_vbus_filtered_cv = le::u16(p, 18);
    m.min_vbus_raw_cv = le::u16(p, 20);
    m.nfault_edge_count = le::u16(p, 22);
    m.post_samples = le::u16(p, 24);
    m.recorder_flags = p[26];
    if (m.protocol >= 2 && p.size() >= TRACE_METADATA_V2_SIZE) {
        for (size_t k = 0; k < 3; ++k) m.adc_offsets[k] = le::i16(p, 27 + 2 * k);
        m.rail_sample_count = le::u16(p, 33);
        m.reconstructed_sample_count = le::u16(p, 35);
        m.multi_rail_sample_count = le::u16(p, 37);
    }
    return m;
}

Bytes pack_trace_sample(const TraceSample& s, int protocol) {
    Bytes p{uint8_t(s.status)};
    for (uint16_t v : {s.index, s.vbus_filtered_cv, s.vbus_raw_cv}) le::put_u16(p, v);
    for (int16_t v : s.phase_ma) le::put_u16(p, uint16_t(v));
    le::put_u16(p, uint16_t(s.iq_actual_ma));
    le::put_u16(p, uint16_t(s.iq_target_ma));
    le::put_u16(p, s.encoder_rx16);
    le::put_u16(p, s.encoder_last_raw14);
    for (uint16_t v : s.pwm_ccr) le::put_u16(p, v);
    le::put_u16(p, s.io_flags);
    le::put_u16(p, s.encoder_health);
    if (protocol >= 3) le::put_u16(p, uint16_t(s.output_speed_mrad_s));
    if (protocol >= 2) {
        for (uint16_t v : s.adc_counts) le::put_u16(p, v);
        le::put_u16(p, s.current_flags);
    }
    return p;
}

std::optional<TraceSample> unpack_trace_sample(ByteView p, int protocol) {
    const size_t minimum = trace_sample_min_size(protocol);
    if (minimum == 0 || p.size() < minimum) return std::nullopt;
    TraceSample s;
    s.status = p[0];
    s.index = le::u16(p, 1);
    s.vbus_filtered_cv = le::u16(p, 3);
    s.vbus_raw_cv = le::u16(p, 5);
    for (size_t k = 0; k < 3; ++k) s.phase_ma[k] = le::i16(p, 7 + 2 * k);
    s.iq_actual_ma = le::i16(p, 13);
    s.iq_target_ma = le::i16(p, 15);
    s.encoder_rx16 = le::u16(p, 17);
    s.encoder_last_raw14 = le::u16(p, 19);
    for (size_t k = 0; k < 3; ++k) s.pwm_ccr[k] = le::u16(p, 21 + 2 * k);
    s.io_flags = le::u16(p, 27);
    s.encoder_health = le::u16(p, 29);
    size_t at = 31;
    if (protocol >= 3) {
        s.output_speed_mrad_s = le::i16(p, at);
        at += 2;
    }
    if (protocol >= 2) {
        for (size_t k = 0; k < 3; ++k) s.adc_counts[k] = le::u16(p, at + 2 * k);
        s.current_flags = le::u16(p, at + 6);
    }
    return s;
}
