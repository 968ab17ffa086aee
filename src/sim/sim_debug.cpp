// The drive's debug-command bridge: the one-character commands of its serial debug menu,
// carried over CAN and answered with the state of the debug state machine.
#include "protocol/commander.h"
#include "protocol/debug_payloads.h"
#include "sim/sim_drive.h"
#include "sim/sim_params.h"

std::vector<SimDrive::HandlerRow> SimDrive::debug_rows() {
    return {{FC_DEBUG_COMMAND, &SimDrive::handle_debug}};
}

std::vector<SimReply> SimDrive::handle_debug(const Request& request) {
    int code = RESULT_OK;
    if (const auto command = unpack_debug_request(request.payload).command) {
        switch (*command) {
            case DEBUG_CMD_MENU:
                fsm_state_ = FSM_MENU_MODE;
                break;
            case DEBUG_CMD_CALIBRATE:
                if (running())
                    code = RESULT_REFUSED_RUNNING;
                else
                    fsm_state_ = FSM_CALIBRATION_MODE, calibration_step_ = 1;
                break;
            case DEBUG_CMD_FACTORY_ERASE:
            case DEBUG_CMD_SAVE:
                if (running()) {
                    code = RESULT_REFUSED_RUNNING;
                    break;
                }
                for (const auto& s : sim_param_specs()) {
                    if (s.kind != SimParamKind::Flash) continue;
                    if (*command == DEBUG_CMD_FACTORY_ERASE) params_[s.number] = s.default_value;
                    saved_[s.number] = params_[s.number];
                }
                break;
            case DEBUG_CMD_CLEAR_ERROR:
                fault_ = 0;
                break;
            case DEBUG_CMD_RESET:
                power_cycle(request.now);
                return {};  // the drive restarts without answering
            default:
                code = RESULT_BAD_REQUEST;
        }
    }
    DebugStatus status;
    status.result = uint8_t(code);
    status.fsm_state = uint8_t(fsm_state_);
    status.calibration_valid = true;
    status.step = uint8_t(calibration_step_);
    status.fsm_error = uint32_t(fault_);
    return reply(request, pack_debug_status(status));
}
