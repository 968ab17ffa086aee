#include "ui/test_chart.h"

#include <qcustomplot.h>
#include <QDate>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QVector>
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "common/csv.h"

namespace {

Q_LOGGING_CATEGORY(lc_chart, "veltrane.chart")

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// A line longer than this is no wave row; it is skipped without being held in memory.
constexpr qint64 MAX_LINE_BYTES = 1 << 20;

constexpr int PLOT_COUNT = 3;
const std::array<QString, PLOT_COUNT> AXIS_LABELS = {
    QStringLiteral("位置 (rad)"), QStringLiteral("输出速度 (rad/s)"), QStringLiteral("Iq (A)")};

// One curve: its plot, its legend entry and the header names it may have had over the versions
// (the first one found wins).
struct Series {
    int plot;
    const char* legend;
    const char* color;
    bool dashed;
    std::array<const char*, 2> columns;
};

// The colours of the live plots, so the picture reads like the window.
constexpr std::array<Series, 5> SERIES = {{
    {0, "实际位置", "#2ca02c", false, {"实际位置_rad", nullptr}},
    {1, "实际速度", "#1f77b4", false, {"减速器速度_rad_s", "实际速度_rad_s"}},
    {1, "目标速度", "#404040", true, {"目标速度_rad_s", nullptr}},
    {2, "实际 Iq", "#ff7f0e", false, {"实际Iq_A", nullptr}},
    {2, "理论 Iq", "#d62728", true, {"理论Iq_A", nullptr}},
}};

const QString TIME_COLUMN = QStringLiteral("时间");
const QColor EVENT_COLOR(QStringLiteral("#7b3fa0"));
// Pens wider than a pixel go through the general stroker, which takes seconds on the vertical
// zig-zags of a long recording's curves; one pixel is drawn by the fast line drawer.
constexpr double CURVE_PEN_WIDTH = 1.6;
constexpr double DENSE_CURVE_PEN_WIDTH = 1.0;
constexpr qsizetype DENSE_CURVE_ROWS = 2000;
constexpr int EVENT_LEVELS_MAX = 8;  // label rows above the plots; beyond that labels overlap
constexpr int EVENT_LABEL_GAP = 8;   // px between two labels on one row

QString failure(const QString& reason) {
    return TEST_CHART_ERROR + reason;
}

bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view s) {
    int value = 0;
    for (char c : s) value = value * 10 + (c - '0');
    return value;
}

// "YYYY-MM-DD HH:MM:SS[.fraction]" as microseconds of a calendar without time zones: the
// recording's rows are all in one local time, and only their differences count.
std::optional<std::int64_t> row_time_us(std::string_view text) {
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' ||
        text[13] != ':' || text[16] != ':')
        return std::nullopt;
    constexpr size_t NUMBERS[] = {0, 5, 8, 11, 14, 17};
    for (size_t at : NUMBERS)
        if (!all_digits(text.substr(at, at == 0 ? 4 : 2))) return std::nullopt;
    const QDate date(number(text.substr(0, 4)), number(text.substr(5, 2)),
                     number(text.substr(8, 2)));
    const int hour = number(text.substr(11, 2));
    const int minute = number(text.substr(14, 2));
    const int second = number(text.substr(17, 2));
    if (!date.isValid() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    std::int64_t fraction_us = 0;
    if (text.size() > 19) {
        const std::string_view fraction = text.substr(20);
        if (text[19] != '.' || !all_digits(fraction) || fraction.size() > 9) return std::nullopt;
        for (size_t i = 0; i < 6; ++i)
            fraction_us = fraction_us * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    }
    const std::int64_t seconds =
        date.toJulianDay() * 86400 + (std::int64_t(hour) * 60 + minute) * 60 + second;
    return seconds * 1000000 + fraction_us;
}

std::optional<std::int64_t> row_time_us(const QString& text) {
    const QByteArray utf8 = text.trimmed().toUtf8();
    return row_time_us(std::string_view(utf8.constData(), size_t(utf8.size())));
}

