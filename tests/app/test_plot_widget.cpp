// The live plot: new data redraws only the curves, and the picture is the one a new plot
// gives; the automatic Y range is round and stays put while the curves move inside it; a dashed
// curve of many short pieces keeps its dashes.
#include <qcustomplot.h>
#include <QImage>
#include <QtTest>
#include <algorithm>
#include <cmath>
#include <numeric>
#include <tuple>

#include "ui/plot_widget.h"

namespace {

// Also the width of the X range, so on a plot 520 pixels wide neighbouring samples lie about one
// pixel apart.
constexpr int POINTS = 500;
const QColor GREEN(QStringLiteral("#2ca02c"));
const QColor RED(QStringLiteral("#d62728"));

// Takes a plain function pointer, so a lambda passed here must not capture anything.
QVector<double> samples(double (*f)(int)) {
    QVector<double> y(POINTS);
    for (int i = 0; i < POINTS; ++i) y[i] = f(i);
    return y;
}

// A plot as the window sets one up, shown at a fixed size.
struct Rig {
    PlotWidget plot{QStringLiteral("实时位置监控 (rad)")};
    PlotCurve solid;
    PlotCurve dashed;

    explicit Rig(bool auto_y) {
        plot.set_background(QStringLiteral("#f9f9f9"));
        plot.show_grid(0.5);
        plot.set_x_range(0, POINTS);
        if (auto_y)
            plot.enable_auto_y_range();
        else
            plot.set_y_range(-3, 3);
        plot.hide_bottom_ticks();
        plot.add_legend();
        solid = plot.add_curve(GREEN.name(), false, QStringLiteral("实际位置"));
        dashed = plot.add_curve(RED.name(), true, QStringLiteral("理论 Iq"));
        // The fixed size lets pictures of two rigs be compared pixel by pixel.
        plot.resize(520, 240);
        plot.show();
    }
    void set(const QVector<double>& a, const QVector<double>& b) {
        plot.set_curve_data(solid, a);
        plot.set_curve_data(dashed, b);
        // The second pass handles events that the first one may have posted, so that drawing is
        // finished before a picture is taken.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }
    QImage picture() { return plot.grab().toImage(); }
    QCPRange y_range() const { return plot.plot()->yAxis->range(); }
};

// qFuzzyCompare() is relative and of no use near zero, where several of the expected bounds lie.
// Adding 1000 to both sides turns it into an absolute tolerance of about 1e-9.
bool same(const QCPRange& range, double lower, double upper) {
    return qFuzzyCompare(range.lower + 1000, lower + 1000) &&
           qFuzzyCompare(range.upper + 1000, upper + 1000);
}

// The margin accepts slightly blended pixels but not faint edges. For GREEN (44, 160, 44) a pixel
// of (60, 170, 60) counts, while an even mix with the background, about (146, 204, 146), does not.
bool is(QRgb pixel, const QColor& color) {
    return std::abs(qRed(pixel) - color.red()) < 40 &&
           std::abs(qGreen(pixel) - color.green()) < 40 &&
           std::abs(qBlue(pixel) - color.blue()) < 40;
}

}  // namespace

// Most tests here judge the plot by its pixels: one Rig goes through the steps in question, and
// its picture is compared with a reference that got to the same state in a simpler way. The
// reference is either a fresh Rig given just the final data or a picture painted by hand with the
// curve's own pen. The tests of the automatic range read the Y axis instead.
class TestPlotWidget : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() { PlotWidget::set_antialiasing(true); }

