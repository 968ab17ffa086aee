#include "ui/plot_widget.h"

#include <qcustomplot.h>
#include <QVBoxLayout>

namespace {
bool g_antialiased = false;
}

void PlotWidget::set_antialiasing(bool on) {
    g_antialiased = on;
}

PlotWidget::PlotWidget(const QString& title, QWidget* parent)
    : QWidget(parent), plot_(new QCustomPlot(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(plot_);
    plot_->setAntialiasedElements(g_antialiased ? QCP::aeAll : QCP::aeNone);
    // Live curves are redrawn on every 30 ms tick: draw them as one polyline each.
    plot_->setPlottingHint(QCP::phFastPolylines, true);
    plot_->plotLayout()->insertRow(0);
    title_ = new QCPTextElement(plot_, title, QFont(font().family(), 10, QFont::Bold));
    plot_->plotLayout()->addElement(0, 0, title_);
    plot_->setInteractions({});
}

void PlotWidget::set_background(const QString& color) {
    plot_->setBackground(QColor(color));
}

void PlotWidget::show_grid(double opacity) {
    QColor grid(0, 0, 0, int(opacity * 80));
    for (QCPAxis* axis : {plot_->xAxis, plot_->yAxis}) {
        axis->grid()->setVisible(true);
        axis->grid()->setPen(QPen(grid, 1, Qt::DotLine));
    }
}

void PlotWidget::set_x_range(double min, double max) {
    plot_->xAxis->setRange(min, max);
}

void PlotWidget::set_y_range(double min, double max) {
    auto_y_ = false;
    plot_->yAxis->setRange(min, max);
}

void PlotWidget::enable_auto_y_range() {
    auto_y_ = true;
}

void PlotWidget::disable_mouse() {
    plot_->setInteractions({});
}

void PlotWidget::hide_bottom_ticks() {
    plot_->xAxis->setTickLabels(false);
}

void PlotWidget::add_legend() {
    plot_->legend->setVisible(true);
    plot_->legend->setBrush(QColor(255, 255, 255, 200));
    plot_->axisRect()->insetLayout()->setInsetAlignment(0, Qt::AlignTop | Qt::AlignLeft);
    plot_->axisRect()->insetLayout()->setMargins(QMargins(10, 10, 0, 0));
}

PlotCurve PlotWidget::add_curve(const QString& color, bool dashed, const QString& name) {
    QCPGraph* graph = plot_->addGraph();
    graph->setPen(QPen(QColor(color), 2, dashed ? Qt::DashLine : Qt::SolidLine));
    if (name.isEmpty())
        graph->removeFromLegend();
    else
        graph->setName(name);
    return {graph};
}

void PlotWidget::set_curve_data(PlotCurve curve, const QVector<double>& y) {
    QVector<double> x(y.size());
    for (qsizetype i = 0; i < y.size(); ++i) x[i] = double(i);
    set_curve_data(curve, x, y);
}

void PlotWidget::set_curve_data(PlotCurve curve, const QVector<double>& x,
                                const QVector<double>& y) {
    curve.graph->setData(x, y, true);
    replot();
}

void PlotWidget::replot() {
    if (auto_y_) plot_->yAxis->rescale(true);
    plot_->replot(QCustomPlot::rpQueuedReplot);
}

void PlotWidget::set_title(const QString& title) {
    title_->setText(title);
    plot_->replot(QCustomPlot::rpQueuedReplot);
}

void PlotWidget::set_curve_name(PlotCurve curve, const QString& name) {
    curve.graph->setName(name);
    plot_->replot(QCustomPlot::rpQueuedReplot);
}

QString PlotWidget::title() const {
    return title_->text();
}

void PlotWidget::set_axis_label(Qt::Edge axis, const QString& text, const QString& unit) {
    QCPAxis* target = axis == Qt::BottomEdge ? plot_->xAxis : plot_->yAxis;
    target->setLabel(unit.isEmpty() ? text : QStringLiteral("%1 (%2)").arg(text, unit));
}
