#include "control/motion_control.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <cmath>

#include "can/can_worker.h"
#include "common/real_text.h"
#include "control/motion_panel.h"
#include "control/release_guard.h"
#include "protocol/commander.h"
#include "protocol/param_numbers.h"
#include "protocol/payloads.h"
#include "ui/window_services.h"

namespace {

QString real_text_of(double value) {
    return QString::fromStdString(shortest_real_text(value));
}

int function_of_mode(int op_mode) {
    return op_mode == 5 ? CAN_FUNC_POSITION : op_mode == 0 ? CAN_FUNC_CURRENT : CAN_FUNC_VELOCITY;
}

const char* command_name(int function) {
    switch (function) {
        case CAN_FUNC_POSITION:
            return "位置命令";
        case CAN_FUNC_VELOCITY:
            return "速度命令";
        case CAN_FUNC_TORQUE:
            return "速度衍生转矩命令";
        case CAN_FUNC_CURRENT:
            return "直接电流命令";
        case CAN_FUNC_ENCODER_ZERO:
            return "编码器置零";
        case CAN_FUNC_CLEAR_ALARM:
            return "清除故障";
        case CAN_FUNC_START_CALIBRATION:
            return "开始校准";
        case CAN_FUNC_CALIBRATION_STATUS:
            return "读取校准状态";
        case CAN_FUNC_WRITE_PARAM:
            return "写入参数";
        case CAN_FUNC_SAVE_PARAM:
            return "保存参数";
        default:
            return nullptr;
    }
}

}  // namespace

MotionControl::MotionControl(MotionPanel& panel, WindowServices& window, ReleaseGuard& guard,
                             QObject* parent)
    : QObject(parent), panel_(panel), window_(window), guard_(guard) {
    connect(&guard_, &ReleaseGuard::confirmed_for_start, this, &MotionControl::finish_motor_enable);
    connect(panel_.chk_auto_pdo, &QCheckBox::toggled, this, &MotionControl::toggle_auto_pdo);
    connect(panel_.btn_apply_targets, &QPushButton::clicked, this, [this] { apply_pdo_targets(); });
    connect(panel_.btn_enable, &QPushButton::clicked, this, &MotionControl::motor_enable);
    connect(panel_.btn_disable, &QPushButton::clicked, this, &MotionControl::motor_disable);
    connect(panel_.btn_reset_fault, &QPushButton::clicked, this, &MotionControl::motor_reset_fault);
    connect(panel_.btn_zero_position, &QPushButton::clicked, this, &MotionControl::zero_position);
}

std::array<std::pair<QLineEdit*, double*>, 7> MotionControl::target_fields() {
    return {{{panel_.edit_pos, &target_pos},
             {panel_.edit_vel, &target_vel},
             {panel_.edit_current, &target_current},
             {panel_.edit_torque_speed_limit, &torque_speed_limit},
             {panel_.edit_profile_velocity, &profile_velocity},
             {panel_.edit_accel, &target_accel},
             {panel_.edit_decel, &target_decel}}};
}

bool MotionControl::apply_pdo_targets() {
    for (const auto& [edit, target] : target_fields()) {
        bool ok = false;
        const double value = edit->text().trimmed().toDouble(&ok);
        if (!ok || !std::isfinite(value)) {
            window_.show_message(MessagePresenter::Kind::Warning, QStringLiteral("警告"),
                                 QStringLiteral("输入的值无效，请检查数值格式。"));
            return false;
        }
        *target = value;
    }
    if (window_.phi16_dual()) limit_targets();
    send_pdo_frame();
    return true;
}

