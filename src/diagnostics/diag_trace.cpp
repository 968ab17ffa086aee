// The trace download as a small state machine on the interface thread: metadata, then one
// sample per request with a pause between them, then the CSV and the summary side by side.
#include "diagnostics/diag_trace.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "common/buffered_file.h"
#include "common/csv.h"
#include "common/errors.h"
#include "common/hex_text.h"
#include "common/real_text.h"
#include "diagnostics/drive_link.h"
#include "protocol/commander.h"

namespace {

const QString COLOUR_BUSY = QStringLiteral("#0066cc");
const QString COLOUR_DONE = QStringLiteral("#155724");
const QString COLOUR_FAILED = QStringLiteral("#b00020");

const QString TEXT_READING_METADATA =
    QStringLiteral("⏳ 正在读取Build84/83/82/79高速故障瞬态元数据……");
const QString REASON_METADATA_INVALID =
    QStringLiteral("当前固件不支持Build82/79故障瞬态，或元数据无效");
const QString REASON_METADATA_LENGTH = QStringLiteral("Build77故障瞬态元数据长度无效");
const QString REASON_NOT_TRIGGERED = QStringLiteral("尚未捕获到故障触发，请先复现问题");
const QString REASON_NOT_FROZEN = QStringLiteral("记录尚未冻结，请2ms后再读取");
const QString REASON_BAD_COUNT = QStringLiteral("固件返回的故障瞬态点数无效");
const QString REASON_BAD_SAMPLE = QStringLiteral("故障瞬态样本返回无效");
const QString REASON_SAVE_FAILED = QStringLiteral("保存故障瞬态失败：");

// Trigger reason bits in the order their names are joined.
const std::array<std::pair<uint32_t, const char*>, 6> TRIGGER_NAMES = {{
    {1, "FSM保护故障"},
    {2, "nFAULT下降沿"},
    {4, "母线欠压"},
    {8, "堵转时Iq低于目标60%"},
    {16, "编码器异常"},
    {32, "Build82测功释放保护"},
}};

// Current-measurement flag columns, bit value 1 << position.
const std::array<const char*, 14> CURRENT_FLAG_COLUMNS = {
    "phase_a_low_rail",       "phase_b_low_rail",       "phase_c_low_rail",
    "phase_a_high_rail",      "phase_b_high_rail",      "phase_c_high_rail",
    "phase_a_reconstructed",  "phase_b_reconstructed",  "phase_c_reconstructed",
    "multi_rail_invalid",     "current_pi_hold",        "phase_a_window_invalid",
    "phase_b_window_invalid", "phase_c_window_invalid",
};

// Bus-voltage thresholds of the summary, volts, in the order they are listed.
constexpr std::array<int, 5> VBUS_THRESHOLDS_V = {22, 21, 20, 19, 18};

QString real_text(double value) {
    return QString::fromStdString(shortest_real_text(value));
}

QString hex_text(uint32_t value, int digits) {
    return QStringLiteral("0x") + QString::fromStdString(hex_word(value, digits));
}

QString bit_text(uint32_t word, uint32_t bit) {
    return (word & bit) ? QStringLiteral("1") : QStringLiteral("0");
}

// Milliseconds from the trigger sample; computed on integers first so that a zero period gives
// 0.0 and never -0.0.
double relative_ms(const TraceMetadata& meta, int index) {
    const int64_t offset_us = int64_t(index - int(meta.trigger_index)) * meta.sample_period_us;
    return double(offset_us) / 1000.0;
}

QString volts_text(uint16_t centivolts) {
    return QString::number(centivolts / 100.0, 'f', 2);
}

std::string csv_line(const std::vector<QString>& fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) line += ',';
        append_csv_field(line, fields[i].toStdString());
    }
    line += "\r\n";
    return line;
}

// Writes the whole file; on failure the reason, and nothing of the file is left behind.
std::optional<QString> write_whole_file(const QString& path, std::string_view content) {
    const std::string native = QFile::encodeName(path).toStdString();
    std::string error;
    try {
        auto file = BufferedFile::create(native);
        if (file->write(content) && file->flush()) return std::nullopt;
        error = file->error() + ": " + native;
    } catch (const FileError& e) {
        return QString::fromStdString(e.what());
    }
    QFile::remove(path);
    return QString::fromStdString(error);
}

