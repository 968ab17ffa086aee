// The drive's motion requests: position, velocity and direct-current commands, the status
// reply, clearing a fault and zeroing the encoders.
#include <algorithm>
#include <cmath>

#include "protocol/commander.h"
#include "protocol/param_numbers.h"
#include "protocol/status_diagnostics.h"
#include "sim/sim_drive.h"

namespace {
// The firmware's floor of a ramp rate, a float32 like the values it limits.
constexpr double MIN_RAMP = 1e-3f;
}  // namespace

std::vector<SimDrive::HandlerRow> SimDrive::motion_rows() {
    return {
        {CAN_FUNC_POSITION, &SimDrive::handle_motion},
        {CAN_FUNC_VELOCITY, &SimDrive::handle_motion},
        {CAN_FUNC_TORQUE, &SimDrive::handle_motion},
        {CAN_FUNC_CURRENT, &SimDrive::handle_motion},
        {CAN_FUNC_STATUS, &SimDrive::handle_status},
        {CAN_FUNC_CLEAR_ALARM, &SimDrive::handle_clear_alarm},
        {CAN_FUNC_ENCODER_ZERO, &SimDrive::handle_encoder_zero},
    };
}

std::vector<SimReply> SimDrive::handle_motion(const Request& request) {
    auto answer = [&](int code) {
        return reply(request, pack_motion_response(code, status_record()));
    };
    const auto command = unpack_motion_command(request.function, request.payload);
    if (!command) return answer(RESULT_BAD_REQUEST);
    if (!command->enabled) {
        if (running()) note_stop(STOP_SOURCE_CAN_DISABLE);
        mode_ = 0;
        target_iq_ = 0.0;
        dyno_elapsed_.reset();  // the test ends and the dynamometer lets go
        return answer(RESULT_OK);
    }
    if (fault_ != 0 || calibrating(request.now)) return answer(RESULT_REFUSED_RUNNING);
    // A NaN or infinite value would poison the model; the firmware refuses such a frame, and one
    // too short for its function.
    if (!command->values_finite || !command->target) return answer(RESULT_BAD_REQUEST);
    switch (request.function) {
        case CAN_FUNC_POSITION:
            target_position_ = *command->target;
            profile_velocity_ = std::fabs(*command->profile_velocity);
            accel_ = std::max(MIN_RAMP, std::fabs(*command->accel));
            decel_ = std::max(MIN_RAMP, std::fabs(*command->decel));
            mode_ = 3;
            break;
        case CAN_FUNC_VELOCITY:
            target_velocity_ = *command->target;
            accel_ = std::max(MIN_RAMP, std::fabs(*command->accel));
            decel_ = std::max(MIN_RAMP, std::fabs(*command->decel));
            mode_ = 2;
            break;
        case CAN_FUNC_CURRENT:
            if (std::fabs(*command->target) > p(PARAM_CURRENT_LIMIT)) {
                raise_fault(FAULT_OVER_CURRENT, *command->target);
                return answer(RESULT_REFUSED_RUNNING);
            }
            target_iq_ = *command->target;
            current_speed_limit_ = std::fabs(*command->torque_speed_limit);
            mode_ = 4;
            if (config_.dyno && !dyno_elapsed_) dyno_elapsed_ = 0.0;
            break;
        default:  // the velocity-derived torque mode is never commanded
            return answer(RESULT_BAD_REQUEST);
    }
    return answer(RESULT_OK);
}

std::vector<SimReply> SimDrive::handle_status(const Request& request) {
    return reply(request, status_payload());
}

std::vector<SimReply> SimDrive::handle_clear_alarm(const Request& request) {
    if (fault_ == FAULT_OVER_TEMPERATURE && temperature_ > FAULT_CLEAR_TEMPERATURE)
        return result(request, RESULT_REFUSED_RUNNING);
    fault_ = 0;
    return result(request, RESULT_OK);
}

std::vector<SimReply> SimDrive::handle_encoder_zero(const Request& request) {
    if (running()) return result(request, RESULT_REFUSED_RUNNING);
    // The present position becomes zero on both encoders.
    params_[PARAM_MOTOR_ZERO] = motor_angle_ / TWO_PI;
    params_[PARAM_GEARBOX_ZERO] = *wrap_2pi(motor_angle_ / gear_ratio() + gearbox_mount_angle_);
    update_live_params();
    return result(request, RESULT_OK);
}
