#include "control/device_summary.h"

#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <cmath>

#include "can/can_worker.h"
#include "common/real_text.h"
#include "control/motion_panel.h"
#include "control/status_display.h"
#include "control/status_panel.h"
#include "protocol/commander.h"
#include "protocol/param_numbers.h"
#include "ui/widget_helpers.h"
#include "ui/window_services.h"

namespace {

constexpr int DEFAULT_READS[] = {PARAM_SPEED_LIMIT, PARAM_ACCEL_LIMIT, PARAM_GEAR_RATIO,
                                 PARAM_GEARBOX_ZERO, PARAM_MOTOR_ZERO};

QString general(double value, int digits) {
    return QString::fromStdString(general_real_text(value, digits));
}

}  // namespace

DeviceSummary::DeviceSummary(StatusPanel& panel, MotionPanel& motion, StatusDisplay& display,
                             WindowServices& window, DeviceSummaryContext context, QObject* parent)
    : QObject(parent),
      panel_(panel),
      motion_(motion),
      display_(display),
      window_(window),
      context_(std::move(context)) {
    connect(motion_.btn_read_firmware_version, &QPushButton::clicked, this,
            &DeviceSummary::read_firmware_version);
}

std::optional<double>& DeviceSummary::active_gear_ratio() {
    return display_.active_gear_ratio;
}

std::optional<double>& DeviceSummary::active_gearbox_offset() {
    return display_.active_gearbox_offset;
}

void DeviceSummary::read_motion_defaults() {
    if (!window_.connected() || context_.flash_busy()) return;
    const int node = window_.selected_control_node();
    prepare_for_node(node);
    const int generation = ++summary_read_generation;
    int delay = 0;
    for (const int number : DEFAULT_READS) {
        QTimer::singleShot(delay, this, [this, number, node, generation] {
            read_summary_parameter(number, node, generation);
        });
        delay += DEFAULTS_SPACING_MS;
    }
}

void DeviceSummary::read_summary_parameter(int number, int node, int generation) {
    if (generation != summary_read_generation || !window_.connected() || context_.flash_busy() ||
        window_.selected_control_node() != node)
        return;
    context_.read_parameter(number);
}

void DeviceSummary::forget_values() {
    active_gear_ratio().reset();
    active_gearbox_offset().reset();
    active_motor_encoder_offset.reset();
    summary_device_version.reset();
    summary_device_uid.reset();
    summary_device_in_bootloader.reset();
}

void DeviceSummary::prepare_for_node(int node) {
    if (summary_parameter_node != node) {
        summary_parameter_node = node;
        ++summary_read_generation;
        forget_values();
        context_.reset_status_state();
    }
    refresh();
}

void DeviceSummary::clear() {
    ++summary_read_generation;
    summary_parameter_node.reset();
    forget_values();
    refresh();
}

DeviceSummary::Identity DeviceSummary::identity() const {
    Identity id{summary_device_version, summary_device_uid, summary_device_in_bootloader};
    if (summary_parameter_node) {
        if (const auto device = context_.device_for_node(*summary_parameter_node)) {
            if (!device->version.empty()) id.version = device->version;
            if (!device->uid.empty()) id.uid = device->uid;
            id.in_bootloader = device->in_bootloader;
        }
    }
    return id;
}

void DeviceSummary::refresh() {
    const QString unread = QStringLiteral("尚未读取");
    const auto [version, uid, in_bootloader] = identity();
    panel_.lbl_device_node->setText(
        summary_parameter_node ? QString::number(*summary_parameter_node) : QStringLiteral("--"));
    panel_.lbl_device_firmware_summary->setText(version ? qtext(*version) : unread);
    panel_.lbl_device_uid_summary->setText(uid ? qtext(*uid) : unread);
    panel_.lbl_device_runtime_summary->setText(
        !in_bootloader
            ? unread
            : (*in_bootloader ? QStringLiteral("Bootloader") : QStringLiteral("应用程序")));

    const std::optional<double>& ratio = active_gear_ratio();
    panel_.lbl_active_gear_ratio->setText(
        ratio ? general(*ratio, 6) + QStringLiteral(":1（设备读取）") : QStringLiteral("未读取"));

    const int rate = context_.data_bitrate();
    panel_.lbl_can_bitrate_summary->setText(
        rate > 0 ? QStringLiteral("仲裁1M / 数据%1M").arg(general(rate / 1e6, 15))
                 : QStringLiteral("--"));

    const std::optional<double>& gearbox = active_gearbox_offset();
    const std::optional<double>& motor = active_motor_encoder_offset;
    if (!gearbox && !motor) {
        panel_.lbl_encoder_zero_summary->setText(QStringLiteral("未读取"));
    } else {
        const QString none = QStringLiteral("--");
        panel_.lbl_encoder_zero_summary->setText(
            QStringLiteral("输出端=%1；电机端=%2")
                .arg(gearbox ? general(*gearbox, 5) + QStringLiteral(" rad") : none,
                     motor ? general(*motor, 5) + QStringLiteral(" turn") : none));
    }
}

void DeviceSummary::read_firmware_version() {
    if (!window_.connected()) return;
    motion_.lbl_firmware_version->setText(QStringLiteral("固件版本：正在读取……"));
    motion_.lbl_firmware_version->setStyleSheet(
        QStringLiteral("color: #b36b00; font-weight: bold; margin-top: 4px;"));
    window_.send_commander(CAN_FUNC_READ_VERSION);
}

bool DeviceSummary::handle_command_result(int function, int, const QByteArray& payload) {
    if (function != CAN_FUNC_READ_VERSION) return false;
    const auto device = unpack_device_info(
        ByteView(reinterpret_cast<const uint8_t*>(payload.constData()), size_t(payload.size())));
    if (!device) return false;
    motion_.lbl_firmware_version->setText(QStringLiteral("✅ 固件版本：%1，Node=%2，UID=%3")
                                              .arg(qtext(device->version))
                                              .arg(device->node)
                                              .arg(qtext(device->uid)));
    motion_.lbl_firmware_version->setStyleSheet(
        QStringLiteral("color: green; font-weight: bold; margin-top: 4px;"));
    window_.set_result_text(QStringLiteral("✅ 固件版本读取成功"));
    if (summary_parameter_node != device->node) prepare_for_node(device->node);
    summary_device_version = device->version;
    summary_device_uid = device->uid;
    summary_device_in_bootloader = device->in_bootloader;
    refresh();
    return true;
}

void DeviceSummary::take_parameter(int number, double value) {
    if (!std::isfinite(value)) return;
    if (number == PARAM_GEAR_RATIO) {
        if (value < RATIO_MIN) return;
        std::optional<double>& ratio = active_gear_ratio();
        if (!ratio || std::abs(value - *ratio) > RATIO_CHANGE)
            window_.record_event(QStringLiteral("读取当前减速比；节点=%1；值=%2")
                                     .arg(window_.worker().node_id())
                                     .arg(general(value, 7)));
        ratio = value;
    } else if (number == PARAM_GEARBOX_ZERO) {
        active_gearbox_offset() = value;
    } else if (number == PARAM_MOTOR_ZERO) {
        active_motor_encoder_offset = value;
    } else {
        return;
    }
    refresh();
}
