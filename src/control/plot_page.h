// The live plot page of the right-hand tab area: position, speed and Iq plots with the
// wave-recording buttons.
#pragma once

#include <QWidget>

#include "ui/plot_widget.h"

class QLabel;
class QPushButton;

class PlotPage : public QWidget {
    Q_OBJECT
  public:
    explicit PlotPage(QWidget* parent = nullptr);

    PlotWidget* plot_pos_graph;
    PlotWidget* plot_vel_graph;
    PlotWidget* plot_torq;
    PlotCurve curve_pos_actual, curve_vel_actual, curve_torq_actual, curve_torq_target;
    QPushButton* btn_wave_record_start;
    QPushButton* btn_wave_record_stop;
    QPushButton* btn_wave_export;
    QPushButton* btn_clear_graph;
    QLabel* lbl_wave_log_status;
};
