// The drive model runs on the motor side in 1 ms steps: position and velocity commands follow
// a trapezoidal or ramped profile exactly and the current they need is derived from the load;
// a direct-current command accelerates the load until the current-mode speed limit holds it.
#include "sim/sim_drive.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "protocol/commander.h"
#include "protocol/payloads.h"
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
constexpr double THERMAL_TAU = 120.0;      // s
constexpr double HEATING_PER_A2 = 12.0;    // °C per A² at steady state
constexpr double OVER_TEMPERATURE = 90.0;  // °C
constexpr double FAULT_CLEAR_TEMPERATURE = 80.0;
constexpr double OVER_SPEED_FACTOR = 1.2;

constexpr int P_CURRENT_LIMIT = 259;
constexpr int P_SPEED_LIMIT = 260;
constexpr int P_ACCEL_LIMIT = 261;
constexpr int P_GEAR_RATIO = 262;
constexpr int P_GEARBOX_ZERO = 266;  // rad
constexpr int P_MOTOR_ZERO = 267;    // turns
constexpr int P_CONTINUOUS_IQ = 268;
constexpr int P_PEAK_IQ = 269;
constexpr int P_PEAK_TIME = 270;

const SimParamSpec* find_spec(int number) {
    static const std::map<int, const SimParamSpec*> by_number = [] {
        std::map<int, const SimParamSpec*> m;
        for (const SimParamSpec& spec : sim_param_specs()) m[spec.number] = &spec;
        return m;
    }();
    auto it = by_number.find(number);
    return it == by_number.end() ? nullptr : it->second;
}

double sign(double v) {
    return v > 0 ? 1.0 : v < 0 ? -1.0 : 0.0;
}

template <class T>
T saturate(double v) {
    const double lo = double(std::numeric_limits<T>::min()),
                 hi = double(std::numeric_limits<T>::max());
    return T(std::clamp(std::round(v), lo, hi));
}

}  // namespace

SimDrive::SimDrive(const SimDriveConfig& config, double now)
    : config_(config),
      node_(config.node),
      data_bitrate_(config.data_bitrate),
      model_time_(now),
      in_bootloader_(config.in_bootloader) {
    for (const SimParamSpec& spec : sim_param_specs()) params_[spec.number] = spec.default_value;
    saved_ = params_;
    // The factory calibration put the output encoder's zero where the magnet sits.
    gearbox_mount_angle_ = *wrap_2pi(p(P_GEARBOX_ZERO) - TWO_PI * p(P_MOTOR_ZERO) / gear_ratio());
    update_live_params();
}

std::string SimDrive::uid_text() const {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t b : config_.uid) {
        text.push_back(HEX[b >> 4]);
        text.push_back(HEX[b & 0xF]);
    }
    return text;
}

double SimDrive::gear_ratio() const {
    return std::max(0.001, p(P_GEAR_RATIO));
}

double SimDrive::output_position() const {
    return (motor_angle_ - TWO_PI * p(P_MOTOR_ZERO)) / gear_ratio();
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
    mode_ = 0;
    fault_ = 0;
    motor_velocity_ = 0.0;
    iq_actual_ = iq_target_ = 0.0;
    update_live_params();
}