// A field's value; NaN (a gap) when empty, not a number or not finite.
double field_value(const std::string& field) {
    double value = NaN;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec != std::errc() || end != field.data() + field.size() || !std::isfinite(value))
        return NaN;
    return value;
}

// Reads one line without its end; false at the end of the file. A line longer than
// MAX_LINE_BYTES is read to its end and comes back marked too long, and empty.
bool read_line(QFile& file, std::string& line, bool& too_long) {
    line.clear();
    too_long = false;
    bool any = false;
    char chunk[8192];
    for (;;) {
        const qint64 read = file.readLine(chunk, sizeof chunk);
        if (read <= 0) break;
        any = true;
        if (!too_long && line.size() + size_t(read) > size_t(MAX_LINE_BYTES)) {
            too_long = true;
            line = std::string();
        }
        if (!too_long) line.append(chunk, size_t(read));
        if (chunk[read - 1] == '\n') break;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return any;
}

struct WaveData {
    QStringList header;
    std::array<int, SERIES.size()> column{};  // -1 when the file has none of the names
    QString first_time;
    QVector<double> keys;  // seconds from the first row
    std::array<QVector<double>, SERIES.size()> values;
    bool sorted = true;
    int malformed = 0;
    std::int64_t first_us = 0;
};

// Streams the file into the columns the chart draws; the failure reason when nothing can be.
std::optional<QString> read_wave(const QString& path, WaveData& data) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("无法打开波形文件 %1: %2").arg(path, file.errorString());
    std::string line;
    bool too_long = false;
    if (!read_line(file, line, too_long) || too_long)
        return QStringLiteral("波形文件没有表头: %1").arg(path);
    const std::optional<std::vector<std::string>> header = read_csv_row(without_utf8_bom(line));
    if (!header) return QStringLiteral("波形文件表头无法解析: %1").arg(path);
    for (const std::string& name : *header) data.header << QString::fromStdString(name).trimmed();
    const qsizetype time_column = data.header.indexOf(TIME_COLUMN);
    if (time_column < 0) return QStringLiteral("波形文件没有“%1”列: %2").arg(TIME_COLUMN, path);
    bool any_column = false;
    for (size_t s = 0; s < SERIES.size(); ++s) {
        data.column[s] = -1;
        for (const char* name : SERIES[s].columns) {
            if (!name) continue;
            const qsizetype at = data.header.indexOf(QString::fromUtf8(name));
            if (at >= 0) {
                data.column[s] = int(at);
                any_column = true;
                break;
            }
        }
    }
    if (!any_column) return QStringLiteral("波形文件没有位置、速度或Iq列: %1").arg(path);

    while (read_line(file, line, too_long)) {
        if (line.empty() && !too_long) continue;
        const std::optional<std::vector<std::string>> fields =
            too_long ? std::nullopt : read_csv_row(line);
        // A row cut short (a recording that ended in a crash) or broken across lines by a quoted
        // line break has the wrong field count; it is left out rather than guessed at.
        const std::optional<std::int64_t> time_us =
            fields && qsizetype(fields->size()) == data.header.size()
                ? row_time_us((*fields)[size_t(time_column)])
                : std::nullopt;
        if (!time_us) {
            ++data.malformed;
            continue;
        }
        if (data.keys.isEmpty()) {
            data.first_us = *time_us;
            data.first_time = QString::fromStdString((*fields)[size_t(time_column)]);
        }
        const double key = double(*time_us - data.first_us) / 1e6;
        if (!data.keys.isEmpty() && key < data.keys.back()) data.sorted = false;
        data.keys.push_back(key);
        for (size_t s = 0; s < SERIES.size(); ++s)
            data.values[s].push_back(data.column[s] < 0 ? NaN
                                                        : field_value((*fields)[data.column[s]]));
    }
    if (file.error() != QFileDevice::NoError)
        return QStringLiteral("读取波形文件失败 %1: %2").arg(path, file.errorString());
    if (data.malformed > 0)
        qCInfo(lc_chart) << "test chart: skipped" << data.malformed << "malformed lines of" << path;
    return std::nullopt;
}

