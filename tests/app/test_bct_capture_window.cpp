// The dual-encoder capture through the real window against the simulated drive: a capture at
// BCT 0 and one at 86 find the simulator's two error sizes and the better trimming, the
// trimming goes only into the runtime register, the refusals and failures of the register
// write, the aborts, and a capture stopped by disconnecting, an upgrade start or closing.
#include <qcustomplot.h>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <algorithm>
#include <cmath>
#include <set>

#include "common/clock.h"
#include "control/bct_page.h"
#include "control/motion_control.h"
#include "control/status_display.h"
#include "diagnostics/bct_capture.h"
#include "protocol/param_numbers.h"
#include "protocol/payloads.h"
#include "sim/sim_drive.h"
#include "upgrade/upgrade_page.h"
#include "window_fixture.h"

namespace {

const QString TITLE = QStringLiteral("BCT采集");

QString status(WindowFixture& f) {
    return f.window->bct_tab->lbl_bct_status->text();
}

QStringList csv_files(WindowFixture& f) {
    return QDir(QDir(f.dir.path()).filePath(QStringLiteral("BCT采集数据")))
        .entryList({QStringLiteral("BCT_*.csv")}, QDir::Files, QDir::Name);
}

QStringList csv_lines(WindowFixture& f, const QString& name) {
    QFile file(QDir(QDir(f.dir.path()).filePath(QStringLiteral("BCT采集数据"))).filePath(name));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
}

void choose(WindowFixture& f, int bct, int duration_s = 5) {
    BctPage& page = *f.window->bct_tab;
    page.spin_bct_value->setValue(bct);
    page.spin_bct_duration->setValue(duration_s);
}

// The writes of parameter 1106 the bus carried, as values.
std::vector<double> profile_writes(BusMonitor& monitor) {
    std::vector<double> values;
    for (const CanMessage& m : monitor.frames()) {
        if (int(m.arbitration_id >> 8) != CAN_FUNC_WRITE_PARAM || m.data.empty()) continue;
        const auto write = unpack_param_write_payload(ByteView(m.data).subspan(1));
        if (write && write->number == PARAM_BCT_PROFILE) values.push_back(write->value);
    }
    return values;
}

struct VelocityRequest {
    bool slow_enable = false;  // the slow capture command: enabled, 0.1 rad/s² both ways
    double time = 0.0;         // when the bus carried it
};

// The velocity requests from frame `from` on.
std::vector<VelocityRequest> velocity_requests(BusMonitor& monitor, size_t from = 0) {
    std::vector<VelocityRequest> requests;
    const auto& frames = monitor.frames();
    for (size_t i = from; i < frames.size(); ++i) {
        const CanMessage& m = frames[i];
        if (int(m.arbitration_id >> 8) != CAN_FUNC_VELOCITY || m.data.size() < 2) continue;
        const auto command = unpack_motion_command(CAN_FUNC_VELOCITY, ByteView(m.data).subspan(1));
        if (!command) continue;
        const bool slow = command->enabled && command->accel && command->decel &&
                          std::fabs(*command->accel - BctCapture::MOTION_RAMP) < 1e-6 &&
                          std::fabs(*command->decel - BctCapture::MOTION_RAMP) < 1e-6;
        requests.push_back({slow, m.timestamp});
    }
    return requests;
}

bool ends_with_three_disables(const std::vector<VelocityRequest>& requests) {
    const size_t n = requests.size();
    return n >= 4 && !requests[n - 1].slow_enable && !requests[n - 2].slow_enable &&
           !requests[n - 3].slow_enable && requests[n - 4].slow_enable;
}

// When the bus carried each request of `function` from frame `from` on.
std::vector<double> request_times(BusMonitor& monitor, size_t from, int function) {
    std::vector<double> times;
    const auto& frames = monitor.frames();
    for (size_t i = from; i < frames.size(); ++i)
        if (int(frames[i].arbitration_id >> 8) == function) times.push_back(frames[i].timestamp);
    return times;
}

// The middle spacing of a run of times: one late timer tick moves it little, a wrong period
// moves it all.
double median_spacing(const std::vector<double>& times) {
    std::vector<double> spacing;
    for (size_t i = 1; i < times.size(); ++i) spacing.push_back(times[i] - times[i - 1]);
    if (spacing.empty()) return 0.0;
    std::nth_element(spacing.begin(), spacing.begin() + qsizetype(spacing.size() / 2),
                     spacing.end());
    return spacing[spacing.size() / 2];
}

void wait_for_capture(WindowFixture& f, size_t samples) {
    QTRY_VERIFY_WITH_TIMEOUT(f.window->bct_capture->samples().size() >= samples, 12000);
}

}  // namespace

