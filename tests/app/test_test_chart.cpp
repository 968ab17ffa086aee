// The test chart picture from a wave CSV: a recording written by the wave recorder drawn with
// its events, a hand-written file from another version with malformed lines and gaps, and the
// files that give no picture at all.
#include <QDateTime>
#include <QFile>
#include <QImage>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>
#include <climits>
#include <cmath>

#include "common/csv.h"
#include "recording/wave_recording.h"
#include "ui/test_chart.h"

namespace {

const QDateTime START(QDate(2026, 3, 5), QTime(14, 20, 0));
constexpr int ROW_MS = 20;

QString row_time(int row) {
    return START.addMSecs(qint64(row) * ROW_MS).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

// The curve colours of the chart.
const QColor POSITION(QStringLiteral("#2ca02c"));
const QColor SPEED(QStringLiteral("#1f77b4"));
const QColor IQ_ACTUAL(QStringLiteral("#ff7f0e"));
const QColor IQ_TARGET(QStringLiteral("#d62728"));

// Antialiased lines are paler than their pen, so a pixel belongs to a curve by its hue.
bool near(QRgb pixel, const QColor& color) {
    const QColor c = QColor::fromRgb(pixel);
    if (c.hsvSaturation() < 70) return false;
    const int difference = std::abs(c.hsvHue() - color.hsvHue());
    return std::min(difference, 360 - difference) <= 12;
}

// Where a colour is drawn: its bounding box, in pixels.
struct Extent {
    int left = INT_MAX, right = -1, top = INT_MAX, bottom = -1;
    int count = 0;
};

Extent extent(const QImage& image, const QColor& color, int from_x = 0, int to_x = INT_MAX) {
    Extent e;
    for (int y = 0; y < image.height(); ++y)
        for (int x = from_x; x < std::min(to_x, image.width()); ++x)
            if (near(image.pixel(x, y), color)) {
                e.left = std::min(e.left, x);
                e.right = std::max(e.right, x);
                e.top = std::min(e.top, y);
                e.bottom = std::max(e.bottom, y);
                ++e.count;
            }
    return e;
}

// The event lines are the only purple in the picture.
const QColor EVENT(QStringLiteral("#7b3fa0"));

// The x centres of the vertical purple lines that run through most of the picture's height.
QList<double> event_lines(const QImage& image) {
    QList<double> centres;
    int run_start = -1;
    for (int x = 0; x <= image.width(); ++x) {
        int count = 0;
        if (x < image.width())
            for (int y = 0; y < image.height(); ++y)
                count += near(image.pixel(x, y), EVENT) ? 1 : 0;
        const bool line = count > image.height() / 4;
        if (line && run_start < 0) run_start = x;
        if (!line && run_start >= 0) {
            centres << (run_start + x - 1) / 2.0;
            run_start = -1;
        }
    }
    return centres;
}

int distinct_colours(const QImage& image) {
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2) colours.insert(image.pixel(x, y));
    return int(colours.size());
}

// A dynamometer run: the speed ramps up under a rising Iq, the load stalls the shaft at a high
// Iq, then the load lets go and the shaft runs free. Iq is absent for a few rows.
constexpr int RAMP_ROWS = 100, STALL_ROWS = 50, RELEASE_ROWS = 50;
constexpr int ROWS = RAMP_ROWS + STALL_ROWS + RELEASE_ROWS;

WaveSample dyno_sample(int row, double& position) {
    WaveSample s;
    s.node = 1;
    s.record.mode = 2;
    s.target_velocity = 10.0;
    double iq = 0.0, iq_target = 0.0;
    if (row < RAMP_ROWS) {
        s.record.vel = 10.0 * row / RAMP_ROWS;
        iq = 0.2 + 0.8 * row / RAMP_ROWS;
        iq_target = 1.0;
    } else if (row < RAMP_ROWS + STALL_ROWS) {
        s.record.vel = 0.0;
        iq = iq_target = 2.5;
    } else {
        s.record.vel = 15.0 * std::exp(-(row - RAMP_ROWS - STALL_ROWS) / 10.0);
        iq = iq_target = 0.3;
    }
    position += s.record.vel * ROW_MS / 1000.0;
    s.record.pos = position;
    if (row < 160 || row >= 170) s.record.iq_actual = iq;
    s.record.iq_target = iq_target;
    s.speed_diag_source = "尚未收到";
    return s;
}

QString write_dyno_wave(const QString& path) {
    WaveRecorder recorder([] { return 0.0; });
    if (recorder.start(path.toStdString())) return {};
    double position = 0.0;
    for (int row = 0; row < ROWS; ++row)
        recorder.write(dyno_sample(row, position), row_time(row).toStdString());
    recorder.stop();
    return path;
}

bool write_file(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray wave_header_line() {
    std::string line(UTF8_BOM);
    for (size_t i = 0; i < wave_csv_header().size(); ++i) {
        if (i) line += ',';
        append_csv_field(line, wave_csv_header()[i]);
    }
    return QByteArray::fromStdString(line + "\r\n");
}

}  // namespace

class TestTestChart : public QObject {
    Q_OBJECT
  private slots:
    void recording_with_events() {
        QTemporaryDir dir;
        const QString wave = write_dyno_wave(dir.filePath("WAVE.csv"));
        QVERIFY(!wave.isEmpty());
        const QString png = dir.filePath(TEST_CHART_FILE_NAME);
        const std::vector<ChartEvent> events = {
            {row_time(RAMP_ROWS), QStringLiteral("堵转")},
            {row_time(RAMP_ROWS + STALL_ROWS), QStringLiteral("释放")},
            {START.addSecs(3600).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")),
             QStringLiteral("记录之后")},
        };

        const ChartResult result = write_test_chart(wave, events, png, QStringLiteral("测功测试"));

        QVERIFY2(!result.error, qPrintable(result.error.value_or(QString())));
        QCOMPARE(result.rows, ROWS);
        QCOMPARE(result.events_marked, 2);
        const QImage image(png);
        QVERIFY(!image.isNull());
        QCOMPARE(image.size(), QSize(TEST_CHART_WIDTH, TEST_CHART_HEIGHT));
        QVERIFY2(distinct_colours(image) > 50,
                 qPrintable(QString::number(distinct_colours(image))));

        // Three plots stacked: position on top, speed in the middle, Iq at the bottom.
        const Extent position = extent(image, POSITION);
        const Extent speed = extent(image, SPEED);
        const Extent iq = extent(image, IQ_ACTUAL);
        const Extent iq_target = extent(image, IQ_TARGET);
        for (const Extent& e : {position, speed, iq, iq_target}) QVERIFY(e.count > 50);
        QVERIFY(position.bottom < speed.top);
        QVERIFY(speed.bottom < iq.top);
        QVERIFY(speed.bottom < iq_target.top);

        // Each marked event a line at its time: the curves start at the first row's time on
        // the left and the speed curve ends at the last row's time on the right.
        const QList<double> lines = event_lines(image);
        QCOMPARE(lines.size(), 2);
        const double duration = (ROWS - 1) * ROW_MS / 1000.0;
        const double left = position.left, right = speed.right;
        for (int i = 0; i < 2; ++i) {
            const double seconds = (i == 0 ? RAMP_ROWS : RAMP_ROWS + STALL_ROWS) * ROW_MS / 1000.0;
            const double expected = left + (right - left) * seconds / duration;
            QVERIFY2(std::abs(lines[i] - expected) <= 4.0,
                     qPrintable(QStringLiteral("line %1 at %2, expected %3")
                                    .arg(i)
                                    .arg(lines[i])
                                    .arg(expected)));
        }
    }

