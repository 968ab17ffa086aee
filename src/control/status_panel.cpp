#include "control/status_panel.h"

#include <QGridLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/label_holder.h"
#include "ui/widget_helpers.h"

namespace {

const QString GREEN = QStringLiteral("#155724");
const QString BLUE = QStringLiteral("#005bbb");
const QString ORANGE = QStringLiteral("#b36b00");
const QString GREY = QStringLiteral("#666");

// A caption asks for no more width than its longest word: a grid gives its values their
// full width first, and the captions share, and wrap in, what is left.
class Caption : public QLabel {
  public:
    explicit Caption(const QString& text) : QLabel(text) { setWordWrap(true); }
    QSize sizeHint() const override {
        return QSize(minimumSizeHint().width(), QLabel::sizeHint().height());
    }
};

// A value keeps to one line while its column has room and wraps only when the column is
// narrower than the text (QLabel's own hint for wrapping text is a guess well below that).
// Beside a second pair, a long value (CAN health, zero offsets) asks for no more than
// `MAX_PAIRED_DIGITS` digits' width, so that it wraps before squeezing the captions.
class Value : public QLabel {
  public:
    static constexpr int MAX_PAIRED_DIGITS = 18;

    Value(const QString& text, bool paired) : QLabel(text), paired_(paired) { setWordWrap(true); }
    QSize sizeHint() const override {
        const QMargins m = contentsMargins();
        int width = fontMetrics().horizontalAdvance(text()) + m.left() + m.right() + 2 * margin();
        if (paired_)
            width = std::min(width, MAX_PAIRED_DIGITS * fontMetrics().horizontalAdvance(u'0'));
        // Line breaking also counts glyph bearings: a few pixels more may be needed.
        const int lines = heightForWidth(width + 8);
        for (int extra = 0; extra < 8 && heightForWidth(width) > lines; ++extra) ++width;
        return QSize(width, heightForWidth(width));
    }

  private:
    bool paired_;
};

// make_label's look on a Value.
QLabel* value_label(const QString& text, bool paired, const QString& color = {}, bool bold = false,
                    const QString& tooltip = {}) {
    return style_label(new Value(text, paired), color, bold, tooltip);
}

// Spare width goes to the caption columns (0 and 2) of a label/value grid.
void stretch_captions(QGridLayout* grid, int pairs_per_row) {
    for (int pair = 0; pair < pairs_per_row; ++pair) grid->setColumnStretch(2 * pair, 1);
}

struct Cell {
    const char* label;
    QLabel** member;
    const char* initial;
    QString color = {};
    bool bold = false;
    const char* tooltip = nullptr;
};

// A grid of label/value pairs, two pairs a row (or one pair a row with `pairs_per_row` 1).
QGroupBox* sub_group(const char* title, std::initializer_list<Cell> cells, int pairs_per_row = 2) {
    auto* box = new SteadyGroupBox(QString::fromUtf8(title));
    auto* grid = new QGridLayout(box);
    int index = 0;
    for (const Cell& c : cells) {
        const int row = index / pairs_per_row, column = (index % pairs_per_row) * 2;
        *c.member = value_label(QString::fromUtf8(c.initial), pairs_per_row > 1, c.color, c.bold,
                                c.tooltip ? QString::fromUtf8(c.tooltip) : QString());
        grid->addWidget(new Caption(QString::fromUtf8(c.label)), row, column);
        grid->addWidget(hold(*c.member), row, column + 1);
        ++index;
    }
    stretch_captions(grid, pairs_per_row);
    return box;
}

}  // namespace

