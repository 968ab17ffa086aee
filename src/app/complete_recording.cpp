#include "app/complete_recording.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

#include "app/main_window.h"
#include "common/clock.h"
#include "common/error_texts.h"
#include "common/real_text.h"
#include "control/device_summary.h"
#include "control/motion_panel.h"
#include "control/plot_page.h"
#include "control/status_display.h"
#include "control/wave_control.h"
#include "diagnostics/diag_trace.h"
#include "diagnostics/fault_snapshot.h"
#include "flash/flash_batch.h"
#include "flash/flash_page.h"
#include "monitor/frame_monitor.h"
#include "monitor/monitor_page.h"
#include "protocol/commander.h"
#include "protocol/payloads.h"
#include "protocol/trace_payloads.h"
#include "ui/label_holder.h"
#include "ui/test_chart.h"
#include "ui/widget_helpers.h"

namespace {

const QString STYLE_IDLE = QStringLiteral("color: #555555;");
const QString STYLE_RECORDING = QStringLiteral("color: #b00020; font-weight: bold;");
const QString STYLE_STOPPING = QStringLiteral("color: #a35b00; font-weight: bold;");
const QString STYLE_DONE = QStringLiteral("color: #155724;");
const QString NOT_READ = QStringLiteral("未读取");
const QString PEAK_KEY = QStringLiteral("外部测功机峰值转矩_Nm_人工");
// The diagnostic result while the stop waits for its trace download.
const QString RESULT_READING_TRACE = QStringLiteral("正在读取高速瞬态");

// Writes a whole text file with a byte-order mark; the reason when it cannot.
std::optional<QString> write_text_file(const QString& path, const std::string& text) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return file.errorString() + QStringLiteral(": ") + path;
    const QByteArray bytes = QByteArray("\xEF\xBB\xBF") + QByteArray::fromStdString(text);
    if (file.write(bytes) != bytes.size() || !file.flush())
        return file.errorString() + QStringLiteral(": ") + path;
    return std::nullopt;
}

}  // namespace

CompleteRecording::CompleteRecording(MainWindow& window)
    : QObject(&window),
      parameter_timer(new QTimer(this)),
      w_(window),
      failsafe_timer_(new QTimer(this)) {
    bar = new QWidget;
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    btn_start = make_button(QStringLiteral("一键开始记录"), QStringLiteral("#d9f2df"));
    btn_mark_load = make_button(QStringLiteral("手动标记加力（可选）"));
    btn_mark_release = make_button(QStringLiteral("手动标记释放（可选）"));
    edit_external_peak = new QLineEdit;
    edit_external_peak->setFixedWidth(68);
    edit_external_peak->setPlaceholderText(QStringLiteral("可选"));
    edit_external_peak->setToolTip(
        QStringLiteral("完全可选；不填也会生成完整记录和自动事件判断。"));
    auto* peak_label = new QLabel(QStringLiteral("外部峰值N·m:"));
    peak_label->setBuddy(edit_external_peak);
    btn_stop = make_button(QStringLiteral("一键停止记录"), QStringLiteral("#f8d7da"));
    btn_open = make_button(QStringLiteral("打开本次记录"));
    lbl_status = new QLabel;
    lbl_status->setWordWrap(true);
    set_status(QStringLiteral("未开始；只记录不控制电机，停止时自动收集诊断"), STYLE_IDLE);
    for (QPushButton* b : {btn_mark_load, btn_mark_release, btn_stop, btn_open})
        b->setEnabled(false);
    row->addWidget(new QLabel(QStringLiteral("全面诊断记录:")));
    for (QWidget* widget :
         std::initializer_list<QWidget*>{btn_start, btn_mark_load, btn_mark_release, peak_label,
                                         edit_external_peak, btn_stop, btn_open})
        row->addWidget(widget);
    row->addWidget(hold(lbl_status), 1);

    connect(btn_start, &QPushButton::clicked, this, &CompleteRecording::start_complete_recording);
    connect(btn_stop, &QPushButton::clicked, this, [this] { stop_complete_recording(); });
    connect(btn_mark_load, &QPushButton::clicked, this,
            [this] { mark_complete_record_event(QStringLiteral("开始加力")); });
    connect(btn_mark_release, &QPushButton::clicked, this,
            [this] { mark_complete_record_event(QStringLiteral("释放负载")); });
    connect(btn_open, &QPushButton::clicked, this,
            &CompleteRecording::open_complete_record_directory);

    parameter_timer->setInterval(PARAMETER_POLL_MS);
    connect(parameter_timer, &QTimer::timeout, this, &CompleteRecording::poll_parameter);
    failsafe_timer_->setSingleShot(true);
    failsafe_timer_->setInterval(STOP_FAILSAFE_MS);
    connect(failsafe_timer_, &QTimer::timeout, this, &CompleteRecording::on_failsafe);
}

