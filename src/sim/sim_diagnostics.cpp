// The drive's diagnostic-trace function. Its first byte selects a sub-command; this firmware
// knows the release guard, and a sub-command it does not know goes unanswered.
#include "protocol/commander.h"
#include "sim/sim_drive.h"

std::vector<SimDrive::HandlerRow> SimDrive::diagnostic_rows() {
    return {{CAN_FUNC_DIAG_TRACE, &SimDrive::handle_diag_trace}};
}

std::vector<SimReply> SimDrive::handle_diag_trace(const Request& request) {
    if (const auto guard = unpack_guard_request(request.payload))
        return handle_guard(request, *guard);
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