// The name stays the stamped one unless an earlier trace of the same second holds it (the CSV,
// the summary or both): then "_2", "_3", ... for the pair, so no trace replaces another.
QString free_trace_stem(const QDir& dir, const QString& stem) {
    const auto taken = [&](const QString& candidate) {
        return QFileInfo::exists(dir.filePath(candidate + QStringLiteral(".csv"))) ||
               QFileInfo::exists(dir.filePath(candidate + QStringLiteral(".txt")));
    };
    QString candidate = stem;
    for (int n = 2; taken(candidate); ++n) candidate = stem + QStringLiteral("_%1").arg(n);
    return candidate;
}

}  // namespace

DiagTrace::DiagTrace(DriveLink& link, DiagTraceContext context, QObject* parent)
    : QObject(parent), link_(link), context_(std::move(context)), timeout_timer_(new QTimer(this)) {
    timeout_timer_->setSingleShot(true);
    // A coarse timer may fire up to 5 % early; the drive is owed its full 1.5 s.
    timeout_timer_->setTimerType(Qt::PreciseTimer);
    timeout_timer_->setInterval(RESPONSE_TIMEOUT_MS);
    connect(timeout_timer_, &QTimer::timeout, this, &DiagTrace::on_timeout);
}

bool DiagTrace::read_diag_trace() {
    if (!link_.connected()) return false;
    if (active_) return true;
    active_ = true;
    ++generation_;
    meta_.reset();
    rows_.clear();
    next_index_ = 0;
    sequence_retry_count_ = 0;
    pause_polling();
    emit busy_changed(true);
    emit text_changed(TEXT_READING_METADATA, COLOUR_BUSY, false);
    link_.record_event(QStringLiteral("读取高速故障瞬态；节点=%1").arg(link_.worker_node()));
    send_request(pack_trace_metadata_request(), false);
    return true;
}

bool DiagTrace::handle_command_result(int function, int /*result*/, const QByteArray& payload) {
    if (function != CAN_FUNC_DIAG_TRACE || !active_) return false;
    timeout_timer_->stop();
    retry_count_ = 0;
    if (!meta_)
        take_metadata(byte_view(payload));
    else
        take_sample(byte_view(payload));
    return true;
}

void DiagTrace::cancel() {
    if (!active_) return;
    finish();
}

void DiagTrace::send_request(const Bytes& payload, bool retry) {
    request_payload_ = payload;
    if (!retry) retry_count_ = 0;
    link_.send_commander(CAN_FUNC_DIAG_TRACE, request_payload_);
    timeout_timer_->start();
}

void DiagTrace::on_timeout() {
    if (!active_) return;
    if (retry_count_ < RETRY_LIMIT) {
        ++retry_count_;
        link_.record_event(QStringLiteral("高速故障瞬态响应超时；自动重试%1/%2")
                               .arg(retry_count_)
                               .arg(RETRY_LIMIT),
                           EventLevel::Warning);
        send_request(request_payload_, true);
        return;
    }
    abort(QStringLiteral("等待故障瞬态数据超时，已重试%1次").arg(RETRY_LIMIT));
}

void DiagTrace::take_metadata(ByteView payload) {
    const std::optional<TraceMetadata> meta = unpack_trace_metadata(payload);
    if (!meta || meta->status != 0 || meta->protocol < 1 || meta->protocol > 3) {
        abort(REASON_METADATA_INVALID);
        return;
    }
    if (meta->protocol >= 2 && payload.size() < TRACE_METADATA_V2_SIZE) {
        abort(REASON_METADATA_LENGTH);
        return;
    }
    if (!(meta->recorder_flags & TRACE_FLAG_TRIGGERED)) {
        abort(REASON_NOT_TRIGGERED);
        return;
    }
    if (!(meta->recorder_flags & TRACE_FLAG_FROZEN)) {
        abort(REASON_NOT_FROZEN);
        return;
    }
    if (meta->count == 0 || meta->count > meta->capacity) {
        abort(REASON_BAD_COUNT);
        return;
    }
    meta_ = meta;
    rows_.reserve(meta->count);
    const double khz = meta->sample_period_us ? 1000.0 / meta->sample_period_us : 0.0;
    emit text_changed(QStringLiteral("⏳ 已冻结%1点，正在下载%2kHz波形……")
                          .arg(meta->count)
                          .arg(QString::number(khz, 'f', 1)),
                      COLOUR_BUSY, false);
    request_next();
}

