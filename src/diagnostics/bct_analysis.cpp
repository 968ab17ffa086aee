/*
 * Turns dual-encoder snapshots into an angle-error curve, quality figures, status texts and a CSV
 * file. BctSampler::add() unwraps each reading against the one before it, and
 * analyse_bct_capture() then works on the whole list in capture order. The analysis writes its
 * columns back into the same samples, so it has to run before bct_csv_text() if those columns are
 * to be filled; BctCsvInfo::analysed tells the CSV which case it has. Outside the sampler nothing
 * is remembered between calls, and the text functions work from the finished result alone.
 */
#include "diagnostics/bct_analysis.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "common/csv.h"
#include "common/real_text.h"

namespace {

// With 65536 counts per turn this is 32768. The two below come to about 0.0055 degrees per count
// and 10 degrees per bin.
constexpr int HALF_TURN = BCT_COUNTS_PER_TURN / 2;
constexpr double DEG_PER_COUNT = 360.0 / BCT_COUNTS_PER_TURN;
constexpr double BIN_WIDTH_DEG = 360.0 / BCT_PHASE_BINS;
// In square seconds: the least sum of squared time deviations by which the drift slope may be
// divided.
constexpr double MIN_FIT_SPREAD = 1e-12;
// Ticks are whole milliseconds, so two different ticks lie at least 0.001 s apart and only a
// repeated tick falls under this.
constexpr double MIN_STEP_S = 1e-6;
// 2048 counts are 11.25 degrees of a turn. The floor holds until the median step passes about 341
// counts, where six times the median becomes larger.
constexpr double MIN_JUMP_LIMIT = 2048.0;
constexpr double JUMP_LIMIT_PER_MEDIAN_STEP = 6.0;
constexpr const char* FOLDER_NAME = "BCT采集数据";

// Fixed-point text the way the status lines and the CSV have always shown reals: C's "%.Nf".
std::string fixed_point(double value, int decimals) {
    // The largest double has 309 digits before the point; sign, point and the at most 8 decimals
    // used here still fit.
    char text[512];  // room for the largest double in full
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

QString qfixed(double value, int decimals) {
    return QString::fromStdString(fixed_point(value, decimals));
}

// Even count: the mean of the two middle values. Not for an empty list.
double median(std::vector<double> values) {
    // The list is taken by value, so sorting leaves the caller's order alone.
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    // Four values 1, 2, 3, 4 give n = 4, so entries 1 and 2 are averaged to 2.5.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// An empty list would divide zero by zero, so each caller makes sure of at least one value first.
double mean(const std::vector<double>& values) {
    double sum = 0.0;
    for (double v : values) sum += v;
    return sum / double(values.size());
}

}  // namespace

// Both readings must lie in 0..65535, so that one correction is enough. From 65500 to 100 the
// difference is -65400, which becomes +136; from 100 back to 65500 it is 65400, which becomes
// -136. A real step of more than half a turn between two samples cannot be told from a shorter one
// the other way.
int bct_wrap_delta(int current, int previous) {
    int delta = current - previous;
    if (delta > HALF_TURN) delta -= BCT_COUNTS_PER_TURN;
    if (delta < -HALF_TURN) delta += BCT_COUNTS_PER_TURN;
    return delta;
}

void BctSampler::reset() {
    samples_.clear();
    first_tick_ = 0;
}

// The sample is built in a local and appended last. The returned reference holds only until the
// list changes, since the next add() may move the storage.
const BctSample& BctSampler::add(const BctSnapshotReply& snapshot) {
    BctSample s;
    s.tick_ms = snapshot.tick_ms;
    // The mask keeps both words in the range that bct_wrap_delta() and the phase bins rely on.
    s.motor_raw16 = snapshot.motor_raw & 0xFFFF;
    s.gearbox_raw16 = snapshot.gearbox_raw & 0xFFFF;
    s.motor_angle14 = s.motor_raw16 >> 2;
    // The first sample has nothing to be compared with: its deltas stay 0 and its unwrapped counts
    // start at the raw reading, not at zero. Users of the unwrapped counts therefore subtract the
    // first sample's value.
    if (samples_.empty()) {
        first_tick_ = snapshot.tick_ms;
        s.motor_unwrapped_count = s.motor_raw16;
        s.gearbox_unwrapped_count = s.gearbox_raw16;
    } else {
        // This refers into the list itself, so it may be used only before the push_back() below.
        const BctSample& last = samples_.back();
        s.motor_delta_count = bct_wrap_delta(s.motor_raw16, last.motor_raw16);
        s.gearbox_delta_count = bct_wrap_delta(s.gearbox_raw16, last.gearbox_raw16);
        s.motor_unwrapped_count = last.motor_unwrapped_count + s.motor_delta_count;
        s.gearbox_unwrapped_count = last.gearbox_unwrapped_count + s.gearbox_delta_count;
    }
    // Unsigned subtraction: a tick that wrapped past 2^32 since the first sample still counts on.
    s.time_s = double(uint32_t(snapshot.tick_ms - first_tick_)) / 1000.0;
    s.motor_velocity_rad_s = snapshot.motor_velocity;
    s.gear_ratio = snapshot.gear_ratio;
    s.iq_actual_a = snapshot.iq_actual;
    s.iq_target_a = snapshot.iq_target;
    samples_.push_back(s);
    return samples_.back();
}

// This is the net distance between first and last sample: a turn forward and a turn back add up to
// 0.
double BctSampler::motor_turns() const {
    if (samples_.empty()) return 0.0;
    return double(std::llabs(samples_.back().motor_unwrapped_count -
                             samples_.front().motor_unwrapped_count)) /
           BCT_COUNTS_PER_TURN;
}

// Everything is worked out in local vectors, and the caller's list is written only in the last
// loop, after the last early return. A new check that can fail has to go before that loop. The
// samples must be in capture order, because steps and speeds are taken between neighbours.
std::optional<BctResult> analyse_bct_capture(std::vector<BctSample>& samples) {
    const size_t n = samples.size();
    if (n < size_t(BCT_MIN_SAMPLES)) return std::nullopt;

    // NaN has to stay out of this list because it has no place in the ordering std::sort needs.
    // The median then keeps a few odd ratios from shifting the reference.
    std::vector<double> ratios;
    for (const BctSample& s : samples)
        if (std::isfinite(s.gear_ratio) && s.gear_ratio > 0.0) ratios.push_back(s.gear_ratio);
    if (ratios.empty()) return std::nullopt;
    const double gear = median(ratios);

    // Motion relative to the first sample; the direction says which way the motor turns
    // against the gearbox output.
    std::vector<double> m(n), g(n), t(n);
    // Products of the two displacements add up positive when motor and gearbox mostly lie on the
    // same side of their start, negative when they lie on opposite sides. A sum of exactly 0
    // counts as the same direction.
    double correlation = 0.0;
    for (size_t i = 0; i < n; ++i) {
        m[i] = double(samples[i].motor_unwrapped_count - samples[0].motor_unwrapped_count);
        g[i] = double(samples[i].gearbox_unwrapped_count - samples[0].gearbox_unwrapped_count);
        t[i] = samples[i].time_s;
        correlation += m[i] * g[i];
    }
    const double direction = correlation >= 0.0 ? 1.0 : -1.0;
    std::vector<double> reference(n), raw_error(n);
    for (size_t i = 0; i < n; ++i) {
        // With a ratio of 10, opposite directions and the gearbox at +100 counts, the reference is
        // -1000; a motor at -990 then has a raw error of +10 counts.
        reference[i] = direction * gear * g[i];
        raw_error[i] = m[i] - reference[i];
    }

    // What the reference leaves as a straight line over time is drift, not angle error.
    const double t_mean = mean(t);
    const double e_mean = mean(raw_error);
    // A least-squares line through the raw error over time, with both quantities taken from their
    // means: the slope is covariance over spread.
    double spread = 0.0, covariance = 0.0;
    for (size_t i = 0; i < n; ++i) {
        spread += (t[i] - t_mean) * (t[i] - t_mean);
        covariance += (t[i] - t_mean) * (raw_error[i] - e_mean);
    }
    // Without different times there is no slope to fit, and the division below would be by zero or
    // nearly so.
    if (spread <= MIN_FIT_SPREAD) return std::nullopt;
    const double slope = covariance / spread;
    // Makes the line pass through the mean time and the mean error.
    const double intercept = e_mean - slope * t_mean;
    std::vector<double> fit(n), error(n), error_deg(n);
    for (size_t i = 0; i < n; ++i) {
        fit[i] = slope * t[i] + intercept;
        error[i] = raw_error[i] - fit[i];
    }
    // A least-squares fit with an intercept leaves residuals that average zero except for
    // rounding; this takes the rounding rest away too. The stored error is therefore raw error
    // less fit less this small mean.
    const double residual_mean = mean(error);
    for (size_t i = 0; i < n; ++i) {
        error[i] -= residual_mean;
        error_deg[i] = error[i] * DEG_PER_COUNT;
    }

    // The error by the motor magnet's single-turn angle.
    std::vector<double> bin_sum(BCT_PHASE_BINS, 0.0);
    std::vector<int> bin_count(BCT_PHASE_BINS, 0);
    for (size_t i = 0; i < n; ++i) {
        // The raw reading is used, not the motion since the start, so equal magnet angles from
        // different turns share a bin. Reading 16384 gives 16384 * 36 / 65536 = 9, and the
        // highest, 65535, gives 35.
        const int bin = std::min(samples[i].motor_raw16 * BCT_PHASE_BINS / BCT_COUNTS_PER_TURN,
                                 BCT_PHASE_BINS - 1);
        bin_sum[size_t(bin)] += error_deg[i];
        ++bin_count[size_t(bin)];
    }
    BctResult result;
    std::vector<double> bin_values;
    for (int bin = 0; bin < BCT_PHASE_BINS; ++bin) {
        // An empty bin is left out instead of being entered as 0, which also avoids a division by
        // zero. The curve may thus have gaps, and its points must be placed by their angle, not by
        // their index.
        if (!bin_count[size_t(bin)]) continue;
        const double value = bin_sum[size_t(bin)] / bin_count[size_t(bin)];
        // Bin 9 covers 90 to 100 degrees and is entered at 95.
        result.phase.push_back({(bin + 0.5) * BIN_WIDTH_DEG, value});
        bin_values.push_back(value);
    }
    // The limit of 24 bins means that at least 240 of the 360 degrees were seen.
    if (bin_values.size() < size_t(BCT_MIN_BINS)) return std::nullopt;
    // The mean of the bin means, so a bin where the motor lingered weighs no more than the others.
    const double bin_mean = mean(bin_values);
    double square_sum = 0.0;
    // Both extremes start from the first bin's centred value, so they also come out right when all
    // points lie on one side of zero.
    double lowest = bin_values.front() - bin_mean, highest = lowest;
    for (BctPhasePoint& point : result.phase) {
        point.error_deg -= bin_mean;
        square_sum += point.error_deg * point.error_deg;
        lowest = std::min(lowest, point.error_deg);
        highest = std::max(highest, point.error_deg);
    }
    // Taken over the bins, not over the samples, like the peak-to-peak value below.
    result.rms_deg = std::sqrt(square_sum / double(result.phase.size()));
    result.p2p_deg = highest - lowest;
    result.coverage = int(result.phase.size());

    const BctSample& first = samples.front();
    const BctSample& last = samples.back();
    // The same net distance as BctSampler::motor_turns(), worked out from the list given here.
    result.rotations =
        double(std::llabs(last.motor_unwrapped_count - first.motor_unwrapped_count)) /
        BCT_COUNTS_PER_TURN;
    // The floor keeps the speed below from dividing by zero when the last tick equals the first.
    const double elapsed = std::max(last.time_s - first.time_s, MIN_STEP_S);
    result.motor_rpm = result.rotations * 60.0 / elapsed;

    // A step far from the typical one is a reading the encoder got wrong, not motion.
    std::vector<double> motor_steps;
    // Starts at the second sample because the first one's delta is a default 0, not a measured
    // step.
    for (size_t i = 1; i < n; ++i) motor_steps.push_back(samples[i].motor_delta_count);
    // The signed median, so steady reverse motion is typical too and is not taken for jumps.
    const double typical_step = median(motor_steps);
    // A typical step of 100 counts gives 600, so the floor of 2048 applies; a typical step of 1000
    // gives 6000.
    const double jump_limit =
        std::max(MIN_JUMP_LIMIT, JUMP_LIMIT_PER_MEDIAN_STEP * std::abs(typical_step));
    // Jumps are only counted. The samples concerned stay in the fit and the bins, and the count
    // later makes the comparison text withhold its verdict.
    for (double step : motor_steps)
        if (std::abs(step - typical_step) > jump_limit) ++result.suspect_jumps;

    std::vector<double> output_speeds;
    for (size_t i = 1; i < n; ++i) {
        const double dt = samples[i].time_s - samples[i - 1].time_s;
        // Pairs with a repeated tick are skipped, as they have no usable speed. Otherwise 32
        // counts in 0.02 s give 32 * 2 pi / (65536 * 0.02), about 0.153 rad/s.
        if (dt > MIN_STEP_S)
            output_speeds.push_back(samples[i].gearbox_delta_count * 2.0 * std::numbers::pi /
                                    (BCT_COUNTS_PER_TURN * dt));
    }
    if (output_speeds.empty()) return std::nullopt;
    const double speed_mean = mean(output_speeds);
    double speed_variance = 0.0;
    for (double v : output_speeds) speed_variance += (v - speed_mean) * (v - speed_mean);
    // The deviation is around the measured mean speed, not around the commanded one, so a constant
    // speed error does not show here.
    result.output_speed_sigma = std::sqrt(speed_variance / double(output_speeds.size()));

    double iq_square_sum = 0.0;
    // Measured against each sample's own target, so a constant offset counts as well as ripple.
    for (const BctSample& s : samples)
        iq_square_sum += (s.iq_actual_a - s.iq_target_a) * (s.iq_actual_a - s.iq_target_a);
    result.iq_rms_a = std::sqrt(iq_square_sum / double(n));

    // The ratio of the whole travel from first to last sample, with drift still included. A
    // gearbox travel of one count or less is too small to divide by, and 0 then stands for no
    // measurement.
    result.effective_ratio = std::abs(g[n - 1]) > 1.0 ? std::abs(m[n - 1] / g[n - 1]) : 0.0;
    result.samples = int(n);
    result.gear_ratio = gear;

    for (size_t i = 0; i < n; ++i) {
        samples[i].reference_motor_count = reference[i];
        samples[i].raw_reference_error_count = raw_error[i];
        samples[i].fit_count = fit[i];
        samples[i].error_count = error[i];
        samples[i].error_deg = error_deg[i];
    }
    return result;
}

BctResultKey bct_result_key(int bct, int axis, double direction, double speed) {
    return {bct, axis, direction < 0.0 ? -1 : 1, std::llround(speed * 1000.0)};
}

// The name also becomes part of the CSV file name, so it must hold only characters a file name may
// have.
QString bct_axis_name(int axis) {
    switch (axis) {
        case 1:
            return QStringLiteral("ETX");
        case 2:
            return QStringLiteral("ETY");
        case 0:
            return QStringLiteral("OFF");
        default:
            return QStringLiteral("AXIS") + QString::number(axis);
    }
}

// Codes without an entry get the general text; the capture prints the number beside it, so the
// code itself is not lost.
QString bct_rejection_text(int code) {
    switch (code) {
        case 1:
            return QStringLiteral("设备已有其他故障或状态不允许启动");
        case 9:
            return QStringLiteral("不是BCT受限速度命令");
        case 10:
            return QStringLiteral("速度或加减速度超出受限范围");
        case 11:
            return QStringLiteral("启动前电机端MA600未就绪");
        case 13:
            return QStringLiteral("减速器端MA600连续20ms通信失败");
        case 14:
            return QStringLiteral("电机端速度连续超出12rad/s");
        case 15:
            return QStringLiteral("输出轴速度连续超出0.15rad/s");
        case 16:
            return QStringLiteral("运行模式被意外改动");
        default:
            return QStringLiteral("未识别的固件拒绝原因");
    }
}

// The checks go from missing results over suspected jumps to the figures, so a verdict is given
// only on two complete results without suspected jumps.
QString bct_comparison_text(const BctResult* bct0, const BctResult* bct86) {
    if (!bct0 || !bct86)
        return QStringLiteral("还需用相同速度分别完成BCT=0和BCT=86，才能直接判断86是否有效。");
    if (bct0->suspect_jumps > 0 || bct86->suspect_jumps > 0)
        return QStringLiteral("两组中存在疑似跳码，BCT比较暂不可信；请先重复采集或检查SPI。");
    // The floor keeps a BCT 0 result with an RMS of 0 from dividing by zero.
    const double ratio = bct86->rms_deg / std::max(bct0->rms_deg, 1e-9);
    QString verdict;
    // RMS 0.50 against 0.40 gives 0.80, which is better only if the peak-to-peak value fell as
    // well. With a peak-to-peak value 20 % higher the same 0.80 ends in the second branch as
    // worse, and with one 10 % higher in the last as little changed.
    if (ratio <= 0.85 && bct86->p2p_deg < bct0->p2p_deg)
        verdict = QStringLiteral("BCT=86明显优于BCT=0，方向基本正确。");
    else if (ratio >= 1.15 || bct86->p2p_deg > 1.15 * bct0->p2p_deg)
        verdict = QStringLiteral("BCT=86比BCT=0更差，86或补偿轴方向不合适。");
    else
        verdict = QStringLiteral("BCT=86相对BCT=0改善不明显，需要继续扫描附近数值。");
    return verdict + QStringLiteral(" 双编码器相位对比：BCT0 RMS=") + qfixed(bct0->rms_deg, 3) +
           QStringLiteral("°/P-P=") + qfixed(bct0->p2p_deg, 3) + QStringLiteral("°；BCT86 RMS=") +
           qfixed(bct86->rms_deg, 3) + QStringLiteral("°/P-P=") + qfixed(bct86->p2p_deg, 3) +
           QStringLiteral("°。");
}

// These notes do not reject a result. The analysis already accepts 24 bins, so a coverage of 24 to
// 31 is reported here as incomplete.
QString bct_quality_text(const BctResult& result, int missed_responses) {
    QStringList notes;
    if (result.rotations < 2.0) notes << QStringLiteral("磁角不足2圈，结果仅供参考");
    if (result.coverage < 32)
        notes << QStringLiteral("单圈相位覆盖仅%1/%2格").arg(result.coverage).arg(BCT_PHASE_BINS);
    if (result.suspect_jumps > 0)
        notes << QStringLiteral("发现%1个疑似跳码").arg(result.suspect_jumps);
    if (missed_responses > 0) notes << QStringLiteral("CAN丢响应%1次").arg(missed_responses);
    if (notes.isEmpty()) return QStringLiteral("采集质量正常");
    return notes.join(QStringLiteral("；"));
}

QString bct_finished_text(int bct, int axis, const BctResult& result, int missed_responses,
                          const QString& comparison, const QString& save_note) {
    return QStringLiteral("✅ BCT=") + QString::number(bct) + QStringLiteral("、") +
           bct_axis_name(axis) + QStringLiteral("采集完成：样本=") +
           QString::number(result.samples) + QStringLiteral("，磁角圈数=") +
           qfixed(result.rotations, 2) + QStringLiteral("，电机转速=") +
           qfixed(result.motor_rpm, 2) + QStringLiteral(" rpm，相位RMS=") +
           qfixed(result.rms_deg, 3) + QStringLiteral("°，相位峰峰值=") +
           qfixed(result.p2p_deg, 3) + QStringLiteral("°，实测传动比≈") +
           qfixed(result.effective_ratio, 3) + QStringLiteral("，输出速度波动σ=") +
           qfixed(result.output_speed_sigma, 4) + QStringLiteral(" rad/s，Iq跟踪RMS=") +
           qfixed(result.iq_rms_a, 3) + QStringLiteral(" A；") +
           bct_quality_text(result, missed_responses) + QStringLiteral("。\n") + comparison +
           QStringLiteral("\n") + save_note;
}

// Direction and speed are not part of the name; the file's command_output_speed_rad_s column holds
// them as one signed value.
QString bct_csv_file_name(int bct, int axis, const QDateTime& local_time) {
    return QStringLiteral("BCT_%1_%2_%3.csv")
        .arg(bct, 3, 10, QLatin1Char('0'))
        .arg(bct_axis_name(axis), local_time.toString(QStringLiteral("yyyyMMdd_HHmmss")));
}

// mkpath() also succeeds when the folder is there already, so later captures keep going to the
// same place.
QString bct_capture_folder(const QString& executable_dir, const QString& home_dir) {
    const QString beside = QDir(executable_dir).filePath(QString::fromUtf8(FOLDER_NAME));
    if (QDir().mkpath(beside)) return beside;
    const QString documents =
        QDir(home_dir).filePath(QStringLiteral("Documents/") + QString::fromUtf8(FOLDER_NAME));
    QDir().mkpath(documents);  // a failure shows when the file is written
    return documents;
}

// Header and rows are two separate lists of 22 entries matched by position alone, so a new column
// has to go into both at the same place.
std::string bct_csv_text(const std::vector<BctSample>& samples, const BctCsvInfo& info) {
    std::string out(UTF8_BOM);
    append_csv_row(out, {"time_s",
                         "tick_ms",
                         "motor_raw16",
                         "motor_angle14",
                         "motor_delta_count",
                         "motor_unwrapped_count",
                         "gearbox_raw16",
                         "gearbox_delta_count",
                         "gearbox_unwrapped_count",
                         "reference_motor_count",
                         "raw_reference_error_count",
                         "linear_fit_count",
                         "error_count",
                         "error_deg",
                         "motor_velocity_rad_s",
                         "gear_ratio",
                         "iq_actual_a",
                         "iq_target_a",
                         "bct0",
                         "axis_mode",
                         "command_output_speed_rad_s",
                         "missed_can_responses"});
    // These four are the same in each row, so they are converted once, ahead of the loop.
    const std::string bct = std::to_string(info.bct);
    const std::string axis = std::to_string(info.axis);
    const std::string command = shortest_real_text(info.command_speed);
    const std::string missed = std::to_string(info.missed_responses);
    // Samples that were not analysed hold 0.0 in these fields; an empty cell keeps that from
    // reading as a measured error of zero.
    auto analysed = [&](double value, int decimals) {
        return info.analysed ? fixed_point(value, decimals) : std::string();
    };
    for (const BctSample& s : samples) {
        append_csv_row(out, {fixed_point(s.time_s, 6),
                             std::to_string(s.tick_ms),
                             std::to_string(s.motor_raw16),
                             std::to_string(s.motor_angle14),
                             std::to_string(s.motor_delta_count),
                             std::to_string(s.motor_unwrapped_count),
                             std::to_string(s.gearbox_raw16),
                             std::to_string(s.gearbox_delta_count),
                             std::to_string(s.gearbox_unwrapped_count),
                             analysed(s.reference_motor_count, 6),
                             analysed(s.raw_reference_error_count, 6),
                             analysed(s.fit_count, 6),
                             analysed(s.error_count, 6),
                             analysed(s.error_deg, 8),
                             fixed_point(s.motor_velocity_rad_s, 7),
                             fixed_point(s.gear_ratio, 7),
                             fixed_point(s.iq_actual_a, 7),
                             fixed_point(s.iq_target_a, 7),
                             bct,
                             axis,
                             command,
                             missed});
    }
    return out;
}

// The error text is set only on failure and may be null when the caller does not want it.
bool write_bct_csv(const QString& path, const std::vector<BctSample>& samples,
                   const BctCsvInfo& info, QString* error) {
    auto fail = [&](const QString& reason) {
        if (error) *error = reason;
        return false;
    };
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) return fail(QStringLiteral("无法创建文件夹: ") + folder);
    const std::string text = bct_csv_text(samples, info);
    // Written aside and put in place at the end, so a failed write leaves no half file. A write
    // into the file's buffer succeeds even on a full disk: only the flush tells, and commit()
    // would not.
    QSaveFile file(path);
    // The steps run in this order and the first failure ends the chain; a short write counts as
    // one. Without commit() the QSaveFile drops its temporary file, and a file already at the path
    // stays as it was.
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(text.data(), qint64(text.size())) != qint64(text.size()) || !file.flush() ||
        !file.commit())
        return fail(file.errorString() + QStringLiteral(": ") + path);
    return true;
}