class TestBctCaptureWindow : public QObject {
    Q_OBJECT
  private slots:
    void bct_86_beats_bct_0_on_the_simulated_drive() {
        WindowFixture f;
        BusMonitor monitor(*f.network);
        MainWindow& w = *f.window;
        f.connect_and_settle();
        QVERIFY(!w.bct_tab->isVisible());
        QTest::mouseClick(w.motion_panel->btn_open_bct_capture, Qt::LeftButton);
        QVERIFY(w.bct_tab->isVisible());
        QVERIFY(w.bct_tab->isWindow());
        QCOMPARE(w.bct_tab->windowTitle(), QStringLiteral("BCT低速双编码器采集"));

        std::map<int, double> amplitude;
        f.network->with_drive(0, [&](SimDrive& d) {
            amplitude[0] = d.bct_error_amplitude_deg(256);
            amplitude[86] = d.bct_error_amplitude_deg(256 + 86);
        });
        QVERIFY(amplitude[86] < 0.5 * amplitude[0]);

        for (int bct : {0, 86}) {
            choose(f, bct);
            // The drive reports standby again once the previous run's disables have landed.
            QTRY_COMPARE(w.status_display->current_run_mode, 0);
            const size_t run_from = monitor.frames().size();
            QTest::mouseClick(w.bct_tab->btn_bct_start, Qt::LeftButton);
            QCOMPARE(f.boxes->questions.last().title, QStringLiteral("确认低速转动"));
            QCOMPARE(f.boxes->questions.last().text,
                     QStringLiteral("点“是”后电机会自动以减速器输出 +0.050 rad/s 转动。\n"
                                    "请确认旋转件无人员/工具，断电开关在手边。"));
            QVERIFY(w.bct_capture->write_pending());
            QVERIFY(!w.bct_tab->btn_bct_start->isEnabled());
            QVERIFY(!w.bct_tab->spin_bct_value->isEnabled());
            QVERIFY(!w.bct_tab->btn_bct_stop->isEnabled());
            QTRY_COMPARE(w.bct_capture->phase(), BctCapture::Phase::Settling);
            QVERIFY(w.bct_tab->btn_bct_stop->isEnabled());
            QVERIFY(!w.timer_status->isActive());
            QTRY_VERIFY_WITH_TIMEOUT(
                status(f).startsWith(QStringLiteral("✅ BCT=%1、ETX采集完成：").arg(bct)), 20000);
            QVERIFY(w.timer_status->isActive());
            QCOMPARE(w.timer_status->interval(), MainWindow::STATUS_POLL_MS);
            QVERIFY(w.bct_tab->btn_bct_start->isEnabled());
            QVERIFY(!w.bct_tab->btn_bct_stop->isEnabled());

            // The bus's own times, so that a busy machine cannot fail what follows: a slow
            // command every 100 ms from the start of the settling to the three disables...
            const std::vector<VelocityRequest> commands = velocity_requests(monitor, run_from);
            QVERIFY(ends_with_three_disables(commands));
            std::vector<double> slow;
            for (const VelocityRequest& c : commands)
                if (c.slow_enable) slow.push_back(c.time);
            const double motion_spacing = median_spacing(slow);
            QVERIFY2(std::fabs(motion_spacing - BctCapture::MOTION_MS / 1000.0) < 0.01,
                     qPrintable(QString::number(motion_spacing)));
            // ...five seconds of it before the first snapshot is asked for, then a snapshot
            // every 50 ms for the chosen 5 s.
            const std::vector<double> snapshots =
                request_times(monitor, run_from, CAN_FUNC_BCT_SNAPSHOT);
            QVERIFY(snapshots.size() >= 2);
            // The first slow command is stamped when the bus takes it, which a busy machine
            // may delay a little after the settling began; never by a whole snapshot period.
            QVERIFY2(snapshots.front() - slow.front() >=
                         BctCapture::SETTLE_SECONDS - BctCapture::SAMPLE_MS / 1000.0,
                     qPrintable(QString::number(snapshots.front() - slow.front())));
            const double sample_spacing = median_spacing(snapshots);
            QVERIFY2(std::fabs(sample_spacing - BctCapture::SAMPLE_MS / 1000.0) < 0.005,
                     qPrintable(QString::number(sample_spacing)));
            const double captured = snapshots.back() - snapshots.front();
            QVERIFY2(captured > 4.5 && captured < 5.0 + 0.001,
                     qPrintable(QString::number(captured)));
        }

        const auto& results = w.bct_capture->results();
        QCOMPARE(results.size(), size_t(2));
        for (int bct : {0, 86}) {
            const BctResult& r = results.at(bct_result_key(bct, 1, 1.0, 0.05));
            const double expected = amplitude[bct] / std::sqrt(2.0);
            QVERIFY2(std::fabs(r.rms_deg - expected) < 0.15 * expected,
                     qPrintable(QStringLiteral("BCT %1: RMS %2, expected %3")
                                    .arg(bct)
                                    .arg(r.rms_deg)
                                    .arg(expected)));
            QCOMPARE(r.suspect_jumps, 0);
            QVERIFY(std::fabs(r.effective_ratio - 36.0) < 0.5);
        }
        QVERIFY2(status(f).contains(
                     QStringLiteral("\nBCT=86明显优于BCT=0，方向基本正确。 双编码器相位对比：")),
                 qPrintable(status(f)));
        const BctResult& r86 = results.at(bct_result_key(86, 1, 1.0, 0.05));
        QCOMPARE(w.bct_tab->bct_curve.graph->data()->size(), r86.coverage);

        // Only the runtime register: 1106 written as ETX with each trimming, never saved.
        QCOMPARE(profile_writes(monitor), (std::vector<double>{256.0, 342.0}));
        QCOMPARE(monitor.function_count(0, CAN_FUNC_SAVE_PARAM), 0);
        f.network->with_drive(
            0, [](SimDrive& d) { QCOMPARE(d.param(PARAM_BCT_PROFILE).value_or(-1), 342.0); });

        // One CSV per capture, a row per sample with the analysis filled in.
        const QStringList files = csv_files(f);
        QCOMPARE(files.size(), 2);
        QVERIFY(files[0].startsWith("BCT_000_ETX_"));
        QVERIFY(files[1].startsWith("BCT_086_ETX_"));
        QVERIFY(status(f).endsWith(QStringLiteral("CSV已保存：") + w.bct_capture->last_csv_path()));
        const QStringList lines = csv_lines(f, files[1]);
        QCOMPARE(lines.size(), r86.samples + 1);
        // The motor magnet turned more than once, and the phase curve has a point for each
        // tenth of its turn that a sample fell in (a late timer tick may skip one).
        std::set<int> bins;
        for (qsizetype i = 1; i < lines.size(); ++i)
            bins.insert(lines[i].split(',')[2].toInt() * BCT_PHASE_BINS / BCT_COUNTS_PER_TURN);
        QCOMPARE(r86.coverage, int(bins.size()));
        QVERIFY(r86.coverage >= BCT_MIN_BINS);
        const double motor_counts =
            lines.last().split(',')[5].toDouble() - lines[1].split(',')[5].toDouble();
        QVERIFY2(std::fabs(motor_counts) > BCT_COUNTS_PER_TURN, qPrintable(lines.last()));
        const QStringList row = lines[1].split(',');
        QCOMPARE(row.size(), 22);
        QVERIFY(!row[13].isEmpty());  // error_deg
        QCOMPARE(row[18], QStringLiteral("86"));
        QCOMPARE(row[20], QStringLiteral("0.05"));
    }

