// Statistics and automatic dynamometer events of a complete recording, fed with synthetic wave
// rows: each event at its row and limit, once per cycle, a whole load-stall-release test with
// its exact texts, and the summary lines of peaks, ranges, codes and modes.
#include <QDateTime>
#include <QtTest>
#include <limits>
#include <optional>

#include "recording/test_statistics.h"

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The values the detector looks at; everything else of the record stays at its default.
struct Row {
    double speed = 0.0;
    std::optional<double> iq;
    std::optional<double> iq_target;
    double torque = 0.0;
};
using Rows = QList<Row>;

StatusRecord status(const Row& row) {
    StatusRecord s;
    s.vel = row.speed;
    s.iq_actual = row.iq;
    s.iq_target = row.iq_target;
    s.torq = row.torque;
    return s;
}

// A full record for the statistics: mode, codes, counters, position and temperature too.
StatusRecord status(double vel, double iq, double iq_target, double torq, double pos,
                    std::optional<double> temperature, int mode, int err, int rec, int tec) {
    StatusRecord s;
    s.vel = vel;
    s.iq_actual = iq;
    s.iq_target = iq_target;
    s.torq = torq;
    s.pos = pos;
    s.temperature = temperature;
    s.mode = mode;
    s.err = err;
    s.rec = rec;
    s.tec = tec;
    return s;
}

// Row times as the wave recording writes them, 50 ms apart.
QString row_time(int index) {
    return QDateTime(QDate(2026, 12, 15), QTime(10, 0))
        .addMSecs(50 * index)
        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

// Feeds rows timed "r0", "r1", ... and lists each emitted event as "r<i> 第<n>轮 <name>",
// checking on the way that every event's text and line hold together.
QStringList run(TestStatistics& stats, const Rows& rows) {
    QStringList seen;
    for (int i = 0; i < rows.size(); ++i) {
        const QString time = QStringLiteral("r%1").arg(i);
        for (const TestEvent& event : stats.update(status(rows[i]), time)) {
            const QStringList parts = event.text.split(QStringLiteral("；"));
            if (parts.size() != 4 || parts[0] != QStringLiteral("自动判断") ||
                parts[2] != event.name || event.line != time + QLatin1Char(' ') + event.text)
                return {QStringLiteral("malformed event: ") + event.line};
            seen << time + QLatin1Char(' ') + parts[1] + QLatin1Char(' ') + event.name;
        }
    }
    return seen;
}

QString at(int row, int cycle, const char* name) {
    return QStringLiteral("r%1 第%2轮 %3").arg(row).arg(cycle).arg(QString::fromUtf8(name));
}

using Temperatures = QList<std::optional<double>>;

}  // namespace

Q_DECLARE_METATYPE(Rows)
Q_DECLARE_METATYPE(Temperatures)

