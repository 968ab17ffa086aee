#include "flash/flash_batch.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "can/can_worker.h"
#include "common/error_texts.h"
#include "common/hex_text.h"
#include "common/real_text.h"
#include "params/param_file.h"
#include "protocol/commander.h"
#include "protocol/payloads.h"
#include "ui/widget_helpers.h"
#include "ui/window_services.h"

namespace {

using Kind = MessagePresenter::Kind;

constexpr int REPORT_REQUIRED[] = {0x0301, 0x0302, 0x0323, 0x0324, 0x0325, 0x032D,
                                   0x032E, 0x032F, 0x0330, 0x0331, 0x0333};

// ISO 8601 with microseconds (left out when zero) and the UTC offset as ±hh:mm.
QString iso_stamp(const QDateTime& when) {
    QString text = when.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    if (const int ms = when.time().msec())
        text += QStringLiteral(".%1").arg(ms * 1000, 6, 10, QLatin1Char('0'));
    const int offset = when.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return text + QStringLiteral("%1%2:%3")
                      .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                      .arg(minutes / 60, 2, 10, QLatin1Char('0'))
                      .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

// A JSON string literal; characters beyond ASCII stay as they are.
QByteArray json_string(const QString& text) {
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

// The shortest text that reads back as the same double ("127.0", "1.6000000238418579");
// JSON has no NaN or infinity, so those are null.
QByteArray json_real(double value) {
    return std::isfinite(value) ? QByteArray::fromStdString(shortest_real_text(value))
                                : QByteArray("null");
}

}  // namespace

const QString FlashBatch::STYLE_BLUE_BOLD =
    QStringLiteral("color: blue; font-weight: bold; margin: 4px;");
const QString FlashBatch::STYLE_BLUE = QStringLiteral("color: blue; margin: 4px;");
const QString FlashBatch::STYLE_GREEN_BOLD =
    QStringLiteral("color: green; font-weight: bold; margin: 4px;");
const QString FlashBatch::STYLE_GREEN = QStringLiteral("color: green; margin: 4px;");
const QString FlashBatch::STYLE_RED_BOLD =
    QStringLiteral("color: red; font-weight: bold; margin: 4px;");
const QString FlashBatch::STYLE_AMBER_BOLD =
    QStringLiteral("color: #b36b00; font-weight: bold; margin: 4px;");
const QString FlashBatch::STYLE_AMBER = QStringLiteral("color: #b36b00; margin: 4px;");
const QString FlashBatch::STYLE_GREY = QStringLiteral("color: #666; margin: 4px;");

FlashBatch::FlashBatch(WindowServices& window, FlashBatchContext context, QObject* parent)
    : QObject(parent),
      flash_read_timer(new QTimer(this)),
      flash_command_timer(new QTimer(this)),
      window_(window),
      context_(std::move(context)) {
    // Coarse timers may fire 5 % early; the time-outs are the drive's to use in full.
    flash_read_timer->setTimerType(Qt::PreciseTimer);
    flash_command_timer->setTimerType(Qt::PreciseTimer);
    flash_read_timer->setSingleShot(true);
    flash_read_timer->setInterval(READ_TIMEOUT_MS);
    connect(flash_read_timer, &QTimer::timeout, this, &FlashBatch::flash_read_timeout);
    flash_command_timer->setSingleShot(true);
    connect(flash_command_timer, &QTimer::timeout, this, &FlashBatch::flash_command_timeout);
}

int FlashBatch::node() const {
    return window_.worker().node_id();
}

bool FlashBatch::refuse(bool condition, bool warning, const QString& title, const QString& text) {
    if (condition) window_.show_message(warning ? Kind::Warning : Kind::Information, title, text);
    return condition;
}

// ---- Read all ----

void FlashBatch::read_all_flash_params() {
    if (refuse(!window_.connected(), true, QStringLiteral("提示"),
               QStringLiteral("请先连接CAN总线。")))
        return;
    if (flash_write_active) return;
    window_.record_event(QStringLiteral("开始读取全部Flash参数；节点=%1").arg(node()));
    emit status_changed(QStringLiteral("⏳ 正在读取全部参数……"), STYLE_BLUE);
    flash_dirty_params.clear();
    flash_device_values.clear();
    emit values_changed();
    flash_read_timer->stop();
    ++read_run_;
    flash_read_queue.clear();
    flash_read_pending.clear();
    for (const FlashParamCfg& cfg : FLASH_PARAM_CATALOGUE) {
        flash_read_queue.push_back(cfg.number);
        flash_read_pending.insert(cfg.number);
    }
    flash_read_current.reset();
    flash_read_retry_count = 0;
    flash_read_failures.clear();
    send_next_flash_read();
}

void FlashBatch::send_next_flash_read() {
    if (!window_.connected() || flash_read_current) return;
    while (!flash_read_queue.empty()) {
        const int number = flash_read_queue.front();
        flash_read_queue.pop_front();
        if (!flash_read_pending.count(number)) continue;
        flash_read_current = number;
        flash_read_retry_count = 0;
        context_.read_param(number);
        flash_read_timer->start(READ_TIMEOUT_MS);
        return;
    }
    flash_read_timer->stop();
    if (!flash_read_failures.empty()) {
        QStringList numbers;
        for (int number : flash_read_failures) numbers << QStringLiteral("0x") + hex4(number);
        const QString list = numbers.join(QStringLiteral("、"));
        emit status_changed(
            QStringLiteral("⚠️ "
                           "参数读取完成；以下项目当前固件未回复：%1。已读取的参数可正常使用。")
                .arg(list),
            STYLE_AMBER_BOLD);
        window_.record_event(QStringLiteral("Flash参数读取完成；未回复=") + list,
                             EventLevel::Warning);
    } else {
        emit status_changed(QStringLiteral("✅ 全部Flash参数读取完成；修改后可批量写入。"),
                            STYLE_GREEN);
        window_.record_event(QStringLiteral("全部Flash参数读取完成"));
    }
    emit read_all_finished();
    flash_read_pending.clear();
}

void FlashBatch::schedule_next_read() {
    // A read-all cancelled or started anew in the pause does not go on from here.
    QTimer::singleShot(READ_PAUSE_MS, this, [this, run = read_run_] {
        if (run == read_run_) send_next_flash_read();
    });
}

void FlashBatch::flash_read_timeout() {
    if (!flash_read_current) return;
    const int number = *flash_read_current;
    if (flash_read_retry_count < READ_RETRIES) {
        ++flash_read_retry_count;
        emit status_changed(QStringLiteral("⏳ 参数0x%1未及时回复，正在重试（%2/%3）……")
                                .arg(hex4(number))
                                .arg(flash_read_retry_count)
                                .arg(READ_RETRIES),
                            STYLE_AMBER);
        context_.read_param(number);
        flash_read_timer->start(READ_TIMEOUT_MS);
        return;
    }
    flash_read_pending.erase(number);
    flash_read_failures.push_back(number);
    flash_read_current.reset();
    schedule_next_read();
}

void FlashBatch::take_value(int number, double value) {
    if (find_flash_param(uint16_t(number))) {
        flash_device_values[number] = value;
        flash_dirty_params.erase(number);
        emit value_read(number, value);
        emit values_changed();
    }
    if (flash_read_pending.count(number) && flash_read_current == number) {
        flash_read_pending.erase(number);
        flash_read_timer->stop();
        flash_read_current.reset();
        schedule_next_read();
    }
}

void FlashBatch::take_missing(int number) {
    if (!flash_read_pending.erase(number)) return;
    if (flash_read_current != number) return;
    flash_read_timer->stop();
    flash_read_current.reset();
    flash_read_failures.push_back(number);
    schedule_next_read();
}

void FlashBatch::cancel_read_all() {
    ++read_run_;
    flash_read_timer->stop();
    flash_read_pending.clear();
    flash_read_queue.clear();
    flash_read_current.reset();
}

void FlashBatch::restart_read_all_for_new_node() {
    cancel_read_all();
    QTimer::singleShot(NODE_CHANGE_DELAY_MS, this, &FlashBatch::read_all_flash_params);
}

void FlashBatch::start_read_all_later() {
    QTimer::singleShot(REREAD_DELAY_MS, this, &FlashBatch::read_all_flash_params);
}

void FlashBatch::on_disconnected() {
    flash_write_queue.clear();
    flash_write_active = false;
    flash_save_pending = false;
    flash_write_current.reset();
    flash_command_timer->stop();
    cancel_read_all();
}

void FlashBatch::on_connected() {
    if (!flash_read_pending.empty() && !flash_read_current) send_next_flash_read();
}

void FlashBatch::stop_timers() {
    flash_command_timer->stop();
    flash_read_timer->stop();
}

// ---- Editing ----

void FlashBatch::mark_edited(int number) {
    flash_dirty_params.insert(number);
    emit values_changed();
}

// ---- Batch write and save ----

void FlashBatch::write_all_flash_params(bool save_after) {
    const QString hint = QStringLiteral("提示");
    if (refuse(!window_.connected(), true, hint, QStringLiteral("请先连接CAN总线。")) ||
        refuse(flash_write_active, false, hint, QStringLiteral("批量操作正在进行中。")) ||
        refuse(
            context_.phi25_selected(), true, QStringLiteral("已保护 Φ25 参数"),
            QStringLiteral("当前 Flash 参数页来自 Φ16 双排上位机，不能用于批量写入 Φ25。\n"
                           "Φ25 的标定结果请通过其串口 u 命令保存，或使用后续专用 Φ25 参数页。")) ||
        refuse(read_all_running(), false, hint, QStringLiteral("请等待参数读取完成后再写入。")) ||
        refuse(!context_.motor_stopped(), true, QStringLiteral("电机未停止"),
               QStringLiteral("Flash参数只能在停机待机状态写入。\n"
                              "请先点击“停止（失能）”，等待当前模式变为“待机”。")))
        return;

    std::vector<WriteItem> items;
    for (const FlashParamCfg& cfg : FLASH_PARAM_CATALOGUE) {
        if (!cfg.writable || !flash_dirty_params.count(cfg.number)) continue;
        const QString name = qtext(cfg.name);
        bool ok = false;
        const double value = context_.editor_text(cfg.number).trimmed().toDouble(&ok);
        if (refuse(!ok || !std::isfinite(value), true, QStringLiteral("参数未填写"),
                   QStringLiteral("%1（0x%2）不是有效数字。\n请先点击“读取全部”，再修改参数。")
                       .arg(name, hex4(cfg.number))))
            return;
        auto shortest = [](double v) { return QString::fromStdString(shortest_real_text(v)); };
        if (refuse(value < *cfg.min || value > *cfg.max, true, QStringLiteral("参数越界"),
                   QStringLiteral("%1（0x%2）=%3，允许范围为[%4, %5]。")
                       .arg(name, hex4(cfg.number), shortest(value), shortest(*cfg.min),
                            shortest(*cfg.max))))
            return;
        items.push_back({cfg.number, value, name});
    }
    if (items.empty()) {
        emit status_changed(QStringLiteral("没有需要写入的改动。"), STYLE_GREY);
        return;
    }

    QStringList risky;
    for (const WriteItem& item : items) {
        if (!find_flash_param(uint16_t(item.number))->risk) continue;
        const auto old = flash_device_values.find(item.number);
        risky << QStringLiteral("%1：%2 → %3")
                     .arg(item.name,
                          old != flash_device_values.end() ? g7(old->second)
                                                           : QStringLiteral("未读取"),
                          g7(item.value));
    }
    if (!risky.isEmpty() &&
        !window_.ask_yes_no(QStringLiteral("确认高风险参数修改"),
                            QStringLiteral("以下参数可能影响电流环、机械比例或发热：\n\n") +
                                risky.join(QLatin1Char('\n')) +
                                QStringLiteral("\n\n确认写入%1吗？")
                                    .arg(save_after ? QStringLiteral("并保存到Flash")
                                                    : QStringLiteral("到当前运行内存")))) {
        emit status_changed(QStringLiteral("已取消，未写入任何参数。"), QString());
        return;
    }

    // The gear ratio goes first: the drive converts the other output-side values through it.
    std::stable_partition(items.begin(), items.end(),
                          [](const WriteItem& item) { return item.number == 0x0106; });
    flash_write_queue.assign(items.begin(), items.end());
    flash_write_total = int(items.size());
    window_.record_event(QStringLiteral("开始批量写入Flash参数；数量=%1；写后保存=%2")
                             .arg(flash_write_total)
                             .arg(save_after ? QStringLiteral("True") : QStringLiteral("False")));
    flash_write_active = true;
    flash_write_save_after = save_after;
    flash_save_pending = false;
    emit status_changed(QString(), STYLE_BLUE_BOLD);
    send_next_flash_parameter();
}

void FlashBatch::send_next_flash_parameter() {
    if (!flash_write_active) return;
    if (!flash_write_queue.empty()) {
        flash_write_current = flash_write_queue.front();
        flash_write_queue.pop_front();
        const WriteItem& item = *flash_write_current;
        const int k = flash_write_total - int(flash_write_queue.size());
        emit status_changed(QStringLiteral("⏳ [%1/%2] 写入%3（0x%4）=%5")
                                .arg(k)
                                .arg(flash_write_total)
                                .arg(item.name, hex4(item.number), g7(item.value)),
                            QString());
        context_.write_param(item.number, item.value);
        flash_command_timer->start(WRITE_TIMEOUT_MS);
        return;
    }
    if (flash_write_save_after) {
        flash_write_current.reset();
        flash_save_pending = true;
        emit status_changed(QStringLiteral("⏳ 参数写入完成，正在保存到Flash……"), QString());
        window_.send_commander(CAN_FUNC_SAVE_PARAM);
        flash_command_timer->start(SAVE_TIMEOUT_MS);
        return;
    }
    end_batch();
    emit status_changed(QStringLiteral("✅ 改动已写入设备内存；重新上电前请点击“保存到设备”。"),
                        STYLE_GREEN_BOLD);
    window_.record_event(QStringLiteral("Flash参数已写入设备内存；数量=%1").arg(flash_write_total));
}

void FlashBatch::end_batch() {
    flash_write_active = false;
    flash_save_pending = false;
    flash_write_current.reset();
}

void FlashBatch::abort_flash_write(const QString& reason) {
    flash_command_timer->stop();
    flash_write_queue.clear();
    end_batch();
    emit status_changed(QStringLiteral("❌ 批量操作中止：") + reason, STYLE_RED_BOLD);
    window_.record_event(QStringLiteral("Flash批量操作中止：") + reason, EventLevel::Error);
}

void FlashBatch::flash_command_timeout() {
    if (flash_save_pending) {
        end_batch();
        emit status_changed(
            QStringLiteral("⚠️ "
                           "保存Flash未收到回复；写入可能已完成。请勿继续读取参数，保持停机后断电"
                           "重连，以0x0080是否消失为准。"),
            STYLE_AMBER_BOLD);
        window_.record_event(
            QStringLiteral("保存Flash未收到回复；设备可能已经写入，需断电重连确认"),
            EventLevel::Warning);
        return;
    }
    abort_flash_write((flash_write_current
                           ? QStringLiteral("写入0x") + hex4(flash_write_current->number)
                           : QStringLiteral("参数操作")) +
                      QStringLiteral("响应超时"));
}

bool FlashBatch::handle_command_result(int function, int result, const QByteArray& payload) {
    if (function == CAN_FUNC_WRITE_PARAM && flash_write_active) {
        flash_command_timer->stop();
        const std::optional<int> received =
            payload.size() >= 3
                ? std::optional<int>(uint8_t(payload[0]) | (uint8_t(payload[1]) << 8))
                : std::nullopt;
        const std::optional<int> expected =
            flash_write_current ? std::optional<int>(flash_write_current->number) : std::nullopt;
        if (!received || !expected || *received != *expected) {
            abort_flash_write(
                QStringLiteral("响应参数号异常：期望0x%1，收到0x%2")
                    .arg(hex4(expected.value_or(0xFFFF)), hex4(received.value_or(0xFFFF))));
            return true;
        }
        if (result != 0) {
            abort_flash_write(
                QStringLiteral("参数0x%1写入失败，结果码%2").arg(hex4(*received)).arg(result));
            return true;
        }
        flash_device_values[*received] = flash_write_current->value;
        flash_dirty_params.erase(*received);
        emit values_changed();
        flash_write_current.reset();
        send_next_flash_parameter();
        return true;
    }
    if (function == CAN_FUNC_SAVE_PARAM && flash_save_pending) {
        flash_command_timer->stop();
        end_batch();
        report_outcome(result, QStringLiteral("✅ 参数已保存到设备，正在回读校验……"),
                       QStringLiteral("Flash参数保存成功；开始回读校验"),
                       QStringLiteral("❌ Flash保存失败：请确认电机已停止。"),
                       QStringLiteral("Flash参数保存失败；结果码="));
        return true;
    }
    if (function == CAN_FUNC_FACTORY_RESET) {
        if (result == 0) {
            flash_dirty_params.clear();
            emit values_changed();
        }
        report_outcome(result, QStringLiteral("✅ 用户参数已恢复出厂设置，正在重新读取……"),
                       QStringLiteral("恢复出厂参数成功；开始重新读取"),
                       QStringLiteral("❌ 恢复出厂设置失败，请确认电机已停机到待机状态。"),
                       QStringLiteral("恢复出厂参数失败；结果码="));
        return true;
    }
    return false;
}

void FlashBatch::report_outcome(int result, const QString& done, const QString& done_event,
                                const QString& failed, const QString& failed_event) {
    if (result == 0) {
        emit status_changed(done, STYLE_GREEN_BOLD);
        start_read_all_later();
        window_.record_event(done_event);
    } else {
        emit status_changed(failed, STYLE_RED_BOLD);
        window_.record_event(failed_event + QString::number(result), EventLevel::Error);
    }
}

void FlashBatch::write_and_save_flash_parameters() {
    if (!flash_dirty_params.empty())
        write_all_flash_params(true);
    else
        save_flash_parameters();
}

void FlashBatch::save_flash_parameters() {
    const QString hint = QStringLiteral("提示");
    if (refuse(!window_.connected(), true, hint, QStringLiteral("请先连接CAN总线。")) ||
        refuse(flash_write_active, false, hint, QStringLiteral("参数操作正在进行中。")) ||
        refuse(!context_.motor_stopped(), true, QStringLiteral("电机未停止"),
               QStringLiteral("保存到设备前必须先停机到待机状态。")))
        return;
    flash_write_active = true;
    flash_save_pending = true;
    flash_write_current.reset();
    window_.record_event(QStringLiteral("请求保存Flash参数；节点=%1").arg(node()));
    emit status_changed(QStringLiteral("⏳ 正在保存参数到设备……"), STYLE_BLUE_BOLD);
    window_.send_commander(CAN_FUNC_SAVE_PARAM);
    flash_command_timer->start(SAVE_TIMEOUT_MS);
}

void FlashBatch::restore_factory_parameters() {
    const QString hint = QStringLiteral("提示");
    if (refuse(!window_.connected(), true, hint, QStringLiteral("请先连接CAN总线。")) ||
        refuse(flash_write_active, false, hint, QStringLiteral("参数操作正在进行中。")) ||
        refuse(!context_.motor_stopped(), true, QStringLiteral("电机未停止"),
               QStringLiteral("恢复出厂设置前必须先停机到待机状态。")))
        return;
    if (!window_.ask_yes_no(QStringLiteral("恢复出厂设置"),
                            QStringLiteral("确认恢复全部用户参数到出厂值吗？\n"
                                           "只读的铭牌、控制增益和辨识结果不受影响。")))
        return;
    window_.record_event(QStringLiteral("请求恢复出厂参数；节点=%1").arg(node()),
                         EventLevel::Warning);
    emit status_changed(QStringLiteral("⏳ 正在恢复出厂设置……"), STYLE_BLUE_BOLD);
    window_.send_commander(CAN_FUNC_FACTORY_RESET);
}

// ---- Calibration report ----

void FlashBatch::export_calibration_report() {
    const QString title = QStringLiteral("校准报告");
    if (refuse(read_all_running(), true, title, QStringLiteral("请等待“读取全部”完成后再导出。")))
        return;
    QStringList missing;
    for (int number : REPORT_REQUIRED)
        if (!flash_device_values.count(number)) missing << QStringLiteral("0x") + hex4(number);
    if (refuse(
            !missing.isEmpty(), true, title,
            QStringLiteral("缺少本次校准诊断值：%1。请确认设备运行 Build71，并重新点击“读取全部”。")
                .arg(missing.join(QStringLiteral(", ")))))
        return;

    const QDateTime now = QDateTime::currentDateTime();
    const QString folder = QDir(window_.log_folder()).filePath(QStringLiteral("单机校准报告"));
    QDir().mkpath(folder);
    const int can_node = node();
    const QString default_path =
        QDir(folder).filePath(QStringLiteral("calibration_node%1_%2.json")
                                  .arg(can_node)
                                  .arg(now.toString(QStringLiteral("yyyyMMdd_HHmmss"))));
    const QString path = window_.ask_save_path(QStringLiteral("导出本次校准报告"), default_path,
                                               QStringLiteral("JSON 文件 (*.json)"), nullptr);
    if (path.isEmpty()) return;

    auto text_or_null = [](const std::optional<QString>& text) {
        return text ? json_string(*text) : QByteArray("null");
    };
    const std::optional<double> temperature = context_.temperature();
    QByteArray parameters;
    for (const auto& [number, value] : flash_device_values)
        parameters += (parameters.isEmpty() ? "\n" : ",\n") + QByteArray("    ") +
                      json_string(QStringLiteral("0x") + hex4(number)) + ": " + json_real(value);
    const QStringList notes = {
        QStringLiteral("MCU temperature is not winding temperature."),
        QStringLiteral("0x0331 is cached because MCU temperature ADC pauses during calibration; "
                       "use status temperature after exit."),
        QStringLiteral("Gearbox cross error includes backlash and sensor timing."),
        QStringLiteral("Quality value 127 is a completion marker, not an accuracy score."),
        QStringLiteral("R/L and encoder data are not automatically saved to device Flash."),
        QStringLiteral("The existing position-retention journal may automatically save a new "
                       "coordinate after calibration.")};
    QByteArray note_lines;
    for (const QString& note : notes)
        note_lines +=
            (note_lines.isEmpty() ? "\n" : ",\n") + QByteArray("    ") + json_string(note);
    const bool completed =
        flash_device_values.count(0x0324) && flash_device_values.at(0x0324) >= CALIBRATION_DONE;
    // Written by hand: the keys keep this order, with an indent of two spaces.
    const QByteArray report =
        "{\n  \"schema\": \"orva_phi16_single_motor_calibration_v1\",\n  \"recorded_at\": " +
        json_string(iso_stamp(now)) +
        ",\n  \"device_uid\": " + text_or_null(context_.device_uid()) +
        ",\n  \"can_node\": " + QByteArray::number(can_node) +
        ",\n  \"firmware_version\": " + text_or_null(context_.firmware_version()) +
        ",\n  \"motor_with_gearbox\": true,\n  \"calibration_completed_this_boot\": " +
        (completed ? "true" : "false") + ",\n  \"temperature_at_export_c\": " +
        (temperature ? json_real(*temperature) : QByteArray("null")) + ",\n  \"notes\": [" +
        note_lines + "\n  ],\n  \"parameters\": {" + parameters +
        (parameters.isEmpty() ? "}" : "\n  }") + "\n}\n";
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(report) < 0 ||
        !file.flush()) {
        window_.show_error(qtext(ERR_EXPORT_CALIBRATION) + QStringLiteral(": ") +
                           file.errorString());
        return;
    }
    file.close();
    window_.record_event(
        QStringLiteral("导出只读单机校准报告；节点=%1；文件=%2").arg(can_node).arg(path));
    window_.show_message(
        Kind::Information, title,
        QStringLiteral("已导出：\n%1\n\n导出报告只写电脑；固件可能另行自动更新位置留存记录。")
            .arg(path));
}

// ---- Parameter files ----

void FlashBatch::export_param_file() {
    const QString title = QStringLiteral("导出参数文件");
    if (refuse(flash_device_values.empty(), true, title,
               QStringLiteral("请先点击“读取全部”读取设备参数。")))
        return;
    ParamFile file;
    file.version = context_.firmware_version().value_or(QString());
    file.uid = context_.device_uid().value_or(QString());
    file.node = node();
    for (const FlashParamCfg& cfg : FLASH_PARAM_CATALOGUE) {
        const auto value = flash_device_values.find(cfg.number);
        if (value == flash_device_values.end()) continue;
        file.parameters.push_back({cfg.number, qtext(cfg.name), value->second,
                                   cfg.writable ? PARAM_ATTR_WRITABLE : PARAM_ATTR_READONLY});
    }
    const QString folder = QDir(window_.log_folder()).filePath(QStringLiteral("参数文件"));
    QDir().mkpath(folder);
    const QString path = window_.ask_save_path(
        title,
        QDir(folder).filePath(
            QStringLiteral("params_node%1_%2.json")
                .arg(file.node)
                .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss")))),
        QStringLiteral("参数文件 (*.json)"), nullptr);
    if (path.isEmpty()) return;
    // Written aside and put in place only when whole: a failed export keeps an older file.
    QString error;
    if (!save_param_file(path, file, &error)) {
        const QString text = QStringLiteral("导出参数文件失败: ") + error;
        window_.record_event(text, EventLevel::Error);
        window_.show_message(Kind::Critical, QStringLiteral("文件操作错误"), text);
        return;
    }
    window_.record_event(QStringLiteral("导出参数文件；节点=%1；数量=%2；文件=%3")
                             .arg(file.node)
                             .arg(file.parameters.size())
                             .arg(path));
    emit status_changed(
        QStringLiteral("✅ 已导出%1项参数：%2").arg(file.parameters.size()).arg(path), STYLE_GREEN);
}

void FlashBatch::import_param_file() {
    const QString title = QStringLiteral("导入参数文件");
    if (refuse(flash_write_active, false, QStringLiteral("提示"),
               QStringLiteral("批量操作正在进行中。")) ||
        refuse(read_all_running(), false, QStringLiteral("提示"),
               QStringLiteral("请等待参数读取完成后再导入。")))
        return;
    const QString path = window_.ask_open_path(
        title, QDir(window_.log_folder()).filePath(QStringLiteral("参数文件")),
        QStringLiteral("参数文件 (*.json)"));
    if (path.isEmpty()) return;
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly)) {
        window_.show_message(Kind::Warning, title,
                             QStringLiteral("无法读取%1：%2").arg(path, in.errorString()));
        return;
    }
    const ParamFileRead read = read_param_file(in.readAll());
    if (read.problem) {
        const ParamFileProblem& p = *read.problem;
        const FlashParamCfg* cfg = find_flash_param(uint16_t(p.number));
        auto shortest = [](double v) { return QString::fromStdString(shortest_real_text(v)); };
        QString text;
        switch (p.kind) {
            case ParamFileProblem::Kind::NotAParameterFile:
                text = QStringLiteral("%1 不是参数文件：%2").arg(path, p.detail);
                break;
            case ParamFileProblem::Kind::OutOfRange:
                text = QStringLiteral(
                           "%1（0x%2）=%3，允许范围为[%4, %5]。\n文件未导入，编辑框未改变。")
                           .arg(cfg ? qtext(cfg->name) : QString(), hex4(p.number),
                                shortest(p.value), shortest(p.min), shortest(p.max));
                break;
            case ParamFileProblem::Kind::BadEntries:
                text = QStringLiteral("%1 中有无法使用的条目：\n%2\n文件未导入，编辑框未改变。")
                           .arg(path, p.detail);
                break;
        }
        window_.show_message(Kind::Warning, title, text);
        return;
    }
    const QString current = context_.firmware_version().value_or(QStringLiteral("未读取"));
    if (read.file->version != current &&
        !window_.ask_yes_no(QStringLiteral("固件版本不同"),
                            QStringLiteral("参数文件来自固件%1，当前设备为%2。\n仍要导入吗？")
                                .arg(read.file->version, current)))
        return;
    int changed = 0;
    for (const ParamFileValue& v : read.values) {
        const auto device = flash_device_values.find(v.cfg->number);
        if (device != flash_device_values.end() && device->second == v.value) continue;
        context_.set_editor_text(v.cfg->number, g7(v.value));
        flash_dirty_params.insert(v.cfg->number);
        ++changed;
    }
    emit values_changed();
    window_.record_event(QStringLiteral("导入参数文件；改动=%1；文件=%2").arg(changed).arg(path));
    emit status_changed(
        changed
            ? QStringLiteral("已导入%1项改动；请检查后点击“应用改动”或“保存到设备”。").arg(changed)
            : QStringLiteral("参数文件与设备当前值一致，没有改动。"),
        changed ? STYLE_AMBER_BOLD : STYLE_GREY);
}
