// The dual-encoder capture page: the safety warning, the capture settings, the status line and
// the phase-error plot. It shows what the capture reports and hands over the settings; the run
// itself is the capture's.
#pragma once

#include <QWidget>
#include <vector>

#include "diagnostics/bct_analysis.h"
#include "diagnostics/bct_capture.h"
#include "ui/plot_widget.h"

class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QSpinBox;

class BctPage : public QWidget {
    Q_OBJECT
  public:
    explicit BctPage(QWidget* parent = nullptr);

    BctCaptureSettings settings() const;
    // Idle: start and the settings enabled, stop disabled; busy: all seven disabled.
    void set_idle(bool idle);
    void show_status(const QString& text, const QString& style);
    void show_curve(const std::vector<BctPhasePoint>& points);

    QLabel* lbl_bct_warning;
    QSpinBox* spin_bct_value;
    QComboBox* combo_bct_axis;
    QComboBox* combo_bct_direction;
    QDoubleSpinBox* spin_bct_speed;
    QSpinBox* spin_bct_duration;
    QPushButton* btn_bct_start;
    QPushButton* btn_bct_stop;
    QLabel* lbl_bct_status;
    PlotWidget* bct_plot;
    PlotCurve bct_curve;
};