    void redraws_match_a_new_plot_data() {
        QTest::addColumn<bool>("auto_y");
        QTest::addColumn<double>("shift");
        QTest::newRow("fixed range") << false << 0.5;
        // The peak rises from 0.8 to 0.9, which the range already holds. Here the picture must
        // change while the axis stays; a shift of 40 forces a new range.
        QTest::newRow("automatic range, curves inside it") << true << 0.1;
        QTest::newRow("automatic range, curves leave it") << true << 40.0;
    }
    void redraws_match_a_new_plot() {
        QFETCH(bool, auto_y);
        QFETCH(double, shift);
        Rig rig(auto_y);
        const auto wave = [](int i) { return 0.8 * std::sin(i * 0.03); };
        const auto ragged = [](int i) { return 0.5 * std::sin(i * 1.7); };
        rig.set(samples(wave), samples(ragged));
        const QImage before = rig.picture();
        const QCPRange range_before = rig.y_range();

        QVector<double> moved = samples(wave);
        for (double& v : moved) v += shift;
        rig.set(moved, samples(ragged));
        const QImage quick = rig.picture();
        QVERIFY(quick != before);
        // The range may change in the last row only, where the shift is 40. Neither a fixed range
        // nor small moves within an automatic one may touch the axis.
        QCOMPARE(rig.y_range() != range_before, shift > 1.0);

        // Sees nothing but the final data, so anything left over from the first drawing of `rig`
        // would show up as a difference.
        Rig fresh(auto_y);
        fresh.set(moved, samples(ragged));
        QCOMPARE(quick, fresh.picture());
        // Over the curves, the legend shows each curve's pen.
        const QRect legend = rig.plot.plot()->legend->outerRect();
        // Counts the pixels of one pen inside the legend. The curves pass beneath it, so a redraw
        // of the curves alone could paint over its samples.
        const auto inked = [&](const QColor& color) {
            int count = 0;
            for (int y = legend.top(); y <= legend.bottom(); ++y)
                for (int x = legend.left(); x <= legend.right(); ++x)
                    count += is(quick.pixel(x, y), color);
            return count;
        };
        QVERIFY(inked(GREEN) > 10 && inked(RED) > 10);
    }

    void texts_set_after_drawing_are_drawn_data() {
        QTest::addColumn<bool>("title");
        QTest::newRow("title") << true;
        QTest::newRow("curve name") << false;
    }
    void texts_set_after_drawing_are_drawn() {
        QFETCH(bool, title);
        const auto retext = [title](Rig& rig) {
            if (title)
                rig.plot.set_title(QStringLiteral("Real-time position (rad)"));
            else
                rig.plot.set_curve_name(rig.solid, QStringLiteral("Actual position"));
        };
        const auto wave = [](int i) { return std::sin(i * 0.03); };
        Rig rig(false);
        rig.set(samples(wave), samples(wave));
        const QImage before = rig.picture();
        retext(rig);
        // The data is the same as before, so any change in the picture comes from the new text.
        // The fresh plot gets that text before its first drawing.
        rig.set(samples(wave), samples(wave));

        Rig fresh(false);
        retext(fresh);
        fresh.set(samples(wave), samples(wave));
        const QImage after = rig.picture();
        QVERIFY(after != before);
        QCOMPARE(after, fresh.picture());
    }

    void automatic_range_is_round_and_steady() {
        Rig rig(true);
        const auto flat_zero = [](int) { return 0.0; };
        rig.set(samples([](int i) { return i * 0.0624; }), samples(flat_zero));
        QVERIFY(same(rig.y_range(), 0, 40));  // 0 … 31.1: steps of 10

        rig.set(samples([](int i) { return 1 + i * 0.0624; }), samples(flat_zero));
        QVERIFY(same(rig.y_range(), 0, 40));  // moved within it

        // The top is now 9 + 499 * 0.0624 = 40.14, just above 40, so the range grows by one step
        // of 10. The zero curve holds the lower end at 0.
        rig.set(samples([](int i) { return 9 + i * 0.0624; }), samples(flat_zero));
        QVERIFY(same(rig.y_range(), 0, 50));  // out of it at the top

        // -0.013 lies below the current range of 0 to 50, so the range is worked out anew, and
        // this time it shrinks to fit.
        rig.set(samples([](int i) { return -0.013 + i * 0.0001; }), samples(flat_zero));
        QVERIFY(same(rig.y_range(), -0.02, 0.04));  // -0.013 … 0.0369: steps of 0.01
    }