void CompleteRecording::set_status(const QString& text, const QString& style) {
    lbl_status->setText(text);
    set_style_sheet(lbl_status, style);
}

// The bar's buttons and those of the separate frame and wave recordings.
void CompleteRecording::set_buttons(bool recording) {
    btn_start->setEnabled(!recording);
    for (QPushButton* b : {btn_stop, btn_mark_load, btn_mark_release}) b->setEnabled(recording);
    btn_open->setEnabled(true);
    w_.log_tab->btn_can_record_start->setEnabled(!recording);
    w_.graph_tab->btn_wave_record_start->setEnabled(!recording);
    w_.log_tab->btn_can_record_stop->setEnabled(false);
    w_.graph_tab->btn_wave_record_stop->setEnabled(false);
}

std::vector<std::pair<QString, QString>> CompleteRecording::metadata_at_start() const {
    const auto identity = w_.device_summary->identity();
    auto known = [](const std::optional<std::string>& text) {
        return text ? QString::fromStdString(*text) : NOT_READ;
    };
    QString limit = NOT_READ;
    if (const auto it = w_.flash_tab->flash_edits.find(259); it != w_.flash_tab->flash_edits.end())
        if (const QString text = it->second->text().trimmed(); !text.isEmpty()) limit = text;
    const auto ratio = w_.status_display->active_gear_ratio;
    const MotionPanel& m = *w_.motion_panel;
    return {
        {QStringLiteral("接口"), w_.connection_bar->combo_interface->currentText()},
        {QStringLiteral("通道"), w_.connection_bar->edit_channel->text().trimmed()},
        {QStringLiteral("CAN速率"), w_.connection_bar->combo_bitrate->currentText()},
        {QStringLiteral("电机型号"), w_.connection_bar->combo_motor_model->currentText()},
        {QStringLiteral("节点ID"), QString::number(w_.can_worker->node_id())},
        {QStringLiteral("固件版本"), known(identity.version)},
        {QStringLiteral("设备UID"), known(identity.uid)},
        {QStringLiteral("减速比"),
         ratio ? QString::fromStdString(shortest_real_text(*ratio)) : NOT_READ},
        {QStringLiteral("开始时运行模式"), m.combo_mode->currentText()},
        {QStringLiteral("开始时目标位置_rad"), m.edit_pos->text().trimmed()},
        {QStringLiteral("开始时目标速度_rad_s"), m.edit_vel->text().trimmed()},
        {QStringLiteral("开始时目标Iq_A"), m.edit_current->text().trimmed()},
        {QStringLiteral("界面显示电流限幅_A"), limit},
        {QStringLiteral("Build82释放保护_界面请求"),
         m.chk_dyno_release_guard->isChecked() ? QStringLiteral("启用") : QStringLiteral("关闭")},
        {QStringLiteral("Build82释放保护_启动确认"), QStringLiteral("尚未执行电机启动握手")},
        {PEAK_KEY, QStringLiteral("未填写")},
    };
}

void CompleteRecording::set_metadata(const QString& key, const QString& value) {
    if (!recording_) return;
    for (auto& [k, v] : metadata_)
        if (k == key) {
            v = value;
            return;
        }
    metadata_.emplace_back(key, value);
}