QCPRange padded(double low, double high) {
    if (!(low <= high)) return QCPRange(-1.0, 1.0);  // no value at all
    if (high - low < 1e-9) {
        const double half = std::max(1.0, std::abs(low) * 0.1);
        return QCPRange(low - half, high + half);
    }
    const double pad = (high - low) * 0.06;
    return QCPRange(low - pad, high + pad);
}

struct Plots {
    std::array<QCPAxisRect*, PLOT_COUNT> rects{};
};

void lay_out(QCustomPlot& plot) {
    plot.plotLayout()->update(QCPLayoutElement::upPreparation);
    plot.plotLayout()->update(QCPLayoutElement::upMargins);
    plot.plotLayout()->update(QCPLayoutElement::upLayout);
}

Plots build_plots(QCustomPlot& plot, const WaveData& data, const QString& title,
                  const QString& subtitle) {
    plot.setAutoAddPlottableToLegend(false);
    plot.setAntialiasedElements(QCP::aeAll);
    plot.setBackground(Qt::white);
    plot.plotLayout()->clear();
    plot.plotLayout()->setRowSpacing(4);

    QFont title_font = plot.font();
    title_font.setPointSize(15);
    title_font.setBold(true);
    plot.plotLayout()->addElement(0, 0, new QCPTextElement(&plot, title, title_font));
    QFont subtitle_font = plot.font();
    subtitle_font.setPointSize(10);
    auto* sub = new QCPTextElement(&plot, subtitle, subtitle_font);
    sub->setTextColor(QColor(QStringLiteral("#555555")));
    plot.plotLayout()->addElement(1, 0, sub);

    const double pen_width =
        data.keys.size() > DENSE_CURVE_ROWS ? DENSE_CURVE_PEN_WIDTH : CURVE_PEN_WIDTH;
    QFont label_font = plot.font();
    label_font.setPointSize(11);
    QFont tick_font = plot.font();
    tick_font.setPointSize(9);

    double x_low = 0.0, x_high = 0.0;
    if (!data.keys.isEmpty()) {
        const auto [lo, hi] = std::minmax_element(data.keys.begin(), data.keys.end());
        x_low = *lo;
        x_high = *hi;
    }
    if (x_high - x_low <= 0.0) {
        x_low -= 0.5;
        x_high += 0.5;
    }

    Plots plots;
    auto* margins = new QCPMarginGroup(&plot);
    for (int p = 0; p < PLOT_COUNT; ++p) {
        auto* rect = new QCPAxisRect(&plot);
        plots.rects[size_t(p)] = rect;
        plot.plotLayout()->addElement(2 + p, 0, rect);
        rect->setMarginGroup(QCP::msLeft | QCP::msRight, margins);
        rect->setBackground(QColor(QStringLiteral("#fbfbfb")));
        QCPAxis* x = rect->axis(QCPAxis::atBottom);
        QCPAxis* y = rect->axis(QCPAxis::atLeft);
        for (QCPAxis* axis : {x, y}) {
            axis->setTickLabelFont(tick_font);
            axis->setLabelFont(label_font);
            axis->grid()->setPen(QPen(QColor(0, 0, 0, 40), 1, Qt::DotLine));
        }
        y->setLabel(AXIS_LABELS[size_t(p)]);
        x->setRange(x_low, x_high);
        const bool bottom = p == PLOT_COUNT - 1;
        x->setTickLabels(bottom);
        if (bottom) x->setLabel(QStringLiteral("时间 (s)"));

        auto* legend = new QCPLegend;
        rect->insetLayout()->addElement(legend, Qt::AlignTop | Qt::AlignRight);
        legend->setLayer(QStringLiteral("legend"));
        legend->setFont(tick_font);
        legend->setBrush(QColor(255, 255, 255, 220));
        legend->setBorderPen(QPen(QColor(0, 0, 0, 80)));

        double low = std::numeric_limits<double>::infinity();
        double high = -low;
        for (size_t s = 0; s < SERIES.size(); ++s) {
            if (SERIES[s].plot != p || data.column[s] < 0) continue;
            QCPGraph* graph = plot.addGraph(x, y);
            graph->setPen(QPen(QColor(QString::fromLatin1(SERIES[s].color)), pen_width,
                               SERIES[s].dashed ? Qt::DashLine : Qt::SolidLine));
            graph->setName(QString::fromUtf8(SERIES[s].legend));
            graph->addToLegend(legend);
            graph->setData(data.keys, data.values[s], data.sorted);
            for (double v : data.values[s]) {
                if (std::isnan(v)) continue;
                low = std::min(low, v);
                high = std::max(high, v);
            }
        }
        y->setRange(padded(low, high));
        if (legend->itemCount() == 0) legend->setVisible(false);
        if (!(low <= high)) {
            auto* note = new QCPItemText(&plot);
            note->setClipAxisRect(rect);
            note->position->setType(QCPItemPosition::ptAxisRectRatio);
            note->position->setAxisRect(rect);
            note->position->setCoords(0.5, 0.5);
            note->setText(QStringLiteral("此文件没有这一项的数据"));
            note->setColor(QColor(QStringLiteral("#888888")));
            note->setFont(label_font);
        }
    }
    return plots;
}