    void flat_curves_keep_a_range_that_holds_them() {
        Rig rig(true);
        rig.set(samples([](int i) { return -1.0 + i * 0.01; }), samples([](int) { return 0.0; }));
        const QCPRange wide = rig.y_range();
        QVERIFY(same(wide, -1, 4));
        // Takes the zero curve away, leaving a single flat line with no height of its own. At 2.5
        // it lies within -1 to 4, so the range is kept.
        rig.plot.set_curve_data(rig.dashed, {});
        rig.set(samples([](int) { return 2.5; }), {});
        QCOMPARE(rig.y_range(), wide);
        // 7.25 is outside, so a new range is needed for data whose lowest and highest values are
        // equal. It must still have some height.
        rig.set(samples([](int) { return 7.25; }), {});
        QVERIFY(rig.y_range().contains(7.25));
        QVERIFY(rig.y_range().size() > 0);
    }

    // Points that a straight piece can skip are left out of the drawing; the picture must stay
    // that of every piece drawn.
    void curve_drawn_as_every_piece_would_be() {
        // Mixes shapes that allow much skipping with shapes that allow little. The spike is tested
        // first, because sample 400 would otherwise fall into the last case.
        const auto curve = [](int i) {
            if (i == 400) return 2.0;                            // a one-sample spike
            if (i < 150) return -1.0 + 0.4 * std::sin(i * 1.7);  // ragged
            if (i < 300) return -2.0 + (i - 150) * 0.01;         // straight
            return -1.0 + 0.5 * std::sin(i * 0.05);              // slowly bending
        };
        Rig rig(false);
        rig.set(samples(curve), {});
        const QImage drawn = rig.picture().convertToFormat(QImage::Format_RGB32);

        // The picture of an empty plot supplies the same axes, grid and legend, and all 499 pieces
        // are then painted over it by hand.
        Rig empty(false);
        empty.set({}, {});
        QImage expected = empty.picture().convertToFormat(QImage::Format_RGB32);
        const QCustomPlot& plot = *rig.plot.plot();
        const QRect area = plot.axisRect()->rect();
        {
            QPainter painter(&expected);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setClipRect(area);
            painter.setPen(plot.graph(0)->pen());
            QList<QLineF> pieces;
            const auto at = [&](int i) {
                return QPointF(plot.xAxis->coordToPixel(i), plot.yAxis->coordToPixel(curve(i)));
            };
            for (int i = 1; i < POINTS; ++i) pieces.append(QLineF(at(i - 1), at(i)));
            painter.drawLines(pieces);
        }
        // Inside the axes, away from their lines and from the legend, which lies over the curve:
        // every pixel in the curve's colour must have one within a pixel in the other picture.
        // Pieces that overlap at each point blend their edges twice, so the shades differ.
        const QRect legend = plot.legend->outerRect().adjusted(-2, -2, 2, 2);
        // The margin also keeps the search one pixel around each point inside the picture.
        const QRect inside = area.adjusted(3, 3, -3, -3);
        // Counts the coloured pixels of `from` that have no coloured neighbour in `to`. With 1000
        // or fewer coloured pixels it returns -1, so an empty picture cannot pass as a perfect
        // match.
        const auto strays = [&](const QImage& from, const QImage& to) {
            int count = 0;
            int inked = 0;
            for (int y = inside.top(); y <= inside.bottom(); ++y)
                for (int x = inside.left(); x <= inside.right(); ++x) {
                    if (legend.contains(x, y) || !is(from.pixel(x, y), GREEN)) continue;
                    ++inked;
                    bool near = false;
                    for (int dy = -1; dy <= 1 && !near; ++dy)
                        for (int dx = -1; dx <= 1 && !near; ++dx)
                            near = is(to.pixel(x + dx, y + dy), GREEN);
                    if (!near) ++count;
                }
            return inked > 1000 ? count : -1;
        };
        // Both directions are needed: this one finds ink that should not be there, the next one
        // finds ink that is missing.
        QCOMPARE(strays(drawn, expected), 0);
        QCOMPARE(strays(expected, drawn), 0);
    }

