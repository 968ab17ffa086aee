/*
 * Connects the monitor page's buttons and the window's periodic refresh to the CAN worker. Display
 * rows pass through a bounded queue: append_log adds them, refresh moves them into the table model
 * as one batch, and pausing or hiding empties the queue. Recording runs beside this path in the
 * worker, with can_recording guarding its start and stop. Statistics come from the difference
 * between two readings of the worker's counters, and the export copies the filtered rows before it
 * asks for a file name.
 */
#include "monitor/frame_monitor.h"
#include "ui/widget_helpers.h"

#include <QDate>
#include <QDateTime>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollBar>
#include <QTableView>
#include <QTime>

#include "common/csv.h"
#include "common/error_texts.h"
#include "monitor/monitor_page.h"
#include "recording/candump.h"
#include "recording/event_journal.h"
#include "ui/window_services.h"

namespace {

const QString STYLE_RECORDING = QStringLiteral("color: #b00020; font-weight: bold;");
const QString STYLE_STOPPED = QStringLiteral("color: #155724;");
const QString CSV_FILTER = QStringLiteral("CSV 文件 (*.csv)");
const QString CANDUMP_FILTER = QStringLiteral("candump log (*.log)");

// A table row back as a frame for the candump log. The table keeps the time of day only, so the
// date is today's; the identifier type is not shown and every frame of this protocol is
// extended CAN-FD.
CandumpFrame candump_frame(const FrameRow& row, const QDate& day) {
    // The row holds display text, so the fields are parsed back from it. An identifier "0x1A"
    // loses its first two characters and "1A", read as hexadecimal, gives 26. The brs flag is
    // known only from "BRS:1" in the meaning, so a change to that wording changes the exported
    // log.
    CandumpFrame frame;
    const QTime time = QTime::fromString(row.time, QStringLiteral("HH:mm:ss.zzz"));
    frame.seconds = double(QDateTime(day, time).toMSecsSinceEpoch()) / 1000.0;
    frame.id = row.identifier.mid(2).toUInt(nullptr, 16);
    frame.brs = row.meaning.contains(QStringLiteral("BRS:1"));
    // "01 FF" gives the bytes 1 and 255. Skipping empty parts keeps an empty string or a doubled
    // space from adding a 0 byte.
    for (const QString& byte : row.hex.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        frame.data.push_back(uint8_t(byte.toUInt(nullptr, 16)));
    return frame;
}

}  // namespace

FrameMonitor::FrameMonitor(MonitorPage& page, WindowServices& window, std::function<double()> clock,
                           QObject* parent)
    : QObject(parent), page_(page), window_(window), clock_(std::move(clock)) {
    connect(page_.btn_can_record_start, &QPushButton::clicked, this,
            [this] { start_can_recording(); });
    // The lambda drops the bool that clicked carries; connected directly, stop_can_recording would
    // take it as `silent`.
    connect(page_.btn_can_record_stop, &QPushButton::clicked, this,
            [this] { stop_can_recording(); });
    connect(page_.btn_can_export, &QPushButton::clicked, this, &FrameMonitor::export_can_table);
    connect(page_.btn_can_pause, &QPushButton::clicked, this,
            [this] { set_display_paused(!display_paused); });
}

void FrameMonitor::set_display_paused(bool paused) {
    display_paused = paused;
    show_text(page_.btn_can_pause,
              paused ? QStringLiteral("继续显示") : QStringLiteral("暂停显示"));
    if (!paused) return;
    // The table stays as it is at the click: rows still queued are not shown either.
    dropped_rows += log_queue.size();
    log_queue.clear();
}

void FrameMonitor::set_status(const QString& text, const QString& style) {
    page_.lbl_can_log_status->setText(text);
    set_style_sheet(page_.lbl_can_log_status, style);
}

bool FrameMonitor::start_can_recording() {
    return start_can_recording_at(
        dated_csv_path(window_.log_folder(), RECORD_FOLDER, QStringLiteral("CAN")));
}

bool FrameMonitor::start_can_recording_at(const QString& path) {
    if (can_recording) return false;
    // The worker starts before any state here changes, so a failure leaves the flag, path and
    // buttons as they were.
    try {
        window_.worker().start_frame_recording(path);
    } catch (const std::exception& e) {
        window_.show_error(qtext(ERR_CREATE_FRAME_LOG) + QStringLiteral(": ") +
                           QString::fromUtf8(e.what()));
        return false;
    }
    can_recording = true;
    can_record_path = path;
    // No real count equals -1, so the next refresh writes the status line even while the count is
    // still 0.
    can_record_displayed_count = -1;
    page_.btn_can_record_start->setEnabled(false);
    page_.btn_can_record_stop->setEnabled(true);
    set_status(QStringLiteral("正在记录全部RX/TX报文（切换页面仍继续）：") + path, STYLE_RECORDING);
    window_.record_event(QStringLiteral("开始记录CAN原始报文；文件=") + path);
    return true;
}

// Stops the worker first, because the count, path and last write error reported below come from
// its result. `silent` leaves out only the dialog; the journal entry and the status line are
// written either way.
FrameRecordingResult FrameMonitor::stop_can_recording(bool silent) {
    if (!can_recording) return {};
    FrameRecordingResult result = window_.worker().stop_frame_recording();
    const QString path = result.path.value_or(can_record_path);
    if (result.last_flush_error)
        window_.record_event(
            QStringLiteral("CAN报文日志最后一次写入失败；保留条数=%1；原因=%2；文件=%3")
                .arg(result.count)
                .arg(*result.last_flush_error, path),
            EventLevel::Warning);
    can_recording = false;
    page_.btn_can_record_start->setEnabled(true);
    page_.btn_can_record_stop->setEnabled(false);
    set_status(QStringLiteral("记录已停止，共%1条：%2").arg(result.count).arg(path), STYLE_STOPPED);
    window_.record_event(
        QStringLiteral("停止记录CAN原始报文；条数=%1；文件=%2").arg(result.count).arg(path));
    if (!silent)
        window_.show_message(MessagePresenter::Kind::Information, QStringLiteral("CAN报文记录"),
                             QStringLiteral("已保存 %1 条报文：\n%2").arg(result.count).arg(path));
    // The result may have come without a path; the caller gets the one that was shown and
    // journalled.
    result.path = path;
    return result;
}

// Silent, so no dialog opens. If the recording was already stopped, stop_can_recording returns at
// once and nothing is reported twice.
void FrameMonitor::on_write_failure() {
    // The worker has closed the file and keeps its count; stopping collects both.
    stop_can_recording(true);
}

void FrameMonitor::append_log(const FrameRowBatch& batch) {
    // Checked before any counting, so rows that arrive while the tab is hidden do not raise the
    // "not shown" figure.
    if (!window_.worker().logging_enabled()) return;  // the monitor tab is hidden
    dropped_rows += batch.dropped;
    if (display_paused) {
        dropped_rows += batch.rows.size();
        return;
    }
    // Only the newest QUEUE_LIMIT of the queued and new rows stay.
    const size_t skip =
        batch.rows.size() > size_t(QUEUE_LIMIT) ? batch.rows.size() - QUEUE_LIMIT : 0;
    // If the limit were 1000, with 990 rows queued and 1200 arriving, 200 new rows are skipped
    // here, the other 1000 are appended, and the loop below pops the 990 old ones. dropped_rows
    // grows by 1190 and the newest 1000 remain.
    dropped_rows += skip;
    log_queue.insert(log_queue.end(), batch.rows.begin() + std::ptrdiff_t(skip), batch.rows.end());
    while (log_queue.size() > size_t(QUEUE_LIMIT)) {
        log_queue.pop_front();
        ++dropped_rows;
    }
}

void FrameMonitor::refresh() {
    // Comes first so that rows handed over now can reach the table in this same pass.
    window_.worker().deliver_display_rows();
    // Stands before the hidden-tab return below, so the live count goes on while the monitor is
    // not visible. The label is touched only when the count has changed.
    if (can_recording) {
        const int count = window_.worker().frame_log_count();
        if (count != can_record_displayed_count) {
            can_record_displayed_count = count;
            set_status(
                QStringLiteral("正在记录全部RX/TX报文：%1条；%2").arg(count).arg(can_record_path),
                STYLE_RECORDING);
        }
    }
    if (!window_.worker().logging_enabled()) {
        log_queue.clear();
        return;
    }
    if (!log_queue.empty()) {
        // The rows are moved out, which leaves emptied strings in the queue, so the clear must
        // follow before anything reads it again.
        const std::vector<FrameRow> rows(std::make_move_iterator(log_queue.begin()),
                                         std::make_move_iterator(log_queue.end()));
        log_queue.clear();
        // One removal and one insertion for the whole batch; the view repaints once after.
        page_.model_can_log->append_rows(rows);
        page_.table_can_log->scrollToBottom();
    }
    update_statistics();
}

void FrameMonitor::set_visible(bool visible) {
    window_.worker().set_logging_enabled(visible);
    if (!visible) log_queue.clear();
    stats_time_.reset();  // counting was off while hidden
}

// Keeps one earlier reading (stats_time_ and stats_counts_) as the baseline and shows rates once
// enough time has passed. An empty stats_time_ means there is no baseline, and the next call on a
// running worker only takes one.
void FrameMonitor::update_statistics() {
    CanWorker& worker = window_.worker();
    if (!worker.is_running()) {
        show_text(page_.lbl_can_stats, QStringLiteral("总线统计：未连接"));
        stats_time_.reset();
        return;
    }
    const double now = clock_();
    const BusCounts counts = worker.bus_counts();
    // A new connection starts its counts again.
    const bool restarted = counts.rx < stats_counts_.rx || counts.tx < stats_counts_.tx ||
                           counts.nominal_bits < stats_counts_.nominal_bits ||
                           counts.data_bits < stats_counts_.data_bits;
    // A counter below its baseline, say 20 received frames after 500, would give a meaningless
    // difference, so the current reading becomes the new baseline.
    if (!stats_time_ || restarted) {
        stats_time_ = now;
        stats_counts_ = counts;
        show_text(page_.lbl_can_stats, QStringLiteral("总线统计：正在统计……"));
        return;
    }
    // Returning early leaves the baseline alone, so the span goes on growing. With calls 30 ms
    // apart the first to pass comes at about 1.02 s, and the rates are divided by that real span,
    // not by the nominal second.
    if (now - *stats_time_ < STATS_INTERVAL) return;
    const BusRates rates = bus_rates(stats_counts_, counts, now - *stats_time_, worker.bitrate(),
                                     worker.data_bitrate());
    stats_time_ = now;
    stats_counts_ = counts;
    // The first three figures are rates over the last span; the error and "not shown" figures are
    // running totals.
    show_text(page_.lbl_can_stats,
              QStringLiteral("接收 %1 帧/秒 · 发送 %2 帧/秒 · 总线负载 %3% · 错误帧 %4 · 未显示 %5")
                  .arg(rates.rx_per_second, 0, 'f', 1)
                  .arg(rates.tx_per_second, 0, 'f', 1)
                  .arg(rates.load_percent, 0, 'f', 1)
                  .arg(counts.errors)
                  .arg(dropped_rows));
}

void FrameMonitor::export_can_table() {
    // The rows shown now: the table goes on filling while the dialog is open.
    const FrameFilterModel& shown = *page_.filter_can_log;
    // Rows are collected in the order the filter shows them. Each proxy row must be mapped to its
    // source row, since the two numberings differ as soon as the filter hides something.
    std::vector<FrameRow> rows;
    rows.reserve(size_t(shown.rowCount()));
    for (int r = 0; r < shown.rowCount(); ++r)
        rows.push_back(page_.model_can_log->row(shown.mapToSource(shown.index(r, 0)).row()));
    if (rows.empty()) {
        window_.show_message(MessagePresenter::Kind::Information, QStringLiteral("导出当前表格"),
                             QStringLiteral("当前表格没有可导出的报文。"));
        return;
    }
    QString filter = CSV_FILTER;
    const QString path = window_.ask_save_path(
        QStringLiteral("导出当前CAN表格"),
        dated_csv_path(window_.log_folder(), RECORD_FOLDER, QStringLiteral("CAN_当前表格")),
        CSV_FILTER + QStringLiteral(";;") + CANDUMP_FILTER, &filter);
    if (path.isEmpty()) return;
    // Either sign is enough: "a.log" saved under the CSV filter becomes a candump log, and so does
    // "a.csv" saved under the candump filter.
    const bool candump =
        filter == CANDUMP_FILTER || path.endsWith(QStringLiteral(".log"), Qt::CaseInsensitive);
    try {
        write_export(path, rows, candump);
    } catch (const std::exception& e) {
        window_.show_error(qtext(ERR_EXPORT_FRAMES) + QStringLiteral(": ") +
                           QString::fromUtf8(e.what()));
        return;
    }
    window_.record_event(
        QStringLiteral("导出当前CAN表格；条数=%1；文件=%2").arg(rows.size()).arg(path));
    window_.show_message(MessagePresenter::Kind::Information, QStringLiteral("导出当前表格"),
                         QStringLiteral("已导出 %1 条：\n%2").arg(rows.size()).arg(path));
}

void FrameMonitor::write_export(const QString& path, const std::vector<FrameRow>& rows,
                                bool candump) {
    // The whole output is built in memory first, so an error while formatting leaves the target
    // file untouched.
    std::string out;
    if (candump) {
        const QDate today = QDate::currentDate();
        for (const FrameRow& row : rows) out += candump_line(candump_frame(row, today)) + "\n";
    } else {
        out = UTF8_BOM;
        const QStringList headers = page_.model_can_log->headers();
        // `text_of` maps a column number to its text, so the header line and the data rows share
        // the same separators, field writing and CRLF line ends.
        auto add_row = [&](auto text_of) {
            for (int c = 0; c < FrameTableModel::COLUMNS; ++c) {
                if (c) out += ',';
                append_csv_field(out, text_of(c).toStdString());
            }
            out += "\r\n";
        };
        add_row([&](int c) { return headers[c]; });
        for (const FrameRow& row : rows)
            add_row([&](int c) { return FrameTableModel::cell_text(row, c); });
    }
    // QSaveFile writes to a temporary file and replaces the target only in commit(). If opening,
    // writing or committing fails, an existing file at `path` keeps its content, and the exception
    // reaches export_can_table, which shows it.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(out.data(), qint64(out.size())) != qint64(out.size()) || !file.commit())
        throw std::runtime_error(file.errorString().toStdString() + ": " + path.toStdString());
}