class TestTestStatistics : public QObject {
    Q_OBJECT
  private slots:
    void detector_data() {
        QTest::addColumn<Rows>("rows");
        QTest::addColumn<QStringList>("expected");

        const Row run5{5.0, 1.0, 1.2};     // turning freely at 5 rad/s, 1.2 A commanded
        const Row stalled{0.2, 1.1, 1.2};  // standing under load

        // Stall
        QTest::newRow("stall after exactly 3 rows")
            << Rows{run5, stalled, stalled, stalled} << QStringList{at(3, 1, AUTO_EVENT_STALL)};
        QTest::newRow("stall once per cycle")
            << Rows{run5, stalled, stalled, stalled, stalled, stalled, stalled}
            << QStringList{at(3, 1, AUTO_EVENT_STALL)};
        QTest::newRow("two stalled rows and a faster one restart the count")
            << Rows{run5, stalled, stalled, {0.6, 1.1, 1.2}, stalled, stalled, stalled}
            << QStringList{at(3, 1, AUTO_EVENT_LOAD), at(6, 1, AUTO_EVENT_STALL)};
        QTest::newRow("two stalled rows and a light one restart the count")
            << Rows{run5, stalled, stalled, {0.2, 0.3, 0.9}, stalled, stalled, stalled}
            << QStringList{at(6, 1, AUTO_EVENT_STALL)};
        QTest::newRow("stall on every limit")
            << Rows{{3.0, 1.0, 1.0}, {0.5, 1.0, 1.0}, {0.5, 1.0, 1.0}, {0.5, 1.0, 1.0}}
            << QStringList{at(3, 1, AUTO_EVENT_STALL)};
        QTest::newRow("stall needs Iq* 1 A") << Rows{{5.0, 1.0, 0.99},
                                                     {0.2, 1.0, 0.99},
                                                     {0.2, 1.0, 0.99},
                                                     {0.2, 1.0, 0.99},
                                                     {0.2, 1.0, 0.99}}
                                             << QStringList{};
        QTest::newRow("stall just above 0.5 rad/s is no stall")
            << Rows{run5, {0.51, 1.1, 1.2}, {0.51, 1.1, 1.2}, {0.51, 1.1, 1.2}}
            << QStringList{at(1, 1, AUTO_EVENT_LOAD)};
        QTest::newRow("cycle never above 3 rad/s: nothing however high the current")
            << Rows{{2.99, 10.0, 10.0}, {1.0, 10.0, 10.0}, {0.2, 10.0, 10.0}, {0.2, 10.0, 10.0},
                    {0.2, 10.0, 10.0},  {0.0, 1.0, 10.0},  {0.0, 1.0, 10.0},  {2.99, 1.0, 10.0}}
            << QStringList{};
        QTest::newRow("free run at light load")
            << Rows{{0.0, 0.1, 0.2}, {2.0, 0.3, 0.4}, {5.0, 0.4, 0.5}, {3.9, 0.4, 0.5},
                    {0.2, 0.4, 0.5}, {0.2, 0.4, 0.5}, {0.2, 0.4, 0.5}}
            << QStringList{};
        QTest::newRow("noise around the cruising speed") << Rows{run5,
                                                                 {4.5, 1.0, 1.2},
                                                                 {5.1, 1.0, 1.2},
                                                                 {0.3, 1.0, 1.2},
                                                                 {4.2, 1.0, 1.2},
                                                                 {0.2, 1.0, 1.2},
                                                                 {0.4, 1.0, 1.2},
                                                                 {4.9, 1.0, 1.2},
                                                                 {0.1, 1.0, 1.2}}
                                                         << QStringList{};
        QTest::newRow("negative speeds and currents count by magnitude")
            << Rows{{-5.0, -1.0, -1.2},
                    {-3.9, -1.0, -1.2},
                    {-0.2, -1.1, -1.2},
                    {-0.2, -1.1, -1.2},
                    {-0.2, -1.1, -1.2}}
            << QStringList{at(1, 1, AUTO_EVENT_LOAD), at(4, 1, AUTO_EVENT_STALL)};

        // Load, cycle peak 5.0 rad/s and Iq* 1.2 A: the limit is 4.0 rad/s
        QTest::newRow("load at 3.9")
            << Rows{run5, {3.9, 1.0, 1.2}} << QStringList{at(1, 1, AUTO_EVENT_LOAD)};
        QTest::newRow("load at 4.0")
            << Rows{run5, {4.0, 1.0, 1.2}} << QStringList{at(1, 1, AUTO_EVENT_LOAD)};
        QTest::newRow("no load at 4.1") << Rows{run5, {4.1, 1.0, 1.2}} << QStringList{};
        QTest::newRow("no load at 0.5") << Rows{run5, {0.5, 1.0, 1.2}} << QStringList{};
        QTest::newRow("load needs Iq* 1 A") << Rows{run5, {3.9, 1.0, 0.99}} << QStringList{};
        QTest::newRow("load with Iq* exactly 1 A")
            << Rows{run5, {3.9, 1.0, 1.0}} << QStringList{at(1, 1, AUTO_EVENT_LOAD)};
        QTest::newRow("load once per cycle")
            << Rows{run5, {3.9, 1.0, 1.2}, {3.0, 1.0, 1.2}, {2.0, 1.0, 1.2}, {3.5, 1.0, 1.2}}
            << QStringList{at(1, 1, AUTO_EVENT_LOAD)};

        // Collapse
        const Row held{0.1, 2.4, 2.5};       // stalled, the current follows
        const Row collapsed{0.1, 1.5, 2.5};  // stalled, Iq exactly 60 % of Iq*
        QTest::newRow("collapse on 2 rows at 60 %")
            << Rows{run5, held, held, held, collapsed, collapsed, collapsed, collapsed}
            << QStringList{at(3, 1, AUTO_EVENT_STALL), at(5, 1, AUTO_EVENT_COLLAPSE)};
        QTest::newRow("no collapse just above 60 %")
            << Rows{run5, held, held, held, {0.1, 1.51, 2.5}, {0.1, 1.51, 2.5}, {0.1, 1.51, 2.5}}
            << QStringList{at(3, 1, AUTO_EVENT_STALL)};
        QTest::newRow("collapse with Iq* exactly 1.5 A")
            << Rows{{5.0, 1.0, 1.5}, {0.1, 1.4, 1.5}, {0.1, 1.4, 1.5},
                    {0.1, 1.4, 1.5}, {0.1, 0.5, 1.5}, {0.1, 0.5, 1.5}}
            << QStringList{at(3, 1, AUTO_EVENT_STALL), at(5, 1, AUTO_EVENT_COLLAPSE)};
        QTest::newRow("collapse needs Iq* 1.5 A") << Rows{{5.0, 1.0, 1.49},
                                                          {0.1, 0.1, 1.49},
                                                          {0.1, 0.1, 1.49},
                                                          {0.1, 0.1, 1.49},
                                                          {0.1, 0.1, 1.49}}
                                                  << QStringList{at(3, 1, AUTO_EVENT_STALL)};
        QTest::newRow("single collapsed rows do not count")
            << Rows{run5, held, held, held, collapsed, held, collapsed, held, collapsed}
            << QStringList{at(3, 1, AUTO_EVENT_STALL)};
        QTest::newRow("collapse needs the shaft stalled")
            << Rows{run5, {0.6, 1.0, 2.5}, {0.6, 1.0, 2.5}, {0.6, 1.0, 2.5}}
            << QStringList{at(1, 1, AUTO_EVENT_LOAD)};
        QTest::newRow("collapse ahead of the stall latch")
            << Rows{run5, collapsed, collapsed, collapsed}
            << QStringList{at(2, 1, AUTO_EVENT_COLLAPSE), at(3, 1, AUTO_EVENT_STALL)};
        QTest::newRow("stall and collapse on one row, stall first")
            << Rows{run5, held, collapsed, collapsed}
            << QStringList{at(3, 1, AUTO_EVENT_STALL), at(3, 1, AUTO_EVENT_COLLAPSE)};

        // Release
        QTest::newRow("release starts cycle 2 at the release speed")
            << Rows{run5,
                    stalled,
                    stalled,
                    stalled,
                    {3.0, 0.5, 0.6},  // release, cycle 1; the new cycle peak is 3.0
                    {2.6, 1.0, 1.2},  // above 80 % of 3.0
                    {2.3, 1.0, 1.2},  // below it
                    stalled,
                    stalled,
                    stalled,
                    {3.5, 0.5, 0.6}}
            << QStringList{at(3, 1, AUTO_EVENT_STALL), at(4, 1, AUTO_EVENT_RELEASE),
                           at(6, 2, AUTO_EVENT_LOAD), at(9, 2, AUTO_EVENT_STALL),
                           at(10, 2, AUTO_EVENT_RELEASE)};
        QTest::newRow("no release below 3 rad/s")
            << Rows{run5, stalled, stalled, stalled, {2.99, 0.5, 0.6}, stalled, stalled, stalled}
            << QStringList{at(3, 1, AUTO_EVENT_STALL)};
        QTest::newRow("no release without a stall")
            << Rows{run5, {3.9, 1.0, 1.2}, run5, {0.6, 1.0, 1.2}, run5}
            << QStringList{at(1, 1, AUTO_EVENT_LOAD)};
        QTest::newRow("release clears every latch")
            << Rows{run5,
                    held,
                    held,
                    held,
                    collapsed,
                    collapsed,  // cycle 1 complete
                    {5.0, 1.0, 2.5},
                    {3.9, 1.0, 2.5},
                    held,
                    collapsed,
                    collapsed}
            << QStringList{at(3, 1, AUTO_EVENT_STALL),   at(5, 1, AUTO_EVENT_COLLAPSE),
                           at(6, 1, AUTO_EVENT_RELEASE), at(7, 2, AUTO_EVENT_LOAD),
                           at(10, 2, AUTO_EVENT_STALL),  at(10, 2, AUTO_EVENT_COLLAPSE)};
        QTest::newRow("load and release on one row, load first")
            << Rows{run5,           stalled,         stalled,
                    stalled,        {3.5, 1.0, 1.2},  // below 80 % of 5.0, above 3.0
                    {2.7, 1.0, 1.2}}                  // below 80 % of the new peak 3.5
            << QStringList{at(3, 1, AUTO_EVENT_STALL), at(4, 1, AUTO_EVENT_LOAD),
                           at(4, 1, AUTO_EVENT_RELEASE), at(5, 2, AUTO_EVENT_LOAD)};

        // Rows without the values
        QTest::newRow("absent Iq* is no load") << Rows{{5.0, 1.0, std::nullopt},
                                                       {3.9, 1.0, std::nullopt},
                                                       {0.2, 1.0, std::nullopt},
                                                       {0.2, 1.0, std::nullopt},
                                                       {0.2, 1.0, std::nullopt}}
                                               << QStringList{};
        QTest::newRow("a NaN row restarts the stall count")
            << Rows{run5, stalled, stalled, {NaN, NaN, NaN}, stalled, stalled, stalled}
            << QStringList{at(6, 1, AUTO_EVENT_STALL)};
        QTest::newRow("rows after a NaN speed still raise the cycle peak")
            << Rows{{2.0, 1.0, 1.2}, {NaN, 1.0, 1.2}, {3.0, 1.0, 1.2}, stalled, stalled, stalled}
            << QStringList{at(5, 1, AUTO_EVENT_STALL)};
    }
    void detector() {
        QFETCH(Rows, rows);
        QFETCH(QStringList, expected);
        TestStatistics stats;
        QCOMPARE(run(stats, rows), expected);

        // The record lists the same events, and the summary section lists their lines.
        QStringList lines;
        for (const TestEvent& event : stats.record().events) lines << event.line;
        QCOMPARE(qsizetype(lines.size()), expected.size());
        if (expected.isEmpty())
            QCOMPARE(stats.event_lines(),
                     QStringList{QStringLiteral("未识别到（不影响高速故障瞬态判定）")});
        else
            QCOMPARE(stats.event_lines(), lines);
    }

