#include "ui/plot_widget.h"

#include <qcustomplot.h>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <utility>

namespace {
bool g_antialiased = false;

// Appends the dashes of the polyline through `count` points to `out`, each as straight pieces:
// `pattern` alternates drawn and skipped lengths in pixels and runs on from one piece to the
// next. A pattern with a length that is not positive draws the polyline whole.
void append_dashes(const QPointF* points, qsizetype count, const QList<qreal>& pattern,
                   QList<QLineF>& out) {
    const bool usable = !pattern.isEmpty() &&
                        std::all_of(pattern.begin(), pattern.end(), [](qreal v) { return v > 0; });
    qsizetype index = 0;
    qreal left = usable ? pattern[0] : 0;  // of the current dash or gap
    for (qsizetype i = 1; i < count; ++i) {
        const QPointF from = points[i - 1];
        const QPointF to = points[i];
        if (!usable) {
            out.append(QLineF(from, to));
            continue;
        }
        const qreal length = QLineF(from, to).length();
        const auto at = [&](qreal t) { return from + (to - from) * (t / length); };
        for (qreal done = 0; done < length;) {
            const qreal step = std::min(left, length - done);
            if (index % 2 == 0) out.append(QLineF(at(done), at(done + step)));
            done += step;
            left -= step;
            if (left <= 0) {
                index = (index + 1) % pattern.size();
                left = pattern[index];
            }
        }
    }
}

// Appends to `out` the points of the polyline through `count` points that its drawing needs:
// a point is left out when it lies within `tolerance` of the straight piece that replaces it,
// between the last point kept and a later one. The raster engine's cost is mostly per piece, and
// a still or steadily moving value gives long straight stretches of one-pixel pieces.
void append_corners(const QPointF* points, qsizetype count, qreal tolerance, QList<QPointF>& out) {
    // How far past the last possible end of a piece the search goes on for a later one.
    constexpr qsizetype LOOK_AHEAD = 64;
    if (count <= 0) return;
    out.append(points[0]);
    for (qsizetype from = 0; from + 1 < count;) {
        // The directions from `from` that pass within `tolerance` of every point so far, as
        // angles from the first point farther away than that: a cone that narrows with each
        // point. A piece may end at a point inside the cone that is the farthest so far.
        const QPointF start = points[from];
        qsizetype end = from + 1;
        bool aimed = false;
        qreal base = 0, low = 0, high = 0, farthest = 0;
        for (qsizetype k = from + 1; k < count && k - end <= LOOK_AHEAD; ++k) {
            const QPointF off = points[k] - start;
            const qreal distance = std::hypot(off.x(), off.y());
            bool fits = distance >= farthest;
            if (distance > tolerance) {
                qreal angle = std::atan2(off.y(), off.x());
                if (!aimed) {
                    aimed = true;
                    base = angle;
                    low = -M_PI / 2;  // a curve that turns back has a corner
                    high = M_PI / 2;
                }
                angle = std::remainder(angle - base, 2 * M_PI);
                const qreal spread = tolerance / distance;  // below asin(): on the safe side
                low = std::max(low, angle - spread);
                high = std::min(high, angle + spread);
                if (low > high) break;
                fits = fits && angle >= low && angle <= high;
            }
            farthest = std::max(farthest, distance);
            if (fits) end = k;
        }
        out.append(points[end]);
        from = end;
    }
}

// A curve drawn as one batch of straight pieces, which the raster engine strokes on its quick
// path for lines. A polyline goes through the general stroker instead: slow for a wide
// antialiased pen, and many times slower for a dashed one on a ragged curve.
class LiveGraph : public QCPGraph {
  public:
    using QCPGraph::QCPGraph;

  protected:
    void drawLinePlot(QCPPainter* painter, const QVector<QPointF>& points) const override {
        QPen pen = painter->pen();
        if (pen.style() == Qt::NoPen || pen.color().alpha() == 0) return;
        applyDefaultAntialiasingHint(painter);
        pieces_.clear();
        const bool dashed = pen.style() != Qt::SolidLine;
        QList<qreal> pattern;
        if (dashed) {
            // Dash lengths are given in pen widths.
            const qreal unit = std::max<qreal>(pen.widthF(), 1.0);
            for (const qreal length : pen.dashPattern()) pattern.append(length * unit);
            pen.setStyle(Qt::SolidLine);
            painter->setPen(pen);
        }
        // A point that is not a finite number leaves a gap; each stretch starts a new pattern.
        qsizetype start = 0;
        for (qsizetype i = 0; i <= points.size(); ++i) {
            if (i < points.size() && std::isfinite(points[i].x()) && std::isfinite(points[i].y()))
                continue;
            corners_.clear();
            append_corners(points.constData() + start, i - start, CORNER_TOLERANCE, corners_);
            if (dashed)
                append_dashes(corners_.constData(), corners_.size(), pattern, pieces_);
            else
                for (qsizetype k = 1; k < corners_.size(); ++k)
                    pieces_.append(QLineF(corners_[k - 1], corners_[k]));
            start = i + 1;
        }
        if (!pieces_.isEmpty()) painter->drawLines(pieces_);
    }

