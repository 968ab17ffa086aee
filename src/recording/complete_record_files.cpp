#include "recording/complete_record_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/csv.h"
#include "common/hex_text.h"
#include "common/real_text.h"
#include "params/flash_catalogue.h"
#include "protocol/param_numbers.h"

// A file that receives whole rows. Unlike BufferedFile a failed flush is not final: the rows it
// held are cut off again (the file ends with the last complete flush) and the next flush starts
// afresh, so a full disk that frees up again costs only the rows written meanwhile.
class RecordLineFile {
  public:
    // The file created (or truncated), or the reason it cannot be.
    static std::unique_ptr<RecordLineFile> create(const std::string& path, std::string& error) {
        // O_APPEND: after a cut-off the next row goes to the new end, not behind a hole.
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) {
            error = std::string(std::strerror(errno)) + ": " + path;
            return nullptr;
        }
        return std::unique_ptr<RecordLineFile>(new RecordLineFile(fd));
    }
    ~RecordLineFile() { ::close(fd_); }
    RecordLineFile(const RecordLineFile&) = delete;
    RecordLineFile& operator=(const RecordLineFile&) = delete;

    void append(std::string_view data) { pending_.append(data); }

    // Writes everything pending; false with the reason when the disk refuses it.
    bool flush(std::string& error) {
        size_t done = 0;
        while (done < pending_.size()) {
            const ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error = n < 0 ? std::strerror(errno) : "写入0字节";
                pending_.clear();
                if (::ftruncate(fd_, committed_) != 0) {
                    // A file that refuses even this keeps its torn tail; nothing more to do.
                }
                return false;
            }
            done += size_t(n);
        }
        committed_ += off_t(pending_.size());
        pending_.clear();
        return true;
    }

  private:
    explicit RecordLineFile(int fd) : fd_(fd) {}
    int fd_;
    off_t committed_ = 0;
    std::string pending_;
};

// --- polled parameters -----------------------------------------------------------------------

const std::vector<PolledParameter>& complete_polled_parameters() {
    static const std::vector<PolledParameter> table = {
        {1025, "电机编码器位置_rad"},
        {1026, "减速器编码器位置_rad"},
        {1027, "实际Iq_A"},
        {1028, "目标Iq_A"},
        {1077, "请求调制幅值"},
        {1078, "电压矢量缩放系数"},
        {1079, "q轴电压指令"},
        {1080, "最大相电流_A"},
        {1083, "电流环目标Iq_A"},
        {1084, "滤波实际Iq_A"},
        {1085, "编码器跟踪残差_count"},
        {1088, "当前编码器保持样本数"},
        {1114, "原始计数电机速度_rad_s"},
        {1116, "控制估算电机速度_rad_s"},
        {1121, "FOC中断耗时_us"},
        {1122, "FOC中断最大耗时_us"},
        {1123, "FOC中断超时计数"},
        {1124, "CAN恢复计数"},
        {1127, "CAN发送丢弃计数"},
        {1128, "CAN接收错误计数"},
        {1139, "当前允许Iq_A"},
        {1140, "I2t使用率_pct"},
        {1141, "等效满峰值剩余_s"},
        {1142, "自动降额状态"},
        {1143, "板端母线电压_滤波_V"},
        {1144, "板端母线电压_原始_V"},
        {1145, "A相瞬时电流_A"},
        {1146, "B相瞬时电流_A"},
        {1147, "C相瞬时电流_A"},
        {1148, "A相原始ADC_count"},
        {1149, "B相原始ADC_count"},
        {1150, "C相原始ADC_count"},
        {1151, "电流重建与ADC标志"},
        {1152, "nFAULT_EN_nSLEEP与运行状态"},
        {1153, "PWM_CCR1"},
        {1154, "PWM_CCR2"},
        {1155, "PWM_CCR3"},
        {1156, "高速记录触发原因位图"},
        {1157, "高速诊断记录器状态"},
        {1158, "nFAULT边沿计数"},
        {1159, "ADC触轨样本数"},
        {1160, "电流重建样本数"},
        {1161, "多相触轨样本数"},
        {1162, "高速窗口最低滤波母线_V"},
        {1163, "高速窗口最低原始母线_V"},
        {1164, "Build82释放保护状态位"},
        {1165, "Build82堵转确认时间_s"},
        {1166, "Build82保护输出Iq_A"},
        {1167, "Build82释放保护动作次数"},
        {1168, "Build82动作时输出速度_rad_s"},
        {1169, "Build82动作时实际Iq_A"},
        {1170, "Build82动作时母线电压_V"},
    };
    return table;
}

