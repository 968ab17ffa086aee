// The diagnostics through the real window against the simulated drive: the fault snapshot after
// a provoked protective stop, the trace download into a CSV equal to the drive's samples (also
// with lost and repeated answers), the release guard's claim on trace answers, and calibration
// from the host to its success, its failures and the drive's refusal.
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include "app/complete_recording.h"
#include "control/bus_scan.h"
#include "control/motion_control.h"
#include "control/release_guard.h"
#include "diagnostics/diag_trace.h"
#include "diagnostics/fault_snapshot.h"
#include "protocol/commander.h"
#include "protocol/payloads.h"
#include "window_fixture.h"

namespace {

// Every distinct text a label shows while the test waits.
struct TextLog : QObject {
    QLabel* label;
    QStringList texts;
    QTimer timer;
    // The label is sampled, not observed: a text that comes and goes between two ticks is missed.
    // Sampling needs a running event loop, so it happens during QTRY waits and qWait only. A text
    // equal to the last one is skipped, but one that returns later is listed again.
    explicit TextLog(QLabel* l) : label(l) {
        connect(&timer, &QTimer::timeout, this, [this] {
            if (texts.isEmpty() || texts.last() != label->text()) texts << label->text();
        });
        timer.start(5);
    }
    // Compares beginnings only, because many status texts go on with figures that change from run
    // to run.
    bool seen(const QString& start) const {
        return std::any_of(texts.begin(), texts.end(),
                           [&](const QString& t) { return t.startsWith(start); });
    }
};

// Despite the prefix of the member's name this is a text edit, so tests read it with
// toPlainText(). Snapshot and trace download both report here.
QPlainTextEdit* box(WindowFixture& f) {
    return f.window->motion_panel->lbl_fault_snapshot;
}

// Returns bare file names, not paths. If the folder does not exist yet, the list is empty.
QStringList trace_files(WindowFixture& f, const QString& pattern) {
    return QDir(QDir(f.dir.path()).filePath(QStringLiteral("故障瞬态")))
        .entryList({pattern}, QDir::Files);
}

// The recording's stop fail-safe: its one single-shot timer.
QTimer* failsafe_timer(CompleteRecording& rec) {
    QTimer* found = nullptr;
    for (QTimer* timer : rec.findChildren<QTimer*>(Qt::FindDirectChildrenOnly)) {
        if (!timer->isSingleShot()) continue;
        if (found) return nullptr;
        found = timer;
    }
    return found;
}

// The trace download's response time-out.
QTimer* trace_timeout(DiagTrace& trace) {
    for (QTimer* timer : trace.findChildren<QTimer*>())
        if (timer->interval() == DiagTrace::RESPONSE_TIMEOUT_MS) return timer;
    return nullptr;
}

// The line numbers of the journal lines that contain `text`.
QList<qsizetype> journal_lines(WindowFixture& f, const QString& text) {
    QList<qsizetype> at;
    const QStringList lines = f.journal();
    for (qsizetype i = 0; i < lines.size(); ++i)
        if (lines[i].contains(text)) at << i;
    return at;
}

// The trace step comes 3 s after the stop, on a timer that may fire up to 5 % early.
constexpr qint64 TRACE_STEP_EARLIEST_MS = 3000 * 95 / 100;

// Selects both the set-up and the event that ends the stop. A new value needs a data row and its
// own place in the branches of post_stop_diagnostics_end.
enum class StopEnd { SnapshotUnanswered, DisconnectBeforeTrace, FailSafeDuringDownload };

}  // namespace

// Lets the enum travel through a test data column and QFETCH. The macro has to stand at global
// scope, hence its place after the unnamed namespace.
Q_DECLARE_METATYPE(StopEnd)

