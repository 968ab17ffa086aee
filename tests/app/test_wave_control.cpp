// The wave recording through the real window on the simulated drive: one row per accepted
// status record whichever tab shows, rejected records left out, a write failure, the export.
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QtTest>

#include "common/csv.h"
#include "common/file_size_limit.h"
#include "control/plot_page.h"
#include "control/status_display.h"
#include "control/wave_control.h"
#include "monitor/monitor_page.h"
#include "window_fixture.h"

namespace {

// Splitting at line feeds is enough as long as no quoted field holds a line break. Every line is
// expected to end in CR LF, since the last character is cut off unseen. The piece after the final
// line feed is empty and skipped. A byte order mark can only stand before the header, but removing
// it from each line does no harm.
QList<std::vector<std::string>> rows_of(const QString& path) {
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    const QByteArray text = file.readAll();
    QList<std::vector<std::string>> rows;
    for (QByteArray line : text.split('\n')) {
        if (line.isEmpty()) continue;
        line.chop(1);  // CR
        rows << *read_csv_row(without_utf8_bom(std::string_view(line.constData(), line.size())));
    }
    return rows;
}

}  // namespace

// The first test polls the simulated drive in real time. Those that depend on the age of a record
// pass the window a clock that reads a local variable, and feed records straight to the status
// display.
class TestWaveControl : public QObject {
    Q_OBJECT
  private slots:
    void one_row_per_accepted_record() {
        WindowFixture f;
        MainWindow& w = *f.window;
        f.connect_and_settle();
        const QString path = f.dir.filePath("wave.csv");
        QList<LiveStatus> accepted;
        // Connected just before the recording starts, so the list and the file begin with the same
        // record and can be compared one to one.
        QObject::connect(w.status_display, &StatusDisplay::record_accepted, w.status_display,
                         [&](const LiveStatus& s) { accepted << s; });
        QVERIFY(w.wave_control->start_wave_recording_at(path));
        QVERIFY(!w.wave_control->start_wave_recording_at(path));  // once only
        QVERIFY(!w.graph_tab->btn_wave_record_start->isEnabled());
        w.right_tabs->setCurrentWidget(w.log_tab);  // recording goes on behind another tab
        w.timer_status->start(50);
        QTRY_VERIFY(accepted.count() >= 10);
        // Polling stops first, and the wait lets replies still on their way arrive. The recording
        // is stopped only after that, so no late record ends up in one count and not the other.
        w.timer_status->stop();
        QTest::qWait(100);
        const WaveRecordingResult result = w.wave_control->stop_wave_recording(true);
        QCOMPARE(result.path, std::optional<QString>(path));
        QCOMPARE(result.count, int(accepted.count()));
        const auto rows = rows_of(path);
        // The extra row is the header, which is why row i below belongs to accepted[i - 1].
        QCOMPARE(rows.size(), accepted.count() + 1);
        QCOMPARE(rows[0].size(), WAVE_COLUMNS);
        for (qsizetype i = 1; i < rows.size(); ++i) {
            const std::vector<std::string>& row = rows[i];
            QCOMPARE(row.size(), WAVE_COLUMNS);
            const LiveStatus& s = accepted[i - 1];
            QCOMPARE(row[1], std::string("1"));
            // The expected text comes from wave_real, so the numbers are compared as written,
            // without a tolerance for rounding.
            QCOMPARE(row[5], wave_real(s.record.pos));
            QCOMPARE(row[10], std::string("0.0"));
            QCOMPARE(row[18], std::string("36.0"));
            QCOMPARE(row[22], wave_real(s.diagnostics.motor_turns));
            QCOMPARE(row[30], std::string("v1.4.11 build 75"));
        }
        QCOMPARE(w.graph_tab->lbl_wave_log_status->text(),
                 QString("记录已停止，共%1点：%2").arg(result.count).arg(path));
        QCOMPARE(f.journal_count(QString("停止记录波形数据；点数=%1").arg(result.count)), 1);
        QVERIFY(f.boxes->boxes.isEmpty());
        QCOMPARE(w.wave_control->stop_wave_recording().count, 0);  // idle: nothing
        QVERIFY(f.boxes->boxes.isEmpty());
    }

    void rejected_records_are_not_written() {
        double now = 100.0;
        // The lambda captures now by reference, so assigning to the variable moves the window's
        // time.
        WindowFixture f(true, {}, [&] { return now; });
        MainWindow& w = *f.window;
        const QString path = f.dir.filePath("wave.csv");
        QVERIFY(w.wave_control->start_wave_recording_at(path));
        // One record is changed step by step, so each refused version has a single flaw: first an
        // age of 0.3 s, then a speed of 20000. The third is current and plausible, and it alone is
        // written, giving two rows with the header.
        StatusRecord record;
        record.received_monotonic = now - 0.3;  // stale
        w.status_display->update_pdo_ui(record);
        record.received_monotonic = now;
        record.vel = 20000.0;  // implausible
        w.status_display->update_pdo_ui(record);
        record.vel = 1.0;
        w.status_display->update_pdo_ui(record);
        QCOMPARE(w.wave_control->stop_wave_recording(true).count, 1);
        QCOMPARE(rows_of(path).size(), 2);
    }

