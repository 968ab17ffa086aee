// The wave recording's value forms, columns and file handling: header and rows, flushing by
// row count and by time, a write failure that keeps the flushed rows.
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>
#include <cmath>
#include <limits>

#include "common/csv.h"
#include "common/file_size_limit.h"
#include "recording/wave_recording.h"

namespace {

QByteArray read_all(const QString& path) {
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

WaveSample position_sample() {
    WaveSample s;
    s.node = 3;
    s.record.mode = 3;
    s.record.sw = 0x0027;
    s.record.err = 0x0A1;
    s.record.pos = 1.25;
    s.record.vel = -0.5;
    s.record.torq = 0.337;
    s.record.rec = 4;
    s.record.tec = 0;
    s.record.iq_actual = double(0.1f);
    s.target_position = 2.0;
    s.target_velocity = 1.0;
    s.diagnostics.gear_ratio = 36.0;
    s.status_hz = 20.0;
    s.status_age_ms = 3.5;
    s.speed_diag_source = "尚未收到";
    return s;
}

}  // namespace

class TestWaveRecording : public QObject {
    Q_OBJECT
  private slots:
    void value_forms_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<bool>("present");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << 0.0 << true << "0.0";
        QTest::newRow("half") << 1.5 << true << "1.5";
        QTest::newRow("float widened") << double(0.1f) << true << "0.10000000149011612";
        QTest::newRow("small") << 1e-05 << true << "1e-05";
        QTest::newRow("smallest plain") << 0.0001 << true << "0.0001";
        QTest::newRow("large") << 1e16 << true << "1e+16";
        QTest::newRow("largest plain") << 123456789012345.0 << true << "123456789012345.0";
        QTest::newRow("negative") << -2.75 << true << "-2.75";
        QTest::newRow("absent") << 0.0 << false << "";
        QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << true << "";
        QTest::newRow("infinite") << -std::numeric_limits<double>::infinity() << true << "";
    }
    void value_forms() {
        QFETCH(double, value);
        QFETCH(bool, present);
        QFETCH(QString, text);
        const std::optional<double> v = present ? std::optional<double>(value) : std::nullopt;
        QCOMPARE(QString::fromStdString(wave_real(v)), text);
    }

    void columns() {
        const std::vector<std::string>& header = wave_csv_header();
        QCOMPARE(header.size(), WAVE_COLUMNS);
        QCOMPARE(QString::fromStdString(header[0]), QString("时间"));
        QCOMPARE(QString::fromStdString(header[28]), QString("位置指令误差_rad"));
        QCOMPARE(QString::fromStdString(header[43]), QString("测速诊断数据年龄_ms"));

        WaveSample s = position_sample();
        std::vector<std::string> f = wave_csv_fields(s, "2026-12-15 10:00:00.123");
        QCOMPARE(f.size(), WAVE_COLUMNS);
        auto col = [&](int n) { return QString::fromStdString(f[size_t(n - 1)]); };
        QCOMPARE(col(1), QString("2026-12-15 10:00:00.123"));
        QCOMPARE(col(2), QString("3"));
        QCOMPARE(col(3), QString("3"));
        QCOMPARE(col(4), QString("0x0027"));
        QCOMPARE(col(5), QString("0x00A1"));
        QCOMPARE(col(6), QString("1.25"));
        QCOMPARE(col(7), QString("2.0"));
        QCOMPARE(col(11), QString("0.0"));
        QCOMPARE(col(12), QString());  // no encoder extension
        QCOMPARE(col(14), QString("0.10000000149011612"));
        QCOMPARE(col(16), QString());  // no valid temperature
        QCOMPARE(col(17), QString("4"));
        QCOMPARE(col(19), QString("36.0"));
        QCOMPARE(col(20), QString());  // undefined diagnostic
        QCOMPARE(col(29), QString("0.75"));
        QCOMPARE(col(31), QString());
        QCOMPARE(col(33), QString("20.0"));
        for (int n = 35; n <= 42; ++n) QCOMPARE(col(n), QString());
        QCOMPARE(col(43), QString("尚未收到"));
        QCOMPARE(col(44), QString());

        // Outside position mode there is no position error; speed diagnostics fill 35 to 42.
        s.record.mode = 2;
        s.record.temperature = 41.5;
        s.firmware_version = "v1.4.11 build 75";
        SpeedDiagnostics speed;
        speed.adc_foc_hz = 20000.0;
        speed.average_abs_delta = 12.5;
        s.speed = speed;
        s.speed_diag_source = "最近有效值";
        s.speed_diag_age_ms = 250.0;
        f = wave_csv_fields(s, "t");
        QCOMPARE(col(29), QString());
        QCOMPARE(col(16), QString("41.5"));
        QCOMPARE(col(31), QString("v1.4.11 build 75"));
        QCOMPARE(col(35), QString("20000.0"));
        QCOMPARE(col(36), QString());
        QCOMPARE(col(42), QString("12.5"));
        QCOMPARE(col(43), QString("最近有效值"));
        QCOMPARE(col(44), QString("250.0"));
    }