    void dynamometer_test() {
        struct Step {
            StatusRecord record;
            QStringList events;  // the texts this row emits
        };
        const QList<Step> steps = {
            // free run up to 5 rad/s
            {status(0.0, 0.05, 0.0, 0.0, 0.1, 35.0, 5, 0, 0, 0), {}},
            {status(2.5, 0.3, 0.4, 0.12, 0.15, 35.5, 2, 0, 0, 0), {}},
            {status(5.0, 0.4, 0.5, 0.16, 0.2, 36.0, 2, 0, 1, 0), {}},
            {status(5.0, 0.6, 1.2, 0.25, 0.3, std::nullopt, 2, 0, 1, 0), {}},
            // the dynamometer loads the shaft
            {status(3.5, 1.3, 1.4, 0.52, 0.35, 37.0, 2, 0, 0, 2),
             {"自动判断；第1轮；负载明显增加；speed=3.500rad/s, peak=5.000rad/s, "
              "Iq=1.300/1.400A"}},
            {status(0.3, 1.9, 2.0, 0.76, 0.36, 38.0, 2, 0, 0, 0), {}},
            {status(0.1, 2.0, 2.0, 0.8, 0.36, 39.0, 2, 0, 0, 0), {}},
            {status(0.0, 2.1, 2.0, 0.84, 0.36, 40.0, 2, 0x0010, 0, 0),
             {"自动判断；第1轮；输出轴堵转；speed=0.000rad/s, Iq=2.100/2.000A"}},
            // the current collapses while stalled
            {status(0.0, 1.0, 2.0, 0.4, 0.36, 41.5, 2, 0x0010, 0, 0), {}},
            {status(0.05, 0.8, 2.0, 0.32, 0.36, 41.0, 2, 0x0200, 3, 7),
             {"自动判断；第1轮；堵转时Iq跌落；speed=0.050rad/s, Iq=0.800/2.000A, ratio=0.400"}},
            // released
            {status(4.0, 0.5, 0.6, 0.2, 0.5, 40.5, 2, 0, 0, 0),
             {"自动判断；第1轮；测功机释放后恢复转动；speed=4.000rad/s, Iq=0.500/0.600A"}},
            // second cycle, turning backwards
            {status(-5.0, -0.4, -1.1, -0.16, 0.4, 40.0, 3, 0, 0, 0), {}},
            {status(-3.0, -1.2, -1.3, -0.48, 0.3, 39.5, 3, 0, 5, 0),
             {"自动判断；第2轮；负载明显增加；speed=3.000rad/s, peak=5.000rad/s, "
              "Iq=1.200/1.300A"}},
            {status(-0.2, -2.05, -2.2, -0.85, 0.25, 39.0, 3, 0x0010, 0, 0), {}},
            {status(NaN, NaN, NaN, NaN, 0.25, NaN, 3, 0, 0, 0), {}},
            {status(-0.2, -2.05, -2.2, -0.5, 0.2, 38.5, 3, 0, 0, 0), {}},
            {status(-0.1, -2.05, -2.2, -0.5, 0.2, 38.5, 3, 0x00A1, 0, 0), {}},
            {status(0.0, 2.1, 2.2, 0.5, 0.3, 38.5, 3, 0, 0, 0),
             {"自动判断；第2轮；输出轴堵转；speed=0.000rad/s, Iq=2.100/2.200A"}},
        };

        TestStatistics stats;
        QStringList all;
        for (int i = 0; i < steps.size(); ++i) {
            QStringList texts;
            for (const TestEvent& event : stats.update(steps[i].record, row_time(i))) {
                QCOMPARE(event.line, row_time(i) + QLatin1Char(' ') + event.text);
                QVERIFY2(
                    event.text.contains(QStringLiteral("；") + event.name + QStringLiteral("；")),
                    qPrintable(event.text));
                texts << event.text;
                all << event.line;
            }
            QCOMPARE(texts, steps[i].events);
        }

        const QStringList expected_events = {
            "2026-12-15 10:00:00.200 自动判断；第1轮；负载明显增加；speed=3.500rad/s, "
            "peak=5.000rad/s, Iq=1.300/1.400A",
            "2026-12-15 10:00:00.350 自动判断；第1轮；输出轴堵转；speed=0.000rad/s, "
            "Iq=2.100/2.000A",
            "2026-12-15 10:00:00.450 自动判断；第1轮；堵转时Iq跌落；speed=0.050rad/s, "
            "Iq=0.800/2.000A, ratio=0.400",
            "2026-12-15 10:00:00.500 自动判断；第1轮；测功机释放后恢复转动；speed=4.000rad/s, "
            "Iq=0.500/0.600A",
            "2026-12-15 10:00:00.600 自动判断；第2轮；负载明显增加；speed=3.000rad/s, "
            "peak=5.000rad/s, Iq=1.200/1.300A",
            "2026-12-15 10:00:00.850 自动判断；第2轮；输出轴堵转；speed=0.000rad/s, "
            "Iq=2.100/2.200A",
        };
        QCOMPARE(all, expected_events);
        QCOMPARE(stats.event_lines(), expected_events);

        const QStringList expected_statistics = {
            "实际Iq绝对值峰值_A: 2.100000",
            "实际Iq峰值时间: 2026-12-15 10:00:00.850",  // equal to row 7, the later row wins
            "目标Iq绝对值峰值_A: 2.200000",
            "输出速度绝对值峰值_rad_s: 5.000000",
            "速度峰值时间: 2026-12-15 10:00:00.550",  // -5.0 after two rows of 5.0
            "模型估算输出转矩绝对值峰值_Nm: 0.850000",
            "最高MCU温度_C: 41.5",
            "最低MCU温度_C: 35.0",
            "最大REC/TEC: 5/7",
            "出现过的故障码: 0x0010, 0x00A1, 0x0200",
            "出现过的运行模式: 2, 3, 5",
            "记录期间位置变化_rad: 0.19999999999999998",  // 0.3 - 0.1 in doubles
        };
        QCOMPARE(stats.statistics_lines(), expected_statistics);

        const TestStatisticsRecord& r = stats.record();
        QCOMPARE(r.cycle, 2);
        QCOMPARE(r.cycle_peak_speed, 5.0);
        QVERIFY(r.load_latched);
        QVERIFY(r.stall_latched);
        QVERIFY(!r.collapse_latched);
        QCOMPARE(r.stall_samples, 3);
        QCOMPARE(r.first_position, std::optional<double>(0.1));
        QCOMPARE(r.last_position, std::optional<double>(0.3));
        QCOMPARE(r.fault_codes, (std::set<int>{0x0010, 0x00A1, 0x0200}));
        QCOMPARE(r.modes, (std::set<int>{2, 3, 5}));

        // A new recording starts from nothing and counts cycles from 1 again.
        stats.reset();
        QCOMPARE(stats.statistics_lines(), TestStatistics().statistics_lines());
        QCOMPARE(stats.event_lines(), TestStatistics().event_lines());
        QCOMPARE(stats.record().cycle, 1);
        QCOMPARE(stats.record().cycle_peak_speed, 0.0);
        QVERIFY(!stats.record().stall_latched);
        QCOMPARE(stats.record().stall_samples, 0);
        const Row stalled{0.2, 1.1, 1.2};
        QCOMPARE(run(stats, {{5.0, 1.0, 1.2}, stalled, stalled, stalled}),
                 QStringList{at(3, 1, AUTO_EVENT_STALL)});
    }