    void dashed_curve_of_short_pieces_keeps_its_dashes() {
        Rig rig(false);
        // Flat curves of 500 one-pixel pieces, below the legend.
        rig.set(samples([](int) { return -2.5; }), samples([](int) { return -1.5; }));
        const QImage image = rig.picture();
        const QCustomPlot& plot = *rig.plot.plot();
        const int left = int(plot.xAxis->coordToPixel(0));
        const int right = int(plot.xAxis->coordToPixel(POINTS - 1));
        // Gives the lengths of the unbroken coloured stretches along one pixel row. Two coloured
        // pixels, a gap and three more give 2 and 3; a stretch that reaches the right end is added
        // after the loop.
        const auto runs = [&](const QImage& picture, int y, const QColor& color) {
            QList<int> lengths;
            int run = 0;
            for (int x = left; x <= right; ++x) {
                if (is(picture.pixel(x, y), color)) {
                    ++run;
                } else if (run > 0) {
                    lengths.append(run);
                    run = 0;
                }
            }
            if (run > 0) lengths.append(run);
            return lengths;
        };
        // The row through the middle of a curve near `value`.
        const auto row = [&](const QImage& picture, double value, const QColor& color) {
            // Rounding and blending can put the fullest row beside the computed one, so five rows
            // are tried and the one with the most coloured pixels wins. `most` starts at -1, so
            // the first row is taken even if it has no ink.
            const int around = int(std::lround(plot.yAxis->coordToPixel(value)));
            int best = around;
            qsizetype most = -1;
            for (int y = around - 2; y <= around + 2; ++y) {
                const QList<int> lengths = runs(picture, y, color);
                const qsizetype drawn = std::accumulate(lengths.begin(), lengths.end(), 0);
                if (drawn > most) std::tie(best, most) = std::pair(y, drawn);
            }
            return best;
        };
        QCOMPARE(runs(image, row(image, -2.5, GREEN), GREEN).size(), 1);  // solid

        // The same pen drawing one straight line.
        QImage reference(image.size(), QImage::Format_ARGB32_Premultiplied);
        // The reference is one unbroken line, in which the pen's dash pattern can run its full
        // course. A pattern begun again at each one-pixel piece would never reach its first gap
        // and would look solid.
        reference.fill(Qt::white);
        {
            QPainter painter(&reference);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(plot.graph(1)->pen());
            const double y = plot.yAxis->coordToPixel(-1.5);
            painter.drawLine(QPointF(plot.xAxis->coordToPixel(0), y),
                             QPointF(plot.xAxis->coordToPixel(POINTS - 1), y));
        }
        const QList<int> dashes = runs(image, row(image, -1.5, RED), RED);
        const QList<int> expected = runs(reference, row(reference, -1.5, RED), RED);
        // Makes sure that the reference really shows dashes; otherwise two solid lines would agree
        // with each other.
        QVERIFY2(expected.size() > 20, qPrintable(QString::number(expected.size())));
        // One dash more or less is allowed, as the pattern may be cut differently at the ends.
        QVERIFY2(
            std::abs(dashes.size() - expected.size()) <= 1,
            qPrintable(
                QStringLiteral("%1 dashes, %2 expected").arg(dashes.size()).arg(expected.size())));
        // Sorts a copy and takes the median, so a dash cut short at either end does not count.
        // Neither list is empty after the checks above.
        const auto middle = [](QList<int> lengths) {
            std::sort(lengths.begin(), lengths.end());
            return lengths[lengths.size() / 2];
        };
        QVERIFY(std::abs(middle(dashes) - middle(expected)) <= 1);
    }
};

QTEST_MAIN(TestPlotWidget)
#include "test_plot_widget.moc"