StatusPanel::StatusPanel(QWidget* parent)
    : SteadyGroupBox(QStringLiteral("状态响应 (待机20Hz / 运行约10Hz)"), parent) {
    auto* layout = new QVBoxLayout(this);

    // Identity: the UID row spans the three value columns, so this grid is built by hand.
    auto* identity = new QGroupBox(QStringLiteral("设备信息与传动参数（连接后只读）"));
    auto* grid = new QGridLayout(identity);
    lbl_device_node = value_label(QStringLiteral("--"), true);
    lbl_device_firmware_summary = value_label(QStringLiteral("--"), true);
    lbl_device_uid_summary = value_label(QStringLiteral("--"), true);
    lbl_device_uid_summary->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lbl_device_runtime_summary = value_label(QStringLiteral("--"), true);
    lbl_active_gear_ratio =
        value_label(QStringLiteral("未读取"), true, BLUE, true,
                    QStringLiteral("只读参数0x0106；显示当前节点实际使用的电机轴/输出轴传动比。"));
    lbl_can_bitrate_summary = value_label(QStringLiteral("--"), true);
    lbl_encoder_zero_summary =
        value_label(QStringLiteral("未读取"), true, GREY, false,
                    QStringLiteral("减速器零点参数0x010A（rad）；电机端零点参数0x010B（turn）。"));
    grid->addWidget(new Caption(QStringLiteral("设备节点:")), 0, 0);
    grid->addWidget(lbl_device_node, 0, 1);
    grid->addWidget(new Caption(QStringLiteral("设备固件:")), 0, 2);
    grid->addWidget(lbl_device_firmware_summary, 0, 3);
    grid->addWidget(new Caption(QStringLiteral("设备UID:")), 1, 0);
    grid->addWidget(lbl_device_uid_summary, 1, 1, 1, 3);
    grid->addWidget(new Caption(QStringLiteral("运行区域:")), 2, 0);
    grid->addWidget(lbl_device_runtime_summary, 2, 1);
    grid->addWidget(new Caption(QStringLiteral("当前减速比:")), 2, 2);
    grid->addWidget(lbl_active_gear_ratio, 2, 3);
    grid->addWidget(new Caption(QStringLiteral("CAN数据速率:")), 3, 0);
    grid->addWidget(lbl_can_bitrate_summary, 3, 1);
    grid->addWidget(new Caption(QStringLiteral("编码器零点:")), 3, 2);
    grid->addWidget(lbl_encoder_zero_summary, 3, 3);
    stretch_captions(grid, 2);
    layout->addWidget(identity);

    QGroupBox* control = sub_group(
        "控制与通信状态", {
                              {"状态字（逻辑）:", &lbl_sw, "0x0000"},
                              {"故障码:", &lbl_err, "0x0000"},
                              {"当前模式:", &lbl_mode, "未知"},
                              {"CAN状态:", &lbl_can_health, "尚未收到状态报文", GREY, false,
                               "状态帧率、最后一帧延迟、FDCAN接收错误计数REC和发送错误计数TEC。"},
                              {"理论 Iq:", &lbl_iq_target, "0.000 A", GREY},
                              {"Iq跟随误差（设定-实测）:", &lbl_iq_error, "-- A", GREY},
                          });
    lbl_err->setStyleSheet(QStringLiteral("color: green; font-weight: bold;"));
    layout->addWidget(control);

    QGroupBox* speed = sub_group(
        "实时测速诊断",
        {
            {"FOC中断 / 编码器采样:", &lbl_speed_diag_rates, "等待诊断数据", GREY},
            {"原始计数 / 位置差分速度:", &lbl_speed_diag_physical, "-- / -- rad/s（电机轴）",
             GREEN},
            {"控制估算速度 / 倍率:", &lbl_speed_diag_estimator, "-- rad/s / -- 倍", ORANGE},
            {"编码器重复样本 / 平均步长:", &lbl_speed_diag_encoder, "-- % / -- count", GREEN},
        },
        1);
    speed->setToolTip(
        QStringLiteral("固件每1秒形成一次只读快照；运行时上位机保持低频状态查询。倍率接近2表示控制"
                       "测速约为物理计数测速的2倍。"));
    layout->addWidget(speed);

    QGroupBox* sensors = sub_group(
        "传感器实测/解算",
        {
            {"电机编码器位置（实测解算）:", &lbl_motor_encoder_pos, "0.000 rad", GREEN},
            {"电机累计圈数（实测解算）:", &lbl_motor_turns, "0.0000 圈", GREEN},
            {"减速器编码器位置（实测原始）:", &lbl_gearbox_encoder_pos, "0.000 rad", GREEN},
            {"减速器原始角度（实测）:", &lbl_gearbox_raw_angle, "0.00°（单圈）", GREEN},
            {"实际 Iq（实测）:", &lbl_iq_actual, "0.000 A", GREEN},
            {"当前温度（MCU实测）:", &lbl_temperature, "-- °C", GREEN, true,
             "当前固件选择MCU内部温度；不是电机绕组或减速器温度。"},
        });
    static_cast<QGridLayout*>(sensors->layout())
        ->addWidget(make_label(QStringLiteral("温度源由固件宏选择"), GREY), 3, 0, 1, 4);
    layout->addWidget(sensors);

    QGroupBox* output = sub_group(
        "减速器输出换算与估算",
        {
            {"输出轴位置（电机端换算）:", &lbl_pos, "0.000 rad", BLUE},
            {"输出轴角度/圈数（换算）:", &lbl_output_angle_turns, "0.00° / 0.0000 圈", BLUE},
            {"输出轴速度（电机端换算）:", &lbl_vel, "0.000 rad/s", BLUE},
            {"电机速度（反算）:", &lbl_motor_velocity, "-- rad/s", BLUE},
            {"输出轴转矩（Iq×0.337估算）:", &lbl_torq, "0.000 N·m", ORANGE, false,
             "由实际Iq、电机磁链、极对数和减速比估算；未计入减速器效率和摩擦。"},
            {"输出端修正单圈位置:", &lbl_gearbox_zeroed, "零点参数未读取", BLUE},
            {"双编码器位置差:", &lbl_dual_encoder_error, "零点参数未读取", BLUE, false,
             "电机位置÷减速比与输出端编码器零点修正位置的单圈最小角度差；包含齿隙和安装零点影响，只"
             "作诊断。"},
            {"位置指令误差:", &lbl_position_error, "非位置模式", GREY},
        });
    layout->addWidget(output);

    auto* legend = new QLabel(
        QStringLiteral("绿色=传感器实测/解算　蓝色=减速比换算　橙色=模型估算　灰色=设定或状态"));
    legend->setStyleSheet(QStringLiteral("color: #666; font-size: 9pt;"));
    layout->addWidget(legend);

    // Values wrap too, when nothing else helps: the column scrolls only vertically, so its
    // width must never depend on the longest text, captions or what the drive reports later.
    for (QLabel* label : findChildren<QLabel*>()) label->setWordWrap(true);
}