class TestDiagnosticsWindow : public QObject {
    Q_OBJECT
  private slots:
    void snapshot_reports_a_provoked_over_current() {
        WindowFixture f;
        f.connect_and_settle();
        QTest::mouseClick(f.window->motion_panel->btn_read_fault_snapshot, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(box(f)->toPlainText().startsWith("ℹ 未保存保护故障快照；"), 5000);
        QVERIFY(box(f)->styleSheet().contains("#666"));
        // The end of the read is awaited separately from the text, so the second click below
        // starts a new read and does not meet one still pending.
        QTRY_VERIFY(!f.window->fault_snapshot->pending());

        f.provoke_over_current();
        QTest::mouseClick(f.window->motion_panel->btn_read_fault_snapshot, Qt::LeftButton);
        QVERIFY(box(f)->toPlainText().startsWith("⏳ 正在读取运行诊断与故障快照"));
        // Waits for the read to end and not for a text, so the checks below see the final report
        // even if it was filled in by steps.
        QTRY_VERIFY_WITH_TIMEOUT(!f.window->fault_snapshot->pending(), 5000);
        const QString text = box(f)->toPlainText();
        QVERIFY2(text.startsWith("⚠ 故障瞬间：标志=0x0002；"), qPrintable(text));
        QVERIFY(text.contains("实际/目标Iq=0.00/2.60 A"));
        QVERIFY(text.contains("停止来源=保护故障触发停机"));
        QVERIFY(box(f)->styleSheet().contains("#b00020"));
        // One entry for each of the two clicks: the read without a stored fault is recorded as
        // well.
        QCOMPARE(f.journal_count("读取运行诊断/故障快照；节点=1"), 2);
    }

    void trace_download_equals_the_drives_samples_data() {
        QTest::addColumn<double>("drop");
        QTest::addColumn<double>("duplicate");
        QTest::newRow("clean bus") << 0.0 << 0.0;
        // The rates are fractions, so about 6 in 100 trace answers are lost and 15 in 100 come
        // twice.
        QTest::newRow("lost and repeated answers") << 0.06 << 0.15;
    }
    void trace_download_equals_the_drives_samples() {
        QFETCH(double, drop);
        QFETCH(double, duplicate);
        SimDriveConfig drive;
        // Sets the size of the whole transfer: it returns below as 60 points in the message and as
        // 61 lines in the file, the header included.
        drive.trace_samples = 60;
        WindowFixture f(true, drive);
        f.connect_and_settle();
        f.provoke_over_current();
        f.window->bus_scan->scan_motors();  // a scan that finds the drive starts the status poll
        QTRY_VERIFY(f.window->timer_status->isActive());
        SimFaults faults;
        faults.drop = drop;
        faults.duplicate = duplicate;
        // A fixed seed makes the random choice of losses repeatable from run to run.
        faults.seed = 7;
        // Confines the faults to trace traffic. Status polling and the other commands stay
        // undisturbed, so a failure points to the download.
        faults.function = CAN_FUNC_DIAG_TRACE;
        f.network->set_faults(faults);

        QTest::mouseClick(f.window->motion_panel->btn_read_diag_trace, Qt::LeftButton);
        QVERIFY(!f.window->motion_panel->btn_read_diag_trace->isEnabled());
        QVERIFY(!f.window->timer_status->isActive());  // the drive answers only the trace
        // The limit is generous because each lost answer costs a full response time-out before the
        // retry.
        QTRY_VERIFY_WITH_TIMEOUT(box(f)->toPlainText().startsWith("✅ 高速故障瞬态已保存：60点"),
                                 60000);
        QVERIFY(f.window->motion_panel->btn_read_diag_trace->isEnabled());
        QVERIFY(f.window->timer_status->isActive());
        // The poll has to come back at its normal rate as well as be running again.
        QCOMPARE(f.window->timer_status->interval(), MainWindow::STATUS_POLL_MS);
        // Proves that the noisy row really met a loss and a repeat. Without this the row could
        // pass on a run that happened to be undisturbed.
        if (drop > 0) {
            QVERIFY(f.journal_count("高速故障瞬态响应超时；自动重试1/6") > 0);
            QVERIFY(f.journal_count("高速故障瞬态收到重复/迟到帧") > 0);
        }

        const QStringList csvs = trace_files(f, "BUILD84_FAULT_TRACE_*.csv");
        QCOMPARE(csvs.size(), 1);
        QFile file(QDir(QDir(f.dir.path()).filePath("故障瞬态")).filePath(csvs[0]));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString content = QString::fromUtf8(file.readAll());
        // Lines end in CR LF, so splitting leaves an empty piece after the last one, which
        // SkipEmptyParts drops.
        QStringList lines = content.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 61);
        lines.removeFirst();
        std::optional<TraceMetadata> meta;
        std::vector<TraceSample> samples;
        // Metadata and samples are copied out inside the callback and serve as the reference for
        // the file.
        f.network->with_drive(0, [&](SimDrive& d) {
            meta = d.trace_metadata();
            samples = d.trace_samples();
        });
        QVERIFY(meta);
        for (size_t i = 0; i < samples.size(); ++i) {
            QStringList expected;
            // The expected row is built with the application's own formatter. The test therefore
            // covers the transfer, the order and the completeness of the samples, not the
            // formatting itself.
            for (const QString& field : diag_trace_row(*meta, samples[i])) expected << field;
            QCOMPARE(lines[qsizetype(i)], expected.join(','));
        }
        QCOMPARE(trace_files(f, "BUILD84_FAULT_TRACE_*.txt").size(), 1);
    }