void CompleteRecording::start_complete_recording() {
    if (recording_) return;
    if (!w_.connected()) {
        w_.show_message(MessagePresenter::Kind::Warning, QStringLiteral("完整测试记录"),
                        QStringLiteral("请先连接CAN-FD设备。"));
        return;
    }
    if (w_.frame_monitor->can_recording || w_.wave_control->wave_recording()) {
        w_.show_message(
            MessagePresenter::Kind::Information, QStringLiteral("完整测试记录"),
            QStringLiteral("已有独立记录正在进行。请先停止原记录，再使用一键完整记录。"));
        return;
    }
    if (w_.diag_trace->active()) {
        // The start re-arms the drive's trace recorder, which would wipe the trace on its way
        // here, and a new folder would take the download's files.
        w_.show_message(MessagePresenter::Kind::Information, QStringLiteral("完整测试记录"),
                        TRACE_DOWNLOAD_RUNNING);
        return;
    }

    const QDateTime now = QDateTime::currentDateTime();
    const QString folder = QDir(QDir(w_.log_folder()).filePath(RECORD_FOLDER))
                               .filePath(QStringLiteral("TEST_") +
                                         now.toString(QStringLiteral("yyyyMMdd_HHmmss_zzz")));
    std::optional<QString> failure;
    if (QFileInfo::exists(folder))
        failure = QStringLiteral("目录已存在: ") + folder;
    else if (!QDir().mkpath(folder))
        failure = QStringLiteral("无法创建目录: ") + folder;
    else if (const auto error =
                 events_.open(QDir(folder).filePath(QStringLiteral("EVENTS.log")).toStdString()))
        failure = QString::fromStdString(*error);
    if (failure) {
        w_.show_error(qtext(ERR_CREATE_RECORD_DIR) + QStringLiteral(": ") + *failure);
        return;
    }

    folder_ = folder;
    started_at_ = now;
    started_monotonic_ = monotonic_seconds();
    metadata_ = metadata_at_start();
    edit_external_peak->clear();
    last_marker_.clear();
    stopping_ = false;
    diag_result_ = QStringLiteral("记录中，尚未读取");
    trace_wait_deadline_ = 0.0;
    operator_stop_at_.reset();
    stopped_wave_points_.reset();
    stats_.reset();
    chart_events_.clear();
    w_.fault_snapshot->reset_for_recording();
    recording_ = true;

    const QDir dir(folder);
    can_path_ = dir.filePath(QStringLiteral("CAN.csv"));
    wave_path_ = dir.filePath(QStringLiteral("WAVE.csv"));
    parameter_path_ = dir.filePath(QStringLiteral("PARAMETERS.csv"));
    bool ok = w_.frame_monitor->start_can_recording_at(can_path_) &&
              w_.wave_control->start_wave_recording_at(wave_path_);
    if (ok) {
        parameter_index_ = 0;
        if (const auto error = parameters_.open(parameter_path_.toStdString())) {
            w_.show_error(qtext(ERR_CREATE_DIAG_LOG) + QStringLiteral(": ") +
                          QString::fromStdString(*error));
            ok = false;
        }
    }
    if (!ok) {
        w_.frame_monitor->stop_can_recording(true);
        w_.wave_control->stop_wave_recording(true);
        parameters_.close();
        w_.record_event(QStringLiteral("完整测试记录启动失败"), EventLevel::Error);
        recording_ = false;
        events_.close();
        set_status(QStringLiteral("启动失败，请检查日志目录。"), STYLE_RECORDING);
        return;
    }

    const MotionPanel& m = *w_.motion_panel;
    QString limit;
    for (const auto& [k, v] : metadata_)
        if (k == QStringLiteral("界面显示电流限幅_A")) limit = v;
    w_.record_event(
        QStringLiteral("完整测试记录开始；目录=%1；模式=%2；目标速度=%3 rad/s；目标Iq=%4 "
                       "A；界面电流限幅=%5 A")
            .arg(folder, m.combo_mode->currentText(), m.edit_vel->text(), m.edit_current->text(),
                 limit));
    write_state(QStringLiteral("START"));
    parameter_timer->start();
    poll_parameter();
    w_.send_commander(CAN_FUNC_DIAG_TRACE, pack_trace_rearm_request());
    w_.record_event(QStringLiteral("Build84高速故障瞬态记录器已重新布防，旧故障快照已清空"));
    set_buttons(true);
    set_status(
        QStringLiteral("正在全面记录（只采集，不控制电机）：") + QFileInfo(folder).fileName(),
        STYLE_RECORDING);
}