std::optional<std::string_view> polled_parameter_name(int number) {
    for (const PolledParameter& entry : complete_polled_parameters())
        if (entry.number == number) return entry.name;
    return std::nullopt;
}

namespace {

std::string parameter_key(int number) {
    return "0x" + hex_word(uint32_t(number) & 0xFFFF, 4);
}

}  // namespace

// --- PARAMETERS.csv ----------------------------------------------------------------------------

ParameterLog::ParameterLog() = default;
ParameterLog::~ParameterLog() {
    close();
}

std::optional<std::string> ParameterLog::open(const std::string& path) {
    if (file_) return std::string("诊断参数日志已打开: ") + path_;
    std::string error;
    auto file = RecordLineFile::create(path, error);
    if (!file) return error;
    std::string head(UTF8_BOM);
    append_csv_row(head, {"时间", "相对开始_s", "参数编号", "参数名称", "数值", "属性", "来源"});
    file->append(head);
    if (!file->flush(error)) return error + ": " + path;
    file_ = std::move(file);
    path_ = path;
    error_.clear();
    count_ = flushed_count_ = 0;
    latest_.clear();
    return std::nullopt;
}

bool ParameterLog::write(const std::string& time, double relative_s, int number, double value,
                         int attribute) {
    if (!file_) {
        error_ = "诊断参数日志未打开";
        return false;
    }
    latest_[number] = value;

    // Clamped so that neither a clock step nor "-0.000" shows up as a negative time.
    char relative[32];
    std::snprintf(relative, sizeof relative, "%.3f", relative_s > 0.0 ? relative_s : 0.0);
    const std::optional<std::string_view> polled = polled_parameter_name(number);
    std::string_view name = "其他参数";
    if (polled) {
        name = *polled;
    } else if (number >= 0 && number <= 0xFFFF) {
        if (const FlashParamCfg* entry = find_flash_param(uint16_t(number))) name = entry->name;
    }
    std::string row;
    append_csv_row(row, {time, relative, parameter_key(number), name, shortest_real_text(value),
                         "0x" + hex_word(uint32_t(attribute) & 0xFF, 2),
                         polled ? "周期诊断" : "操作员/停止快照"});
    file_->append(row);
    ++count_;
    if (count_ % FLUSH_ROWS != 0) return true;
    if (!file_->flush(error_)) {
        // The file was cut back to its last good flush: the rows since are gone.
        count_ = flushed_count_;
        error_ += ": " + path_;
        return false;
    }
    flushed_count_ = count_;
    return true;
}

int ParameterLog::close(std::string* failure) {
    if (file_) {
        std::string error;
        if (file_->flush(error)) {
            flushed_count_ = count_;
        } else {
            count_ = flushed_count_;
            if (failure) *failure = error;
        }
        file_.reset();
    }
    return count_;
}

// --- EVENTS.log --------------------------------------------------------------------------------

EventFile::EventFile() = default;
EventFile::~EventFile() = default;

std::optional<std::string> EventFile::open(const std::string& path) {
    if (file_) return std::string("事件文件已打开: ") + path;
    std::string error;
    auto file = RecordLineFile::create(path, error);
    if (!file) return error;
    file->append(UTF8_BOM);
    if (!file->flush(error)) return error + ": " + path;
    file_ = std::move(file);
    return std::nullopt;
}

bool EventFile::write(const QString& time_text, EventLevel level, const QString& message) {
    if (!file_) return false;
    const QByteArray line = (journal_line(time_text, level, message) + QLatin1Char('\n')).toUtf8();
    file_->append(std::string_view(line.constData(), size_t(line.size())));
    std::string ignored;
    return file_->flush(ignored);
}