    // A trace answer belongs to the release guard while it waits for one, to the download
    // otherwise: both requests out at once, each answer reaches its own feature.
    void trace_answers_go_to_the_release_guard_first() {
        WindowFixture f;
        f.connect_and_settle();
        MainWindow& w = *f.window;
        QTest::mouseClick(w.motion_panel->btn_read_dyno_release_guard, Qt::LeftButton);
        // The guard must still be waiting when the second button is clicked, otherwise the two
        // requests would not compete for the answers.
        QVERIFY(w.release_guard->pending());
        QTest::mouseClick(w.motion_panel->btn_read_diag_trace, Qt::LeftButton);
        // No fault was provoked, so the drive has nothing to download. This message shows that the
        // download received its own answer.
        QTRY_VERIFY(box(f)->toPlainText() == "❌ 尚未捕获到故障触发，请先复现问题");
        QVERIFY(!w.release_guard->pending());
        QVERIFY(w.motion_panel->lbl_dyno_release_guard->text().contains("已关闭"));
        // An answer given to the wrong feature would leave the download waiting until its
        // time-out, so a count of zero confirms the routing.
        QCOMPARE(f.journal_count("高速故障瞬态响应超时"), 0);
    }

    // How the diagnostics after a complete recording's stop end: with snapshot answers
    // missing, the warning once at the 8 s deadline and then the download (here while the
    // operator's own download still runs); with the bus gone at the 3 s trace step; by the
    // 45 s fail-safe while a download hangs. Each ends the recording once, the fail-safe
    // stopped.
    void post_stop_diagnostics_end_data() {
        QTest::addColumn<StopEnd>("how");
        QTest::addColumn<QString>("result");
        // Tells whether the stop ends with a message box. Only the row with missing snapshot
        // answers expects one.
        QTest::addColumn<bool>("box");
        QTest::newRow("snapshot answers missing")
            << StopEnd::SnapshotUnanswered << "尚未捕获到故障触发，请先复现问题" << true;
        QTest::newRow("disconnect before the trace step")
            << StopEnd::DisconnectBeforeTrace << "CAN已断开，未读取高速瞬态" << false;
        QTest::newRow("fail-safe during a download")
            << StopEnd::FailSafeDuringDownload << "停止后诊断读取超时" << false;
    }
    void post_stop_diagnostics_end() {
        QFETCH(StopEnd, how);
        QFETCH(QString, result);
        // Hides the helper box() inside this test: here the name is the expected flag, so the text
        // edit cannot be reached through it.
        QFETCH(bool, box);
        const QString warning =
            QStringLiteral("故障快照有8项未回复；已停止其他轮询并继续下载高速瞬态");
        SimDriveConfig drive;
        // The drive stays silent on these numbers, which are the eight items counted in the
        // warning.
        if (how == StopEnd::SnapshotUnanswered)
            for (int number = 1060; number <= FaultSnapshot::LAST_SNAPSHOT; ++number)
                drive.silent_params.insert(number);
        WindowFixture f(true, drive);
        MainWindow& w = *f.window;
        CompleteRecording& rec = *w.complete_recording;
        // Records the traffic on the simulated network, so the test can tell what was really sent
        // after the stop.
        BusMonitor monitor(*f.network);
        f.connect_and_settle();
        w.bus_scan->scan_motors();
        QTRY_VERIFY(w.timer_status->isActive());
        QTimer* failsafe = failsafe_timer(rec);
        // Checked before use: the helper returns null when the timer cannot be told apart from
        // others.
        QVERIFY(failsafe);
        QVERIFY(!failsafe->isActive());
        SimFaults hang;  // the drive no longer answers trace requests
        // At 1.0 every trace answer is lost, so a download can neither finish nor fail by an
        // answer.
        hang.drop = 1.0;
        hang.function = CAN_FUNC_DIAG_TRACE;
        // Left out for the disconnect, where no trace request may go out and so nothing has to be
        // held up.
        if (how != StopEnd::DisconnectBeforeTrace) f.network->set_faults(hang);
        QTest::mouseClick(rec.btn_start, Qt::LeftButton);
        QVERIFY(rec.recording());
        if (how == StopEnd::SnapshotUnanswered) {
            // The operator's download starts before the stop and hangs on the lost answers, so it
            // is still active when the snapshot deadline passes.
            QTest::mouseClick(w.motion_panel->btn_read_diag_trace, Qt::LeftButton);
            QVERIFY(w.diag_trace->active());
        }
        // Created before the stop is clicked, because the waiting text is gone again by the time
        // it is checked.
        TextLog status(rec.lbl_status);

        QElapsedTimer since_stop;
        since_stop.start();
        QTest::mouseClick(rec.btn_stop, Qt::LeftButton);
        QVERIFY(rec.stopping());
        // Marks the position in the recorded traffic, so that frames sent before the stop are left
        // out of the later count.
        const size_t stop_frame = monitor.frames().size();
        QVERIFY(failsafe->isActive());
        QCOMPARE(failsafe->interval(), 45000);
        // Shows that the fail-safe was started by this stop, with 1 s of tolerance. After 20 ms,
        // for instance, more than 43980 ms must remain.
        QVERIFY(failsafe->remainingTime() > 45000 - since_stop.elapsed() - 1000);

        if (how == StopEnd::SnapshotUnanswered) {
            // The limit of 12 s leaves 4 s after the 8 s deadline. The next check makes sure that
            // the warning did not come early.
            QTRY_VERIFY_WITH_TIMEOUT(f.journal_count(warning) > 0, 12000);
            QVERIFY2(since_stop.elapsed() >= 8000,
                     qPrintable(QString::number(since_stop.elapsed())));
            QVERIFY(status.seen("正在等待故障快照读完（剩余8项）……"));
            QVERIFY(w.diag_trace->active());  // the operator's download: the stop waits for it
            // Clears the faults only after the warning, so that the answer to the next retry gets
            // through and the stop's own download can follow.
            f.network->set_faults({});        // which ends at its next retry
        } else if (how == StopEnd::DisconnectBeforeTrace) {
            w.connection_bar->toggle_connection();
            QVERIFY(!w.connection_bar->is_connected);
            // Losing the bus does not end the recording at once. It stays in the stopping state
            // until the trace step finds the bus gone.
            QVERIFY(rec.stopping());
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(w.diag_trace->active(), 5000);
            QVERIFY2(since_stop.elapsed() >= TRACE_STEP_EARLIEST_MS,
                     qPrintable(QString::number(since_stop.elapsed())));
            QVERIFY(!w.timer_status->isActive());
            // Fetched while the download runs, so the same timer can be checked again after the
            // fail-safe has ended it.
            QTimer* timeout = trace_timeout(*w.diag_trace);
            QVERIFY(timeout && timeout->isActive());
            QVERIFY(rec.stopping());
            // Restarting with 0 makes the timer fire as soon as the event loop runs, so the real
            // handler is exercised without the long wait.
            failsafe->start(0);  // the 45 s are up
            QTRY_VERIFY(!rec.recording());
            QVERIFY(!w.diag_trace->active());
            // A time-out left running would send another trace request after the recording had
            // already ended.
            QVERIFY(!timeout->isActive());
            // The download had stopped the status poll. Ending it by force must bring the poll
            // back just as a normal end does.
            QVERIFY(w.timer_status->isActive());
            QCOMPARE(w.timer_status->interval(), MainWindow::STATUS_POLL_MS);
            QVERIFY(w.motion_panel->btn_read_diag_trace->isEnabled());
        }
        QTRY_VERIFY_WITH_TIMEOUT(!rec.recording(), 15000);
        if (how == StopEnd::DisconnectBeforeTrace) {
            QVERIFY2(since_stop.elapsed() >= TRACE_STEP_EARLIEST_MS,
                     qPrintable(QString::number(since_stop.elapsed())));
            // Counts from the stop on: with the bus gone, no trace request may have been sent.
            QCOMPARE(monitor.function_count(stop_frame, CAN_FUNC_DIAG_TRACE), 0);
        }
        QVERIFY(!rec.stopping());
        QVERIFY(!failsafe->isActive());
        // The same result has to appear in the object, in the status label and in exactly one
        // journal entry. A second entry would mean that the recording was closed twice.
        QCOMPARE(rec.diagnostic_result(), result);
        QVERIFY2(rec.lbl_status->text().startsWith("记录完成：") &&
                     rec.lbl_status->text().contains("高速瞬态=" + result + "；"),
                 qPrintable(rec.lbl_status->text()));
        QCOMPARE(f.journal_count("；高速瞬态=" + result), 1);
        QCOMPARE(f.boxes->boxes.size(), box ? 1 : 0);
        if (box) QCOMPARE(f.boxes->boxes[0].title, QString("全面诊断记录"));

        // Missing snapshot answers are journalled once per stop, before the stop's download.
        const QList<qsizetype> warned = journal_lines(f, warning);
        QCOMPARE(warned.size(), how == StopEnd::SnapshotUnanswered ? 1 : 0);
        const QList<qsizetype> downloads = journal_lines(f, "读取高速故障瞬态；节点=1");
        if (how == StopEnd::SnapshotUnanswered) {
            QCOMPARE(downloads.size(), 2);  // the operator's and the stop's
            // The indexes fix the order: the operator's download, then the warning, then the
            // download made for the stop.
            QVERIFY(downloads[0] < warned[0] && warned[0] < downloads[1]);
        } else {
            // The fail-safe case gets as far as starting the stop's download, so it has one entry.
            // The disconnect case has none.
            QCOMPARE(downloads.size(), how == StopEnd::FailSafeDuringDownload ? 1 : 0);
        }
    }

