// The drive model runs on the motor side in 1 ms steps: position and velocity commands follow
// a trapezoidal or ramped profile exactly and the current they need is derived from the load;
// a direct-current command accelerates the load until the current-mode speed limit holds it,
// or until a dynamometer's brake on the output holds it still.
#include "sim/sim_drive.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

#include "protocol/commander.h"
#include "protocol/param_numbers.h"
#include "protocol/status_diagnostics.h"
#include "sim/sim_params.h"

namespace {

constexpr double STEP = 0.001;
constexpr double MAX_CATCH_UP = 30.0;  // seconds simulated at most per call; the rest is idle time
constexpr double KT = 0.02;            // N·m per A at the motor
constexpr double INERTIA = 2e-6;       // kg·m² at the motor, load included
constexpr double VISCOUS = 2e-6;       // N·m per rad/s
constexpr double COULOMB = 0.002;      // N·m
constexpr double GEAR_EFFICIENCY = 0.8;
constexpr double AMBIENT = 30.0;
constexpr double THERMAL_TAU = 120.0;    // s
constexpr double HEATING_PER_A2 = 12.0;  // °C per A² at steady state
constexpr double OVER_SPEED_FACTOR = 1.2;
constexpr double KE = 0.02;  // V per rad/s at the motor (equal to KT in SI units)
constexpr double ENCODER_SAMPLE_HZ = 10000.0;

double sign(double v) {
    return v > 0 ? 1.0 : v < 0 ? -1.0 : 0.0;
}

}  // namespace

double SimDynoProfile::load_at(double t) const {
    if (t < free_seconds || t >= release_at()) return 0.0;
    const double into_ramp = t - free_seconds;
    return into_ramp < ramp_seconds ? load_nm * into_ramp / ramp_seconds : load_nm;
}

bool SimDynoProfile::collapsed_at(double t) const {
    const double start = free_seconds + ramp_seconds + collapse_after;
    return t >= start && t < start + collapse_seconds;
}

SimDrive::SimDrive(const SimDriveConfig& config, double now)
    : config_(config),
      node_(config.node),
      data_bitrate_(config.in_bootloader ? BOOTLOADER_DATA_BITRATE : config.data_bitrate),
      app_data_bitrate_(config.data_bitrate),
      model_time_(now),
      in_bootloader_(config.in_bootloader) {
    for (const SimParamSpec& spec : sim_param_specs()) params_[spec.number] = spec.default_value;
    saved_ = params_;
    // The factory calibration put the output encoder's zero where the magnet sits.
    gearbox_mount_angle_ =
        *wrap_2pi(p(PARAM_GEARBOX_ZERO) - TWO_PI * p(PARAM_MOTOR_ZERO) / gear_ratio());
    update_live_params();
}

std::string SimDrive::uid_text() const {
    return format_uid(config_.uid);
}

double SimDrive::gear_ratio() const {
    return std::max(0.001, p(PARAM_GEAR_RATIO));
}

double SimDrive::output_position() const {
    return (motor_angle_ - TWO_PI * p(PARAM_MOTOR_ZERO)) / gear_ratio();
}

std::optional<double> SimDrive::param(int number) const {
    auto it = params_.find(number);
    if (it == params_.end()) return std::nullopt;
    return it->second;
}

std::optional<double> SimDrive::saved_param(int number) const {
    auto it = saved_.find(number);
    if (it == saved_.end()) return std::nullopt;
    return it->second;
}

void SimDrive::advance(double now) {
    double span = now - model_time_;
    if (span <= 0) return;
    model_time_ = now;
    if (span > MAX_CATCH_UP) span = MAX_CATCH_UP;
    for (; span > 1e-12; span -= STEP) step(std::min(STEP, span));
    update_live_params();
}

void SimDrive::power_cycle(double now) {
    advance(now);
    params_ = saved_;
    guard_enabled_ = false;
    guard_stall_seconds_ = 0.0;
    dyno_elapsed_.reset();
    mode_ = 0;
    fault_ = 0;
    motor_velocity_ = 0.0;
    iq_actual_ = iq_target_ = 0.0;
    // The recorder and the calibration live in RAM.
    trace_meta_.reset();
    trace_samples_.clear();
    calibration_started_.reset();
    peak_speed_ = 0.0;
    update_live_params();
}

void SimDrive::raise_fault(int code, std::optional<double> iq_command) {
    const double iq = iq_command.value_or(iq_target_);
    fault_ = code;
    latch_fault_snapshot(code, iq);
    // An over-current trips the gate driver as well as the state machine.
    freeze_trace(code == FAULT_OVER_CURRENT ? 1 | 2 : 1, iq);
    mode_ = 0;
    iq_target_ = 0.0;
}

