#include "control/plot_page.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/label_holder.h"
#include "ui/widget_helpers.h"

namespace {
// Plots shrink to this so that three of them and the page's buttons fit a window of the
// smallest size the sizing rule gives (640 pixels high).
constexpr int PLOT_MIN_HEIGHT = 90;
}  // namespace

PlotPage::PlotPage(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    auto live_plot = [](const QString& title) {
        auto* plot = new PlotWidget(title);
        plot->set_background(QStringLiteral("#f9f9f9"));
        plot->show_grid(0.5);
        plot->set_x_range(0, 500);
        plot->disable_mouse();
        plot->hide_bottom_ticks();
        plot->setMinimumHeight(PLOT_MIN_HEIGHT);
        return plot;
    };
    plot_pos_graph = live_plot(QStringLiteral("实时位置监控 (rad)"));
    plot_pos_graph->enable_auto_y_range();
    plot_pos_graph->add_legend();
    curve_pos_actual =
        plot_pos_graph->add_curve(QStringLiteral("#2ca02c"), false, QStringLiteral("实际位置"));
    plot_vel_graph = live_plot(QStringLiteral("减速器输出速度监控 (rad/s)"));
    plot_vel_graph->set_y_range(-3500, 3500);
    curve_vel_actual = plot_vel_graph->add_curve(QStringLiteral("#1f77b4"));
    plot_torq = live_plot(QStringLiteral("Iq 实际/理论监控 (A)"));
    plot_torq->set_y_range(-3, 3);
    plot_torq->add_legend();
    curve_torq_actual =
        plot_torq->add_curve(QStringLiteral("#ff7f0e"), false, QStringLiteral("实际 Iq"));
    curve_torq_target =
        plot_torq->add_curve(QStringLiteral("#d62728"), true, QStringLiteral("理论 Iq"));
    layout->addWidget(plot_pos_graph, 1);
    layout->addWidget(plot_vel_graph, 1);
    layout->addWidget(plot_torq, 1);

    auto* grid = new QGridLayout;
    btn_wave_record_start = make_button(QStringLiteral("开始记录"));
    btn_wave_record_stop = make_button(QStringLiteral("停止记录"));
    btn_wave_record_stop->setEnabled(false);
    btn_wave_export = make_button(QStringLiteral("导出当前波形"));
    btn_clear_graph = make_button(QStringLiteral("清空波形"));
    grid->addWidget(btn_wave_record_start, 0, 0);
    grid->addWidget(btn_wave_record_stop, 0, 1);
    grid->addWidget(btn_wave_export, 1, 0);
    grid->addWidget(btn_clear_graph, 1, 1);
    layout->addLayout(grid);
    lbl_wave_log_status = new QLabel(QStringLiteral("未记录"));
    lbl_wave_log_status->setWordWrap(true);
    lbl_wave_log_status->setStyleSheet(QStringLiteral("color: #555; padding: 2px;"));
    layout->addWidget(hold(lbl_wave_log_status));
}