    void actions_need_the_bus() {
        WindowFixture f;
        for (QPushButton* button : {f.window->motion_panel->btn_read_fault_snapshot,
                                    f.window->motion_panel->btn_read_diag_trace,
                                    f.window->motion_panel->btn_start_calibration}) {
            // Emptied for each button, so the count of one below belongs to this click alone.
            f.boxes->boxes.clear();
            QTest::mouseClick(button, Qt::LeftButton);
            QCOMPARE(f.boxes->boxes.size(), 1);
            QCOMPARE(f.boxes->boxes[0].title, QString("提示"));
            QCOMPARE(f.boxes->boxes[0].text, QString("请先连接CAN总线。"));
        }
    }

    void phi25_hint_names_the_start_command_and_its_word() {
        WindowFixture f(false);
        QComboBox* model = f.window->connection_bar->combo_motor_model;
        // Finds the entry by its stored key, so the test does not depend on the text shown in the
        // list.
        model->setCurrentIndex(model->findData(QStringLiteral("phi25")));
        const QString hint = f.window->motion_panel->lbl_sdo_result->text();
        QVERIFY2(hint.contains("开始校准命令0x122，固件确认口令“CALI”"), qPrintable(hint));
    }

    void calibration_runs_to_success() {
        WindowFixture f;
        f.connect_and_settle();
        MainWindow& w = *f.window;
        w.bus_scan->scan_motors();
        QTRY_VERIFY(w.timer_status->isActive());
        // Started before the click, because the texts for acceptance and progress are soon
        // replaced by later ones.
        TextLog result(w.motion_panel->lbl_sdo_result);
        QTest::mouseClick(w.motion_panel->btn_start_calibration, Qt::LeftButton);
        QCOMPARE(f.boxes->questions.size(), 1);
        QCOMPARE(f.boxes->questions[0].title, QString("确认开始校准"));
        // The status poll has to be off as soon as the operator has confirmed, before the
        // calibration itself begins.
        QVERIFY(!w.timer_status->isActive());
        // Shown by the click itself: a late answer to the scan may replace it before the
        // log's next look.
        QVERIFY2(w.motion_panel->lbl_sdo_result->text().startsWith("⏳ 正在停止运动命令"),
                 qPrintable(w.motion_panel->lbl_sdo_result->text()));
        QTRY_VERIFY_WITH_TIMEOUT(
            w.motion_panel->lbl_sdo_result->text().startsWith("✅ 校准流程完成"), 10000);
        QVERIFY(result.seen("✅ 开始校准成功：校准进行中"));
        QVERIFY(result.seen("⏳ 校准进行中：阶段 "));
        // The tool tip repeats the whole text, so it has to be updated together with the label.
        QCOMPARE(w.motion_panel->lbl_sdo_result->toolTip(), w.motion_panel->lbl_sdo_result->text());
        QVERIFY(w.motion_panel->btn_start_calibration->isEnabled());
        QVERIFY(w.timer_status->isActive());
        QCOMPARE(f.journal_count("固件接受校准请求；开始读取进度"), 1);
        QCOMPARE(f.journal_count("校准结束；状态=2；阶段=18；质量=0x7F"), 1);
        // Calibration answers are journalled by the calibration itself. A generic entry here would
        // mean that the same answer was handled twice.
        QCOMPARE(f.journal_count("命令响应；命令=开始校准"), 0);
        QCOMPARE(f.journal_count("命令响应；命令=读取校准状态"), 0);
    }