double SimDrive::inertia() const {
    if (!config_.dyno) return INERTIA;
    const double r = gear_ratio();
    return INERTIA + config_.dyno->inertia / (r * r);
}

double SimDrive::brake_at_motor() const {
    if (!config_.dyno || !dyno_elapsed_) return 0.0;
    // The motor's torque reaches the output through the gearbox's losses, so a brake holds the
    // motor back as a larger torque would on a lossless gearbox.
    return config_.dyno->load_at(*dyno_elapsed_) / (gear_ratio() * GEAR_EFFICIENCY);
}

double SimDrive::next_velocity(double torque, double dt) const {
    const double brake = brake_at_motor();
    const double v = motor_velocity_;
    if (brake <= 0.0) return v + torque / inertia() * dt;
    if (v == 0.0)
        return std::fabs(torque) <= brake ? 0.0 : (torque - sign(torque) * brake) / inertia() * dt;
    const double next = v + (torque - sign(v) * brake) / inertia() * dt;
    return sign(next) == sign(v) ? next : 0.0;  // a brake stops the shaft, never reverses it
}

double SimDrive::deliverable(double iq) const {
    if (config_.dyno && dyno_elapsed_ && config_.dyno->collapsed_at(*dyno_elapsed_))
        return iq * config_.dyno->collapse_fraction;
    return iq;
}

void SimDrive::step_velocity_target(double target, double accel, double decel, double dt) {
    // Output side: ramp the velocity toward the target with the given limits.
    const double v = motor_velocity_ / gear_ratio();
    const bool speeding_up = std::fabs(target) > std::fabs(v) && sign(target) * sign(v) >= 0;
    const double rate = speeding_up ? accel : decel;
    const double change = std::clamp(target - v, -rate * dt, rate * dt);
    motor_velocity_ = (v + change) * gear_ratio();
}

void SimDrive::step_position(double dt) {
    const double r = gear_ratio();
    const double vmax = std::min(profile_velocity_, p(PARAM_SPEED_LIMIT));
    const double a = std::min(accel_, p(PARAM_ACCEL_LIMIT));
    const double d = std::min(decel_, p(PARAM_ACCEL_LIMIT));
    const double pos = output_position();
    double v = motor_velocity_ / r;
    const double distance = target_position_ - pos;
    const double dir = sign(distance);
    if (std::fabs(distance) < 1e-9 && std::fabs(v) <= d * dt) {
        motor_velocity_ = 0.0;
        return;
    }
    if (v * dir < 0) {
        v -= sign(v) * std::min(std::fabs(v), d * dt);  // moving away: stop first
    } else if (v * v / (2 * d) >= std::fabs(distance)) {
        v -= dir * std::min(std::fabs(v), d * dt);  // braking distance reached
    } else {
        v = dir * std::min(std::fabs(v) + a * dt, vmax);
    }
    double next = pos + v * dt;
    if (dir != 0 && sign(target_position_ - next) != dir) {  // arrived within this step
        next = target_position_;
        v = 0.0;
    }
    motor_angle_ = next * r + TWO_PI * p(PARAM_MOTOR_ZERO);
    motor_velocity_ = v * r;
}