void MotionControl::limit_targets() {
    double peak = BUILD75_PEAK_MAX_A;
    if (peak_limit_text) {
        if (const auto text = peak_limit_text()) {
            bool ok = false;
            const double v = text->trimmed().toDouble(&ok);
            if (ok && std::isfinite(v)) peak = std::clamp(v, 0.3, BUILD75_PEAK_MAX_A);
        }
    }
    if (std::fabs(target_current) > peak) {
        target_current = std::copysign(peak, target_current);
        panel_.edit_current->setText(QString::number(target_current, 'f', 3));
    }
    if (std::fabs(target_vel) > BUILD75_SPEED_MAX_RAD_S) {
        target_vel = std::copysign(BUILD75_SPEED_MAX_RAD_S, target_vel);
        panel_.edit_vel->setText(QString::number(target_vel, 'f', 5));
    }
    if (profile_velocity > BUILD75_SPEED_MAX_RAD_S) {
        profile_velocity = BUILD75_SPEED_MAX_RAD_S;
        panel_.edit_profile_velocity->setText(QString::number(profile_velocity, 'f', 5));
    }
    if (torque_speed_limit < 0.1 || torque_speed_limit > BUILD75_SPEED_MAX_RAD_S) {
        torque_speed_limit = std::clamp(torque_speed_limit, 0.1, BUILD75_SPEED_MAX_RAD_S);
        panel_.edit_torque_speed_limit->setText(QString::number(torque_speed_limit, 'f', 3));
    }
}

MotionFrame MotionControl::build_motion_frame() {
    const int op_mode = panel_.op_mode();
    const int function = function_of_mode(op_mode);
    const double target = op_mode == 5 ? target_pos : op_mode == 0 ? target_current : target_vel;
    const int node = panel_.chk_broadcast_motion->isChecked() ? CAN_NODE_BROADCAST
                                                              : window_.selected_control_node();
    return {function, node,
            pack_motion_command(function, enabled(), target, profile_velocity, target_accel,
                                target_decel, torque_speed_limit)};
}

void MotionControl::send_pdo_frame() {
    if (!window_.connected()) return;
    const MotionFrame frame = build_motion_frame();
    const uint32_t id = commander_id(frame.function, frame.node);
    window_.worker().send_msg(id, frame.data);
    if (enabled() && panel_.chk_auto_pdo->isChecked())
        window_.worker().update_motion_heartbeat(id, frame.data);
}

void MotionControl::send_pdo_frame_once() {
    if (!window_.connected()) return;
    for (const auto& [edit, target] : target_fields()) {
        bool ok = false;
        const double value = edit->text().trimmed().toDouble(&ok);
        if (!ok) break;  // the rest keep their values; the frame goes out anyway
        *target = value;
    }
    send_pdo_frame();
}

void MotionControl::toggle_auto_pdo(bool ticked) {
    if (!ticked) {
        window_.worker().stop_motion_heartbeat();
        return;
    }
    if (!window_.connected()) {
        window_.show_message(MessagePresenter::Kind::Warning, QStringLiteral("警告"),
                             QStringLiteral("请先连接 CAN 总线！"));
        const QSignalBlocker block(panel_.chk_auto_pdo);
        panel_.chk_auto_pdo->setChecked(false);
        return;
    }
    if (!apply_pdo_targets()) return;
    if (enabled()) {
        const MotionFrame frame = build_motion_frame();
        window_.worker().start_motion_heartbeat(commander_id(frame.function, frame.node),
                                                frame.data, 0.25);
    }
}

void MotionControl::motor_enable() {
    if (!apply_pdo_targets()) return;
    if (guard_.pending()) return;
    if (panel_.op_mode() == 0) {
        guard_.request_state_for_start(panel_.chk_dyno_release_guard->isChecked());
        return;
    }
    guard_.forget_confirmation();
    finish_motor_enable();
}