    void calibration_failures_are_decoded_data() {
        // This number is what the simulated drive reports as its failure, and the text is what the
        // window must make of it.
        QTest::addColumn<int>("detail");
        QTest::addColumn<QString>("text");
        QTest::newRow("1") << 1 << "相电阻测量超范围（检查电机线、供电和校准电流设置）";
        QTest::newRow("7") << 7 << "MA600通信异常";
        QTest::newRow("8") << 8 << "标定运动轨迹未通过（到Flash参数页读取0x0326～0x032C诊断值）";
        // No text belongs to 12, so the row tests the fallback, which shows the bare number.
        QTest::newRow("12") << 12 << "未知校准错误 12";
    }
    void calibration_failures_are_decoded() {
        QFETCH(int, detail);
        QFETCH(QString, text);
        SimDriveConfig drive;
        drive.calibration_failure = detail;
        WindowFixture f(true, drive);
        f.connect_and_settle();
        QTest::mouseClick(f.window->motion_panel->btn_start_calibration, Qt::LeftButton);
        QLabel* label = f.window->motion_panel->lbl_sdo_result;
        QTRY_VERIFY_WITH_TIMEOUT(label->text().startsWith("❌ 校准失败："), 10000);
        // The line break and the stage follow the text directly, so the comparison also catches
        // anything appended to the message.
        QVERIFY2(label->text().startsWith("❌ 校准失败：" + text + "\n失败阶段："),
                 qPrintable(label->text()));
        QVERIFY(label->styleSheet().contains("#b00020") || label->styleSheet().contains("red"));
        QCOMPARE(f.journal_count(QStringLiteral("校准失败；错误=%1；").arg(detail)), 1);
    }