void EventFile::close() {
    file_.reset();  // every line was flushed as it came
}

// --- ordered JSON ------------------------------------------------------------------------------

namespace {

void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    append_hex_word(out, static_cast<unsigned char>(c), 2, HexCase::Lower);
                } else {
                    out.push_back(c);  // UTF-8 passes unchanged
                }
        }
    }
    out.push_back('"');
}

void append_json_number(std::string& out, double value) {
    if (!std::isfinite(value)) {
        append_json_string(out, shortest_real_text(value));
        return;
    }
    // Whole numbers that a double holds exactly read best without a fraction.
    if (value == std::trunc(value) && std::fabs(value) < 1e16) {
        char buffer[32];
        const auto [end, ec] =
            std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
        if (ec == std::errc()) {
            out.append(buffer, end);
            return;
        }
    }
    out += shortest_real_text(value);
}

void append_json(std::string& out, const OrderedJson& json, int indent) {
    if (std::holds_alternative<std::monostate>(json.value)) {
        out += "null";
    } else if (const bool* b = std::get_if<bool>(&json.value)) {
        out += *b ? "true" : "false";
    } else if (const double* d = std::get_if<double>(&json.value)) {
        append_json_number(out, *d);
    } else if (const std::string* s = std::get_if<std::string>(&json.value)) {
        append_json_string(out, *s);
    } else {
        const auto& members = std::get<OrderedJson::Object>(json.value);
        if (members.empty()) {
            out += "{}";
            return;
        }
        out += "{\n";
        for (size_t i = 0; i < members.size(); ++i) {
            out.append(size_t(indent + 2), ' ');
            append_json_string(out, members[i].first);
            out += ": ";
            append_json(out, members[i].second, indent + 2);
            if (i + 1 < members.size()) out.push_back(',');
            out.push_back('\n');
        }
        out.append(size_t(indent), ' ');
        out.push_back('}');
    }
}

OrderedJson json_real(std::optional<double> value) {
    return value ? OrderedJson::of(*value) : OrderedJson::null();
}

OrderedJson json_int(int value) {
    return OrderedJson::of(double(value));
}

}  // namespace

std::string ordered_json_text(const OrderedJson& value) {
    std::string out;
    append_json(out, value, 0);
    out.push_back('\n');
    return out;
}

OrderedJson status_json(const StatusRecord& r, const StatusCompletion& c) {
    const StatusDiagnostics& d = c.diagnostics;
    OrderedJson diagnostics = OrderedJson::object({
        {"gear_ratio", json_real(d.gear_ratio)},
        {"output_position_rad", json_real(d.output_position_rad)},
        {"output_position_deg", json_real(d.output_position_deg)},
        {"output_turns", json_real(d.output_turns)},
        {"motor_position_rad", json_real(d.motor_position_rad)},
        {"motor_turns", json_real(d.motor_turns)},
        {"motor_output_position_rad", json_real(d.motor_output_position_rad)},
        {"motor_velocity_rad_s", json_real(d.motor_velocity_rad_s)},
        {"gearbox_raw_rad", json_real(d.gearbox_raw_rad)},
        {"gearbox_raw_deg", json_real(d.gearbox_raw_deg)},
        {"gearbox_zeroed_rad", json_real(d.gearbox_zeroed_rad)},
        {"gearbox_zeroed_deg", json_real(d.gearbox_zeroed_deg)},
        {"dual_encoder_error_rad", json_real(d.dual_encoder_error_rad)},
        {"dual_encoder_error_deg", json_real(d.dual_encoder_error_deg)},
        {"iq_error_a", json_real(d.iq_error_a)},
    });
    OrderedJson::Object members = {
        {"sw", json_int(r.sw)},
        {"pos", OrderedJson::of(r.pos)},
        {"vel", OrderedJson::of(r.vel)},
        {"torq", OrderedJson::of(r.torq)},
        {"temperature", json_real(r.temperature)},
        {"mode", json_int(r.mode)},
        {"err", json_int(r.err)},
        {"rec", json_int(r.rec)},
        {"tec", json_int(r.tec)},
        {"motor_encoder_pos", json_real(r.motor_encoder_pos)},
        {"gearbox_encoder_pos", json_real(r.gearbox_encoder_pos)},
        {"iq_actual", json_real(r.iq_actual)},
        {"iq_target", json_real(r.iq_target)},
    };
    // The speed diagnostics are keys of the record itself, as the display fills them in.
    for (const SpeedDiagnosticField& field : SPEED_DIAGNOSTIC_FIELDS)
        members.emplace_back(std::string(field.key),
                             r.speed_diagnostics ? json_real((*r.speed_diagnostics).*field.member)
                                                 : OrderedJson::null());
    members.emplace_back("speed_diag_source", OrderedJson::of(c.speed_diag_source));
    members.emplace_back("speed_diag_age_ms", json_real(c.speed_diag_age_ms));
    members.emplace_back("_diagnostics", std::move(diagnostics));
    members.emplace_back("status_hz", OrderedJson::of(c.status_hz));
    members.emplace_back("status_age_ms", OrderedJson::of(c.status_age_ms));
    return OrderedJson::object(std::move(members));
}

