// Pure arithmetic: no bus, no interface. NaN and infinities never reach a result.
#include "protocol/status_diagnostics.h"

#include <cmath>
#include <numbers>

#include "protocol/payloads.h"

namespace {

std::optional<double> degrees(std::optional<double> rad) {
    if (!rad) return std::nullopt;
    return *rad * 180.0 / std::numbers::pi;
}

// Floored remainder by 2π: sign of the divisor, and never −0.0.
double floored_two_pi(double angle) {
    double r = std::fmod(angle, TWO_PI);
    if (r != 0.0 && r < 0.0) r += TWO_PI;
    if (r == 0.0) r = 0.0;
    return r;
}

}  // namespace

std::optional<SpeedDiagnostics> unpack_speed_diagnostics(ByteView status_payload) {
    if (status_payload.size() < SPEED_DIAGNOSTICS_MIN_PAYLOAD) return std::nullopt;
    SpeedDiagnostics out;
    size_t offset = SPEED_DIAGNOSTICS_OFFSET;
    for (const auto& field : SPEED_DIAGNOSTIC_FIELDS) {
        out.*field.member = finite_number(double(le::f32(status_payload, offset)));
        offset += 4;
    }
    return out;
}

std::optional<double> finite_number(std::optional<double> value) {
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return value;
}

std::optional<double> valid_gear_ratio(std::optional<double> value) {
    auto ratio = finite_number(value);
    if (!ratio || *ratio < 0.001) return std::nullopt;
    return ratio;
}

std::optional<double> wrap_2pi(std::optional<double> angle) {
    if (!finite_number(angle)) return std::nullopt;
    return floored_two_pi(*angle);
}

std::optional<double> wrap_pi(std::optional<double> angle) {
    if (!finite_number(angle)) return std::nullopt;
    return floored_two_pi(*angle + std::numbers::pi) - std::numbers::pi;
}

StatusDiagnostics build_status_diagnostics(const StatusRecord& pdo_data,
                                           std::optional<double> gear_ratio,
                                           std::optional<double> gearbox_offset,
                                           bool gearbox_reversed) {
    const auto pos = finite_number(pdo_data.pos);
    const auto vel = finite_number(pdo_data.vel);
    const auto motor = finite_number(pdo_data.motor_encoder_pos);
    const auto gearbox = finite_number(pdo_data.gearbox_encoder_pos);
    const auto iq_actual = finite_number(pdo_data.iq_actual);
    const auto iq_target = finite_number(pdo_data.iq_target);
    const auto ratio = valid_gear_ratio(gear_ratio);
    const auto offset = finite_number(gearbox_offset);

    StatusDiagnostics out;
    out.gear_ratio = ratio;
    out.output_position_rad = pos;
    out.output_position_deg = degrees(pos);
    if (pos) out.output_turns = *pos / TWO_PI;
    out.motor_position_rad = motor;
    if (motor) out.motor_turns = *motor / TWO_PI;
    out.gearbox_raw_rad = gearbox;
    out.gearbox_raw_deg = degrees(wrap_2pi(gearbox));
    if (iq_actual && iq_target) out.iq_error_a = *iq_target - *iq_actual;

    if (ratio) {
        if (motor) out.motor_output_position_rad = *motor / *ratio;
        if (vel) out.motor_velocity_rad_s = *vel * *ratio;
    }
    if (!gearbox || !offset) return out;

    const double direction = *wrap_2pi(gearbox_reversed ? -*gearbox : *gearbox);
    const double zeroed = *wrap_2pi(direction - *offset);
    out.gearbox_zeroed_rad = zeroed;
    out.gearbox_zeroed_deg = degrees(zeroed);
    if (out.motor_output_position_rad) {
        out.dual_encoder_error_rad = wrap_pi(*out.motor_output_position_rad - zeroed);
        out.dual_encoder_error_deg = degrees(out.dual_encoder_error_rad);
    }
    return out;
}