void SimDrive::raise_fault(int code) {
    fault_ = code;
    mode_ = 0;
    iq_target_ = 0.0;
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
    const double vmax = std::min(profile_velocity_, p(P_SPEED_LIMIT));
    const double a = std::min(accel_, p(P_ACCEL_LIMIT));
    const double d = std::min(decel_, p(P_ACCEL_LIMIT));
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
    motor_angle_ = next * r + TWO_PI * p(P_MOTOR_ZERO);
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
            step_velocity_target(std::clamp(target_velocity_, -p(P_SPEED_LIMIT), p(P_SPEED_LIMIT)),
                                 std::min(accel_, p(P_ACCEL_LIMIT)),
                                 std::min(decel_, p(P_ACCEL_LIMIT)), dt);
            break;
        case 4: {
            const double limit = current_speed_limit_ * r;
            double alpha = (KT * target_iq_ - friction) / INERTIA;
            double next = motor_velocity_ + alpha * dt;
            next = std::clamp(next, -limit, limit);  // the speed loop caps a current command
            motor_velocity_ = next;
            // A stall current that suddenly spins the load up to the limit: the dynamometer let go.
            if (guard_enabled_ && std::fabs(target_iq_) >= GUARD_STALL_CURRENT &&
                std::fabs(next) >= limit) {
                ++guard_actions_;
                mode_ = 0;
                target_iq_ = 0.0;
            }
            break;
        }
        default: {
            // Disabled: the load coasts down on its friction.
            const double slowed = motor_velocity_ - friction / INERTIA * dt;
            motor_velocity_ = sign(slowed) == sign(motor_velocity_) ? slowed : 0.0;
            break;
        }
    }
    if (mode_ != 3) motor_angle_ += motor_velocity_ * dt;

    const double alpha = (motor_velocity_ - previous_velocity) / dt;
    const double needed = (INERTIA * alpha + friction) / KT;
    const double limit = p(P_CURRENT_LIMIT);
    iq_target_ = mode_ == 0 ? 0.0 : mode_ == 4 ? target_iq_ : std::clamp(needed, -limit, limit);
    iq_actual_ += (iq_target_ - iq_actual_) * std::min(1.0, dt / 0.002);  // current-loop lag
    temperature_ +=
        (AMBIENT + HEATING_PER_A2 * iq_actual_ * iq_actual_ - temperature_) * dt / THERMAL_TAU;

    if (temperature_ > OVER_TEMPERATURE && fault_ == 0) raise_fault(FAULT_OVER_TEMPERATURE);
    if (std::fabs(motor_velocity_ / r) > p(P_SPEED_LIMIT) * OVER_SPEED_FACTOR + 0.1 && fault_ == 0)
        raise_fault(FAULT_OVER_SPEED);
}

void SimDrive::update_live_params() {
    const double r = gear_ratio();
    params_[1025] = motor_angle_ - TWO_PI * p(P_MOTOR_ZERO);
    params_[1026] = *wrap_2pi(-(motor_angle_ / r + gearbox_mount_angle_));
    params_[1027] = iq_actual_;
    params_[1028] = iq_target_;
    // A coarse I²t budget: above the continuous limit the peak allowance runs down.
    const double cont = p(P_CONTINUOUS_IQ), peak = p(P_PEAK_IQ);
    const double usage =
        std::clamp((iq_actual_ * iq_actual_) / std::max(1e-6, peak * peak) * 100.0, 0.0, 100.0);
    if (params_.count(1139))
        params_[1139] = usage >= 100.0 ? cont : std::min(peak, p(P_CURRENT_LIMIT));
    if (params_.count(1140)) params_[1140] = usage;
    if (params_.count(1141)) params_[1141] = p(P_PEAK_TIME) * (1.0 - usage / 100.0);
    if (params_.count(1142)) params_[1142] = usage >= 100.0 ? 1.0 : 0.0;
}