void CompleteRecording::write_state(const QString& stage) {
    std::optional<OrderedJson> latest;
    if (const auto& live = w_.status_display->last_pdo_snapshot)
        latest = status_json(live->record,
                             {live->speed_diag_source.toStdString(), live->speed_diag_age_ms,
                              live->diagnostics, live->status_hz, live->status_age_ms});
    const std::string text =
        state_snapshot_text(stage, QDateTime::currentDateTime(), metadata_, latest,
                            w_.flash_batch->flash_device_values, parameters_.latest());
    const QString path = QDir(folder_).filePath(stage + QStringLiteral("_STATE.json"));
    if (const auto error = write_text_file(path, text))
        w_.record_event(
            (stage == QStringLiteral("START") ? QStringLiteral("开始状态快照写入失败: ")
                                              : QStringLiteral("结束状态快照写入失败: ")) +
                *error,
            EventLevel::Error);
}

void CompleteRecording::write_event(EventLevel level, const QString& message) {
    if (!recording_ || !events_.is_open()) return;
    events_.write(QString::fromStdString(local_stamp_now().date_time), level, message);
}

void CompleteRecording::refresh() {
    if (!recording_ || stopping_) return;
    QString text = QStringLiteral("正在全面记录：CAN %1条，波形 %2点，诊断参数 %3条")
                       .arg(w_.can_worker->frame_log_count())
                       .arg(w_.wave_control->written_count())
                       .arg(parameters_.count());
    if (!last_marker_.isEmpty()) text += QStringLiteral("；最近标记=") + last_marker_;
    if (text != lbl_status->text()) set_status(text, STYLE_RECORDING);
}

void CompleteRecording::mark_complete_record_event(const QString& marker) {
    if (!recording_) return;
    last_marker_ = marker;
    w_.record_event(QStringLiteral("人工测试标记；") + marker);
    set_status(QStringLiteral("正在完整记录；最近标记：") + marker, STYLE_RECORDING);
}

void CompleteRecording::poll_parameter() {
    if (!recording_ || stopping_ || !w_.connected() || w_.diag_trace->active()) return;
    const auto& table = complete_polled_parameters();
    const int number = table[size_t(parameter_index_) % table.size()].number;
    ++parameter_index_;
    w_.send_commander(CAN_FUNC_READ_PARAM, param_read_payload(number));
}

void CompleteRecording::write_complete_parameter_record(int number, double value, int attribute) {
    if (!recording_ || !parameters_.is_open()) return;
    const double relative = monotonic_seconds() - started_monotonic_;
    if (!parameters_.write(local_stamp_now().date_time, relative, number, value, attribute))
        w_.record_event(
            QStringLiteral("诊断参数日志写入失败: ") + QString::fromStdString(parameters_.error()),
            EventLevel::Error);
}

void CompleteRecording::update_stats(const WaveSample& sample, const std::string& time) {
    if (!recording_) return;
    const QString row_time = QString::fromStdString(time);
    for (const TestEvent& event : stats_.update(sample.record, row_time)) {
        chart_events_.push_back({row_time, event.name});
        w_.record_event(event.text);
        last_marker_ = QStringLiteral("自动:") + event.name;
    }
}

