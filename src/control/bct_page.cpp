#include "control/bct_page.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "ui/widget_helpers.h"

BctPage::BctPage(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    lbl_bct_warning = make_label(
        QStringLiteral("⚠ 仅配套 Build46：若故障码为0x0080，请先在左侧空载校准并保存；随后点开始，"
                       "电机会自动以受限低速转动。人员必须离开旋转件并把断电开关放在手边。"
                       "BCT只写运行寄存器，不写NVM。"),
        QStringLiteral("red"), true);
    lbl_bct_warning->setWordWrap(true);
    layout->addWidget(lbl_bct_warning);

    auto* group = new QGroupBox(QStringLiteral("采集设置"));
    auto* form = new QFormLayout(group);
    spin_bct_value = new QSpinBox;
    spin_bct_value->setRange(0, 255);
    spin_bct_value->setValue(0);
    combo_bct_axis = new QComboBox;
    combo_bct_axis->addItem(QStringLiteral("ETX（BCT1=0x01，当前固件方向）"), 1);
    combo_bct_axis->addItem(QStringLiteral("ETY（BCT1=0x02）"), 2);
    combo_bct_axis->addItem(QStringLiteral("关闭ETX/ETY（BCT1=0x00）"), 0);
    combo_bct_direction = new QComboBox;
    combo_bct_direction->addItem(QStringLiteral("正向"), 1.0);
    combo_bct_direction->addItem(QStringLiteral("反向"), -1.0);
    spin_bct_speed = new QDoubleSpinBox;
    spin_bct_speed->setDecimals(3);
    spin_bct_speed->setRange(0.02, 0.05);
    spin_bct_speed->setSingleStep(0.005);
    spin_bct_speed->setValue(0.05);
    spin_bct_duration = new QSpinBox;
    spin_bct_duration->setRange(5, 120);
    spin_bct_duration->setValue(30);
    form->addRow(QStringLiteral("BCT0数值 (0～255):"), spin_bct_value);
    form->addRow(QStringLiteral("补偿轴:"), combo_bct_axis);
    form->addRow(QStringLiteral("转动方向:"), combo_bct_direction);
    form->addRow(QStringLiteral("减速器输出速度 (rad/s):"), spin_bct_speed);
    form->addRow(QStringLiteral("正式采集时间 (秒):"), spin_bct_duration);
    btn_bct_start = make_button(QStringLiteral("开始受限低速采集"), QStringLiteral("#d4edda"));
    QFont bold = btn_bct_start->font();
    bold.setBold(true);
    btn_bct_start->setFont(bold);
    btn_bct_stop = make_button(QStringLiteral("停止并保存"));
    btn_bct_stop->setEnabled(false);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(btn_bct_start);
    buttons->addWidget(btn_bct_stop);
    form->addRow(buttons);
    layout->addWidget(group);

    lbl_bct_status = new QLabel;
    lbl_bct_status->setWordWrap(true);
    lbl_bct_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    show_status(
        QStringLiteral("操作顺序：先测 BCT=0，再用同方向、同速度测 BCT=86。每次自动低速运行，"
                       "稳定5秒后同步采集电机端和减速器端两颗MA600。"),
        BctCapture::STYLE_GREY);
    layout->addWidget(lbl_bct_status);

    bct_plot = new PlotWidget(QStringLiteral("BCT双编码器相位误差 (deg)"));
    bct_plot->set_background(QStringLiteral("#f9f9f9"));
    bct_plot->show_grid(0.5);
    bct_plot->set_axis_label(Qt::BottomEdge, QStringLiteral("电机端MA600单圈角度"),
                             QStringLiteral("deg"));
    bct_plot->set_axis_label(Qt::LeftEdge, QStringLiteral("误差"), QStringLiteral("deg"));
    bct_plot->set_x_range(0, 360);
    bct_plot->enable_auto_y_range();
    bct_plot->setMinimumHeight(260);
    bct_curve = bct_plot->add_curve(QStringLiteral("#7b1fa2"));
    layout->addWidget(bct_plot, 1);
}

BctCaptureSettings BctPage::settings() const {
    BctCaptureSettings s;
    s.bct = spin_bct_value->value();
    s.axis = combo_bct_axis->currentData().toInt();
    s.direction = combo_bct_direction->currentData().toDouble();
    s.speed = spin_bct_speed->value();
    s.duration_s = spin_bct_duration->value();
    return s;
}

void BctPage::set_idle(bool idle) {
    for (QWidget* w :
         std::initializer_list<QWidget*>{btn_bct_start, spin_bct_value, combo_bct_axis,
                                         combo_bct_direction, spin_bct_speed, spin_bct_duration})
        w->setEnabled(idle);
    btn_bct_stop->setEnabled(false);
}

void BctPage::show_status(const QString& text, const QString& style) {
    lbl_bct_status->setText(text);
    set_style_sheet(lbl_bct_status, style);
}

void BctPage::show_curve(const std::vector<BctPhasePoint>& points) {
    QVector<double> x, y;
    for (const BctPhasePoint& p : points) {
        x.append(p.angle_deg);
        y.append(p.error_deg);
    }
    bct_plot->set_curve_data(bct_curve, x, y);
}
