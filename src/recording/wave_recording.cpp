#include "recording/wave_recording.h"

#include <cmath>

#include "common/buffered_file.h"
#include "common/csv.h"
#include "common/errors.h"
#include "common/hex_text.h"
#include "common/real_text.h"

namespace {

std::string hex_field(int word) {
    return "0x" + hex_word(uint32_t(word) & 0xFFFF, 4);
}

}  // namespace

const std::vector<std::string>& wave_csv_header() {
    static const std::vector<std::string> header = {
        "时间",
        "节点ID",
        "模式",
        "状态字",
        "故障码",
        "实际位置_rad",
        "目标位置_rad",
        "减速器速度_rad_s",
        "目标速度_rad_s",
        "输出转矩_Nm",
        "目标转矩_Nm",
        "电机编码器_rad",
        "减速器编码器_rad",
        "实际Iq_A",
        "理论Iq_A",
        "温度_C",
        "REC",
        "TEC",
        "当前减速比",
        "电机换算输出位置_rad",
        "输出位置_deg",
        "输出累计圈数",
        "电机累计圈数",
        "电机换算速度_rad_s",
        "减速器原始角度_deg",
        "减速器修正单圈位置_rad",
        "双编码器位置差_rad",
        "双编码器位置差_deg",
        "位置指令误差_rad",
        "Iq跟随误差_A",
        "固件版本",
        "设备UID",
        "状态帧率_Hz",
        "状态延迟_ms",
        "ADC_FOC中断_Hz",
        "编码器采样_Hz",
        "编码器重复率_pct",
        "原始计数速度_电机rad_s",
        "位置差分速度_电机rad_s",
        "控制估算速度_电机rad_s",
        "估算_计数倍率",
        "平均绝对步长_14bit_count",
        "测速诊断来源",
        "测速诊断数据年龄_ms",
    };
    return header;
}

std::string wave_real(std::optional<double> value) {
    if (!value || !std::isfinite(*value)) return {};
    return shortest_real_text(*value);
}

std::vector<std::string> wave_csv_fields(const WaveSample& s, const std::string& time) {
    const StatusRecord& r = s.record;
    const StatusDiagnostics& d = s.diagnostics;
    constexpr int POSITION_MODE = 3;
    std::vector<std::string> fields = {
        time,
        std::to_string(s.node),
        std::to_string(r.mode),
        hex_field(r.sw),
        hex_field(r.err),
        wave_real(r.pos),
        wave_real(s.target_position),
        wave_real(r.vel),
        wave_real(s.target_velocity),
        wave_real(r.torq),
        wave_real(0.0),  // the window offers no torque target
        wave_real(r.motor_encoder_pos),
        wave_real(r.gearbox_encoder_pos),
        wave_real(r.iq_actual),
        wave_real(r.iq_target),
        wave_real(r.temperature),
        std::to_string(r.rec),
        std::to_string(r.tec),
        wave_real(d.gear_ratio),
        wave_real(d.motor_output_position_rad),
        wave_real(d.output_position_deg),
        wave_real(d.output_turns),
        wave_real(d.motor_turns),
        wave_real(d.motor_velocity_rad_s),
        wave_real(d.gearbox_raw_deg),
        wave_real(d.gearbox_zeroed_rad),
        wave_real(d.dual_encoder_error_rad),
        wave_real(d.dual_encoder_error_deg),
        r.mode == POSITION_MODE ? wave_real(s.target_position - r.pos) : std::string(),
        wave_real(d.iq_error_a),
        s.firmware_version.value_or(std::string()),
        s.device_uid.value_or(std::string()),
        wave_real(s.status_hz),
        wave_real(s.status_age_ms),
    };
    const SpeedDiagnostics none;
    const SpeedDiagnostics& speed = s.speed ? *s.speed : none;
    for (const auto member :
         {&SpeedDiagnostics::adc_foc_hz, &SpeedDiagnostics::encoder_sample_hz,
          &SpeedDiagnostics::encoder_repeat_percent, &SpeedDiagnostics::raw_count_speed_rad_s,
          &SpeedDiagnostics::position_speed_rad_s, &SpeedDiagnostics::estimator_speed_rad_s,
          &SpeedDiagnostics::estimator_to_count_ratio, &SpeedDiagnostics::average_abs_delta})
        fields.push_back(wave_real(speed.*member));
    fields.push_back(s.speed_diag_source);
    fields.push_back(wave_real(s.speed_diag_age_ms));
    return fields;
}

namespace {

std::string csv_line(const std::vector<std::string>& fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) line += ',';
        append_csv_field(line, fields[i]);
    }
    line += "\r\n";
    return line;
}

}  // namespace

WaveRecorder::WaveRecorder(Clock clock) : clock_(std::move(clock)) {}

WaveRecorder::~WaveRecorder() {
    stop();
}

std::optional<std::string> WaveRecorder::start(const std::string& path) {
    if (file_) return std::string("a wave recording is running");
    try {
        auto file = BufferedFile::create(path);
        if (!file->write(UTF8_BOM) || !file->write(csv_line(wave_csv_header())) || !file->flush())
            return file->error();
        file_ = std::move(file);
    } catch (const FileError& e) {
        return std::string(e.what());
    }
    path_ = path;
    error_.clear();
    count_ = flushed_count_ = 0;
    last_flush_ = clock_();
    return std::nullopt;
}

bool WaveRecorder::write(const WaveSample& sample, const std::string& time) {
    if (!file_) return false;
    bool ok = file_->write(csv_line(wave_csv_fields(sample, time)));
    if (ok) {
        ++count_;
        const double now = clock_();
        if (count_ % WAVE_FLUSH_ROWS == 0 || now - last_flush_ >= WAVE_FLUSH_SECONDS) {
            ok = file_->flush();
            last_flush_ = now;
            if (ok) flushed_count_ = count_;
        }
    }
    if (!ok) {
        // A failed flush cuts the file back to the last good one: only those rows count.
        error_ = file_->error();
        file_.reset();
        count_ = flushed_count_;
    }
    return ok;
}

int WaveRecorder::stop(std::string* failure) {
    if (!file_) return 0;
    if (file_->flush()) {
        flushed_count_ = count_;
    } else {
        // Cut back to the last good flush, like a failure while recording.
        error_ = file_->error();
        count_ = flushed_count_;
        if (failure) *failure = error_;
    }
    file_.reset();
    return count_;
}
