// The drive's parameter requests: read, write, save to flash and factory reset.
#include <cmath>

#include "protocol/commander.h"
#include "sim/sim_drive.h"
#include "sim/sim_params.h"

std::vector<SimDrive::HandlerRow> SimDrive::param_request_rows() {
    return {
        {CAN_FUNC_READ_PARAM, &SimDrive::handle_read_param},
        {CAN_FUNC_WRITE_PARAM, &SimDrive::handle_write_param},
        {CAN_FUNC_SAVE_PARAM, &SimDrive::handle_save_params},
        {CAN_FUNC_FACTORY_RESET, &SimDrive::handle_factory_reset},
    };
}

std::vector<SimReply> SimDrive::handle_read_param(const Request& request) {
    const auto number = unpack_param_read_payload(request.payload);
    if (!number || config_.silent_params.count(*number)) return {};
    const SimParamSpec* spec =
        config_.missing_params.count(*number) ? nullptr : find_sim_param_spec(*number);
    ParamReply answer;
    answer.number = *number;
    answer.value = spec ? params_.at(*number) : 0.0;
    answer.attribute = !spec            ? PARAM_ATTR_MISSING
                       : spec->writable ? PARAM_ATTR_WRITABLE
                                        : PARAM_ATTR_READONLY;
    return reply(request, pack_param_reply(answer));
}

std::vector<SimReply> SimDrive::handle_write_param(const Request& request) {
    const auto write = unpack_param_write_payload(request.payload);
    if (!write) return {};
    const SimParamSpec* spec =
        config_.missing_params.count(write->number) ? nullptr : find_sim_param_spec(write->number);
    int code = RESULT_OK;
    if (!spec)
        code = RESULT_UNKNOWN;
    else if (config_.refused_writes.count(write->number))
        code = RESULT_REFUSED_RUNNING;
    else if (!spec->writable)
        code = RESULT_READ_ONLY;
    else if (!std::isfinite(write->value) || write->value < spec->min || write->value > spec->max)
        code = RESULT_OUT_OF_RANGE;
    else {
        params_[write->number] = write->value;
        update_live_params();  // values derived from the setting follow at once
    }
    const int answered = write->number + int(config_.misnumbered_writes.count(write->number));
    return reply(request, pack_param_write_reply({answered, code}));
}

std::vector<SimReply> SimDrive::handle_save_params(const Request& request) {
    if (running() || config_.refuse_save_and_reset) return result(request, RESULT_REFUSED_RUNNING);
    for (const auto& s : sim_param_specs())
        if (s.kind == SimParamKind::Flash) saved_[s.number] = params_[s.number];
    return result(request, RESULT_OK);
}

std::vector<SimReply> SimDrive::handle_factory_reset(const Request& request) {
    if (running() || config_.refuse_save_and_reset) return result(request, RESULT_REFUSED_RUNNING);
    for (const auto& s : sim_param_specs())
        if (s.kind == SimParamKind::Flash) saved_[s.number] = params_[s.number] = s.default_value;
    update_live_params();
    return result(request, RESULT_OK);
}