  private:
    // A point left out of the drawing is this close to the curve drawn, in pixels: a small
    // fraction of the antialiasing step.
    static constexpr qreal CORNER_TOLERANCE = 0.1;

    // Kept to reuse their memory from one drawing to the next.
    mutable QList<QPointF> corners_;
    mutable QList<QLineF> pieces_;
};

// The window's curves change on every tick; the frame around them (background, grid, axes,
// title, legend) only with the ranges, the texts or the size. The curves sit on a layer with a
// picture of its own, between the frame below them and the legend above, and new data redraws
// that picture alone. Painting starts from a kept opaque copy of the frame; the curves are
// blended in over the axis rectangle only, the legend over its own box only. The axes lie under
// the curves so that they are part of the kept copy.
class LivePlot : public QCustomPlot {
  public:
    explicit LivePlot(QWidget* parent) : QCustomPlot(parent) {
        moveLayer(layer(QStringLiteral("axes")), layer(QStringLiteral("main")), limBelow);
        layer(QStringLiteral("main"))->setMode(QCPLayer::lmBuffered);
        layer(QStringLiteral("overlay"))->setMode(QCPLayer::lmLogical);  // unused
        connect(this, &QCustomPlot::beforeReplot, this, [this] { under_ = QPixmap(); });
    }

  protected:
    void paintEvent(QPaintEvent* event) override {
        // Below the curves, the curves, the legend.
        if (mPaintBuffers.size() != 3) {
            QCustomPlot::paintEvent(event);
            return;
        }
        QCPPainter painter(this);
        if (!painter.isActive()) return;
        const qreal ratio = devicePixelRatioF();
        const QSize pixels = mViewport.size() * ratio;
        if (under_.size() != pixels || under_.devicePixelRatio() != ratio) {
            under_ = QPixmap(pixels);
            under_.setDevicePixelRatio(ratio);
            under_.fill(Qt::white);  // opaque, so that it is copied rather than blended
            QCPPainter under(&under_);
            under.fillRect(QRect(QPoint(0, 0), mViewport.size()), mBackgroundBrush);
            drawBackground(&under);
            mPaintBuffers.first()->draw(&under);
        }
        painter.drawPixmap(mViewport.topLeft(), under_);
        // A layer's items draw clipped to their rectangle moved up one pixel.
        painter.setClipRect(axisRect()->rect().adjusted(-1, -1, 1, 1));
        mPaintBuffers[1]->draw(&painter);
        if (legend->visible()) {
            painter.setClipRect(legend->outerRect().adjusted(-1, -1, 1, 1));
            mPaintBuffers[2]->draw(&painter);
        }
    }

  private:
    QPixmap under_;  // background and the layers below the curves
};

// The range the automatic Y axis takes for curves from `low` to `high`: widened out to whole
// steps of a round size (1, 2 or 5 times a power of ten, at least a fifth of the span), so that
// curves moving within it leave the frame as it is. A flat curve keeps `current` while inside it.
QCPRange rounded_range(double low, double high, const QCPRange& current) {
    if (!(high > low)) {
        if (current.contains(low) && current.size() > 0) return current;
        const double half = current.size() > 0 ? current.size() / 2 : 1.0;
        low -= half;
        high += half;
    }
    const double least = (high - low) / 5;
    const double power = std::pow(10.0, std::floor(std::log10(least)));
    double step = power;
    for (const double factor : {1.0, 2.0, 5.0, 10.0})
        if ((step = factor * power) >= least) break;
    QCPRange range(std::floor(low / step) * step, std::ceil(high / step) * step);
    if (!QCPRange::validRange(range)) return QCPRange(low, high);
    return range;
}

}  // namespace

