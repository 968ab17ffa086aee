// The frame-monitor and plot pages of the right-hand tab area.
#pragma once

#include <QWidget>

#include "app/plot_widget.h"

class QLabel;
class QPushButton;
class QTableWidget;

class MonitorPage : public QWidget {
    Q_OBJECT
  public:
    explicit MonitorPage(const QString& journal_path, QWidget* parent = nullptr);

    QTableWidget* table_can_log;
    QPushButton* btn_can_record_start;
    QPushButton* btn_can_record_stop;
    QPushButton* btn_can_export;
    QPushButton* btn_can_clear;
    QPushButton* btn_open_log_dir;
    QLabel* lbl_can_log_status;

    // Sizes the four fixed-format columns to the current font and header texts; done on first
    // show, and again by whoever changes the font or the header texts.
    void fit_fixed_columns();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    bool columns_fitted_ = false;
};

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