    // Lost snapshot answers: each is counted once, when the snapshot is asked for again, no
    // sooner than 0.2 s after the request that went unanswered; the count reaches the status
    // line and every row of the CSV.
    void lost_snapshot_answers_are_counted_and_asked_again() {
        auto skipped = std::make_shared<double>(0.0);  // how far the window's clock jumped ahead
        WindowFixture f(true, {}, [skipped] { return monotonic_seconds() + *skipped; });
        BusMonitor monitor(*f.network);
        f.connect_and_settle();
        MainWindow& w = *f.window;
        choose(f, 0, 8);
        SimFaults faults;
        faults.drop = 0.2;
        faults.seed = 3;
        faults.function = CAN_FUNC_BCT_SNAPSHOT;
        f.network->set_faults(faults);
        const size_t from = monitor.frames().size();
        w.bct_capture->start_bct_capture();
        QTRY_COMPARE(w.bct_capture->phase(), BctCapture::Phase::Settling);
        *skipped = BctCapture::SETTLE_SECONDS;  // the settling is covered elsewhere
        QTRY_COMPARE(w.bct_capture->phase(), BctCapture::Phase::Capturing);
        QTRY_VERIFY_WITH_TIMEOUT(!w.bct_capture->active(), 15000);

        // On the bus: a snapshot request with no answer before the next request is a miss; the
        // next request follows it after the wait. The last request may go unanswered uncounted.
        struct Request {
            double time;
            bool answered = false;
        };
        std::vector<Request> requests;
        const auto& frames = monitor.frames();
        for (size_t i = from; i < frames.size(); ++i) {
            if (int(frames[i].arbitration_id >> 8) == CAN_FUNC_BCT_SNAPSHOT)
                requests.push_back({frames[i].timestamp});
            else if (int(frames[i].arbitration_id >> 8) ==
                         CAN_FUNC_BCT_SNAPSHOT + CAN_RESPONSE_OFFSET &&
                     !requests.empty())
                requests.back().answered = true;
        }
        int missed = 0;
        std::vector<double> after_miss;
        for (size_t i = 0; i + 1 < requests.size(); ++i) {
            if (requests[i].answered) continue;
            ++missed;
            after_miss.push_back(requests[i + 1].time - requests[i].time);
        }
        QVERIFY2(missed >= 3, qPrintable(QString::number(missed)));
        QCOMPARE(w.bct_capture->missed_responses(), missed);
        for (double gap : after_miss) QVERIFY2(gap >= 0.198, qPrintable(QString::number(gap)));
        std::sort(after_miss.begin(), after_miss.end());
        const double typical = after_miss[after_miss.size() / 2];
        QVERIFY2(typical >= 0.198 && typical < 0.2 + BctCapture::SAMPLE_MS / 1000.0 + 0.01,
                 qPrintable(QString::number(typical)));

        QVERIFY2(status(f).startsWith(QStringLiteral("✅ BCT=0、ETX采集完成：")),
                 qPrintable(status(f)));
        QVERIFY2(status(f).contains(QStringLiteral("CAN丢响应%1次").arg(missed)),
                 qPrintable(status(f)));
        const QStringList lines = csv_lines(f, csv_files(f).value(0));
        QCOMPARE(lines.size(), int(w.bct_capture->results().begin()->second.samples) + 1);
        QCOMPARE(lines[0].split(',').last(), QStringLiteral("missed_can_responses"));
        for (qsizetype i = 1; i < lines.size(); ++i)
            QCOMPARE(lines[i].split(',').last(), QString::number(missed));
    }