    void a_write_failure_ends_the_recording_with_one_box() {
        double now = 100.0;
        WindowFixture f(true, {}, [&] { return now; });
        MainWindow& w = *f.window;
        const QString path = f.dir.filePath("wave.csv");
        QVERIFY(w.wave_control->start_wave_recording_at(path));
        StatusRecord record;
        // These 50 rows go in without a limit, and the size measured next is what has reached the
        // disk. The final count of 51, the header and these rows, shows that all of them had.
        for (int i = 0; i < 50; ++i) {
            record.received_monotonic = now;
            w.status_display->update_pdo_ui(record);
        }
        const qint64 flushed = QFileInfo(path).size();
        {
            // The limit leaves room for 200 more bytes and lasts only for this block, so it no
            // longer applies when the file is read back.
            FileSizeLimit limit(flushed + 200);
            // Each record is 0.05 s later than the last, so 100 tries cover 5 s of the window's
            // time. The loop ends with the recording, and its bound keeps a failure that never
            // comes from hanging the test.
            for (int i = 0; i < 100 && w.wave_control->wave_recording(); ++i) {
                now += 0.05;
                record.received_monotonic = now;
                w.status_display->update_pdo_ui(record);
            }
        }
        QVERIFY(!w.wave_control->wave_recording());
        QCOMPARE(f.boxes->boxes.size(), 1);
        QCOMPARE(f.boxes->boxes[0].title, QString("文件操作错误"));
        QVERIFY(f.boxes->boxes[0].text.startsWith("波形日志写入失败: "));
        // A row cut short by the failed write would be read as one more row, so the exact count
        // shows that none was left behind.
        QCOMPARE(rows_of(path).size(), 51);
        QVERIFY(w.graph_tab->btn_wave_record_start->isEnabled());
    }

    void export_of_the_plotted_points() {
        double now = 100.0;
        WindowFixture f(true, {}, [&] { return now; });
        MainWindow& w = *f.window;
        w.wave_control->export_wave_buffer();  // the plot tab never shown: nothing to export
        QCOMPARE(f.boxes->boxes.takeLast().text, QString("当前波形没有可导出的数据。"));
        // Points are collected for the plot only once its tab has been shown, so the tab is
        // selected before the records are fed in.
        w.right_tabs->setCurrentWidget(w.graph_tab);
        StatusRecord record;
        record.received_monotonic = now;
        record.pos = 0.5;
        record.vel = 1.25;
        record.iq_actual = 0.25;
        record.iq_target = 0.5;
        // The same record with the same time is fed three times and still gives three points:
        // repeats are not merged.
        for (int i = 0; i < 3; ++i) w.status_display->update_pdo_ui(record);
        const QString path = f.dir.filePath("plot.csv");
        f.boxes->save_path = path;
        w.wave_control->export_wave_buffer();
        QVERIFY2(f.boxes->offered_path.contains("波形数据/WAVE_当前波形_"),
                 qPrintable(f.boxes->offered_path));
        QCOMPARE(f.boxes->boxes.takeLast().text, QString("已导出 3 个数据点：\n") + path);
        const auto rows = rows_of(path);
        QCOMPARE(rows.size(), 4);
        QCOMPARE(rows[0], (std::vector<std::string>{"时间", "实际位置_rad", "目标速度_rad_s",
                                                    "实际速度_rad_s", "理论Iq_A", "实际Iq_A"}));
        QCOMPARE(rows[1][1], std::string("0.5"));
        QCOMPARE(rows[1][3], std::string("1.25"));
        // The target current of 0.5 belongs in the fourth column after the time's position 0 and
        // the actual 0.25 in the fifth, so swapping the two would show.
        QCOMPARE(rows[1][4], std::string("0.5"));
        QCOMPARE(rows[1][5], std::string("0.25"));
        QCOMPARE(f.journal_count("导出当前波形；点数=3；文件=" + path), 1);
        // A file that cannot be written: the file box, nothing else.
        f.boxes->save_path = f.dir.filePath("missing/plot.csv");
        // The folder in the path does not exist, so opening the file fails although the dialog was
        // answered.
        w.wave_control->export_wave_buffer();
        QCOMPARE(f.boxes->boxes.last().title, QString("文件操作错误"));
        QVERIFY(f.boxes->boxes.last().text.startsWith("导出波形失败: "));
    }

    void a_recording_that_cannot_be_created() {
        WindowFixture f;
        MainWindow& w = *f.window;
        QVERIFY(!w.wave_control->start_wave_recording_at(f.dir.filePath("missing/wave.csv")));
        QCOMPARE(f.boxes->boxes.size(), 1);
        QCOMPARE(f.boxes->boxes[0].title, QString("文件操作错误"));
        QVERIFY(f.boxes->boxes[0].text.startsWith("无法创建波形日志: "));
        // A failed start leaves the page idle: the button can be pressed again and the label still
        // says that nothing is recorded.
        QVERIFY(w.graph_tab->btn_wave_record_start->isEnabled());
        QCOMPARE(w.graph_tab->lbl_wave_log_status->text(), QString("未记录"));
    }
};

QTEST_MAIN(TestWaveControl)
#include "test_wave_control.moc"
