// The drive's own motor calibration, started over CAN with the firmware's confirmation word and
// followed through its status: 18 stages in simulated time, quality flags gathered stage group
// by stage group, probe values during the resistance and inductance measurements, and, when
// configured so, a failure with a chosen detail code at the stage that detects it.
#include <algorithm>

#include "protocol/commander.h"
#include "protocol/param_numbers.h"
#include "sim/sim_drive.h"

namespace {

// Calibration session values the flash page reads afterwards.
constexpr int PARAM_CALIBRATION_DONE = 0x0324;  // 127 once a calibration has completed

// The quality bit each stage group adds when it completes, by its last stage.
struct QualityStep {
    int last_stage;
    int bit;
};
constexpr QualityStep QUALITY_STEPS[] = {{2, 0x01},  {5, 0x02},  {8, 0x04}, {12, 0x08},
                                         {13, 0x10}, {17, 0x20}, {18, 0x40}};

// The stage at which a failure detail is detected.
int failure_stage(int detail) {
    switch (detail) {
        case 1:  // resistance out of range
            return 5;
        case 2:  // pole pairs
        case 8:  // trajectory
            return 13;
        case 3:  // ADC saturated
        case 4:  // no current response
            return 2;
        case 5:  // inductance out of range
            return 8;
        case 7:  // MA600 communication
            return 15;
        default:
            return 4;
    }
}

int quality_before(int stage) {
    int quality = 0;
    for (const QualityStep& q : QUALITY_STEPS)
        if (q.last_stage < stage) quality |= q.bit;
    return quality;
}

}  // namespace

std::vector<SimDrive::HandlerRow> SimDrive::calibration_rows() {
    return {
        {CAN_FUNC_START_CALIBRATION, &SimDrive::handle_calibration_start},
        {CAN_FUNC_CALIBRATION_STATUS, &SimDrive::handle_calibration_status},
    };
}

bool SimDrive::calibrating(double now) const {
    return calibration_started_ && calibration_status(now).status == CALIBRATION_RUNNING;
}

CalibrationStatus SimDrive::calibration_status(double now) const {
    CalibrationStatus s;
    if (!calibration_started_) return s;  // not started since power-up
    // The small term keeps a time exactly on a stage boundary in the later stage.
    const int stage = 1 + int((now - *calibration_started_) / CALIBRATION_STAGE_SECONDS + 1e-9);
    const std::optional<int> failure = config_.calibration_failure;
    if (failure && stage >= failure_stage(*failure)) {
        s.status = CALIBRATION_FAILED;
        s.detail = *failure;
        s.stage = failure_stage(*failure);
        s.quality = quality_before(s.stage);
    } else if (stage > CALIBRATION_LAST_WORK_STAGE) {
        s.status = CALIBRATION_FINISHED;
        s.stage = CALIBRATION_LAST_WORK_STAGE;
        s.quality = config_.calibration_quality.value_or(CALIBRATION_QUALITY_COMPLETE);
    } else {
        s.status = CALIBRATION_RUNNING;
        s.stage = stage;
        s.quality = quality_before(stage);
    }
    s.has_quality = true;
    // The resistance and inductance probes drive a known voltage and measure the response.
    const bool probing = s.stage >= 3 && s.stage <= 8;
    s.probe_voltage_mv = uint16_t(probing ? 1200 : 0);
    s.probe_current_ma = int16_t(probing ? 1200.0 / p(PARAM_PHASE_RESISTANCE) : 0);
    return s;
}

std::vector<SimReply> SimDrive::handle_calibration_start(const Request& request) {
    const auto word = unpack_calibration_start(request.payload);
    if (!word || *word != config_.calibration_word)
        return result(request, CALIBRATION_START_BAD_WORD);
    if (calibrating(request.now)) return result(request, CALIBRATION_START_FSM_REFUSED);
    if (running()) return result(request, CALIBRATION_START_NOT_STANDBY);
    if (fault_ != 0) return result(request, CALIBRATION_START_FAULT_LATCHED);
    calibration_started_ = request.now;
    params_[PARAM_CALIBRATION_DONE] = 0.0;
    return result(request, CALIBRATION_START_ACCEPTED);
}

std::vector<SimReply> SimDrive::handle_calibration_status(const Request& request) {
    const CalibrationStatus s = calibration_status(request.now);
    if (s.status == CALIBRATION_FINISHED && s.quality == CALIBRATION_QUALITY_COMPLETE)
        params_[PARAM_CALIBRATION_DONE] = CALIBRATION_QUALITY_COMPLETE;
    return reply(request, pack_calibration_status(s));
}