void CompleteRecording::stop_complete_recording(bool silent) {
    if (!recording_) return;
    if (stopping_) {
        if (silent) finalize(true);
        return;
    }
    if (silent || !w_.connected()) {
        diag_result_ = QStringLiteral("未读取（程序关闭或CAN断开）");
        finalize(true);
        return;
    }
    stopping_ = true;
    const QString peak = edit_external_peak->text().trimmed();
    set_metadata(PEAK_KEY, peak.isEmpty() ? QStringLiteral("未填写") : peak);
    parameter_timer->stop();
    trace_wait_deadline_ = monotonic_seconds() + TRACE_WAIT_SECONDS;
    unanswered_warned_ = false;
    operator_stop_at_ = QDateTime::currentDateTime();
    stopped_wave_points_ = w_.wave_control->stop_wave_recording(true).count;
    for (QPushButton* b : {btn_stop, btn_mark_load, btn_mark_release}) b->setEnabled(false);
    w_.graph_tab->btn_wave_record_start->setEnabled(false);
    set_status(QStringLiteral("已停止人工记录，正在自动读取故障快照和高速瞬态……"), STYLE_STOPPING);
    w_.record_event(QStringLiteral("操作员点击停止记录；开始收集停止后诊断"));
    w_.fault_snapshot->read_fault_snapshot();
    const quint64 generation = generation_;
    QTimer::singleShot(TRACE_STEP_DELAY_MS, this, [this, generation] {
        if (generation == generation_) trace_step();
    });
    failsafe_timer_->start();
}

void CompleteRecording::trace_step() {
    if (!recording_ || !stopping_) return;
    if (!w_.connected()) {
        diag_result_ = QStringLiteral("CAN已断开，未读取高速瞬态");
        finalize(true);
        return;
    }
    const auto retry = [this](int ms) {
        const quint64 generation = generation_;
        QTimer::singleShot(ms, this, [this, generation] {
            if (generation == generation_) trace_step();
        });
    };
    const int pending = int(w_.fault_snapshot->fault_snapshot_pending.size());
    if (pending > 0 && monotonic_seconds() < trace_wait_deadline_) {
        set_status(QStringLiteral("正在等待故障快照读完（剩余%1项）……").arg(pending),
                   STYLE_STOPPING);
        retry(SNAPSHOT_RETRY_MS);
        return;
    }
    if (pending > 0 && !unanswered_warned_) {
        unanswered_warned_ = true;  // once per stop, not at every wait for a running download
        w_.record_event(
            QStringLiteral("故障快照有%1项未回复；已停止其他轮询并继续下载高速瞬态").arg(pending),
            EventLevel::Warning);
    }
    if (w_.diag_trace->active()) {
        retry(TRACE_BUSY_RETRY_MS);
        return;
    }
    diag_result_ = RESULT_READING_TRACE;
    w_.diag_trace->read_diag_trace();
}

void CompleteRecording::on_trace_finished(const DiagTraceResult& result) {
    if (!recording_ || !stopping_ || diag_result_ != RESULT_READING_TRACE) return;
    diag_result_ = result.ok ? QStringLiteral("已保存 %1 点，触发=%2，文件=%3")
                                   .arg(result.rows)
                                   .arg(result.trigger_text, QFileInfo(result.csv_path).fileName())
                             : result.reason;
    const quint64 generation = generation_;
    QTimer::singleShot(0, this, [this, generation] {
        if (generation == generation_) finalize(false);
    });
}

void CompleteRecording::on_failsafe() {
    if (!recording_ || !stopping_) return;
    diag_result_ = QStringLiteral("停止后诊断读取超时");
    if (w_.diag_trace->active()) w_.diag_trace->cancel();
    finalize(true);
}