struct MarkedEvent {
    double key;
    QString name;
};

// Vertical lines through every plot and the names in rows above the top plot, a label moved
// down a row when it would overlap one already placed.
void mark_events(QCustomPlot& plot, const Plots& plots, const std::vector<MarkedEvent>& events) {
    if (events.empty()) return;
    QCPAxisRect* top = plots.rects[0];
    std::vector<QCPItemStraightLine*> top_lines;
    for (const MarkedEvent& event : events) {
        for (QCPAxisRect* rect : plots.rects) {
            auto* line = new QCPItemStraightLine(&plot);
            line->setClipAxisRect(rect);
            line->setPen(QPen(EVENT_COLOR, 1.4, Qt::DashLine));
            for (QCPItemPosition* point : {line->point1, line->point2}) {
                point->setAxes(rect->axis(QCPAxis::atBottom), rect->axis(QCPAxis::atLeft));
                point->setAxisRect(rect);
            }
            line->point1->setCoords(event.key, 0.0);
            line->point2->setCoords(event.key, 1.0);
            if (rect == top) top_lines.push_back(line);
        }
    }

    QFont font = plot.font();
    font.setPointSize(10);
    const QFontMetrics metrics(font);
    const QMargins padding(5, 2, 5, 2);
    const int row_height = metrics.height() + padding.top() + padding.bottom() + 4;

    // The horizontal places do not depend on how many label rows there will be.
    lay_out(plot);
    QCPAxis* x = top->axis(QCPAxis::atBottom);
    const double width = plot.viewport().width();
    struct Placed {
        size_t event;
        double offset;  // label centre minus the line's x, px
        int row;
    };
    std::vector<size_t> order(events.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return events[a].key < events[b].key; });
    std::vector<double> row_ends;
    std::vector<Placed> placed;
    for (size_t i : order) {
        const double line_x = x->coordToPixel(events[i].key);
        const double label_width =
            metrics.horizontalAdvance(events[i].name) + padding.left() + padding.right();
        const double left =
            std::clamp(line_x - label_width / 2, 2.0, std::max(2.0, width - 2 - label_width));
        size_t row = 0;
        while (row < row_ends.size() && row_ends[row] + EVENT_LABEL_GAP > left) ++row;
        if (row == row_ends.size()) {
            if (row_ends.size() < size_t(EVENT_LEVELS_MAX)) {
                row_ends.push_back(0.0);
            } else {
                row = size_t(std::min_element(row_ends.begin(), row_ends.end()) - row_ends.begin());
            }
        }
        row_ends[row] = left + label_width;
        placed.push_back({i, left + label_width / 2 - line_x, int(row)});
    }

    const int band = int(row_ends.size()) * row_height + 6;
    top->setMinimumMargins(QMargins(0, band, 0, 0));
    lay_out(plot);
    const double band_top = top->top() - band;
    for (const Placed& p : placed) {
        QCPItemStraightLine* line = top_lines[p.event];
        auto* label = new QCPItemText(&plot);
        label->setLayer(QStringLiteral("legend"));  // over the leads of the labels above
        label->setClipToAxisRect(false);
        label->setText(events[p.event].name);
        label->setFont(font);
        label->setColor(EVENT_COLOR);
        label->setPadding(padding);
        label->setBrush(QColor(255, 255, 255, 235));
        label->setPen(QPen(EVENT_COLOR, 1));
        label->setPositionAlignment(Qt::AlignTop | Qt::AlignHCenter);
        label->position->setTypeX(QCPItemPosition::ptAbsolute);
        label->position->setTypeY(QCPItemPosition::ptAbsolute);
        label->position->setParentAnchorX(line->point1);
        label->position->setCoords(p.offset, band_top + 2 + p.row * row_height);

        // A thin lead from the label down to the top plot, where the dashed line begins.
        auto* lead = new QCPItemLine(&plot);
        lead->setClipToAxisRect(false);
        lead->setPen(QPen(EVENT_COLOR, 1));
        lead->start->setParentAnchor(label->bottom);
        lead->start->setCoords(-p.offset, 0);
        lead->end->setTypeX(QCPItemPosition::ptAbsolute);
        lead->end->setTypeY(QCPItemPosition::ptAbsolute);
        lead->end->setParentAnchorX(line->point1);
        lead->end->setCoords(0, top->top());
    }
}

}  // namespace