    // A file an older version wrote by hand: other columns in another order, the speed under
    // its old name, no Iq; a few broken lines and a stretch without positions.
    void other_columns_malformed_lines_and_gaps() {
        QTemporaryDir dir;
        QByteArray text = QByteArray(UTF8_BOM.data(), qsizetype(UTF8_BOM.size())) +
                          "备注,实际速度_rad_s,时间,实际位置_rad\r\n";
        constexpr int rows = 150;
        for (int row = 0; row < rows; ++row) {
            const bool gap = row >= 50 && row < 100;
            text += QStringLiteral("\"a, b\",%1,%2,%3\r\n")
                        .arg(3.0 * std::sin(row / 10.0))
                        .arg(row_time(row))
                        .arg(gap ? QString() : QStringLiteral("5.0"))
                        .toUtf8();
            if (row == 20) text += "\"open quote,1.0," + row_time(row).toUtf8() + ",5.0\r\n";
            if (row == 30) text += "x,1.0\r\n";
            if (row == 40) text += "x,1.0,14:20:00,5.0\r\n";
            if (row == 60) text += "x,1.0,2026-02-30 14:20:00.000,5.0\r\n";
        }
        text += "x,1.0,2026-03-05 14:2";  // cut short by a crash
        const QString wave = dir.filePath("WAVE.csv");
        QVERIFY(write_file(wave, text));
        const QString png = dir.filePath(TEST_CHART_FILE_NAME);

        const ChartResult result = write_test_chart(wave, {}, png, QStringLiteral("旧文件"));

        QVERIFY2(!result.error, qPrintable(result.error.value_or(QString())));
        QCOMPARE(result.rows, rows);
        QCOMPARE(result.events_marked, 0);
        const QImage image(png);
        QCOMPARE(image.size(), QSize(TEST_CHART_WIDTH, TEST_CHART_HEIGHT));
        const Extent speed = extent(image, SPEED);
        QVERIFY(speed.count > 50);
        QCOMPARE(extent(image, IQ_ACTUAL).count, 0);
        QCOMPARE(extent(image, IQ_TARGET).count, 0);

        // The position is one level with a hole in the middle third, not a drop to zero. The
        // legend sits at the top right, so only the left part of the plot is looked at.
        const Extent position = extent(image, POSITION, 0, TEST_CHART_WIDTH * 3 / 4);
        QVERIFY(position.count > 50);
        QVERIFY(position.bottom < speed.top);
        QVERIFY2(position.bottom - position.top <= 6,
                 qPrintable(QStringLiteral("%1..%2").arg(position.top).arg(position.bottom)));
        const double third = (speed.right - position.left) / 3.0;
        QCOMPARE(extent(image, POSITION, int(position.left + third + 8),
                        int(position.left + 2 * third - 8))
                     .count,
                 0);
        QVERIFY(
            extent(image, POSITION, int(position.left + 2 * third + 8), int(speed.right)).count >
            50);
    }