void PlotWidget::set_antialiasing(bool on) {
    g_antialiased = on;
}

PlotWidget::PlotWidget(const QString& title, QWidget* parent)
    : QWidget(parent), plot_(new LivePlot(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(plot_);
    plot_->setAntialiasedElements(g_antialiased ? QCP::aeAll : QCP::aeNone);
    plot_->plotLayout()->insertRow(0);
    title_ = new QCPTextElement(plot_, title, QFont(font().family(), 10, QFont::Bold));
    title_->setLayer(QStringLiteral("axes"));
    plot_->plotLayout()->addElement(0, 0, title_);
    plot_->setInteractions({});
}

void PlotWidget::set_background(const QString& color) {
    plot_->setBackground(QColor(color));
    frame_changed_ = true;
}

void PlotWidget::show_grid(double opacity) {
    QColor grid(0, 0, 0, int(opacity * 80));
    for (QCPAxis* axis : {plot_->xAxis, plot_->yAxis}) {
        axis->grid()->setVisible(true);
        axis->grid()->setPen(QPen(grid, 1, Qt::DotLine));
    }
    frame_changed_ = true;
}

void PlotWidget::set_x_range(double min, double max) {
    plot_->xAxis->setRange(min, max);
    frame_changed_ = true;
}

void PlotWidget::set_y_range(double min, double max) {
    auto_y_ = false;
    plot_->yAxis->setRange(min, max);
    frame_changed_ = true;
}

void PlotWidget::enable_auto_y_range() {
    auto_y_ = true;
}

void PlotWidget::disable_mouse() {
    plot_->setInteractions({});
}

void PlotWidget::hide_bottom_ticks() {
    plot_->xAxis->setTickLabels(false);
    frame_changed_ = true;
}

void PlotWidget::add_legend() {
    plot_->legend->setVisible(true);
    plot_->legend->setBrush(QColor(255, 255, 255, 200));
    plot_->axisRect()->insetLayout()->setInsetAlignment(0, Qt::AlignTop | Qt::AlignLeft);
    plot_->axisRect()->insetLayout()->setMargins(QMargins(10, 10, 0, 0));
    frame_changed_ = true;
}

PlotCurve PlotWidget::add_curve(const QString& color, bool dashed, const QString& name) {
    auto* graph = new LiveGraph(plot_->xAxis, plot_->yAxis);
    graph->setPen(QPen(QColor(color), 2, dashed ? Qt::DashLine : Qt::SolidLine));
    if (name.isEmpty())
        graph->removeFromLegend();
    else
        graph->setName(name);
    frame_changed_ = true;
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
    if (redraw_pending_) return;
    redraw_pending_ = true;
    QMetaObject::invokeMethod(this, &PlotWidget::redraw_now, Qt::QueuedConnection);
}

void PlotWidget::redraw_now() {
    redraw_pending_ = false;
    if (auto_y_) {
        // Once all curves of the pass have their data.
        bool found = false;
        QCPRange bounds;
        for (int i = 0; i < plot_->graphCount(); ++i) {
            bool here = false;
            const QCPRange range = plot_->graph(i)->getValueRange(here);
            if (!here) continue;
            bounds = found ? QCPRange(std::min(bounds.lower, range.lower),
                                      std::max(bounds.upper, range.upper))
                           : range;
            found = true;
        }
        const QCPRange current = plot_->yAxis->range();
        const QCPRange wanted =
            found ? rounded_range(bounds.lower, bounds.upper, current) : current;
        if (wanted != current) {
            plot_->yAxis->setRange(wanted);
            frame_changed_ = true;
        }
    }
    if (std::exchange(frame_changed_, false))
        plot_->replot();
    else
        plot_->layer(QStringLiteral("main"))->replot();  // in full when the pictures were reset
}

void PlotWidget::set_title(const QString& title) {
    title_->setText(title);
    frame_changed_ = true;
    replot();
}

void PlotWidget::set_curve_name(PlotCurve curve, const QString& name) {
    curve.graph->setName(name);
    frame_changed_ = true;
    replot();
}

QString PlotWidget::title() const {
    return title_->text();
}

void PlotWidget::set_axis_label(Qt::Edge axis, const QString& text, const QString& unit) {
    QCPAxis* target = axis == Qt::BottomEdge ? plot_->xAxis : plot_->yAxis;
    target->setLabel(unit.isEmpty() ? text : QStringLiteral("%1 (%2)").arg(text, unit));
    frame_changed_ = true;
}