void DiagTrace::take_sample(ByteView payload) {
    const std::optional<TraceSample> sample = unpack_trace_sample(payload, meta_->protocol);
    if (!sample || sample->status != 0) {
        abort(REASON_BAD_SAMPLE);
        return;
    }
    if (sample->index != next_index_) {
        ++sequence_retry_count_;
        if (sequence_retry_count_ > SEQUENCE_RETRY_LIMIT) {
            abort(QStringLiteral("故障瞬态序号连续不匹配：期望%1，最后收到%2，已容错%3次")
                      .arg(next_index_)
                      .arg(sample->index)
                      .arg(SEQUENCE_RETRY_LIMIT));
            return;
        }
        link_.record_event(
            QStringLiteral("高速故障瞬态收到重复/迟到帧；期望=%1；实际=%2；容错=%3/%4")
                .arg(next_index_)
                .arg(sample->index)
                .arg(sequence_retry_count_)
                .arg(SEQUENCE_RETRY_LIMIT),
            EventLevel::Warning);
        timeout_timer_->start();  // the awaited answer may still come; nothing is resent
        return;
    }
    sequence_retry_count_ = 0;
    rows_.push_back(*sample);
    ++next_index_;
    if (rows_.size() >= meta_->count)
        save();
    else
        request_next();
}

void DiagTrace::request_next() {
    // The pause lets the drive breathe between answers; a download that ends meanwhile (abort,
    // cancel, a new start) must not send anything afterwards.
    const quint64 generation = generation_;
    QTimer::singleShot(NEXT_REQUEST_DELAY_MS, this, [this, generation] {
        if (!active_ || generation != generation_) return;
        send_request(pack_trace_sample_request(uint16_t(next_index_)), false);
    });
}