    void no_picture_data() {
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("reason");
        const QByteArray bom(UTF8_BOM.data(), qsizetype(UTF8_BOM.size()));
        QTest::newRow("missing file")
            << false << QByteArray() << QStringLiteral("无法打开波形文件");
        QTest::newRow("empty file") << true << QByteArray() << QStringLiteral("波形文件没有表头");
        QTest::newRow("header only") << true << wave_header_line() << TEST_CHART_NO_DATA;
        QTest::newRow("only malformed rows") << true << wave_header_line() + "1,2,3\r\n\"open\r\n"
                                             << TEST_CHART_NO_DATA;
        QTest::newRow("no time column") << true << bom + "实际位置_rad\r\n1.0\r\n"
                                        << QStringLiteral("没有“时间”列");
        QTest::newRow("nothing to draw")
            << true << bom + "时间,备注\r\n" + row_time(0).toUtf8() + ",x\r\n"
            << QStringLiteral("没有位置、速度或Iq列");
    }
    void no_picture() {
        QFETCH(bool, exists);
        QFETCH(QByteArray, content);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        const QString wave = dir.filePath("WAVE.csv");
        if (exists) QVERIFY(write_file(wave, content));
        const QString png = dir.filePath(TEST_CHART_FILE_NAME);

        const ChartResult result =
            write_test_chart(wave, {{row_time(0), QStringLiteral("堵转")}}, png, QString());

        QVERIFY(result.error);
        QVERIFY2(result.error->startsWith(QStringLiteral("测试曲线生成失败: ")),
                 qPrintable(*result.error));
        QVERIFY2(result.error->contains(reason), qPrintable(*result.error));
        QCOMPARE(result.rows, 0);
        QCOMPARE(result.events_marked, 0);
        QVERIFY(!QFile::exists(png));
    }

    void unwritable_picture() {
        QTemporaryDir dir;
        const QString wave = write_dyno_wave(dir.filePath("WAVE.csv"));
        const QString png = dir.filePath(QStringLiteral("no such folder/") + TEST_CHART_FILE_NAME);

        const ChartResult result = write_test_chart(wave, {}, png, QString());

        QVERIFY(result.error);
        QVERIFY2(result.error->startsWith(TEST_CHART_ERROR), qPrintable(*result.error));
        QVERIFY2(result.error->contains(png), qPrintable(*result.error));
    }
};

QTEST_MAIN(TestTestChart)
#include "test_test_chart.moc"
