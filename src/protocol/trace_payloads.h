// Payloads of the high-speed diagnostic trace: the requests for the recorder's metadata, one
// sample and the re-arm (sub-commands 0, 1 and 2 of the diagnostic-trace function), and the
// metadata and sample answers in their three protocol versions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "protocol/bytes.h"

inline constexpr uint8_t DIAG_SUBCOMMAND_TRACE_METADATA = 0;
inline constexpr uint8_t DIAG_SUBCOMMAND_TRACE_SAMPLE = 1;
inline constexpr uint8_t DIAG_SUBCOMMAND_TRACE_REARM = 2;

// Metadata answer sizes: protocol 1, and 2 or 3 (with the ADC offsets and rail counts).
inline constexpr size_t TRACE_METADATA_V1_SIZE = 27;
inline constexpr size_t TRACE_METADATA_V2_SIZE = 39;
// Recorder flag bits of the metadata.
inline constexpr int TRACE_FLAG_TRIGGERED = 2;
inline constexpr int TRACE_FLAG_FROZEN = 4;

struct TraceMetadata {
    int status = 0;  // 0 = valid
    int protocol = 3;
    uint16_t capacity = 0;
    uint16_t count = 0;
    uint16_t trigger_index = 0;
    uint16_t sample_period_us = 0;
    uint32_t trigger_reason = 0;
    uint32_t error_flags = 0;
    uint16_t min_vbus_filtered_cv = 0;  // centivolts
    uint16_t min_vbus_raw_cv = 0;
    uint16_t nfault_edge_count = 0;
    uint16_t post_samples = 0;
    int recorder_flags = 0;
    // Protocol 2 and later; zero for protocol 1.
    std::array<int16_t, 3> adc_offsets{};
    uint16_t rail_sample_count = 0;
    uint16_t reconstructed_sample_count = 0;
    uint16_t multi_rail_sample_count = 0;
};

// I/O flag bits of a sample.
inline constexpr int TRACE_IO_NFAULT_LOW = 1;
inline constexpr int TRACE_IO_ENABLE_HIGH = 2;
inline constexpr int TRACE_IO_NSLEEP_HIGH = 4;
inline constexpr int TRACE_IO_ENCODER_READY = 8;
inline constexpr int TRACE_IO_MOTOR_MODE = 16;
inline constexpr int TRACE_IO_FSM_ERROR = 32;

struct TraceSample {
    int status = 0;  // 0 = valid
    uint16_t index = 0;
    uint16_t vbus_filtered_cv = 0;
    uint16_t vbus_raw_cv = 0;
    std::array<int16_t, 3> phase_ma{};  // A, B, C
    int16_t iq_actual_ma = 0;
    int16_t iq_target_ma = 0;
    uint16_t encoder_rx16 = 0;
    uint16_t encoder_last_raw14 = 0;
    std::array<uint16_t, 3> pwm_ccr{};
    uint16_t io_flags = 0;
    uint16_t encoder_health = 0;      // low byte angle glitches, high byte communication failures
    int16_t output_speed_mrad_s = 0;  // protocol 3 only
    // Protocol 2 and later.
    std::array<uint16_t, 3> adc_counts{};
    uint16_t current_flags = 0;
};

// The shortest valid sample answer of each protocol (1, 2, 3); 0 for an unknown protocol.
size_t trace_sample_min_size(int protocol);

Bytes pack_trace_metadata_request();
Bytes pack_trace_sample_request(uint16_t index);
Bytes pack_trace_rearm_request();
// The sample index of a sample request; none for any other payload or one too short.
std::optional<uint16_t> unpack_trace_sample_request(ByteView payload);

// 27 bytes for protocol 1 (or below), 39 otherwise.
Bytes pack_trace_metadata(const TraceMetadata& meta);
// None below 27 bytes; the protocol-2 fields only from 39 bytes, else zero.
std::optional<TraceMetadata> unpack_trace_metadata(ByteView payload);

// In the layout of `protocol`: 31, 39 or 41 bytes.
Bytes pack_trace_sample(const TraceSample& sample, int protocol);
// None when shorter than the protocol's minimum or the protocol is unknown.
std::optional<TraceSample> unpack_trace_sample(ByteView payload, int protocol);