void SimDrive::step(double dt) {
    const double r = gear_ratio();
    const double previous_velocity = motor_velocity_;
    const double friction = VISCOUS * motor_velocity_ + COULOMB * sign(motor_velocity_);
    switch (mode_) {
        case 3:
            step_position(dt);
            break;
        case 2:
            step_velocity_target(
                std::clamp(target_velocity_, -p(PARAM_SPEED_LIMIT), p(PARAM_SPEED_LIMIT)),
                std::min(accel_, p(PARAM_ACCEL_LIMIT)), std::min(decel_, p(PARAM_ACCEL_LIMIT)), dt);
            break;
        case 4: {
            const double limit = current_speed_limit_ * r;
            double next = next_velocity(KT * deliverable(target_iq_) - friction, dt);
            next = std::clamp(next, -limit, limit);  // the speed loop caps a current command
            motor_velocity_ = next;
            // The guard confirms a stall current holding the output still; when that stall
            // current then spins the shaft up to the limit, the dynamometer has let go.
            const bool stall_current =
                guard_enabled_ && std::fabs(target_iq_) >= GUARD_STALL_CURRENT;
            const bool confirmed = guard_stall_seconds_ >= GUARD_STALL_CONFIRM_SECONDS;
            if (!stall_current || (!confirmed && std::fabs(next) > GUARD_STALL_SPEED * r))
                guard_stall_seconds_ = 0.0;
            else if (std::fabs(next) <= GUARD_STALL_SPEED * r)
                guard_stall_seconds_ += dt;
            if (stall_current && confirmed && std::fabs(next) >= limit &&
                std::fabs(next) > GUARD_STALL_SPEED * r) {
                ++guard_actions_;
                params_[PARAM_GUARD_ACTION_SPEED] = next / r;
                params_[PARAM_GUARD_ACTION_IQ] = iq_actual_;
                params_[PARAM_GUARD_ACTION_VBUS] = BUS_VOLTAGE;
                freeze_trace(TRACE_REASON_RELEASE_GUARD, target_iq_);
                mode_ = 0;
                target_iq_ = 0.0;
            }
            break;
        }
        default: {
            // Disabled: the load coasts down on its friction (and a dynamometer's brake).
            const double slowed = next_velocity(-friction, dt);
            motor_velocity_ = sign(slowed) == sign(motor_velocity_) ? slowed : 0.0;
            break;
        }
    }
    if (mode_ != 4) guard_stall_seconds_ = 0.0;
    if (dyno_elapsed_) *dyno_elapsed_ += dt;
    if (mode_ != 3) motor_angle_ += motor_velocity_ * dt;

    const double alpha = (motor_velocity_ - previous_velocity) / dt;
    const double needed =
        (inertia() * alpha + friction + sign(motor_velocity_) * brake_at_motor()) / KT;
    const double limit = p(PARAM_CURRENT_LIMIT);
    iq_target_ = mode_ == 0 ? 0.0 : mode_ == 4 ? target_iq_ : std::clamp(needed, -limit, limit);
    // Current-loop lag toward what the drive can deliver.
    iq_actual_ += (deliverable(iq_target_) - iq_actual_) * std::min(1.0, dt / 0.002);
    temperature_ +=
        (AMBIENT + HEATING_PER_A2 * iq_actual_ * iq_actual_ - temperature_) * dt / THERMAL_TAU;

    peak_speed_ = mode_ == 0 && motor_velocity_ == 0.0
                      ? 0.0
                      : std::max(peak_speed_, std::fabs(motor_velocity_) / r);
    if (temperature_ > OVER_TEMPERATURE && fault_ == 0) raise_fault(FAULT_OVER_TEMPERATURE);
    if (std::fabs(motor_velocity_ / r) > p(PARAM_SPEED_LIMIT) * OVER_SPEED_FACTOR + 0.1 &&
        fault_ == 0)
        raise_fault(FAULT_OVER_SPEED);
}

void SimDrive::update_live_params() {
    const double r = gear_ratio();
    params_[PARAM_MOTOR_ENCODER_POS] = motor_angle_ - TWO_PI * p(PARAM_MOTOR_ZERO);
    params_[PARAM_GEARBOX_ENCODER_POS] = *wrap_2pi(-(motor_angle_ / r + gearbox_mount_angle_));
    params_[PARAM_IQ_ACTUAL] = iq_actual_;
    params_[PARAM_IQ_TARGET] = iq_target_;
    params_[PARAM_ENVELOPE_MAX_VELOCITY] = p(PARAM_SPEED_LIMIT);
    params_[PARAM_ENVELOPE_MAX_ACCEL] = p(PARAM_ACCEL_LIMIT);
    // A coarse I²t budget: above the continuous limit the peak allowance runs down.
    const double cont = p(PARAM_CONTINUOUS_IQ), peak = p(PARAM_PEAK_IQ);
    const double usage =
        std::clamp((iq_actual_ * iq_actual_) / std::max(1e-6, peak * peak) * 100.0, 0.0, 100.0);
    if (params_.count(PARAM_ALLOWED_IQ))
        params_[PARAM_ALLOWED_IQ] = usage >= 100.0 ? cont : std::min(peak, p(PARAM_CURRENT_LIMIT));
    if (params_.count(PARAM_I2T_USAGE)) params_[PARAM_I2T_USAGE] = usage;
    if (params_.count(PARAM_PEAK_TIME_REMAINING))
        params_[PARAM_PEAK_TIME_REMAINING] = p(PARAM_PEAK_IQ_TIME) * (1.0 - usage / 100.0);
    if (params_.count(PARAM_DERATING_ACTIVE))
        params_[PARAM_DERATING_ACTIVE] = usage >= 100.0 ? 1.0 : 0.0;
    update_runtime_diagnostics();
    params_[PARAM_GUARD_STATUS] = guard_enabled_ ? 1.0 : 0.0;
    params_[PARAM_GUARD_ACTIONS] = guard_actions_;
}