    // Another tool sets the drive moving between the window's stop and its start request: the
    // drive refuses, and the window says why.
    void drive_refuses_calibration_while_the_motor_runs() {
        WindowFixture f;
        f.connect_and_settle();
        // Joins the same simulated network as a second sender, so the drive receives its command
        // without the window being involved.
        auto other = f.network->attach(1000000);
        QTest::mouseClick(f.window->motion_panel->btn_start_calibration, Qt::LeftButton);
        // The 60 ms put the foreign command after the window's own stop, which would end the
        // motion again, and before its start request, which has to meet a running motor.
        QTest::qWait(60);
        CanMessage m;
        m.arbitration_id = commander_id(CAN_FUNC_VELOCITY, 1);
        m.data = pack_motion_command(CAN_FUNC_VELOCITY, true, 1.0);
        m.is_extended_id = m.is_fd = true;
        other->transmit(m);
        QLabel* label = f.window->motion_panel->lbl_sdo_result;
        QTRY_VERIFY_WITH_TIMEOUT(label->text().startsWith("❌ 开始校准失败："), 3000);
        QCOMPARE(label->text(), QString("❌ 开始校准失败：电机/FSM尚未回到待机，请先停止"));
        // After a refusal the button must be usable again, otherwise the operator could not retry
        // once the motor has stopped.
        QVERIFY(f.window->motion_panel->btn_start_calibration->isEnabled());
        other->close();
        // Detached while the fixture's network still exists; the local `other` goes out of scope
        // right after.
        f.network->detach(other.get());
    }

