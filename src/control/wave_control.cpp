#include "control/wave_control.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <algorithm>

#include "common/buffered_file.h"
#include "common/clock.h"
#include "common/csv.h"
#include "common/error_texts.h"
#include "common/errors.h"
#include "control/plot_page.h"
#include "control/status_display.h"
#include "recording/event_journal.h"
#include "ui/widget_helpers.h"
#include "ui/window_services.h"

namespace {

const QString STYLE_RECORDING = QStringLiteral("color: #b00020; font-weight: bold; padding: 2px;");
const QString STYLE_STOPPED = QStringLiteral("color: #155724; padding: 2px;");

}  // namespace

WaveControl::WaveControl(PlotPage& page, StatusDisplay& display, WindowServices& window,
                         WaveContext context, QObject* parent)
    : QObject(parent),
      page_(page),
      display_(display),
      window_(window),
      context_(std::move(context)),
      recorder_(context_.now) {
    connect(page_.btn_wave_record_start, &QPushButton::clicked, this,
            &WaveControl::start_wave_recording);
    connect(page_.btn_wave_record_stop, &QPushButton::clicked, this,
            [this] { stop_wave_recording(); });
    connect(page_.btn_wave_export, &QPushButton::clicked, this, &WaveControl::export_wave_buffer);
    connect(&display_, &StatusDisplay::record_accepted, this, &WaveControl::write_wave_record);
}

void WaveControl::set_status(const QString& text, const QString& style) {
    page_.lbl_wave_log_status->setText(text);
    set_style_sheet(page_.lbl_wave_log_status, style);
}

void WaveControl::start_wave_recording() {
    start_wave_recording_at(
        dated_csv_path(window_.log_folder(), RECORD_FOLDER, QStringLiteral("WAVE")));
}

bool WaveControl::start_wave_recording_at(const QString& path) {
    if (recorder_.recording()) return false;
    if (const auto error = recorder_.start(path.toStdString())) {
        window_.show_error(qtext(ERR_CREATE_WAVE_LOG) + QStringLiteral(": ") +
                           QString::fromStdString(*error));
        return false;
    }
    wave_record_path = path;
    wave_record_displayed_count = -1;
    unflushed_rows_.clear();
    page_.btn_wave_record_start->setEnabled(false);
    page_.btn_wave_record_stop->setEnabled(true);
    set_status(QStringLiteral("正在记录全部状态数据（切换页面仍继续）：") + path, STYLE_RECORDING);
    window_.record_event(QStringLiteral("开始记录波形数据；文件=") + path);
    return true;
}

WaveRecordingResult WaveControl::stop_wave_recording(bool silent) {
    if (!recorder_.recording()) return {};
    std::string failure;
    const int count = recorder_.stop(&failure);
    if (failure.empty()) {
        hand_over_flushed_rows();
    } else {
        unflushed_rows_.clear();  // cut off again with the failed flush
        window_.record_event(
            QStringLiteral("波形日志最后一次写入失败；保留点数=%1；原因=%2；文件=%3")
                .arg(count)
                .arg(QString::fromStdString(failure), wave_record_path),
            EventLevel::Warning);
    }
    return finish(count, silent);
}

void WaveControl::hand_over_flushed_rows() {
    if (recorder_.flushed_count() != recorder_.count()) return;
    const auto rows = std::exchange(unflushed_rows_, {});
    if (row_written)
        for (const auto& [sample, time] : rows) row_written(sample, time);
}

WaveRecordingResult WaveControl::finish(int count, bool silent) {
    page_.btn_wave_record_start->setEnabled(true);
    page_.btn_wave_record_stop->setEnabled(false);
    set_status(QStringLiteral("记录已停止，共%1点：%2").arg(count).arg(wave_record_path),
               STYLE_STOPPED);
    window_.record_event(
        QStringLiteral("停止记录波形数据；点数=%1；文件=%2").arg(count).arg(wave_record_path));
    if (!silent)
        window_.show_message(
            MessagePresenter::Kind::Information, QStringLiteral("波形数据记录"),
            QStringLiteral("已保存 %1 个数据点：\n%2").arg(count).arg(wave_record_path));
    return {wave_record_path, count};
}