void CompleteRecording::finalize(bool silent) {
    if (!recording_) return;
    ++generation_;
    if (const QString peak = edit_external_peak->text().trimmed(); !peak.isEmpty())
        set_metadata(PEAK_KEY, peak);
    failsafe_timer_->stop();
    parameter_timer->stop();
    const int frames = w_.frame_monitor->stop_can_recording(true).count;
    int points = 0;
    if (stopped_wave_points_)
        points = *stopped_wave_points_;
    else if (w_.wave_control->wave_recording())
        points = w_.wave_control->stop_wave_recording(true).count;
    else
        points = w_.wave_control->written_count();  // ended by a write failure
    std::string parameter_failure;
    const int rows = parameters_.close(&parameter_failure);
    if (!parameter_failure.empty())
        w_.record_event(
            QStringLiteral("诊断参数日志最后一次写入失败；保留条数=%1；原因=%2；文件=%3")
                .arg(rows)
                .arg(QString::fromStdString(parameter_failure), parameter_path_),
            EventLevel::Warning);
    const QDateTime ended_at = operator_stop_at_.value_or(QDateTime::currentDateTime());
    w_.record_event(
        QStringLiteral("全面诊断记录停止；CAN条数=%1；波形点数=%2；参数样本=%3；高速瞬态=%4")
            .arg(frames)
            .arg(points)
            .arg(rows)
            .arg(diag_result_));
    write_state(QStringLiteral("END"));

    CompleteSummary summary;
    summary.start = started_at_;
    summary.end = ended_at;
    summary.frames = frames;
    summary.points = points;
    summary.parameter_rows = rows;
    summary.metadata = metadata_;
    if (const auto& live = w_.status_display->last_pdo_snapshot) summary.latest = live->record;
    summary.last_rec = w_.status_display->last_status_rec;
    summary.last_tec = w_.status_display->last_status_tec;
    summary.statistics_lines = stats_.statistics_lines();
    summary.event_lines = stats_.event_lines();
    summary.diagnostic_result = diag_result_;
    summary.fault_snapshot = w_.fault_snapshot->fault_snapshot_values;
    summary.latest_parameters = parameters_.latest();
    QString summary_path = QDir(folder_).filePath(QStringLiteral("测试摘要.txt"));
    if (const auto error = write_text_file(summary_path, complete_summary_text(summary))) {
        w_.record_event(QStringLiteral("完整测试摘要写入失败: ") + *error, EventLevel::Error);
        summary_path = QStringLiteral("（未生成）");
    }
    // The test at a glance: position, speed and Iq with the detected events.
    const QString chart_path = QDir(folder_).filePath(TEST_CHART_FILE_NAME);
    const ChartResult chart =
        write_test_chart(wave_path_, chart_events_, chart_path,
                         QStringLiteral("完整测试记录 ") + QFileInfo(folder_).fileName());
    if (chart.error)
        w_.record_event(*chart.error, EventLevel::Warning);
    else
        w_.record_event(QStringLiteral("测试曲线已生成；文件=") + chart_path);

    recording_ = stopping_ = false;
    events_.close();
    set_buttons(false);
    set_status(QStringLiteral("记录完成：CAN %1条，波形 %2点，诊断参数 %3条；高速瞬态=%4；目录=%5")
                   .arg(frames)
                   .arg(points)
                   .arg(rows)
                   .arg(diag_result_, folder_),
               STYLE_DONE);
    w_.record_event(
        QStringLiteral("全面诊断记录汇总完成；目录=%1；摘要=%2；CAN=%3；WAVE=%4；PARAMETERS=%5")
            .arg(folder_, summary_path, can_path_, wave_path_, parameter_path_));
    if (!silent)
        w_.show_message(MessagePresenter::Kind::Information, QStringLiteral("全面诊断记录"),
                        QStringLiteral("记录和汇总已生成。\nCAN：%1条\n波形：%2点\n诊断参数：%3条\n"
                                       "高速瞬态：%4\n目录：\n%5")
                            .arg(frames)
                            .arg(points)
                            .arg(rows)
                            .arg(diag_result_, folder_));
}

void CompleteRecording::open_complete_record_directory() {
    const QString target =
        folder_.isEmpty() ? QDir(w_.log_folder()).filePath(RECORD_FOLDER) : folder_;
    if (!QDir().mkpath(target) || !QDesktopServices::openUrl(QUrl::fromLocalFile(target))) {
        w_.show_error(qtext(ERR_OPEN_RECORD_DIR) + QStringLiteral("：") + target);
        return;
    }
    w_.record_event(QStringLiteral("打开完整测试记录目录；目录=") + target);
}