Bytes SimDrive::status_payload() const {
    const double r = gear_ratio();
    const double out_pos = output_position();
    const double out_vel = motor_velocity_ / r;
    const double torque = KT * iq_actual_ * r * GEAR_EFFICIENCY;
    Bytes b;
    b.push_back(uint8_t(mode_));
    le::put_u16(b, uint16_t(fault_));
    le::put_u32(b, uint32_t(saturate<int32_t>(out_pos * 1000.0)));
    le::put_u16(b, uint16_t(saturate<int16_t>(out_vel * 100.0)));
    le::put_u16(b, uint16_t(saturate<int16_t>(torque * 1000.0)));
    int16_t temp = saturate<int16_t>(temperature_ * 10.0);
    if (temp == 0) temp = 1;  // raw 0 means "no reading"
    le::put_u16(b, uint16_t(temp));
    b.push_back(0);  // REC
    b.push_back(0);  // TEC
    if (config_.status_bytes >= STATUS_EXTENSION_A_MIN_PAYLOAD) {
        le::put_f32(b, float(params_.at(1025)));
        le::put_f32(b, float(params_.at(1026)));
        le::put_f32(b, float(iq_actual_));
        le::put_f32(b, float(iq_target_));
    }
    if (config_.status_bytes >= SPEED_DIAGNOSTICS_MIN_PAYLOAD) {
        const double w = motor_velocity_;
        const double sample_hz = 10000.0;
        const double counts_per_sample = std::fabs(w) / TWO_PI * 16384.0 / sample_hz;
        const double repeat = std::clamp(100.0 * (1.0 - counts_per_sample), 0.0, 100.0);
        le::put_f32(b, 20000.0f);
        le::put_f32(b, float(sample_hz));
        le::put_f32(b, float(repeat));
        le::put_f32(b, float(w));
        le::put_f32(b, float(w));
        le::put_f32(b, float(w));
        // Estimator over count speed: undefined at standstill, sent as NaN like the firmware.
        le::put_f32(b, w == 0.0 ? std::numeric_limits<float>::quiet_NaN() : 1.0f);
        le::put_f32(b, float(counts_per_sample));
    }
    return b;
}

Bytes SimDrive::identity_payload() const {
    Bytes b;
    le::put_u32(b, config_.version);
    le::put_u32(b, config_.bootloader_version);
    le::put_u32(b, 0);
    b.push_back(in_bootloader_ ? 1 : 0);
    b.push_back(0);
    b.insert(b.end(), config_.uid.begin(), config_.uid.end());
    b.push_back(uint8_t(node_));
    return b;
}

Bytes SimDrive::motion_response(int result) const {
    Bytes b{uint8_t(result)};
    Bytes status = status_payload();
    status.resize(STATUS_BASE_SIZE);
    b.insert(b.end(), status.begin(), status.end());
    le::put_f32(b, float(params_.at(1025)));
    le::put_f32(b, float(params_.at(1026)));
    le::put_f32(b, float(iq_actual_));
    le::put_f32(b, float(iq_target_));
    return b;
}

std::vector<SimReply> SimDrive::handle_motion(int function, ByteView payload) {
    auto reply = [&](int result) {
        return std::vector<SimReply>{{function, node_, motion_response(result)}};
    };
    if (payload.empty()) return reply(RESULT_BAD_REQUEST);
    if (payload[0] == 0) {
        mode_ = 0;
        target_iq_ = 0.0;
        return reply(RESULT_OK);
    }
    if (fault_ != 0) return reply(RESULT_REFUSED_RUNNING);
    // A NaN or infinite target would poison the model; the firmware refuses such a frame.
    for (size_t at = 1; at + 4 <= payload.size(); at += 4)
        if (!std::isfinite(le::f32(payload, at))) return reply(RESULT_BAD_REQUEST);
    if (function == CAN_FUNC_POSITION && payload.size() >= 21) {
        target_position_ = le::f32(payload, 1);
        profile_velocity_ = std::fabs(le::f32(payload, 9));
        accel_ = std::max(1e-3f, std::fabs(le::f32(payload, 13)));
        decel_ = std::max(1e-3f, std::fabs(le::f32(payload, 17)));
        mode_ = 3;
    } else if (function == CAN_FUNC_VELOCITY && payload.size() >= 13) {
        target_velocity_ = le::f32(payload, 1);
        accel_ = std::max(1e-3f, std::fabs(le::f32(payload, 5)));
        decel_ = std::max(1e-3f, std::fabs(le::f32(payload, 9)));
        mode_ = 2;
    } else if (function == CAN_FUNC_CURRENT && payload.size() >= 9) {
        const double iq = le::f32(payload, 1);
        if (std::fabs(iq) > p(P_CURRENT_LIMIT)) {
            raise_fault(FAULT_OVER_CURRENT);
            return reply(RESULT_REFUSED_RUNNING);
        }
        target_iq_ = iq;
        current_speed_limit_ = std::fabs(le::f32(payload, 5));
        mode_ = 4;
    } else {
        return reply(RESULT_BAD_REQUEST);
    }
    return reply(RESULT_OK);
}

