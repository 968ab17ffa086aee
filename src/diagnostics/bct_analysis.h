// The dual-encoder capture's arithmetic: unwrapping both 16-bit encoder words sample by sample,
// removing the gearbox motion scaled by the gear ratio and the linear drift, binning what is
// left by the motor's single-turn angle, and the texts and CSV of a finished capture. No
// widgets, no clocks: the capture page feeds it snapshots and shows what it returns.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/bct_payloads.h"

class QDateTime;

inline constexpr int BCT_COUNTS_PER_TURN = 65536;
inline constexpr int BCT_PHASE_BINS = 36;
inline constexpr int BCT_MIN_SAMPLES = 30;
inline constexpr int BCT_MIN_BINS = 24;

struct BctSample {
    double time_s = 0.0;  // since the first sample, from the drive tick (wraps at 2^32 ms)
    uint32_t tick_ms = 0;
    int motor_raw16 = 0;
    int motor_angle14 = 0;  // raw >> 2
    int motor_delta_count = 0;
    int64_t motor_unwrapped_count = 0;
    int gearbox_raw16 = 0;
    int gearbox_delta_count = 0;
    int64_t gearbox_unwrapped_count = 0;
    double motor_velocity_rad_s = 0.0;
    double gear_ratio = 0.0;
    double iq_actual_a = 0.0;
    double iq_target_a = 0.0;
    // Filled by a successful analysis.
    double reference_motor_count = 0.0;
    double raw_reference_error_count = 0.0;
    double fit_count = 0.0;
    double error_count = 0.0;
    double error_deg = 0.0;
};

// The step from one 16-bit reading to the next, taken the short way round: above 32768 it
// loses a turn, below -32768 it gains one; +-32768 themselves stay.
int bct_wrap_delta(int current, int previous);

// The samples of one capture, each unwrapped against the one before.
class BctSampler {
  public:
    void reset();
    // A valid snapshot as the drive reports it.
    const BctSample& add(const BctSnapshotReply& snapshot);
    const std::vector<BctSample>& samples() const { return samples_; }
    std::vector<BctSample>& samples() { return samples_; }
    // |motor unwrapped - the first sample's| in turns; 0 without samples.
    double motor_turns() const;

  private:
    std::vector<BctSample> samples_;
    uint32_t first_tick_ = 0;
};

struct BctPhasePoint {
    double angle_deg = 0.0;  // bin centre
    double error_deg = 0.0;  // bin mean, less the mean of all bins
};

struct BctResult {
    int samples = 0;
    double gear_ratio = 0.0;  // the median in use
    std::vector<BctPhasePoint> phase;
    double rms_deg = 0.0;
    double p2p_deg = 0.0;
    int coverage = 0;  // non-empty bins out of 36
    double rotations = 0.0;
    double motor_rpm = 0.0;
    int suspect_jumps = 0;
    double output_speed_sigma = 0.0;  // rad/s
    double iq_rms_a = 0.0;
    double effective_ratio = 0.0;
};

// Analyses a finished capture and, when it succeeds, fills each sample's reference, raw
// error, fit and error columns. None (samples untouched) with too few samples, no usable gear
// ratio, no spread in time, too few bins or no output speed step.
std::optional<BctResult> analyse_bct_capture(std::vector<BctSample>& samples);

// The results are compared per axis, direction and speed (rounded to 3 decimals).
struct BctResultKey {
    int bct = 0;
    int axis = 1;
    int direction = 1;
    int64_t speed_milli = 0;
    auto operator<=>(const BctResultKey&) const = default;
};
BctResultKey bct_result_key(int bct, int axis, double direction, double speed);

// "ETX", "ETY", "OFF", else "AXIS" + the number.
QString bct_axis_name(int axis);
// The velocity command's rejection reason for a result code.
QString bct_rejection_text(int code);
// The verdict on BCT 86 against BCT 0 under the same key; either may be missing.
QString bct_comparison_text(const BctResult* bct0, const BctResult* bct86);
// The quality notes joined with "；", or "采集质量正常".
QString bct_quality_text(const BctResult& result, int missed_responses);
// The finished capture's status line: result, quality, comparison and save note.
QString bct_finished_text(int bct, int axis, const BctResult& result, int missed_responses,
                          const QString& comparison, const QString& save_note);

// "BCT_086_ETX_20260928_140307.csv".
QString bct_csv_file_name(int bct, int axis, const QDateTime& local_time);
// "BCT采集数据" beside the executable when it can be made there, else under ~/Documents.
QString bct_capture_folder(const QString& executable_dir, const QString& home_dir);

struct BctCsvInfo {
    bool analysed = false;  // false: the five analysis columns stay empty
    int bct = 0;
    int axis = 1;
    double command_speed = 0.0;  // direction x speed
    int missed_responses = 0;
};
// The whole file: byte-order mark, header and one CR LF row per sample.
std::string bct_csv_text(const std::vector<BctSample>& samples, const BctCsvInfo& info);
// Writes the file (made with its folder); false with the reason.
bool write_bct_csv(const QString& path, const std::vector<BctSample>& samples,
                   const BctCsvInfo& info, QString* error);
