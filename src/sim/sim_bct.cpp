// The dual-encoder snapshot of a BCT capture: both MA600 words read together. The motor-side
// word carries an angle error over the motor turn whose size depends on the BCT trimming the
// host wrote into the runtime register, so that a host comparing two trimmings finds the one
// that helps; a count of noise is added as a real sensor would.
#include <cmath>

#include "protocol/bct_payloads.h"
#include "protocol/commander.h"
#include "protocol/param_numbers.h"
#include "protocol/status_diagnostics.h"
#include "sim/sim_drive.h"

namespace {

constexpr double COUNTS_PER_TURN = 65536.0;
// Where on the motor turn the error peaks.
constexpr double ERROR_PHASE = 0.7;
// The trimming that compensates the error best on the firmware's axis (ETX).
constexpr double BEST_BCT = 86.0;

uint16_t encoder_word(double turns) {
    const double counts = std::floor((turns - std::floor(turns)) * COUNTS_PER_TURN);
    return uint16_t(int64_t(counts) & 0xFFFF);
}

}  // namespace

std::vector<SimDrive::HandlerRow> SimDrive::bct_rows() {
    return {{CAN_FUNC_BCT_SNAPSHOT, &SimDrive::handle_bct_snapshot}};
}

double SimDrive::bct_error_amplitude_deg(int profile) const {
    const int axis = (profile >> 8) & 0xFF;
    const double value = profile & 0xFF;
    const double base = config_.bct_error_deg;
    if (axis == 1) return base * std::fabs(1.0 - 0.75 * value / BEST_BCT);  // ETX: 86 helps
    if (axis == 2) return base * std::hypot(1.0, 0.6 * value / BEST_BCT);   // ETY: it hurts
    return base;                                                            // off
}

std::vector<SimReply> SimDrive::handle_bct_snapshot(const Request& request) {
    const double motor_turns = motor_angle_ / TWO_PI;
    const int profile = int(p(PARAM_BCT_PROFILE));
    const double error_turns =
        bct_error_amplitude_deg(profile) / 360.0 * std::sin(TWO_PI * motor_turns + ERROR_PHASE);
    // -1, 0 or +1 count, from a small fixed-seed generator so runs repeat.
    bct_noise_state_ = bct_noise_state_ * 1103515245u + 12345u;
    const double noise_turns = double(int((bct_noise_state_ >> 16) % 3) - 1) / COUNTS_PER_TURN;

    BctSnapshotReply r;
    r.motor_raw = encoder_word(motor_turns + error_turns + noise_turns);
    // The gearbox-side magnet turns with the output, mounted the other way round.
    r.gearbox_raw = encoder_word(-(motor_angle_ / gear_ratio() + gearbox_mount_angle_) / TWO_PI);
    r.tick_ms = uint32_t(int64_t(std::llround(request.now * 1000.0)) & 0xFFFFFFFF);
    r.motor_velocity = float(motor_velocity_);
    r.gear_ratio = float(gear_ratio());
    r.iq_actual = float(iq_actual_);
    r.iq_target = float(iq_target_);
    r.valid = !config_.bct_gearbox_encoder_silent;
    return reply(request, pack_bct_snapshot(r));
}
