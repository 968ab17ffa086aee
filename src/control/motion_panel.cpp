#include "control/motion_panel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/flow_layout.h"
#include "ui/label_holder.h"
#include "ui/steady_group_box.h"
#include "ui/widget_helpers.h"

namespace {
const QString ENABLED_FIELD = QStringLiteral("background-color: #ffffff; color: #000000;");
const QString DISABLED_FIELD = QStringLiteral("background-color: #f0f0f0; color: #a0a0a0;");

// Long entries are elided rather than widening the column when it gets narrow.
void let_shrink(QComboBox* combo) {
    combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    combo->setMinimumContentsLength(8);
}
}  // namespace

MotionPanel::MotionPanel(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    // Motion group: labels left, fields right.
    auto* motion = new SteadyGroupBox(QStringLiteral("运动命令 (上位机 -> 驱动板)"));
    auto* grid = new QGridLayout(motion);
    combo_mode = new QComboBox;
    let_shrink(combo_mode);
    combo_mode->addItems({QStringLiteral("5 - 位置模式（梯形轨迹）"),
                          QStringLiteral("0 - 直接电流模式 (Iq)"),
                          QStringLiteral("2 - 速度模式 (CSV)")});
    auto field = [](const char* text) { return new QLineEdit(QString::fromUtf8(text)); };
    edit_pos = field("0.0");
    edit_vel = field("0.0");
    edit_current = field("0.0");
    edit_current->setToolTip(
        QStringLiteral("直接控制带符号Iq。Build75允许连续和峰值限值最高设为3A；默认仍为1.20/"
                       "1.80A，实际限值以设备Flash回读为准。"));
    edit_torque_speed_limit = field("6.8");
    edit_torque_speed_limit->setToolTip(
        QStringLiteral("直接电流模式的软速度上限；Build75 输出速度上限7.5rad/s。"));
    edit_profile_velocity = field("1.0");
    edit_accel = field("1.0");
    edit_decel = field("1.0");
    const std::pair<const char*, QWidget*> rows[] = {
        {"运行模式:", combo_mode},
        {"目标位置 (R):", edit_pos},
        {"减速器目标速度 (rad/s):", edit_vel},
        {"目标Iq电流 (A):", edit_current},
        {"电流模式速度上限 (rad/s):", edit_torque_speed_limit},
        {"位置模式最高速度 (rad/s):", edit_profile_velocity},
        {"目标加速度 (rad/s²):", edit_accel},
        {"目标减速度 (rad/s²):", edit_decel},
    };
    int row = 0;
    for (const auto& [label, widget] : rows) {
        grid->addWidget(new QLabel(QString::fromUtf8(label)), row, 0);
        grid->addWidget(widget, row++, 1);
    }
    btn_apply_targets = make_button(QStringLiteral("更新目标值"));
    grid->addWidget(btn_apply_targets, row++, 0, 1, 2);
    combo_control_node = new QComboBox;
    combo_control_node->addItem(QStringLiteral("当前节点"), QVariant());
    let_shrink(combo_control_node);
    grid->addWidget(new QLabel(QStringLiteral("控制节点:")), row, 0);
    grid->addWidget(combo_control_node, row++, 1);
    lbl_firmware_version = new QLabel(QStringLiteral("固件版本：尚未读取"));
    lbl_firmware_version->setWordWrap(true);
    lbl_firmware_version->setStyleSheet(
        QStringLiteral("color: #286090; font-weight: bold; margin-top: 4px;"));
    grid->addWidget(hold(lbl_firmware_version), row++, 0, 1, 2);
    lbl_sdo_result = new QLabel(QStringLiteral("操作结果将显示在这里"));
    lbl_sdo_result->setWordWrap(true);
    lbl_sdo_result->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    select_by_mouse(lbl_sdo_result);
    lbl_sdo_result->setMinimumHeight(58);
    lbl_sdo_result->setToolTip(QStringLiteral("这里会完整显示操作结果；文字可用鼠标选择复制。"));
    lbl_sdo_result->setStyleSheet(QStringLiteral("color: blue; margin-top: 4px;"));
    // Every parameter a complete recording reads is shown here as it arrives.
    grid->addWidget(hold(lbl_sdo_result), row++, 0, 1, 2);
    btn_read_firmware_version = make_button(QStringLiteral("读取固件版本"));
    btn_zero_position = make_button(QStringLiteral("设当前位置为零点"));
    btn_start_calibration = make_button(
        QStringLiteral("开始校准"), QStringLiteral("#ffe2a8"),
        QStringLiteral(
            "空载且输出轴能自由转动时校准；Build71实验请先导出三次报告，不要立即保存到设备。"));
    auto* buttons = new FlowLayout;
    buttons->addWidget(btn_read_firmware_version);
    buttons->addWidget(btn_zero_position);
    buttons->addWidget(btn_start_calibration);
    grid->addLayout(buttons, row++, 0, 1, 2);
    layout->addWidget(motion);

    // Control group
    auto* control = new QGroupBox(QStringLiteral("控制指令"));
    auto* control_row = new FlowLayout(control);
    btn_enable = make_button(QStringLiteral("启动 (使能)"), QStringLiteral("#d4edda"),
                             QStringLiteral("标定完成且故障码为0时，可手动使能电机。"));
    btn_disable = make_button(
        QStringLiteral("停止 (失能)"), QStringLiteral("#f8d7da"),
        QStringLiteral("停止并失能电机。快捷键 Esc 或 Alt+S：在主窗口任何位置、任何页面都有效，"
                       "本栏滚动到哪里都可以。"));
    btn_reset_fault = make_button(QStringLiteral("清除故障"), QStringLiteral("#fff3cd"));
    for (QPushButton* button : {btn_enable, btn_disable, btn_reset_fault}) {
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        control_row->addWidget(button);
    }
    layout->addWidget(control);

    // Release guard
    auto* guard = new QGroupBox(QStringLiteral("Build84 测功释放保护（1kHz低开销，仅RAM）"));
    auto* guard_row = new FlowLayout(guard);
    chk_dyno_release_guard = new QCheckBox(QStringLiteral("直接Iq模式启动前自动启用并回读确认"));
    chk_dyno_release_guard->setChecked(true);
    chk_dyno_release_guard->setToolTip(
        QStringLiteral("仅用于测功实验：确认高Iq堵转后，检测到测功机释放即快速撤掉Iq。每次断电都会"
                       "自动恢复为关闭。"));
    lbl_dyno_release_guard = new QLabel(QStringLiteral("待启动时写入并确认：启用"));
    lbl_dyno_release_guard->setStyleSheet(QStringLiteral("color: #9a6500; font-weight: bold;"));
    lbl_dyno_release_guard->setWordWrap(true);
    lbl_dyno_release_guard->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    btn_read_dyno_release_guard = make_button(QStringLiteral("读取保护状态"));
    guard_row->addWidget(chk_dyno_release_guard);
    guard_row->addWidget(lbl_dyno_release_guard);
    guard_row->addWidget(btn_read_dyno_release_guard);
    layout->addWidget(guard);

    // Diagnostics
    auto* diagnostics = new QGroupBox(QStringLiteral("运行诊断 / 故障快照（按需读取）"));
    auto* diag_layout = new QVBoxLayout(diagnostics);
    btn_read_fault_snapshot = make_button(QStringLiteral("读取运行诊断 / 故障快照"));
    btn_read_diag_trace = make_button(
        QStringLiteral("导出Build84/83/82/79高速故障瞬态"), {},
        QStringLiteral("故障复现后、断电前点击；只读取RAM记录，不使能电机、不修改Flash。"));
    lbl_fault_snapshot = new QPlainTextEdit(
        QStringLiteral("测试中或复现故障后点击读取；只按需读取，不增加周期CAN流量。"));
    lbl_fault_snapshot->setReadOnly(true);
    lbl_fault_snapshot->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    lbl_fault_snapshot->setMinimumHeight(150);
    lbl_fault_snapshot->setMaximumHeight(230);
    lbl_fault_snapshot->setStyleSheet(QStringLiteral("color: #666; margin: 2px;"));
    diag_layout->addWidget(btn_read_fault_snapshot);
    btn_open_bct_capture = make_button(QStringLiteral("双编码器BCT采集…"));
    diag_layout->addWidget(btn_read_diag_trace);
    diag_layout->addWidget(btn_open_bct_capture);
    diag_layout->addWidget(lbl_fault_snapshot);
    layout->addWidget(diagnostics);

    chk_auto_pdo = new QCheckBox(QStringLiteral("开启 5Hz 安全运动心跳"));
    chk_auto_pdo->setToolTip(QStringLiteral("点击启动后自动开启；运行中不要关闭。"));
    chk_broadcast_motion = new QCheckBox(QStringLiteral("广播运动指令（控制全部电机）"));
    layout->addWidget(chk_auto_pdo);
    layout->addWidget(chk_broadcast_motion);

    connect(combo_mode, &QComboBox::currentIndexChanged, this, &MotionPanel::on_mode_changed);
    combo_mode->setCurrentIndex(2);
    on_mode_changed(2);
}

void MotionPanel::on_mode_changed(int index) {
    if (index < 0 || index > 2) return;
    op_mode_ = MODE_OF_ENTRY[index];
    const bool position = op_mode_ == 5, current = op_mode_ == 0, velocity = op_mode_ == 2;
    const std::pair<QLineEdit*, bool> fields[] = {
        {edit_pos, position},
        {edit_vel, velocity},
        {edit_current, current},
        {edit_torque_speed_limit, current},
        {edit_profile_velocity, position},
        {edit_accel, position || velocity},
        {edit_decel, position || velocity},
    };
    for (const auto& [edit, on] : fields) {
        edit->setEnabled(on);
        edit->setStyleSheet(on ? ENABLED_FIELD : DISABLED_FIELD);
    }
    if (current)
        lbl_sdo_result->setText(
            QStringLiteral("直接电流模式：A设定值是带符号Iq目标；Build75允许限值最高3A；实际连续/"
                           "峰值请以Flash回读为准。"));
    emit mode_changed(op_mode_);
}