WaveSample WaveControl::sample_of(const LiveStatus& status) const {
    WaveSample s;
    s.record = status.record;
    s.diagnostics = status.diagnostics;
    s.node = context_.node();
    s.target_position = context_.target_position();
    s.target_velocity = context_.target_velocity();
    s.firmware_version = context_.firmware_version();
    s.device_uid = context_.device_uid();
    s.status_hz = status.status_hz;
    s.status_age_ms = status.status_age_ms;
    s.speed = status.record.speed_diagnostics;
    s.speed_diag_source = status.speed_diag_source.toStdString();
    s.speed_diag_age_ms = status.speed_diag_age_ms;
    return s;
}

void WaveControl::write_wave_record(const LiveStatus& status) {
    if (!recorder_.recording()) return;
    const std::string time = local_stamp_now().date_time;
    const WaveSample sample = sample_of(status);
    if (!recorder_.write(sample, time)) {
        // The recorder has ended with the rows flushed before; no box of its own, the error
        // box says why.
        unflushed_rows_.clear();
        finish(recorder_.count(), true);
        window_.show_error(qtext(ERR_WAVE_LOG_WRITE) + QStringLiteral(": ") +
                           QString::fromStdString(recorder_.error()));
        return;
    }
    unflushed_rows_.emplace_back(sample, time);
    hand_over_flushed_rows();
}

void WaveControl::refresh() {
    if (!recorder_.recording() || recorder_.count() == wave_record_displayed_count) return;
    wave_record_displayed_count = recorder_.count();
    set_status(QStringLiteral("正在记录全部状态数据：%1点；%2")
                   .arg(recorder_.count())
                   .arg(wave_record_path),
               STYLE_RECORDING);
}

void WaveControl::export_wave_buffer() {
    const StatusDisplay& d = display_;
    const qsizetype rows =
        std::min({d.graph_sample_times.size(), d.pos_actual_data.size(), d.vel_actual_data.size(),
                  d.torq_target_data.size(), d.torq_actual_data.size(), d.vel_target_data.size()});
    const QString title = QStringLiteral("导出当前波形");
    if (rows == 0) {
        window_.show_message(MessagePresenter::Kind::Information, title,
                             QStringLiteral("当前波形没有可导出的数据。"));
        return;
    }
    const QString default_path =
        dated_csv_path(window_.log_folder(), RECORD_FOLDER, QStringLiteral("WAVE_当前波形"));
    QDir().mkpath(QFileInfo(default_path).path());
    const QString path =
        window_.ask_save_path(title, default_path, QStringLiteral("CSV 文件 (*.csv)"), nullptr);
    if (path.isEmpty()) return;
    std::string text(UTF8_BOM);
    append_csv_row(
        text, {"时间", "实际位置_rad", "目标速度_rad_s", "实际速度_rad_s", "理论Iq_A", "实际Iq_A"});
    for (qsizetype i = 0; i < rows; ++i) {
        const std::string time = d.graph_sample_times[i].toStdString();
        append_csv_row(text, {time, wave_real(d.pos_actual_data[i]),
                              wave_real(d.vel_target_data[i]), wave_real(d.vel_actual_data[i]),
                              wave_real(d.torq_target_data[i]), wave_real(d.torq_actual_data[i])});
    }
    try {
        auto file = BufferedFile::create(path.toStdString());
        if (!file->write(text) || !file->flush()) throw FileError(file->error());
    } catch (const FileError& e) {
        window_.show_error(qtext(ERR_EXPORT_WAVE) + QStringLiteral(": ") +
                           QString::fromUtf8(e.what()));
        return;
    }
    window_.record_event(QStringLiteral("导出当前波形；点数=%1；文件=%2").arg(rows).arg(path));
    window_.show_message(MessagePresenter::Kind::Information, title,
                         QStringLiteral("已导出 %1 个数据点：\n%2").arg(rows).arg(path));
}