void MotionControl::finish_motor_enable() {
    const QString guard_text = !guard_.confirmed_enabled ? QStringLiteral("不适用")
                               : *guard_.confirmed_enabled ? QStringLiteral("已启用并回读确认")
                                                           : QStringLiteral("已关闭并回读确认");
    window_.record_event(QStringLiteral("电机使能；节点=%1；模式=%2；位置=%3；速度=%4；Iq=%"
                                        "5；电流模式限速=%6；Build82释放保护=%7")
                             .arg(window_.worker().node_id())
                             .arg(panel_.op_mode())
                             .arg(real_text_of(target_pos), real_text_of(target_vel),
                                  real_text_of(target_current), real_text_of(torque_speed_limit),
                                  guard_text));
    emit enabled_with_guard(guard_text);
    control_word = CONTROL_ENABLED;
    panel_.btn_enable->setEnabled(true);
    if (!panel_.chk_auto_pdo->isChecked()) {
        panel_.chk_auto_pdo->setChecked(true);  // its handler sends and starts the heartbeat
    } else {
        // Ticked while the drive was still disabled: no heartbeat runs yet, and without one the
        // drive would stop after its command time-out. Start it as a fresh tick would.
        toggle_auto_pdo(true);
    }
    QTimer::singleShot(40, this, [this] { send_pdo_frame_once(); });
}

void MotionControl::motor_disable() {
    guard_.drop_pending();
    panel_.btn_enable->setEnabled(true);
    panel_.btn_read_dyno_release_guard->setEnabled(true);
    window_.record_event(QStringLiteral("电机停止/失能；节点=%1").arg(window_.worker().node_id()));
    control_word = CONTROL_DISABLED;
    window_.worker().stop_motion_heartbeat();
    {
        const QSignalBlocker block(panel_.chk_auto_pdo);
        panel_.chk_auto_pdo->setChecked(false);
    }
    if (!window_.connected()) return;
    const MotionFrame frame = build_motion_frame();
    const uint32_t id = commander_id(frame.function, frame.node);
    window_.worker().send_msg(id, frame.data);
    // The safety frame is repeated in case one is lost.
    for (int delay : {20, 60})
        QTimer::singleShot(delay, this, [this, id, data = frame.data] {
            if (window_.connected()) window_.worker().send_msg(id, data);
        });
}

void MotionControl::motor_reset_fault() {
    if (!window_.connected()) return;
    window_.record_event(QStringLiteral("清除故障；节点=%1").arg(window_.worker().node_id()));
    control_word = CONTROL_DISABLED;
    window_.send_commander(CAN_FUNC_CLEAR_ALARM);
}

void MotionControl::zero_position() {
    window_.send_commander(CAN_FUNC_ENCODER_ZERO);
}

bool MotionControl::take_limit_parameter(int number, double value) {
    const QString text = QString::fromStdString(general_real_text(value));
    if (number == PARAM_SPEED_LIMIT) {
        panel_.edit_vel->setText(text);
        panel_.edit_profile_velocity->setText(text);
        target_vel = profile_velocity = value;
        return true;
    }
    if (number == PARAM_ACCEL_LIMIT) {
        panel_.edit_accel->setText(text);
        panel_.edit_decel->setText(text);
        target_accel = target_decel = value;
        return true;
    }
    return false;
}

bool MotionControl::handle_command_result(int function, int result, const QByteArray&) {
    const char* name = command_name(function);
    if (!name) return false;
    if (function == CAN_FUNC_POSITION || function == CAN_FUNC_VELOCITY ||
        function == CAN_FUNC_TORQUE || function == CAN_FUNC_CURRENT)
        return true;  // their answers matter only for the status they carry
    const QString command = QString::fromUtf8(name);
    QString text;
    if (result == 0) {
        text = QStringLiteral("✅ %1成功").arg(command);
        if (function == CAN_FUNC_ENCODER_ZERO) emit zero_offsets_changed();
    } else if (result == 1) {
        text = QStringLiteral("❌ %1被拒绝（电机未停机、存在故障或参数不支持）").arg(command);
    } else {
        text = QStringLiteral("❌ %1报文格式错误（结果码 %2）").arg(command).arg(result);
    }
    window_.set_result_text(text);
    window_.record_event(QStringLiteral("命令响应；命令=%1；结果码=%2").arg(command).arg(result),
                         result == 0 ? EventLevel::Info : EventLevel::Warning);
    return true;
}
