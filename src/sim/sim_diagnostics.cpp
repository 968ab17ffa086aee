// The drive's diagnostic-trace function and what feeds it: the protective-fault snapshot
// latched at a protective stop, and the high-speed recorder that freezes a window of samples
// around its trigger. The first request byte selects a sub-command: metadata, one sample,
// re-arm, and the release guard; a sub-command this firmware does not know goes unanswered.
#include <algorithm>
#include <cmath>

#include "protocol/commander.h"
#include "protocol/param_numbers.h"
#include "protocol/status_diagnostics.h"
#include "sim/sim_drive.h"

namespace {

constexpr double BUS_SAG_PER_A = 0.35;   // V the bus drops per ampere drawn
constexpr double BUS_DIP_AT_TRIP = 5.0;  // V, at the trigger of an over-current trip
constexpr double BUS_DIP_TAU = 0.4e-3;   // s
constexpr int POLE_PAIRS = 7;
constexpr int PWM_HALF = 2125;  // compare value of a zero phase voltage
constexpr int ADC_ZERO = 2048;
constexpr double ADC_COUNTS_PER_A = 400.0;
constexpr int ANGLE_COUNTS = 16384;
// Recorder flags of the metadata besides "triggered" and "frozen".
constexpr int RECORDER_ARMED = 1;

uint16_t clamp_u16(double v) {
    return uint16_t(std::clamp(std::lround(v), 0L, 65535L));
}

int16_t clamp_i16(double v) {
    return int16_t(std::clamp(std::lround(v), -32768L, 32767L));
}

}  // namespace

std::vector<SimDrive::HandlerRow> SimDrive::diagnostic_rows() {
    return {{CAN_FUNC_DIAG_TRACE, &SimDrive::handle_diag_trace}};
}

std::optional<TraceMetadata> SimDrive::trace_metadata() const {
    return trace_meta_;
}

std::vector<SimReply> SimDrive::handle_diag_trace(const Request& request) {
    if (const auto guard = unpack_guard_request(request.payload))
        return handle_guard(request, *guard);
    const auto sub = unpack_diag_subcommand(request.payload);
    const int protocol = std::clamp(config_.trace_protocol, 1, 3);
    if (sub == DIAG_SUBCOMMAND_TRACE_METADATA) {
        if (trace_meta_) return reply(request, pack_trace_metadata(*trace_meta_));
        TraceMetadata armed;
        armed.protocol = protocol;
        armed.capacity = uint16_t(std::max(config_.trace_samples, 2048));
        armed.sample_period_us = uint16_t(config_.trace_period_us);
        armed.min_vbus_filtered_cv = armed.min_vbus_raw_cv = clamp_u16(BUS_VOLTAGE * 100);
        armed.recorder_flags = RECORDER_ARMED;
        return reply(request, pack_trace_metadata(armed));
    }
    if (sub == DIAG_SUBCOMMAND_TRACE_SAMPLE) {
        const auto index = unpack_trace_sample_request(request.payload);
        if (!index || !trace_meta_ || *index >= trace_samples_.size()) {
            TraceSample invalid;
            invalid.status = 1;
            invalid.index = index.value_or(0);
            return reply(request, pack_trace_sample(invalid, protocol));
        }
        return reply(request, pack_trace_sample(trace_samples_[*index], protocol));
    }
    if (sub == DIAG_SUBCOMMAND_TRACE_REARM) {
        rearm_trace();
        return result(request, RESULT_OK);
    }
    return {};
}

std::vector<SimReply> SimDrive::handle_guard(const Request& request, const GuardRequest& guard) {
    if (guard.enable) {
        if (config_.guard == SimGuardBehaviour::RefuseSet)
            return reply(request, pack_guard_set_answer({RESULT_REFUSED_RUNNING, guard_enabled_}));
        if (config_.guard == SimGuardBehaviour::IgnoreSet)  // claims the state it did not take
            return reply(request, pack_guard_set_answer({RESULT_OK, *guard.enable}));
        guard_enabled_ = *guard.enable;
        return reply(request, pack_guard_set_answer({RESULT_OK, guard_enabled_}));
    }
    GuardQueryAnswer answer;
    answer.result = RESULT_OK;
    answer.format = config_.guard == SimGuardBehaviour::BadQueryAnswer ? GUARD_QUERY_FORMAT + 1
                                                                       : GUARD_QUERY_FORMAT;
    answer.state = guard_enabled_ ? 1 : 0;
    answer.action_count = guard_actions_;
    return reply(request, pack_guard_query_answer(answer));
}

void SimDrive::note_stop(int source) {
    if (p(PARAM_SNAPSHOT_VALID) == 0.0) params_[PARAM_STOP_SOURCE] = source;
}

void SimDrive::latch_fault_snapshot(int code, double iq_target) {
    const double peak = std::max(std::fabs(iq_actual_), std::fabs(iq_target)) * 1.15;
    const double speed = std::fabs(motor_velocity_) / gear_ratio();
    const auto angle14 =
        uint16_t(std::lround(*wrap_2pi(motor_angle_) / TWO_PI * ANGLE_COUNTS) % ANGLE_COUNTS);
    params_[PARAM_SNAPSHOT_VALID] = 1.0;
    params_[PARAM_SNAPSHOT_FLAGS] = code;
    params_[PARAM_SNAPSHOT_VBUS] = BUS_VOLTAGE - BUS_SAG_PER_A * peak;
    params_[PARAM_SNAPSHOT_PEAK_CURRENT] = peak;
    params_[PARAM_SNAPSHOT_IQ_ACTUAL] = iq_actual_;
    params_[PARAM_SNAPSHOT_IQ_TARGET] = iq_target;
    params_[PARAM_SNAPSHOT_SPI_WORD] = angle14 << 2;
    params_[PARAM_SNAPSHOT_LAST_ANGLE] = angle14;
    params_[PARAM_SNAPSHOT_SPEED] = speed;
    params_[PARAM_SNAPSHOT_PEAK_SPEED] = std::max(peak_speed_, speed);
    params_[PARAM_STOP_SOURCE] = STOP_SOURCE_PROTECTIVE;
    // The gate driver pulls nFAULT low for an over-current.
    params_[PARAM_SNAPSHOT_NFAULT_LOW] = code == FAULT_OVER_CURRENT ? 3.0 : 0.0;
}