namespace {

OrderedJson parameter_object(const std::map<int, double>& values) {
    OrderedJson::Object members;
    for (const auto& [number, value] : values)
        members.emplace_back(parameter_key(number), OrderedJson::of(value));
    return OrderedJson::object(std::move(members));
}

}  // namespace

std::string state_snapshot_text(const QString& stage, const QDateTime& captured_at,
                                const std::vector<std::pair<QString, QString>>& metadata,
                                const std::optional<OrderedJson>& latest_status,
                                const std::map<int, double>& flash_parameters,
                                const std::map<int, double>& diagnostic_parameters) {
    OrderedJson::Object meta;
    for (const auto& [key, value] : metadata)
        meta.emplace_back(key.toStdString(), OrderedJson::of(value.toStdString()));
    return ordered_json_text(OrderedJson::object({
        {"stage", OrderedJson::of(stage.toStdString())},
        {"captured_at",
         OrderedJson::of(
             captured_at.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz")).toStdString())},
        {"metadata", OrderedJson::object(std::move(meta))},
        {"latest_status", latest_status ? *latest_status : OrderedJson::object()},
        {"flash_parameters", parameter_object(flash_parameters)},
        {"diagnostic_parameters", parameter_object(diagnostic_parameters)},
    }));
}

// --- 测试摘要.txt -------------------------------------------------------------------------------

namespace {

const QString NO_DATA = QStringLiteral("无数据");

QString real_text(double value) {
    return QString::fromStdString(shortest_real_text(value));
}

// A status value: its shortest text, "无数据" when the record has none.
QString status_real(std::optional<double> value) {
    return value && std::isfinite(*value) ? real_text(*value) : NO_DATA;
}

// A recorded parameter value: its shortest text, "无数据" when none was recorded.
QString parameter_text(const std::map<int, double>& values, int number) {
    const auto it = values.find(number);
    return it == values.end() ? NO_DATA : real_text(it->second);
}

QString word_text(int word) {
    return QStringLiteral("0x") + QString::fromStdString(hex_word(uint32_t(word) & 0xFFFF, 4));
}

QString stamp_text(const QDateTime& when) {
    return when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

}  // namespace

std::string complete_summary_text(const CompleteSummary& s) {
    QStringList lines;
    lines << QStringLiteral("ORVA电机完整测试记录摘要");

    const double duration = s.start.msecsTo(s.end) / 1000.0;
    lines << QStringLiteral("开始时间: ") + stamp_text(s.start)
          << QStringLiteral("结束时间: ") + stamp_text(s.end)
          << QStringLiteral("持续时间_s: ") +
                 QString::number(duration > 0.0 ? duration : 0.0, 'f', 3);

    lines << QStringLiteral("CAN报文条数: %1").arg(s.frames)
          << QStringLiteral("波形数据点数: %1").arg(s.points)
          << QStringLiteral("诊断参数样本数: %1").arg(s.parameter_rows);

    lines << QString() << QStringLiteral("设备、开始时命令与人工输入:");
    for (const auto& [key, value] : s.metadata) lines << key + QStringLiteral(": ") + value;

    lines << QString() << QStringLiteral("结束时最新状态:");
    if (s.latest) {
        const StatusRecord& r = *s.latest;
        lines << QStringLiteral("模式: %1").arg(r.mode)
              << QStringLiteral("状态字: ") + word_text(r.sw)
              << QStringLiteral("故障码: ") + word_text(r.err)
              << QStringLiteral("实际位置_rad: ") + real_text(r.pos)
              << QStringLiteral("减速器速度_rad_s: ") + real_text(r.vel)
              << QStringLiteral("实际Iq_A: ") + status_real(r.iq_actual)
              << QStringLiteral("理论Iq_A: ") + status_real(r.iq_target)
              << QStringLiteral("MCU温度_C: ") + status_real(r.temperature)
              << QStringLiteral("REC: %1").arg(r.rec) << QStringLiteral("TEC: %1").arg(r.tec);
    } else {
        for (const char* key : {"模式", "状态字", "故障码", "实际位置_rad", "减速器速度_rad_s",
                                "实际Iq_A", "理论Iq_A", "MCU温度_C"})
            lines << QString::fromUtf8(key) + QStringLiteral(": ") + NO_DATA;
        lines << QStringLiteral("REC: %1").arg(s.last_rec)
              << QStringLiteral("TEC: %1").arg(s.last_tec);
    }

    lines << QString() << QStringLiteral("全程自动统计:") << s.statistics_lines;

    lines << QString() << QStringLiteral("自动识别的加载/堵转/Iq跌落/释放事件:");
    if (s.event_lines.isEmpty())
        lines << QStringLiteral("未识别到（不影响高速故障瞬态判定）");
    else
        lines << s.event_lines;

    const auto valid = s.fault_snapshot.find(PARAM_SNAPSHOT_VALID);
    QString valid_text = NO_DATA;
    if (valid != s.fault_snapshot.end())
        valid_text = std::isfinite(valid->second)
                         // Halves to even, as the drive tools have always rounded this flag.
                         ? QString::number(std::nearbyint(valid->second) + 0.0, 'f', 0)
                         : real_text(valid->second);
    const auto& p = s.latest_parameters;
    lines << QString() << QStringLiteral("停止后诊断:")
          << QStringLiteral("高速故障瞬态: ") + s.diagnostic_result
          << QStringLiteral("故障快照有效标志: ") + valid_text
          << QStringLiteral("故障快照母线电压_V: ") +
                 parameter_text(s.fault_snapshot, PARAM_SNAPSHOT_VBUS)
          << QStringLiteral("故障快照最大相电流_A: ") +
                 parameter_text(s.fault_snapshot, PARAM_SNAPSHOT_PEAK_CURRENT)
          << QStringLiteral("故障快照实际/目标Iq_A: ") +
                 parameter_text(s.fault_snapshot, PARAM_SNAPSHOT_IQ_ACTUAL) + QStringLiteral("/") +
                 parameter_text(s.fault_snapshot, PARAM_SNAPSHOT_IQ_TARGET)
          << QStringLiteral("Build82释放保护最终状态位: ") + parameter_text(p, PARAM_GUARD_STATUS)
          << QStringLiteral("Build82释放保护动作次数: ") + parameter_text(p, PARAM_GUARD_ACTIONS)
          << QStringLiteral("Build82动作时速度/Iq/母线: ") +
                 parameter_text(p, PARAM_GUARD_ACTION_SPEED) + QStringLiteral("/") +
                 parameter_text(p, PARAM_GUARD_ACTION_IQ) + QStringLiteral("/") +
                 parameter_text(p, PARAM_GUARD_ACTION_VBUS);

    lines << QString() << QStringLiteral("文件:") << QStringLiteral("CAN原始报文: CAN.csv")
          << QStringLiteral("完整波形数据: WAVE.csv")
          << QStringLiteral("控制器内部诊断参数: PARAMETERS.csv")
          << QStringLiteral("测试操作事件: EVENTS.log")
          << QStringLiteral("开始/结束状态: START_STATE.json / END_STATE.json")
          << QStringLiteral("说明: 输出转矩字段为模型估算；外部测功机峰值和人工时间标记均可留空。");

    return (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toStdString();
}