std::vector<SimReply> SimDrive::handle_guard(ByteView payload) {
    if (payload.size() >= 2) {  // set
        if (config_.guard == SimGuardBehaviour::RefuseSet)
            return {{CAN_FUNC_DIAG_TRACE, node_,
                     Bytes{uint8_t(RESULT_REFUSED_RUNNING), uint8_t(guard_enabled_)}}};
        if (config_.guard != SimGuardBehaviour::IgnoreSet) guard_enabled_ = payload[1] & 1;
        return {
            {CAN_FUNC_DIAG_TRACE, node_,
             Bytes{0, uint8_t(config_.guard == SimGuardBehaviour::IgnoreSet ? payload[1] & 1
                                                                            : guard_enabled_)}}};
    }
    Bytes b{0, uint8_t(config_.guard == SimGuardBehaviour::BadQueryAnswer ? 2 : 1),
            uint8_t(guard_enabled_), 0};
    le::put_u32(b, guard_actions_);
    return {{CAN_FUNC_DIAG_TRACE, node_, b}};
}

std::vector<SimReply> SimDrive::handle_debug(ByteView payload, double now) {
    int result = RESULT_OK;
    if (!payload.empty()) {
        switch (payload[0]) {
            case 27:
                fsm_state_ = 1;
                break;  // menu
            case 'c':
                if (running())
                    result = RESULT_REFUSED_RUNNING;
                else
                    fsm_state_ = 3, calibration_step_ = 1;
                break;
            case 'f':
            case 'u':
                if (running()) {
                    result = RESULT_REFUSED_RUNNING;
                    break;
                }
                for (const auto& s : sim_param_specs()) {
                    if (s.kind != SimParamKind::Flash) continue;
                    if (payload[0] == 'f') params_[s.number] = s.default_value;
                    saved_[s.number] = params_[s.number];
                }
                break;
            case 'z':
                fault_ = 0;
                break;
            case 'r':
                power_cycle(now);
                return {};  // the drive restarts without answering
            default:
                result = RESULT_BAD_REQUEST;
        }
    }
    Bytes b{uint8_t(result), uint8_t(fsm_state_), 1, uint8_t(calibration_step_), 0};
    le::put_u32(b, uint32_t(fault_));
    return {{FC_DEBUG_COMMAND, node_, b}};
}

Bytes SimDrive::written_image() const {
    return Bytes(flash_.begin(),
                 flash_.begin() + std::min<size_t>(manifest_length_, flash_.size()));
}