void SimDrive::freeze_trace(uint32_t reasons, double iq_at_trigger) {
    const int protocol = std::clamp(config_.trace_protocol, 1, 3);
    const int count = std::clamp(config_.trace_samples, 1, 65535);
    const double period = config_.trace_period_us * 1e-6;
    TraceMetadata m;
    m.protocol = protocol;
    m.capacity = uint16_t(std::max(count, 2048));
    m.count = uint16_t(count);
    m.trigger_index = uint16_t(count * 3 / 4);  // most of the window shows the lead-up
    m.sample_period_us = uint16_t(config_.trace_period_us);
    m.trigger_reason = reasons;
    m.error_flags = uint32_t(fault_);
    m.post_samples = uint16_t(count - m.trigger_index - 1);
    m.recorder_flags = TRACE_FLAG_TRIGGERED | TRACE_FLAG_FROZEN;
    m.adc_offsets = {ADC_ZERO - 1, ADC_ZERO + 1, ADC_ZERO - 3};
    const bool nfault = (reasons & 2) != 0;
    m.nfault_edge_count = nfault ? 1 : 0;

    trace_samples_.clear();
    double min_filtered = 1e9, min_raw = 1e9, filtered = BUS_VOLTAGE;
    const double w = motor_velocity_;
    for (int i = 0; i < count; ++i) {
        const double t = (i - m.trigger_index) * period;
        // The current rises toward the trigger and decays within a millisecond after it.
        const double iq =
            t <= 0 ? iq_at_trigger * (0.6 + 0.4 * (1.0 + t / (m.trigger_index * period + 1e-9)))
                   : iq_at_trigger * std::exp(-t / 0.5e-3);
        const double theta = POLE_PAIRS * (motor_angle_ + w * t);
        // A short-circuit-like over-current pulls the bus down hard for a moment at the trigger.
        const double dip = nfault ? BUS_DIP_AT_TRIP * std::exp(-std::fabs(t) / BUS_DIP_TAU) : 0.0;
        const double raw =
            BUS_VOLTAGE - BUS_SAG_PER_A * std::fabs(iq) - dip + 0.05 * std::sin(i * 0.7);
        filtered += (raw - filtered) * 0.1;
        min_raw = std::min(min_raw, raw);
        min_filtered = std::min(min_filtered, filtered);
        TraceSample s;
        s.index = uint16_t(i);
        s.vbus_filtered_cv = clamp_u16(filtered * 100);
        s.vbus_raw_cv = clamp_u16(raw * 100);
        for (int k = 0; k < 3; ++k) {
            const double phase = iq * std::sin(theta - k * TWO_PI / 3.0);
            s.phase_ma[size_t(k)] = clamp_i16(phase * 1000);
            s.pwm_ccr[size_t(k)] =
                clamp_u16(PWM_HALF * (1.0 + 0.4 * std::sin(theta - k * TWO_PI / 3.0)));
            s.adc_counts[size_t(k)] =
                clamp_u16(m.adc_offsets[size_t(k)] + phase * ADC_COUNTS_PER_A);
        }
        s.iq_actual_ma = clamp_i16(iq * 1000);
        s.iq_target_ma = clamp_i16((t <= 0 ? iq_at_trigger : 0.0) * 1000);
        const auto angle14 = uint16_t(
            std::lround(*wrap_2pi(motor_angle_ + w * t) / TWO_PI * ANGLE_COUNTS) % ANGLE_COUNTS);
        s.encoder_last_raw14 = angle14;
        s.encoder_rx16 = uint16_t(angle14 << 2);
        int io = TRACE_IO_NSLEEP_HIGH | TRACE_IO_ENCODER_READY;
        if (t <= 0) io |= TRACE_IO_ENABLE_HIGH | TRACE_IO_MOTOR_MODE;
        if (t >= 0) io |= TRACE_IO_FSM_ERROR;
        if (nfault && t >= 0 && t < 3 * period) io |= TRACE_IO_NFAULT_LOW;
        s.io_flags = uint16_t(io);
        s.output_speed_mrad_s = clamp_i16(w / gear_ratio() * 1000);
        // Near the trigger of an over-current the phase that peaks sits at the ADC's high rail.
        if (nfault && std::fabs(t) < 2 * period) s.current_flags = 8;
        trace_samples_.push_back(s);
    }
    m.min_vbus_filtered_cv = clamp_u16(min_filtered * 100);
    m.min_vbus_raw_cv = clamp_u16(min_raw * 100);
    m.rail_sample_count = nfault ? 4 : 0;
    trace_meta_ = m;
}

void SimDrive::rearm_trace() {
    trace_meta_.reset();
    trace_samples_.clear();
    for (int n = PARAM_SNAPSHOT_FIRST; n <= PARAM_SNAPSHOT_LAST; ++n)
        if (n != PARAM_RESET_CAUSE) params_[n] = 0.0;
}