ChartResult write_test_chart(const QString& wave_csv, const std::vector<ChartEvent>& events,
                             const QString& png_path, const QString& title) {
    ChartResult result;
    WaveData data;
    if (std::optional<QString> reason = read_wave(wave_csv, data)) {
        result.error = failure(*reason);
        return result;
    }
    result.rows = int(data.keys.size());
    if (data.keys.isEmpty()) {
        result.error = failure(TEST_CHART_NO_DATA);
        return result;
    }

    const auto [first_key, last_key] = std::minmax_element(data.keys.begin(), data.keys.end());
    std::vector<MarkedEvent> marked;
    for (const ChartEvent& event : events) {
        const std::optional<std::int64_t> at = row_time_us(event.time);
        const double key = at ? double(*at - data.first_us) / 1e6 : NaN;
        if (!(key >= *first_key && key <= *last_key)) {
            qCInfo(lc_chart) << "test chart: event" << event.name << "at" << event.time
                             << "lies outside the recording";
            continue;
        }
        marked.push_back({key, event.name});
    }
    result.events_marked = int(marked.size());

    QString subtitle = QStringLiteral("起始 %1    时长 %2 s    %3 行    标记事件 %4 个")
                           .arg(data.first_time)
                           .arg(*last_key - *first_key, 0, 'f', 3)
                           .arg(result.rows)
                           .arg(result.events_marked);
    if (data.malformed > 0)
        subtitle += QStringLiteral("    跳过无法解析的行 %1").arg(data.malformed);
    subtitle += QStringLiteral("    %1").arg(QFileInfo(wave_csv).fileName());

    QCustomPlot plot;
    plot.resize(TEST_CHART_WIDTH, TEST_CHART_HEIGHT);
    plot.setViewport(QRect(0, 0, TEST_CHART_WIDTH, TEST_CHART_HEIGHT));
    const Plots plots = build_plots(plot, data, title, subtitle);
    mark_events(plot, plots, marked);

    const QPixmap picture = plot.toPixmap(TEST_CHART_WIDTH, TEST_CHART_HEIGHT, 1.0);
    QSaveFile out(png_path);
    if (picture.isNull() || !out.open(QIODevice::WriteOnly) || !picture.save(&out, "PNG") ||
        !out.commit()) {
        result.error = failure(QStringLiteral("无法写入 %1: %2").arg(png_path, out.errorString()));
        return result;
    }
    return result;
}