    void statistics_without_rows() {
        const QStringList expected = {
            "实际Iq绝对值峰值_A: 0.000000",
            "实际Iq峰值时间: ",
            "目标Iq绝对值峰值_A: 0.000000",
            "输出速度绝对值峰值_rad_s: 0.000000",
            "速度峰值时间: ",
            "模型估算输出转矩绝对值峰值_Nm: 0.000000",
            "最高MCU温度_C: 无数据",
            "最低MCU温度_C: 无数据",
            "最大REC/TEC: 0/0",
            "出现过的故障码: 无",
            "出现过的运行模式: 无数据",
            "记录期间位置变化_rad: 无数据",
        };
        TestStatistics stats;
        QCOMPARE(stats.statistics_lines(), expected);
        QCOMPARE(stats.event_lines(),
                 QStringList{QStringLiteral("未识别到（不影响高速故障瞬态判定）")});
    }

    // The first six summary lines (peaks and their times) after rows timed "r0", "r1", ...
    void peaks_data() {
        QTest::addColumn<Rows>("rows");
        QTest::addColumn<QStringList>("expected");
        auto lines = [](const char* iq, const char* iq_time, const char* iq_target,
                        const char* speed, const char* speed_time, const char* torque) {
            return QStringList{QStringLiteral("实际Iq绝对值峰值_A: ") + iq,
                               QStringLiteral("实际Iq峰值时间: ") + iq_time,
                               QStringLiteral("目标Iq绝对值峰值_A: ") + iq_target,
                               QStringLiteral("输出速度绝对值峰值_rad_s: ") + speed,
                               QStringLiteral("速度峰值时间: ") + speed_time,
                               QStringLiteral("模型估算输出转矩绝对值峰值_Nm: ") + torque};
        };
        QTest::newRow("largest magnitudes")
            << Rows{{1.0, 0.5, 0.75, 0.1}, {-2.25, -1.5, -2.0, -0.3}, {0.5, 0.25, 1.0, 0.2}}
            << lines("1.500000", "r1", "2.000000", "2.250000", "r1", "0.300000");
        QTest::newRow("equal peaks take the later time")
            << Rows{{2.0, 1.0, 1.0, 0.1},
                    {1.0, 0.5, 1.0, 0.1},
                    {-2.0, -1.0, 1.0, 0.1},
                    {1.5, 0.75, 1.0, 0.1}}
            << lines("1.000000", "r2", "1.000000", "2.000000", "r2", "0.100000");
        QTest::newRow("a NaN row after the peaks changes nothing")
            << Rows{{2.0, 1.0, 1.0, 0.1}, {NaN, NaN, NaN, NaN}, {1.0, 0.5, 0.5, 0.05}}
            << lines("1.000000", "r0", "1.000000", "2.000000", "r0", "0.100000");
        QTest::newRow("a NaN first row does not stick")
            << Rows{{NaN, NaN, NaN, NaN},
                    {1.0, 0.5, 0.5, 0.05},
                    {NaN, NaN, NaN, NaN},
                    {0.5, 0.25, 0.25, 0.01}}
            << lines("0.500000", "r1", "0.500000", "1.000000", "r1", "0.050000");
        QTest::newRow("absent currents count as 0, standing still too")
            << Rows{{0.0, std::nullopt, std::nullopt, 0.0}, {0.0, std::nullopt, std::nullopt, 0.0}}
            << lines("0.000000", "r1", "0.000000", "0.000000", "r1", "0.000000");
        QTest::newRow("six decimals, rounded")
            << Rows{{3.14159265, 12.3456789, 0.0000004, 0.0000006}}
            << lines("12.345679", "r0", "0.000000", "3.141593", "r0", "0.000001");
    }
    void peaks() {
        QFETCH(Rows, rows);
        QFETCH(QStringList, expected);
        TestStatistics stats;
        for (int i = 0; i < rows.size(); ++i)
            stats.update(status(rows[i]), QStringLiteral("r%1").arg(i));
        QCOMPARE(stats.statistics_lines().mid(0, 6), expected);
    }