void SimDrive::update_runtime_diagnostics() {
    const double w = motor_velocity_;
    const double vq = p(PARAM_PHASE_RESISTANCE) * iq_actual_ + KE * w;
    params_[PARAM_DIAG_IQ_TARGET] = iq_target_;
    params_[PARAM_DIAG_IQ_FILTERED] = iq_actual_;
    params_[PARAM_DIAG_VQ] = vq;
    params_[PARAM_DIAG_MODULATION] = std::fabs(vq) / (BUS_VOLTAGE / std::sqrt(3.0));
    params_[PARAM_DIAG_PHASE_PEAK] = std::fabs(iq_actual_);
    const double counts_per_sample = std::fabs(w) / TWO_PI * 16384.0 / ENCODER_SAMPLE_HZ;
    params_[PARAM_DIAG_REPEAT_PERCENT] = std::clamp(100.0 * (1.0 - counts_per_sample), 0.0, 100.0);
    params_[PARAM_DIAG_RAW_SPEED] = w;
    params_[PARAM_DIAG_POSITION_SPEED] = w;
    params_[PARAM_DIAG_ESTIMATOR_SPEED] = w;
    params_[PARAM_DIAG_AVERAGE_STEP] = counts_per_sample;
    params_[PARAM_DIAG_LARGEST_STEP] =
        std::max(p(PARAM_DIAG_LARGEST_STEP), std::ceil(counts_per_sample));
}

StatusRecord SimDrive::status_record() const {
    const double w = motor_velocity_;
    StatusRecord r;
    r.mode = mode_;
    r.err = fault_;
    r.pos = output_position();
    r.vel = w / gear_ratio();
    r.torq = KT * iq_actual_ * gear_ratio() * GEAR_EFFICIENCY;
    r.temperature = temperature_;
    r.motor_encoder_pos = params_.at(PARAM_MOTOR_ENCODER_POS);
    r.gearbox_encoder_pos = params_.at(PARAM_GEARBOX_ENCODER_POS);
    r.iq_actual = iq_actual_;
    r.iq_target = iq_target_;
    const double sample_hz = ENCODER_SAMPLE_HZ;
    const double counts_per_sample = std::fabs(w) / TWO_PI * 16384.0 / sample_hz;
    SpeedDiagnostics d;
    d.adc_foc_hz = 20000.0;
    d.encoder_sample_hz = sample_hz;
    d.encoder_repeat_percent = std::clamp(100.0 * (1.0 - counts_per_sample), 0.0, 100.0);
    d.raw_count_speed_rad_s = w;
    d.position_speed_rad_s = w;
    d.estimator_speed_rad_s = w;
    // Estimator over count speed: undefined at standstill, sent as NaN like the firmware.
    if (w != 0.0) d.estimator_to_count_ratio = 1.0;
    d.average_abs_delta = counts_per_sample;
    r.speed_diagnostics = d;
    return r;
}

Bytes SimDrive::status_payload() const {
    return pack_status_reply(status_record(), config_.status_bytes);
}

const SimDrive::HandlerRow* SimDrive::find_handler(int function) {
    static const std::map<int, HandlerRow> table = [] {
        std::map<int, HandlerRow> rows;
        for (auto family : {motion_rows, param_request_rows, identity_rows, bootloader_rows,
                            debug_rows, diagnostic_rows, calibration_rows, bct_rows})
            for (const HandlerRow& row : family())
                if (!rows.emplace(row.function, row).second)
                    throw std::logic_error("two simulator handlers for function " +
                                           std::to_string(row.function));
        return rows;
    }();
    const auto it = table.find(function);
    return it == table.end() ? nullptr : &it->second;
}

std::vector<SimReply> SimDrive::handle(int function, int target_node, ByteView payload,
                                       double now) {
    advance(now);
    const HandlerRow* row = find_handler(function);
    if (!row) return {};  // requests this firmware does not know go unanswered
    // Enumerate and assignment by UID reach every node; anything else only the addressed one.
    if (!row->every_node && target_node != CAN_NODE_BROADCAST && target_node != node_) return {};
    // The bootloader knows only its own requests, the application only its own.
    const Firmware running_now = in_bootloader_ ? Firmware::Bootloader : Firmware::Application;
    if (row->firmware != Firmware::Both && row->firmware != running_now) return {};
    return (this->*row->handler)(Request{function, payload, now});
}
