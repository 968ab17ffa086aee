// Dashboard arithmetic on status values and the speed-diagnostics block of the status reply.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "protocol/bytes.h"

struct StatusRecord;

// Extension B of the status reply: eight float32 values, each none when not finite.
struct SpeedDiagnostics {
    std::optional<double> adc_foc_hz;
    std::optional<double> encoder_sample_hz;
    std::optional<double> encoder_repeat_percent;
    std::optional<double> raw_count_speed_rad_s;
    std::optional<double> position_speed_rad_s;
    std::optional<double> estimator_speed_rad_s;
    std::optional<double> estimator_to_count_ratio;
    std::optional<double> average_abs_delta;
};

struct SpeedDiagnosticField {
    std::string_view key;
    std::optional<double> SpeedDiagnostics::*member;
};

// Wire order of the eight values, from payload offset 31.
inline constexpr std::array<SpeedDiagnosticField, 8> SPEED_DIAGNOSTIC_FIELDS = {{
    {"adc_foc_hz", &SpeedDiagnostics::adc_foc_hz},
    {"encoder_sample_hz", &SpeedDiagnostics::encoder_sample_hz},
    {"encoder_repeat_percent", &SpeedDiagnostics::encoder_repeat_percent},
    {"raw_count_speed_rad_s", &SpeedDiagnostics::raw_count_speed_rad_s},
    {"position_speed_rad_s", &SpeedDiagnostics::position_speed_rad_s},
    {"estimator_speed_rad_s", &SpeedDiagnostics::estimator_speed_rad_s},
    {"estimator_to_count_ratio", &SpeedDiagnostics::estimator_to_count_ratio},
    {"average_abs_delta", &SpeedDiagnostics::average_abs_delta},
}};
inline constexpr size_t SPEED_DIAGNOSTICS_OFFSET = 31;
inline constexpr size_t SPEED_DIAGNOSTICS_MIN_PAYLOAD = SPEED_DIAGNOSTICS_OFFSET + 32;

// Nothing at all (not eight nones) for a status payload shorter than 63 bytes.
std::optional<SpeedDiagnostics> unpack_speed_diagnostics(ByteView status_payload);

inline constexpr double TWO_PI = 6.283185307179586;  // 2π as the nearest double

std::optional<double> finite_number(std::optional<double> value);
std::optional<double> valid_gear_ratio(std::optional<double> value);
std::optional<double> wrap_2pi(std::optional<double> angle);
std::optional<double> wrap_pi(std::optional<double> angle);

// Display values of one status record; every member is none when an input it needs is none.
struct StatusDiagnostics {
    std::optional<double> gear_ratio;
    std::optional<double> output_position_rad;
    std::optional<double> output_position_deg;
    std::optional<double> output_turns;
    std::optional<double> motor_position_rad;
    std::optional<double> motor_turns;
    std::optional<double> motor_output_position_rad;
    std::optional<double> motor_velocity_rad_s;
    std::optional<double> gearbox_raw_rad;
    std::optional<double> gearbox_raw_deg;
    std::optional<double> gearbox_zeroed_rad;
    std::optional<double> gearbox_zeroed_deg;
    std::optional<double> dual_encoder_error_rad;
    std::optional<double> dual_encoder_error_deg;
    std::optional<double> iq_error_a;
};

StatusDiagnostics build_status_diagnostics(const StatusRecord& pdo_data,
                                           std::optional<double> gear_ratio = std::nullopt,
                                           std::optional<double> gearbox_offset = std::nullopt,
                                           bool gearbox_reversed = false);