    void temperature_range_data() {
        QTest::addColumn<Temperatures>("temperatures");
        QTest::addColumn<QString>("highest");
        QTest::addColumn<QString>("lowest");
        using T = Temperatures;
        QTest::newRow("none") << T{std::nullopt, std::nullopt} << "无数据"
                              << "无数据";
        QTest::newRow("one") << T{std::nullopt, 36.0, std::nullopt} << "36.0"
                             << "36.0";
        QTest::newRow("range") << T{40.25, 38.0, std::nullopt, 45.5, 39.0} << "45.5"
                               << "38.0";
        QTest::newRow("below zero") << T{-5.0, 2.5, -12.125} << "2.5"
                                    << "-12.125";
        QTest::newRow("NaN first") << T{NaN, 30.0, 31.0} << "31.0"
                                   << "30.0";
        QTest::newRow("NaN only") << T{NaN} << "无数据"
                                  << "无数据";
    }
    void temperature_range() {
        QFETCH(Temperatures, temperatures);
        QFETCH(QString, highest);
        QFETCH(QString, lowest);
        TestStatistics stats;
        for (const std::optional<double>& t : temperatures)
            stats.update(status(1.0, 0.5, 0.5, 0.1, 0.0, t, 2, 0, 0, 0), QStringLiteral("t"));
        const QStringList lines = stats.statistics_lines();
        QCOMPARE(lines[6], QStringLiteral("最高MCU温度_C: ") + highest);
        QCOMPARE(lines[7], QStringLiteral("最低MCU温度_C: ") + lowest);
    }