    void refusals_and_register_write_failures_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("text");
        QTest::newRow("drive refuses the write")
            << 0 << "❌ BCT设置失败：固件拒绝设置，结果码=1。请确认设备是Build46且处于待机。";
        QTest::newRow("drive does not know 1106")
            << 1 << "❌ BCT设置失败：固件拒绝设置，结果码=4。请确认设备是Build46且处于待机。";
        QTest::newRow("no answer")
            << 2 << "❌ 设置BCT等待响应超时。请确认已烧录Build46、节点选择正确且CAN连接正常。";
    }
    void refusals_and_register_write_failures() {
        QFETCH(int, kind);
        QFETCH(QString, text);
        SimDriveConfig drive;
        if (kind == 0) drive.refused_writes = {PARAM_BCT_PROFILE};
        if (kind == 1) drive.missing_params = {PARAM_BCT_PROFILE};
        WindowFixture f(true, drive);
        MainWindow& w = *f.window;

        w.bct_capture->start_bct_capture();
        QCOMPARE(f.boxes->boxes.last().title, TITLE);
        QCOMPARE(f.boxes->boxes.last().text,
                 QStringLiteral("请先连接CAN总线并扫描到Build46设备。"));
        f.connect_and_settle();
        w.status_display->current_run_mode = 2;
        w.bct_capture->start_bct_capture();
        QCOMPARE(f.boxes->boxes.last().text,
                 QStringLiteral("设备仍显示为使能/运行状态，必须先停止到待机。"));
        w.status_display->current_run_mode = 0;
        w.motion_control->control_word = MotionControl::CONTROL_ENABLED;
        w.bct_capture->start_bct_capture();
        QCOMPARE(f.boxes->boxes.size(), 3);
        w.motion_control->control_word = MotionControl::CONTROL_DISABLED;
        f.boxes->answer_yes = false;
        w.bct_capture->start_bct_capture();
        QVERIFY(!w.bct_capture->write_pending());
        f.boxes->answer_yes = true;

        if (kind == 2) {
            SimFaults faults;
            faults.drop = 1.0;
            faults.function = CAN_FUNC_WRITE_PARAM;
            f.network->set_faults(faults);
        }
        QElapsedTimer timer;
        timer.start();
        w.bct_capture->start_bct_capture();
        QVERIFY(w.bct_capture->write_pending());
        QTRY_VERIFY_WITH_TIMEOUT(!w.bct_capture->write_pending(), 5000);
        if (kind == 2) QVERIFY(timer.elapsed() >= BctCapture::WRITE_TIMEOUT_MS);
        QCOMPARE(status(f), text);
        QVERIFY(w.bct_tab->btn_bct_start->isEnabled());
        QVERIFY(w.bct_tab->spin_bct_duration->isEnabled());
        QVERIFY(!w.bct_tab->btn_bct_stop->isEnabled());
        QVERIFY(!w.bct_capture->active());
        QVERIFY(csv_files(f).isEmpty());
    }

    void stop_while_the_write_is_pending_cancels_it() {
        WindowFixture f;
        BusMonitor monitor(*f.network);
        f.connect_and_settle();
        MainWindow& w = *f.window;
        w.bct_capture->start_bct_capture();
        QVERIFY(w.bct_capture->write_pending());
        QTest::mouseClick(w.bct_tab->btn_bct_start, Qt::LeftButton);  // ignored while pending
        QCOMPARE(f.boxes->questions.size(), 1);
        w.bct_capture->stop_bct_capture();
        QCOMPARE(status(f), QStringLiteral("已取消等待BCT设置。"));
        QVERIFY(!w.bct_capture->write_pending());
        QTest::qWait(BctCapture::SETTLE_DELAY_MS + 300);
        QVERIFY(!w.bct_capture->active());
        QVERIFY(velocity_requests(monitor).empty());
        QVERIFY(csv_files(f).isEmpty());
        w.bct_capture->stop_bct_capture();  // nothing left to stop
        QCOMPARE(status(f), QStringLiteral("已取消等待BCT设置。"));
    }

    void stopped_during_settling_saves_a_header_only_csv() {
        WindowFixture f;
        f.connect_and_settle();
        MainWindow& w = *f.window;
        w.bct_capture->start_bct_capture();
        QTRY_COMPARE(w.bct_capture->phase(), BctCapture::Phase::Settling);
        QTRY_VERIFY(status(f).startsWith(QStringLiteral("● 低速启动稳定中：")));
        QTest::mouseClick(w.bct_tab->btn_bct_stop, Qt::LeftButton);
        QVERIFY(!w.bct_capture->active());
        QVERIFY(status(f).startsWith(QStringLiteral("❌ 有效样本不足，无法分析。\nCSV已保存：")));
        QCOMPARE(csv_files(f).size(), 1);
        QCOMPARE(csv_lines(f, csv_files(f)[0]).size(), 1);
    }

    void aborts_stop_the_motor_and_save_nothing_data() {
        QTest::addColumn<bool>("silent_gearbox_encoder");
        QTest::addColumn<int>("velocity_result");
        QTest::addColumn<QString>("reason");
        QTest::newRow("invalid snapshot")
            << true << 0 << "双编码器快照失败，请确认减速器端MA600通信正常。";
        QTest::newRow("velocity refused")
            << false << 15
            << "Build46停止低速采集：输出轴速度连续超出0.15rad/s（结果码=15）。"
               "请先读取运行诊断/故障快照，再清除故障。";
    }
    void aborts_stop_the_motor_and_save_nothing() {
        QFETCH(bool, silent_gearbox_encoder);
        QFETCH(int, velocity_result);
        QFETCH(QString, reason);
        SimDriveConfig drive;
        drive.bct_gearbox_encoder_silent = silent_gearbox_encoder;
        WindowFixture f(true, drive);
        BusMonitor monitor(*f.network);
        f.connect_and_settle();
        MainWindow& w = *f.window;
        choose(f, 0, 60);
        w.bct_capture->start_bct_capture();
        QTRY_COMPARE(w.bct_capture->phase(), BctCapture::Phase::Settling);
        if (velocity_result) {
            // The drive's protection refuses the next slow command, as the worker hands it on.
            QVERIFY(w.bct_capture->handle_command_result(CAN_FUNC_VELOCITY, velocity_result,
                                                         QByteArray(1, char(velocity_result))));
        }
        QTRY_VERIFY_WITH_TIMEOUT(!w.bct_capture->active(), 8000);
        QCOMPARE(status(f), QStringLiteral("❌ 采集已安全停止：") + reason);
        QVERIFY(ends_with_three_disables(velocity_requests(monitor)));
        QVERIFY(csv_files(f).isEmpty());
        QVERIFY(w.timer_status->isActive());
        QVERIFY(w.bct_tab->btn_bct_start->isEnabled());
        QVERIFY(w.bct_capture->results().empty());
    }

    void disconnect_upgrade_start_and_closing_stop_a_capture_data() {
        QTest::addColumn<int>("hook");
        QTest::newRow("disconnect") << 0;
        QTest::newRow("upgrade start") << 1;
        QTest::newRow("closing") << 2;
    }
    void disconnect_upgrade_start_and_closing_stop_a_capture() {
        QFETCH(int, hook);
        WindowFixture f;
        BusMonitor monitor(*f.network);
        f.connect_and_settle();
        MainWindow& w = *f.window;
        choose(f, 0, 120);
        w.bct_capture->start_bct_capture();
        wait_for_capture(f, 10);
        if (hook == 0) {
            w.connection_bar->toggle_connection();
            QVERIFY(!w.connection_bar->is_connected);
        } else if (hook == 1) {
            QFile image(QDir(f.dir.path()).filePath("app.bin"));
            QVERIFY(image.open(QIODevice::WriteOnly));
            image.write(QByteArray(64, '\x5A'));
            image.close();
            w.ota_tab->edit_ota_file->setText(image.fileName());
            // The drive's answers to the slow commands report it running: no upgrade then.
            w.ota_tab->start_ota();
            QCOMPARE(f.boxes->boxes.last().text, QStringLiteral("请先停止并失能电机，再开始升级"));
            QVERIFY(w.bct_capture->active());
            // Once those answers stop arriving, the last status shows it stopped.
            SimFaults faults;
            faults.drop = 1.0;
            faults.function = CAN_FUNC_VELOCITY;
            f.network->set_faults(faults);
            QTest::qWait(3 * BctCapture::MOTION_MS);
            w.status_display->current_run_mode = 0;
            w.ota_tab->start_ota();
            QVERIFY2(w.ota_tab->running(), qPrintable(f.boxes->boxes.last().text));
        } else {
            w.close();
        }
        QVERIFY(!w.bct_capture->active());
        QVERIFY(!w.bct_capture->capture_timer->isActive());
        QVERIFY(!w.bct_capture->motion_timer->isActive());
        QVERIFY2(status(f).startsWith(QStringLiteral("✅ BCT=0、ETX采集完成：样本=")) ||
                     status(f).startsWith(QStringLiteral("❌ 有效样本不足")),
                 qPrintable(status(f)));
        QCOMPARE(csv_files(f).size(), 1);
        QVERIFY(ends_with_three_disables(velocity_requests(monitor)));
        if (hook == 1) QTRY_VERIFY_WITH_TIMEOUT(!w.ota_tab->running(), 30000);
    }
};

QTEST_MAIN(TestBctCaptureWindow)
#include "test_bct_capture_window.moc"