    // The first line of the file, byte for byte: the 44 names in their order, always Chinese.
    void header_as_written() {
        const QByteArray expected =
            "\xEF\xBB\xBF"
            "时间,节点ID,模式,状态字,故障码,实际位置_rad,目标位置_rad,减速器速度_rad_s,"
            "目标速度_rad_s,输出转矩_Nm,目标转矩_Nm,电机编码器_rad,减速器编码器_rad,实际Iq_A,"
            "理论Iq_A,温度_C,REC,TEC,当前减速比,电机换算输出位置_rad,输出位置_deg,输出累计圈数,"
            "电机累计圈数,电机换算速度_rad_s,减速器原始角度_deg,减速器修正单圈位置_rad,"
            "双编码器位置差_rad,双编码器位置差_deg,位置指令误差_rad,Iq跟随误差_A,固件版本,设备UID,"
            "状态帧率_Hz,状态延迟_ms,ADC_FOC中断_Hz,编码器采样_Hz,编码器重复率_pct,"
            "原始计数速度_电机rad_s,位置差分速度_电机rad_s,控制估算速度_电机rad_s,估算_计数倍率,"
            "平均绝对步长_14bit_count,测速诊断来源,测速诊断数据年龄_ms\r\n";
        QTemporaryDir dir;
        const QString path = dir.filePath("WAVE.csv");
        WaveRecorder recorder([] { return 0.0; });
        QCOMPARE(recorder.start(path.toStdString()), std::nullopt);
        QCOMPARE(QString::fromUtf8(read_all(path)), QString::fromUtf8(expected));
        QCOMPARE(recorder.stop(), 0);
        QCOMPARE(read_all(path), expected);
    }

    void file_and_flushing() {
        QTemporaryDir dir;
        const QString path = dir.filePath("WAVE.csv");
        double now = 10.0;
        WaveRecorder recorder([&] { return now; });
        QCOMPARE(recorder.stop(), 0);  // idle
        QVERIFY(!recorder.start(path.toStdString()));
        QVERIFY(recorder.start(path.toStdString()));  // a second start is refused
        const QByteArray header = read_all(path);
        QVERIFY(header.startsWith("\xEF\xBB\xBF时间,节点ID,"));
        QVERIFY(header.endsWith("测速诊断数据年龄_ms\r\n"));

        const WaveSample s = position_sample();
        for (int i = 0; i < 49; ++i) QVERIFY(recorder.write(s, "t"));
        QCOMPARE(read_all(path), header);  // not yet flushed
        QVERIFY(recorder.write(s, "t"));   // the 50th row flushes
        QCOMPARE(read_all(path).count("\r\n"), 51);
        now += 0.99;
        QVERIFY(recorder.write(s, "t"));
        QCOMPARE(read_all(path).count("\r\n"), 51);
        now += 0.01;  // a second since the last flush
        QVERIFY(recorder.write(s, "t"));
        QCOMPARE(read_all(path).count("\r\n"), 53);
        QCOMPARE(recorder.stop(), 52);
        QVERIFY(!recorder.recording());
        const QList<QByteArray> lines = read_all(path).split('\n');
        QCOMPARE(lines.size(), 54);  // 53 rows and the empty rest after the last line end
        for (const QByteArray& line : lines.mid(1, 52)) {
            const auto fields = read_csv_row(std::string_view(line.constData(), line.size() - 1));
            QVERIFY(fields && fields->size() == WAVE_COLUMNS);
        }
    }

    void a_write_failure_keeps_the_flushed_rows() {
        QTemporaryDir dir;
        const QString path = dir.filePath("WAVE.csv");
        WaveRecorder recorder([] { return 0.0; });
        QVERIFY(!recorder.start(path.toStdString()));
        const WaveSample s = position_sample();
        for (int i = 0; i < 50; ++i) QVERIFY(recorder.write(s, "t"));
        const qint64 flushed = QFileInfo(path).size();
        bool failed = false;
        {
            FileSizeLimit limit(flushed + 100);
            for (int i = 0; i < 200 && !failed; ++i) failed = !recorder.write(s, "t");
        }
        QVERIFY(failed);
        QVERIFY(!recorder.recording());
        QVERIFY(!recorder.error().empty());
        QCOMPARE(QFileInfo(path).size(), flushed);
        QCOMPARE(read_all(path).count("\r\n"), 51);
        QVERIFY(recorder.start((dir.path() + "/missing/WAVE.csv").toStdString()));
    }

    // The disk fills just before the stop: the rows still held are lost, and the count says so.
    void a_failed_last_flush_counts_the_rows_kept() {
        QTemporaryDir dir;
        const QString path = dir.filePath("WAVE.csv");
        WaveRecorder recorder([] { return 0.0; });
        QVERIFY(!recorder.start(path.toStdString()));
        const WaveSample s = position_sample();
        for (int i = 0; i < WAVE_FLUSH_ROWS + 7; ++i) QVERIFY(recorder.write(s, "t"));
        QCOMPARE(recorder.count(), WAVE_FLUSH_ROWS + 7);
        QCOMPARE(recorder.flushed_count(), WAVE_FLUSH_ROWS);
        std::string failure;
        int kept = -1;
        {
            FileSizeLimit limit(QFileInfo(path).size());
            kept = recorder.stop(&failure);
        }
        QCOMPARE(kept, WAVE_FLUSH_ROWS);
        QVERIFY(!failure.empty());
        QCOMPARE(failure, recorder.error());
        QVERIFY(!recorder.recording());
        QCOMPARE(read_all(path).count("\r\n"), 1 + WAVE_FLUSH_ROWS);

        // A last flush that works hands over every row and says nothing.
        QVERIFY(!recorder.start(path.toStdString()));
        for (int i = 0; i < 3; ++i) QVERIFY(recorder.write(s, "t"));
        failure.clear();
        QCOMPARE(recorder.stop(&failure), 3);
        QVERIFY(failure.empty());
        QCOMPARE(read_all(path).count("\r\n"), 4);
    }
};

QTEST_MAIN(TestWaveRecording)
#include "test_wave_recording.moc"