    void counters_codes_modes_position() {
        TestStatistics stats;
        // vel, iq, iq*, torq, pos, temperature, mode, err, rec, tec
        stats.update(status(0.0, 0.0, 0.0, 0.0, -1.5, 30.0, 8, 0xBEEF, 2, 96), "t0");
        stats.update(status(0.0, 0.0, 0.0, 0.0, 7.25, 30.0, 0, 0, 127, 1), "t1");
        stats.update(status(0.0, 0.0, 0.0, 0.0, 2.0, 30.0, 8, 0x0001, 0, 0), "t2");
        stats.update(status(0.0, 0.0, 0.0, 0.0, 3.0, 30.0, 1, 0xBEEF, 0, 0), "t3");
        const QStringList lines = stats.statistics_lines();
        QCOMPARE(lines[8], QStringLiteral("最大REC/TEC: 127/96"));
        QCOMPARE(lines[9], QStringLiteral("出现过的故障码: 0x0001, 0xBEEF"));
        QCOMPARE(lines[10], QStringLiteral("出现过的运行模式: 0, 1, 8"));
        QCOMPARE(lines[11], QStringLiteral("记录期间位置变化_rad: 4.5"));

        // One row: no change, but a change it is.
        TestStatistics one;
        one.update(status(0.0, 0.0, 0.0, 0.0, 2.5, std::nullopt, 0, 0, 0, 0), "t0");
        QCOMPARE(one.statistics_lines()[10], QStringLiteral("出现过的运行模式: 0"));
        QCOMPARE(one.statistics_lines()[11], QStringLiteral("记录期间位置变化_rad: 0.0"));
        QCOMPARE(one.statistics_lines()[9], QStringLiteral("出现过的故障码: 无"));
    }
};

QTEST_MAIN(TestTestStatistics)
#include "test_test_statistics.moc"