std::vector<SimReply> SimDrive::handle_bootloader(int function, ByteView payload) {
    auto status = [&](int code) {
        Bytes b{uint8_t(code)};
        le::put_u32(b, cursor_);
        return std::vector<SimReply>{{function, node_, b}};
    };
    switch (function) {
        case FC_ERASE: {
            if (payload.size() < 4) return status(RESULT_BAD_REQUEST);
            if (config_.silent_first_erase && erase_requests_++ == 0) return {};
            const int first = le::u16(payload, 0), count = le::u16(payload, 2);
            const int last_page = APP_FIRST_PAGE + int(APP_SIZE / PAGE_SIZE);
            if (first < APP_FIRST_PAGE || first + count > last_page)
                return status(RESULT_OUT_OF_RANGE);
            std::vector<SimReply> replies;
            for (int page = first; page < first + count; ++page) {
                std::fill_n(flash_.begin() + (page - APP_FIRST_PAGE) * PAGE_SIZE, PAGE_SIZE, 0xFF);
                Bytes b{0};
                le::put_u16(b, uint16_t(page));
                le::put_u16(b, uint16_t(count));
                replies.push_back({function, node_, b});
            }
            manifest_set_ = verified_ = false;
            return replies;
        }
        case FC_SET_ADDR: {
            if (payload.size() >= 12 && !config_.legacy_manifest_only) {
                if (le::u32(payload, 0) != APP_BASE || le::u32(payload, 4) > APP_SIZE)
                    return status(RESULT_OUT_OF_RANGE);
                manifest_length_ = le::u32(payload, 4);
                manifest_crc_ = le::u32(payload, 8);
            } else if (payload.size() == 4) {
                if (le::u32(payload, 0) != APP_BASE) return status(RESULT_OUT_OF_RANGE);
                manifest_length_ = APP_SIZE;  // the legacy form says nothing of the length
                manifest_crc_.reset();
            } else {
                return status(RESULT_REFUSED_RUNNING);  // "only the address form is known here"
            }
            manifest_set_ = true;
            verified_ = false;
            cursor_ = APP_BASE;
            next_sequence_ = 0;
            return status(RESULT_OK);
        }
        case FC_WRITE: {
            auto reply = [&](int code) {
                auto r = status(code);
                r[0].payload.push_back(next_sequence_);
                return r;
            };
            if (!manifest_set_ || payload.size() < 2) return reply(RESULT_BAD_REQUEST);
            const uint8_t sequence = payload[0];
            const ByteView data = payload.subspan(1);
            if (sequence == uint8_t(next_sequence_ - 1) && cursor_ > APP_BASE)
                return reply(RESULT_OK);  // a repeat
            if (sequence != next_sequence_) return reply(RESULT_OUT_OF_RANGE);
            if (cursor_ + data.size() > APP_BASE + APP_SIZE) return reply(RESULT_OUT_OF_RANGE);
            std::vector<SimReply> replies;
            if (config_.late_previous_ack && cursor_ > APP_BASE)
                replies = reply(RESULT_OK);  // stale
            std::copy(data.begin(), data.end(), flash_.begin() + (cursor_ - APP_BASE));
            const int chunk_index = int((cursor_ - APP_BASE) / bootloader::CHUNK);
            cursor_ += uint32_t(data.size());
            ++next_sequence_;
            auto fresh = reply(RESULT_OK);
            if (config_.cursor_jump_at && *config_.cursor_jump_at == chunk_index) {
                Bytes& p = fresh[0].payload;
                const uint32_t ahead = cursor_ + 8;
                for (int i = 0; i < 4; ++i) p[size_t(1 + i)] = uint8_t(ahead >> (8 * i));
            }
            replies.push_back(fresh[0]);
            return replies;
        }
        case FC_VERIFY: {
            const uint32_t crc =
                uint32_t(crc32(crc32(0L, Z_NULL, 0), flash_.data(), uInt(manifest_length_)));
            verified_ = manifest_set_ && (!manifest_crc_ || crc == *manifest_crc_);
            return {
                {function, node_, Bytes{uint8_t(verified_ ? RESULT_OK : RESULT_REFUSED_RUNNING)}}};
        }
        case FC_GO: {
            if (!verified_) return {{function, node_, Bytes{uint8_t(RESULT_REFUSED_RUNNING)}}};
            std::vector<SimReply> reply{{function, node_, Bytes{uint8_t(RESULT_OK)}}};
            in_bootloader_ = false;
            if (config_.node_after_go) node_ = *config_.node_after_go;
            return reply;
        }
        default:
            return {};
    }
}