void DiagTrace::save() {
    const TraceMetadata& meta = *meta_;
    const QString folder = context_.folder ? context_.folder() : QString();
    if (folder.isEmpty() || !QDir().mkpath(folder)) {
        abort(REASON_SAVE_FAILED + QStringLiteral("无法创建目录：%1").arg(folder));
        return;
    }
    const QDir dir(folder);
    const QString stem = free_trace_stem(
        dir, diag_trace_tag(meta) + QStringLiteral("_FAULT_TRACE_") +
                 QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss")));
    const QString csv_path = dir.filePath(stem + QStringLiteral(".csv"));
    const QString summary_path = dir.filePath(stem + QStringLiteral(".txt"));

    std::string csv(UTF8_BOM);
    csv += csv_line(diag_trace_columns(meta.protocol));
    for (const TraceSample& sample : rows_) csv += csv_line(diag_trace_row(meta, sample));
    if (std::optional<QString> error = write_whole_file(csv_path, csv)) {
        abort(REASON_SAVE_FAILED + *error);
        return;
    }
    const QByteArray summary = diag_trace_summary(meta, rows_).toUtf8();
    if (std::optional<QString> error = write_whole_file(
            summary_path, std::string_view(summary.constData(), size_t(summary.size())))) {
        QFile::remove(csv_path);  // a trace without its summary is not kept either
        abort(REASON_SAVE_FAILED + *error);
        return;
    }

    DiagTraceResult result;
    result.ok = true;
    result.rows = int(rows_.size());
    result.trigger_text = diag_trigger_text(meta.trigger_reason);
    result.csv_path = csv_path;
    result.summary_path = summary_path;
    finish();
    emit text_changed(
        QStringLiteral("✅ 高速故障瞬态已保存：%1点，采样周期=%2μs，触发=%3，故障码=%4，"
                       "最低原始母线=%5V，nFAULT边沿=%6。\nCSV：%7\n摘要：%8")
            .arg(QString::number(result.rows), QString::number(meta.sample_period_us),
                 result.trigger_text, hex_text(meta.error_flags, 8),
                 volts_text(meta.min_vbus_raw_cv), QString::number(meta.nfault_edge_count),
                 csv_path, summary_path),
        COLOUR_DONE, true);
    link_.record_event(QStringLiteral("高速故障瞬态已保存；CSV=%1").arg(csv_path));
    emit finished(result);
}

void DiagTrace::abort(const QString& reason) {
    if (!active_) return;
    DiagTraceResult result;
    result.reason = reason;
    result.rows = int(rows_.size());
    if (meta_) result.trigger_text = diag_trigger_text(meta_->trigger_reason);
    finish();
    emit text_changed(QStringLiteral("❌ ") + reason, COLOUR_FAILED, true);
    link_.record_event(QStringLiteral("高速故障瞬态读取失败；") + reason, EventLevel::Error);
    emit finished(result);
}

void DiagTrace::pause_polling() {
    poll_states_.clear();
    for (const PausedPoll& poll : context_.polls) {
        PollState state;
        if (poll.timer) {
            state.was_active = poll.timer->isActive();
            state.interval = std::max(1, poll.timer->interval());
            if (state.was_active) poll.timer->stop();
        }
        poll_states_.push_back(state);
    }
}

void DiagTrace::resume_polling() {
    const size_t n = std::min(poll_states_.size(), context_.polls.size());
    for (size_t i = 0; i < n; ++i) {
        const PausedPoll& poll = context_.polls[i];
        const PollState& state = poll_states_[i];
        if (!poll.timer || !state.was_active || !link_.connected()) continue;
        if (poll.may_resume && !poll.may_resume()) continue;
        poll.timer->start(state.interval);
    }
    poll_states_.clear();
}

// The end every download shares, whatever its outcome: nothing outstanding, polling back.
void DiagTrace::finish() {
    active_ = false;
    ++generation_;
    timeout_timer_->stop();
    resume_polling();
    emit busy_changed(false);
}

QString diag_trigger_text(uint32_t mask) {
    QStringList names;
    for (const auto& [bit, name] : TRIGGER_NAMES)
        if (mask & bit) names << QString::fromUtf8(name);
    return names.isEmpty() ? QStringLiteral("无触发") : names.join(QLatin1Char('+'));
}

QString diag_trace_tag(const TraceMetadata& meta) {
    if (meta.protocol >= 3)
        return meta.sample_period_us >= 100 ? QStringLiteral("BUILD84") : QStringLiteral("BUILD82");
    if (meta.protocol == 2) return QStringLiteral("BUILD77");
    return QStringLiteral("BUILD76");
}

std::vector<QString> diag_trace_columns(int protocol) {
    std::vector<QString> columns;
    for (const char* name : {"index",
                             "relative_ms",
                             "vbus_filtered_v",
                             "vbus_raw_v",
                             "phase_a_a",
                             "phase_b_a",
                             "phase_c_a",
                             "iq_actual_a",
                             "iq_target_a",
                             "encoder_rx16",
                             "encoder_last_raw14",
                             "pwm_ccr1",
                             "pwm_ccr2",
                             "pwm_ccr3",
                             "nfault_low",
                             "enable_high",
                             "nsleep_high",
                             "encoder_ready",
                             "motor_mode",
                             "fsm_error",
                             "encoder_angle_glitches",
                             "encoder_comm_failures",
                             "output_speed_rad_s"})
        columns.emplace_back(QString::fromLatin1(name));
    if (protocol < 2) return columns;
    for (const char* name : {"adc_phase_a_count", "adc_phase_b_count", "adc_phase_c_count",
                             "adc_phase_a_offset", "adc_phase_b_offset", "adc_phase_c_offset"})
        columns.emplace_back(QString::fromLatin1(name));
    for (const char* name : CURRENT_FLAG_COLUMNS) columns.emplace_back(QString::fromLatin1(name));
    columns.emplace_back(QStringLiteral("current_diag_flags"));
    return columns;
}

std::vector<QString> diag_trace_row(const TraceMetadata& meta, const TraceSample& s) {
    std::vector<QString> row = {
        QString::number(s.index),
        real_text(relative_ms(meta, s.index)),
        real_text(s.vbus_filtered_cv / 100.0),
        real_text(s.vbus_raw_cv / 100.0),
        real_text(s.phase_ma[0] / 1000.0),
        real_text(s.phase_ma[1] / 1000.0),
        real_text(s.phase_ma[2] / 1000.0),
        real_text(s.iq_actual_ma / 1000.0),
        real_text(s.iq_target_ma / 1000.0),
        QString::number(s.encoder_rx16),
        QString::number(s.encoder_last_raw14),
        QString::number(s.pwm_ccr[0]),
        QString::number(s.pwm_ccr[1]),
        QString::number(s.pwm_ccr[2]),
    };
    for (uint32_t bit : {TRACE_IO_NFAULT_LOW, TRACE_IO_ENABLE_HIGH, TRACE_IO_NSLEEP_HIGH,
                         TRACE_IO_ENCODER_READY, TRACE_IO_MOTOR_MODE, TRACE_IO_FSM_ERROR})
        row.push_back(bit_text(s.io_flags, bit));
    row.push_back(QString::number(s.encoder_health & 0xFF));
    row.push_back(QString::number(s.encoder_health >> 8));
    row.push_back(meta.protocol >= 3 ? real_text(s.output_speed_mrad_s / 1000.0) : QString());
    if (meta.protocol < 2) return row;
    for (uint16_t count : s.adc_counts) row.push_back(QString::number(count));
    for (int16_t offset : meta.adc_offsets) row.push_back(QString::number(offset));
    for (size_t k = 0; k < CURRENT_FLAG_COLUMNS.size(); ++k)
        row.push_back(bit_text(s.current_flags, 1u << k));
    row.push_back(hex_text(s.current_flags, 4));
    return row;
}

QString diag_trace_summary(const TraceMetadata& meta, const std::vector<TraceSample>& rows) {
    QStringList lines = {
        QStringLiteral("protocol=%1").arg(meta.protocol),
        QStringLiteral("count=%1").arg(meta.count),
        QStringLiteral("trigger_index=%1").arg(meta.trigger_index),
        QStringLiteral("sample_period_us=%1").arg(meta.sample_period_us),
        QStringLiteral("trigger_reason=%1 (%2)")
            .arg(hex_text(meta.trigger_reason, 8), diag_trigger_text(meta.trigger_reason)),
        QStringLiteral("error_flags=%1").arg(hex_text(meta.error_flags, 8)),
        QStringLiteral("min_vbus_filtered_v=%1").arg(volts_text(meta.min_vbus_filtered_cv)),
        QStringLiteral("min_vbus_raw_v=%1").arg(volts_text(meta.min_vbus_raw_cv)),
        QStringLiteral("nfault_edge_count=%1").arg(meta.nfault_edge_count),
        QStringLiteral("post_samples=%1").arg(meta.post_samples),
        QStringLiteral("adc_offsets=%1,%2,%3")
            .arg(meta.adc_offsets[0])
            .arg(meta.adc_offsets[1])
            .arg(meta.adc_offsets[2]),
        QStringLiteral("rail_sample_count=%1").arg(meta.rail_sample_count),
        QStringLiteral("reconstructed_sample_count=%1").arg(meta.reconstructed_sample_count),
        QStringLiteral("multi_rail_sample_count=%1").arg(meta.multi_rail_sample_count),
        QStringLiteral("build78_collapse_condition=target>=1.5A, actual<=60%target, "
                       "output_speed<=0.5rad/s, duration>=0.5ms"),
    };
    for (int threshold : VBUS_THRESHOLDS_V) {
        const auto first = std::find_if(rows.begin(), rows.end(), [&](const TraceSample& s) {
            return s.vbus_raw_cv <= threshold * 100;
        });
        const QString at =
            first == rows.end()
                ? QStringLiteral("not_crossed")
                : QString::number(relative_ms(meta, first->index), 'f', 3) + QStringLiteral("ms");
        lines << QStringLiteral("vbus_le_%1v_at=%2").arg(threshold).arg(at);
    }
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}