    void calibration_refuses_broadcast_and_no() {
        WindowFixture f;
        f.connect_and_settle();
        MainWindow& w = *f.window;
        w.motion_panel->chk_broadcast_motion->setChecked(true);
        QTest::mouseClick(w.motion_panel->btn_start_calibration, Qt::LeftButton);
        QCOMPARE(f.boxes->boxes.last().title, QString("禁止广播校准"));
        // The broadcast check comes before the confirmation, so the operator is never asked about
        // a calibration that cannot be started.
        QVERIFY(f.boxes->questions.isEmpty());
        w.motion_panel->chk_broadcast_motion->setChecked(false);
        f.boxes->answer_yes = false;
        // The state is noted and not assumed, since this test starts no scan. Answering no must
        // leave polling as it was, on or off.
        const bool polling = w.timer_status->isActive();
        QTest::mouseClick(w.motion_panel->btn_start_calibration, Qt::LeftButton);
        QCOMPARE(f.boxes->questions.size(), 1);
        QCOMPARE(w.timer_status->isActive(), polling);
        // Covers both attempts: neither the broadcast refusal nor the declined question may leave
        // a start entry.
        QCOMPARE(f.journal_count("开始电机校准"), 0);
    }
};

QTEST_MAIN(TestDiagnosticsWindow)
#include "test_diagnostics_window.moc"