std::vector<SimReply> SimDrive::handle(int function, int target_node, ByteView payload,
                                       double now) {
    advance(now);
    const bool broadcast = target_node == CAN_NODE_BROADCAST;
    if (function == CAN_FUNC_ENUMERATE) return {{function, node_, identity_payload()}};
    if (function == CAN_FUNC_ASSIGN_UID) {
        if (payload.size() < 13 ||
            !std::equal(config_.uid.begin(), config_.uid.end(), payload.begin()))
            return {};
        if (payload[12] == CAN_NODE_BROADCAST)
            return {{function, node_, Bytes{uint8_t(RESULT_OUT_OF_RANGE)}}};
        node_ = payload[12];  // kept in flash at once
        return {{function, node_, Bytes{uint8_t(RESULT_OK)}}};
    }
    if (!broadcast && target_node != node_) return {};
    if (in_bootloader_) return handle_bootloader(function, payload);

    auto result = [&](int code) {
        return std::vector<SimReply>{{function, node_, Bytes{uint8_t(code)}}};
    };
    switch (function) {
        case CAN_FUNC_POSITION:
        case CAN_FUNC_VELOCITY:
        case CAN_FUNC_TORQUE:
        case CAN_FUNC_CURRENT:
            return handle_motion(function, payload);
        case CAN_FUNC_STATUS:
            return {{function, node_, status_payload()}};
        case CAN_FUNC_READ_VERSION:
            return {{function, node_, identity_payload()}};
        case CAN_FUNC_CLEAR_ALARM:
            if (fault_ == FAULT_OVER_TEMPERATURE && temperature_ > FAULT_CLEAR_TEMPERATURE)
                return result(RESULT_REFUSED_RUNNING);
            fault_ = 0;
            return result(RESULT_OK);
        case CAN_FUNC_ENCODER_ZERO: {
            if (running()) return result(RESULT_REFUSED_RUNNING);
            // The present position becomes zero on both encoders.
            params_[P_MOTOR_ZERO] = motor_angle_ / TWO_PI;
            params_[P_GEARBOX_ZERO] = *wrap_2pi(motor_angle_ / gear_ratio() + gearbox_mount_angle_);
            update_live_params();
            return result(RESULT_OK);
        }
        case CAN_FUNC_READ_PARAM: {
            if (payload.size() < 2) return {};
            const int number = le::u16(payload, 0);
            Bytes b;
            le::put_u16(b, uint16_t(number));
            const SimParamSpec* spec = find_spec(number);
            le::put_f32(b, spec ? float(params_.at(number)) : 0.0f);
            b.push_back(uint8_t(!spec            ? PARAM_ATTR_MISSING
                                : spec->writable ? PARAM_ATTR_WRITABLE
                                                 : PARAM_ATTR_READONLY));
            return {{function, node_, b}};
        }
        case CAN_FUNC_WRITE_PARAM: {
            if (payload.size() < 6) return {};
            const int number = le::u16(payload, 0);
            const double value = le::f32(payload, 2);
            const SimParamSpec* spec = find_spec(number);
            int code = RESULT_OK;
            if (!spec)
                code = RESULT_UNKNOWN;
            else if (!spec->writable)
                code = RESULT_READ_ONLY;
            else if (!std::isfinite(value) || value < spec->min || value > spec->max)
                code = RESULT_OUT_OF_RANGE;
            else
                params_[number] = value;
            Bytes b;
            le::put_u16(b, uint16_t(number));
            b.push_back(uint8_t(code));
            return {{function, node_, b}};
        }
        case CAN_FUNC_SAVE_PARAM:
            if (running()) return result(RESULT_REFUSED_RUNNING);
            for (const auto& s : sim_param_specs())
                if (s.kind == SimParamKind::Flash) saved_[s.number] = params_[s.number];
            return result(RESULT_OK);
        case CAN_FUNC_FACTORY_RESET:
            if (running()) return result(RESULT_REFUSED_RUNNING);
            for (const auto& s : sim_param_specs())
                if (s.kind == SimParamKind::Flash)
                    saved_[s.number] = params_[s.number] = s.default_value;
            update_live_params();
            return result(RESULT_OK);
        case FC_ENTER_BOOT:
            if (running()) return result(RESULT_REFUSED_RUNNING);
            in_bootloader_ = true;
            return result(RESULT_OK);
        case FC_DEBUG_COMMAND:
            return handle_debug(payload, now);
        case CAN_FUNC_DIAG_TRACE:
            if (!payload.empty() && payload[0] == GUARD_SUBCOMMAND) return handle_guard(payload);
            return {};
        case CAN_FUNC_DATA_BITRATE: {
            if (payload.empty() || payload[0] > 1) return result(RESULT_BAD_REQUEST);
            if (running()) return result(RESULT_REFUSED_RUNNING);
            // The answer still goes out at the old rate; the network switches after it.
            auto reply = result(RESULT_OK);
            data_bitrate_ = payload[0] == 1 ? 5000000 : 1000000;
            return reply;
        }
        default:
            return {};  // requests this firmware does not know go unanswered
    }
}
