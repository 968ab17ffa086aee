// A thin wrapper over QCustomPlot with just the operations the window's plots use.
#pragma once

#include <QVector>
#include <QWidget>

class QCustomPlot;
class QCPGraph;
class QCPTextElement;

// A curve of a PlotWidget; owned by the plot.
struct PlotCurve {
    QCPGraph* graph = nullptr;
};

class PlotWidget : public QWidget {
    Q_OBJECT
  public:
    // Antialiased drawing for every plot created afterwards.
    static void set_antialiasing(bool on);

    explicit PlotWidget(const QString& title, QWidget* parent = nullptr);

    void set_background(const QString& color);
    void show_grid(double opacity = 0.5);
    void set_x_range(double min, double max);
    void set_y_range(double min, double max);
    void enable_auto_y_range();
    void disable_mouse();
    void hide_bottom_ticks();
    void add_legend();
    PlotCurve add_curve(const QString& color, bool dashed = false, const QString& name = {});
    // Replaces every point: Y against the sample index, or X against Y.
    void set_curve_data(PlotCurve curve, const QVector<double>& y);
    void set_curve_data(PlotCurve curve, const QVector<double>& x, const QVector<double>& y);
    void set_title(const QString& title);
    // The curve's name in the legend.
    void set_curve_name(PlotCurve curve, const QString& name);
    QString title() const;
    void set_axis_label(Qt::Edge axis, const QString& text, const QString& unit = {});

    QCustomPlot* plot() const { return plot_; }

  private:
    // Redraws on the next pass of the event loop, the curves alone when nothing around them
    // changed since the last full redraw (the automatic range included).
    void replot();
    void redraw_now();

    QCustomPlot* plot_;
    QCPTextElement* title_;
    bool auto_y_ = false;
    bool redraw_pending_ = false;
    bool frame_changed_ = true;  // ranges, texts or looks set since the last full redraw
};
