// Motion control and the release guard through the real window, against the simulated drive.
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include "can/frame_format.h"
#include "control/motion_control.h"
#include "control/motion_panel.h"
#include "control/release_guard.h"
#include "control/status_display.h"
#include "control/status_panel.h"
#include "protocol/commander.h"
#include "window_fixture.h"

namespace {

// Frames the window sends, as the frame monitor would see them.
struct TxLog {
    // Frames reach `rows` through the callback given here, and sent() asks `display` to deliver
    // before it hands the rows out, so read them through sent() or times_of() rather than
    // directly.
    DisplayRows display;
    QList<QPair<qint64, QStringList>> rows;  // ms of the day as logged, (identifier, hex)
    // The callback keeps `this`, so a TxLog has to stay where it was built and must not be copied
    // or moved. Tests create it just before the action they count, which keeps the traffic of
    // connecting out of most of their figures.
    explicit TxLog(MainWindow& w)
        : display(*w.can_worker, [this](const FrameRow& row) {
              if (row.direction == "TX")
                  rows << qMakePair(logged_ms(row), QStringList{row.identifier, row.hex});
          }) {
        w.can_worker->set_logging_enabled(true);
    }
    // The frames sent so far, those the window has not taken yet included.
    const QList<QPair<qint64, QStringList>>& sent() {
        display.deliver();
        return rows;
    }
    // Both filters compare the logged text exactly, so an identifier needs its eight digits and
    // the bytes their spaces, as in "01 00". An empty `hex` accepts any payload. The times come
    // back in logged order, which lets callers subtract neighbours.
    QList<qint64> times_of(const QString& id, const QString& hex = {}) {
        QList<qint64> out;
        for (const auto& row : sent())
            if (row.second[0] == id && (hex.isEmpty() || row.second[1] == hex)) out << row.first;
        return out;
    }
};

// Connects and waits until the reads after connecting have filled the motion fields, so that
// they no longer overwrite what a test types.
void connect_window(MainWindow& w) {
    w.connection_bar->toggle_connection();
    // By default a failed check in this helper returns from the helper only. The test is then
    // marked as failed, but its own body runs on after the call.
    QVERIFY(w.connection_bar->is_connected);
    QTRY_VERIFY(w.motion_panel->lbl_firmware_version->text().startsWith("✅"));
    // The result text for 0x010B serves as the sign that the reads after connecting are through.
    // Typing before that point could be undone by a reply still on its way.
    QTRY_VERIFY(w.motion_panel->lbl_sdo_result->text().startsWith("✅ 参数 0x010B"));
}

}  // namespace

// Each test builds its own WindowFixture, works the widgets or the control objects as an operator
// would, and then looks for the effect in up to four places: the panel's labels, the frames logged
// by TxLog, the state of the simulated drive, and the journal. Effects that need a reply from the
// drive are polled with QTRY macros, while those that must hold at once are compared directly.
// Fixed waits are used where the test has to show that something does not happen.
class TestMotionControl : public QObject {
    Q_OBJECT
  private slots:
    void velocity_enable_moves_the_drive() {
        WindowFixture f;
        MainWindow& w = *f.window;
        connect_window(w);
        w.motion_panel->edit_vel->setText("2.0");
        w.motion_panel->edit_accel->setText("20");
        w.motion_panel->edit_pos->setText("150");  // journalled as a plain number, not 1.5e+02
        QTest::mouseClick(w.motion_panel->btn_enable, Qt::LeftButton);
        QCOMPARE(w.motion_control->control_word, MotionControl::CONTROL_ENABLED);
        QVERIFY(w.motion_panel->chk_auto_pdo->isChecked());
        // A 50 ms status timer keeps fresh readings coming, so the label can follow the drive
        // while it speeds up to the target.
        w.timer_status->start(50);
        QTRY_COMPARE_WITH_TIMEOUT(w.status_panel->lbl_vel->text(), QString("2.000 rad/s"), 3000);
        QCOMPARE(w.status_panel->lbl_mode->text(), QString("速度"));
        double velocity = 0;
        f.network->with_drive(0, [&](SimDrive& d) { velocity = d.output_velocity(); });
        // The label is rounded to three decimals, so the drive itself is asked as well, with a far
        // tighter tolerance.
        QVERIFY(std::fabs(velocity - 2.0) < 1e-6);
        // Exactly one line may be written for one click. It ends with the release guard marked as
        // not applicable, since this is velocity mode; guard_paths() covers direct current mode,
        // where the guard is settled before the enable.
        QCOMPARE(f.journal_count("电机使能；节点=1；模式=2；位置=150.0；速度=2.0；Iq=0."
                                 "0；电流模式限速=6.8；Build82释放保护=不适用"),
                 1);
    }

    void disable_sends_three_frames() {
        WindowFixture f;
        MainWindow& w = *f.window;
        connect_window(w);
        w.motion_control->motor_enable();
        // Lets the frames that belong to the enable go out first, so that the log and the monitor
        // start with nothing but the heartbeat running.
        QTest::qWait(300);
        TxLog log(w);
        BusMonitor monitor(*f.network);
        QTest::mouseClick(w.motion_panel->btn_disable, Qt::LeftButton);
        QVERIFY(!w.motion_panel->chk_auto_pdo->isChecked());
        // At four frames a second a heartbeat is due every 250 ms, so 600 ms would hold at least
        // two of them if the disable had failed to stop it.
        QTest::qWait(600);
        const QList<qint64> disabled = log.times_of("0x00011101", "01 00");
        QCOMPARE(disabled.size(), 3);
        // Only lower bounds are checked, because a busy machine can delay a frame but not send it
        // early. Disables at 0, 20 and 60 ms pass; with the third at 50 ms the test fails.
        QVERIFY(disabled[1] - disabled[0] >= 15 && disabled[2] - disabled[0] >= 55);
        // No heartbeat frame after the first disable, in the order the bus carried them (a
        // heartbeat sent just before may be logged just after).
        const Bytes disable = {0x01, 0x00};
        // Latches at the first disable frame. Before it a heartbeat is allowed; after it every
        // motion frame to this node must be 01 00. The order heartbeat, disable, disable passes,
        // and disable, heartbeat fails.
        bool disabling = false;
        for (const CanMessage& m : monitor.frames()) {
            if (m.arbitration_id != 0x00011101) continue;
            disabling |= m.data == disable;
            QVERIFY2(!disabling || m.data == disable, format_hex(m.data).c_str());
        }
        QTRY_COMPARE(w.status_display->current_run_mode, 0);
    }

    void heartbeat_stops_on_disconnect() {
        WindowFixture f;
        MainWindow& w = *f.window;
        connect_window(w);
        w.motion_control->motor_enable();
        TxLog log(w);
        QTest::qWait(800);
        QVERIFY(log.times_of("0x00011101").size() >= 3);  // kept alive at 4 frames a second
        w.connection_bar->toggle_connection();
        // Taken after disconnecting, and sent() first delivers rows still waiting. Otherwise a
        // beat sent before the disconnect could turn up later and look like a new frame.
        const qsizetype sent = log.sent().size();  // the heartbeat's rows before it stopped
        // Longer than one 250 ms period, so a heartbeat still running would add at least one row.
        // The comparison below covers all sent frames, not just the heartbeat's.
        QTest::qWait(400);
        QCOMPARE(log.sent().size(), sent);
        QVERIFY(!w.motion_panel->chk_auto_pdo->isChecked());
        QCOMPARE(w.motion_control->control_word,
                 MotionControl::CONTROL_ENABLED);  // still counted as enabled
    }

    // The heartbeat repeats the enabled frame four times a second, whether the box was ticked by
    // the enable itself or by the operator while the drive was still disabled.
    void heartbeat_period_data() {
        QTest::addColumn<bool>("ticked_before_enabling");
        QTest::newRow("ticked by the enable") << false;
        QTest::newRow("ticked while disabled") << true;
    }
    void heartbeat_period() {
        QFETCH(bool, ticked_before_enabling);
        WindowFixture f;
        MainWindow& w = *f.window;
        connect_window(w);
        w.motion_panel->edit_vel->setText("1.0");
        if (ticked_before_enabling) {
            // Ticking the box here starts from a drive that is not enabled yet. The enable that
            // follows must neither lose this heartbeat nor add a second one beside it, which the
            // frame count below would show.
            w.motion_panel->chk_auto_pdo->setChecked(true);
            QVERIFY(w.motion_panel->chk_auto_pdo->isChecked());
        }
        w.motion_control->motor_enable();
        QCOMPARE(w.motion_control->control_word, MotionControl::CONTROL_ENABLED);
        QTest::qWait(300);  // past the enable's own two frames
        TxLog log(w);
        QTest::qWait(2600);
        const QList<qint64> times = log.times_of("0x00011101");
        // 2.6 s hold 10 or 11 frames at four a second, 13 at five, none without a heartbeat.
        QVERIFY2(times.size() >= 9 && times.size() <= 11,
                 qPrintable(QString::number(times.size())));
        // The count alone would accept uneven beats, so the spacing is checked too. One late beat
        // makes one gap longer and the next shorter, and the median ignores both: gaps of 250,
        // 310, 190 and 250 sort to 190, 250, 250, 310, and index 2 gives 250. The check on the
        // count guarantees at least eight gaps here.
        QList<qint64> gaps;
        for (int i = 1; i < times.size(); ++i) gaps << times[i] - times[i - 1];
        std::sort(gaps.begin(), gaps.end());
        const qint64 median = gaps[gaps.size() / 2];
        QVERIFY2(median >= 230 && median <= 270, qPrintable(QString::number(median)));
        // The frames were counted whatever their payload, so a steady stream of disable frames
        // would have passed so far. A mode other than 0 in the drive rules that out.
        bool drive_enabled = false;
        f.network->with_drive(0, [&](SimDrive& d) { drive_enabled = d.mode() != 0; });
        QVERIFY(drive_enabled);
    }

    // With the heartbeat ticked, explicit status requests go out at most once per 0.2 s.
    void status_request_throttle() {
        // The window reads its time from this variable, so the steps do not depend on how fast the
        // test runs. It is declared before the fixture, and so outlives the window that refers to
        // it.
        double now = 1000.0;
        WindowFixture f(true, {}, [&now] { return now; });
        MainWindow& w = *f.window;
        connect_window(w);
        w.motion_control->motor_enable();
        QVERIFY(w.motion_panel->chk_auto_pdo->isChecked());
        TxLog log(w);
        // The interval runs from the last request that went out, not from the last one asked for.
        // 1000.201 is 0.201 s after 1000.0 and is sent, although 1000.199 was held back just
        // before. 1000.35 is then 0.149 s after 1000.201 and is dropped, while 1000.402 is 0.201 s
        // after it and is sent.
        const QList<QPair<double, bool>> steps = {{1000.0, true},    {1000.1, false},
                                                  {1000.199, false}, {1000.201, true},
                                                  {1000.35, false},  {1000.402, true}};
        for (const auto& [at, sent] : steps) {
            now = at;
            const qsizetype before = log.times_of("0x00012001").size();
            w.request_status();
            QVERIFY2(log.times_of("0x00012001").size() == before + (sent ? 1 : 0),
                     qPrintable(QString::number(at, 'f', 3)));
        }
        // Unticked, every request goes out.
        w.motion_panel->chk_auto_pdo->setChecked(false);
        const qsizetype before = log.times_of("0x00012001").size();
        w.request_status();
        w.request_status();
        QCOMPARE(log.times_of("0x00012001").size(), before + 2);
    }

    void broadcast_motion_frames() {
        WindowFixture f;
        MainWindow& w = *f.window;
        connect_window(w);
        w.motion_panel->chk_broadcast_motion->setChecked(true);
        TxLog log(w);
        w.motion_control->motor_enable();
        w.request_status();
        QTest::qWait(100);
        // With broadcast ticked the motion frame ends in FF instead of node 01, and nothing may go
        // to the single node as well. The status request keeps its own node address.
        QVERIFY(!log.times_of("0x000111FF").isEmpty());
        QVERIFY(log.times_of("0x00011101").isEmpty());
        QCOMPARE(log.times_of("0x00012001").size(), 1);
    }

    void status_requests_are_limited_while_the_heartbeat_runs() {
        WindowFixture f;
        MainWindow& w = *f.window;
        connect_window(w);
        w.motion_control->motor_enable();
        TxLog log(w);
        w.timer_status->start(50);
        QTest::qWait(1000);
        // The timer asks about 20 times in this second, and the limit of one request per 0.2 s
        // lets about 5 through. The bounds of 3 and 6 leave room for timing on the real clock,
        // which status_request_throttle() replaces with its own.
        const int requests = log.times_of("0x00012001").size();
        QVERIFY2(requests >= 3 && requests <= 6, qPrintable(QString::number(requests)));
    }

    void phi16_limits_data() {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("peak_text");   // the flash page's peak-Iq editor, empty: none
        QTest::addColumn<QStringList>("fields");  // vel, current, speed limit, profile speed
        QTest::addColumn<QStringList>("written");
        // Only the velocity is out of range: 10 becomes 7.5 and is written back with five
        // decimals. Fields already within their limits keep the text as typed, so "6.8" is not
        // reformatted.
        QTest::newRow("velocity") << "phi16_dual"
                                  << "" << QStringList{"10", "0", "6.8", "1"}
                                  << QStringList{"7.50000", "0", "6.8", "1"};
        // The current is limited by size with its sign kept, so -5 with a peak of 2.5 becomes
        // -2.500. The speed limit has a lower bound, which lifts 0.05 to 0.100, and the profile
        // speed shares the 7.5 ceiling of the velocity.
        QTest::newRow("current with peak 2.5") << "phi16_dual"
                                               << "2.5" << QStringList{"0", "-5", "0.05", "9"}
                                               << QStringList{"0", "-2.500", "0.100", "7.50000"};
        // A peak of 0.1 is not used as it stands: the limit does not drop below 0.3, so a current
        // of 1 becomes 0.300 and not 0.100.
        QTest::newRow("peak below its floor")
            << "phi16_dual"
            << "0.1" << QStringList{"0", "1", "6.8", "1"} << QStringList{"0", "0.300", "6.8", "1"};
        // Takes the out-of-range values of the rows above and expects them back untouched, as the
        // limits belong to the phi16_dual model.
        QTest::newRow("other model")
            << "phi25"
            << "" << QStringList{"10", "-5", "0.05", "9"} << QStringList{"10", "-5", "0.05", "9"};
    }
    void phi16_limits() {
        QFETCH(QString, model);
        QFETCH(QString, peak_text);
        QFETCH(QStringList, fields);
        QFETCH(QStringList, written);
        WindowFixture f(false);
        MainWindow& w = *f.window;
        w.connection_bar->combo_motor_model->setCurrentIndex(
            w.connection_bar->combo_motor_model->findData(model));
        // Replaces the source of the peak text for the rows that give one. The other rows keep
        // whatever the window has set up.
        if (!peak_text.isEmpty())
            w.motion_control->peak_limit_text = [peak_text] {
                return std::optional<QString>(peak_text);
            };
        MotionPanel& p = *w.motion_panel;
        QLineEdit* edits[] = {p.edit_vel, p.edit_current, p.edit_torque_speed_limit,
                              p.edit_profile_velocity};
        for (int i = 0; i < 4; ++i) edits[i]->setText(fields[i]);
        QVERIFY(w.motion_control->apply_pdo_targets());
        for (int i = 0; i < 4; ++i) QCOMPARE(edits[i]->text(), written[i]);
        QCOMPARE(w.motion_control->target_vel, written[0].toDouble());
        // The frame carries the limited value.
        w.motion_control->control_word = MotionControl::CONTROL_ENABLED;
        const Bytes frame = w.motion_control->build_motion_frame().data;
        // The velocity is the 32-bit float starting at byte 2. The table's velocities 7.5, 0 and
        // 10 are exact in that format, so they survive the way back to double; a value such as 6.8
        // would not compare equal.
        QCOMPARE(double(le::f32(frame, 2)), written[0].toDouble());
    }

    void bad_number_and_disconnected_tick() {
        WindowFixture f;
        MainWindow& w = *f.window;
        w.motion_panel->edit_accel->setText("fast");
        QVERIFY(!w.motion_control->apply_pdo_targets());
        QCOMPARE(f.boxes->boxes.last().text, QString("输入的值无效，请检查数值格式。"));
        // The window was never connected, so the tick is refused with a message and the box clears
        // itself again.
        w.motion_panel->chk_auto_pdo->setChecked(true);
        QCOMPARE(f.boxes->boxes.last().text, QString("请先连接 CAN 总线！"));
        QVERIFY(!w.motion_panel->chk_auto_pdo->isChecked());
    }

    void guard_paths_data() {
        QTest::addColumn<int>("behaviour");
        QTest::addColumn<bool>("wanted");
        QTest::addColumn<bool>("lose_replies");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("accepted on") << int(SimGuardBehaviour::Normal) << true << false
                                     << "板端RAM状态：已启用；状态位=0x01；动作次数=0" << true;
        // Switching the guard off is a request like any other: it has to be confirmed by reading
        // back, and the motor is then enabled just as with the guard on.
        QTest::newRow("accepted off") << int(SimGuardBehaviour::Normal) << false << false
                                      << "板端RAM状态：已关闭；状态位=0x00；动作次数=0" << true;
        QTest::newRow("refused") << int(SimGuardBehaviour::RefuseSet) << true << false
                                 << "❌ 板端拒绝保护设置；未发送电机使能" << false;
        QTest::newRow("mismatching") << int(SimGuardBehaviour::IgnoreSet) << true << false
                                     << "❌ 保护回读与请求不一致；未发送电机使能" << false;
        QTest::newRow("invalid") << int(SimGuardBehaviour::BadQueryAnswer) << true << false
                                 << "❌ 无法读取Build82保护状态；未发送电机使能" << false;
        // The drive behaves normally here, but its replies are lost, so the time-out ends the
        // request.
        QTest::newRow("timed out") << int(SimGuardBehaviour::Normal) << true << true
                                   << "❌ Build82保护命令超时；未发送电机使能" << false;
    }
    // In direct current mode motor_enable() does not enable at once. It first has the guard set to
    // the state of the check box and read back, and the enable follows only when the answer
    // matches. Any other outcome ends with an error text and the motor left disabled.
    void guard_paths() {
        QFETCH(int, behaviour);
        QFETCH(bool, wanted);
        QFETCH(bool, lose_replies);
        QFETCH(QString, status);
        QFETCH(bool, enabled);
        SimDriveConfig drive;
        drive.guard = SimGuardBehaviour(behaviour);
        WindowFixture f(true, drive);
        MainWindow& w = *f.window;
        connect_window(w);
        w.motion_panel->combo_mode->setCurrentIndex(1);  // direct current
        w.motion_panel->edit_current->setText("0.5");
        w.motion_panel->chk_dyno_release_guard->setChecked(wanted);
        // Set after connecting, as connect_window() itself waits for replies.
        if (lose_replies) f.network->set_faults({1.0, 0.0, 0.0, 0.0, 1});
        w.motion_control->motor_enable();
        // The enable button is locked while the guard request is pending, so a second enable
        // cannot be clicked in between. It has to be released again whether the request succeeds
        // or fails.
        QVERIFY(!w.motion_panel->btn_enable->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!w.release_guard->pending(), 3000);
        QCOMPARE(w.motion_panel->lbl_dyno_release_guard->text(), status);
        QCOMPARE(w.motion_control->enabled(), enabled);
        QVERIFY(w.motion_panel->btn_enable->isEnabled());
        if (enabled) {
            QCOMPARE(f.journal_count(QStringLiteral("Build82释放保护=") +
                                     (wanted ? "已启用并回读确认" : "已关闭并回读确认")),
                     1);
            // Starts as the opposite of the wanted state, so the comparison cannot pass unless the
            // drive's own value was really read.
            bool guard = !wanted;
            f.network->with_drive(0, [&](SimDrive& d) { guard = d.guard_enabled(); });
            QCOMPARE(guard, wanted);
        } else {
            QVERIFY(f.journal_count("[ERROR] Build82释放保护") >= 1);
            QVERIFY(f.journal_count("电机使能；") == 0);
        }
    }

    // The second query arrives while the first is pending and is dropped, so one frame with the
    // payload 01 03 is logged and one answer ends the wait.
    void manual_query_twice_sends_one() {
        WindowFixture f;
        MainWindow& w = *f.window;
        connect_window(w);
        TxLog log(w);
        QTest::mouseClick(w.motion_panel->btn_read_dyno_release_guard, Qt::LeftButton);
        w.release_guard->query_dyno_release_guard();  // a second click before the answer
        QTRY_VERIFY(!w.release_guard->pending());
        QCOMPARE(log.times_of("0x00012501", "01 03").size(), 1);
        QCOMPARE(w.motion_panel->lbl_dyno_release_guard->text(),
                 QString("板端RAM状态：已关闭；状态位=0x00；动作次数=0"));
        QVERIFY(w.motion_panel->lbl_dyno_release_guard->styleSheet().contains("#555555"));
    }

    // The action count is the 32-bit word after the state byte, little-endian.
    void guard_action_count() {
        WindowFixture f;
        MainWindow& w = *f.window;
        // Four different bytes make the order visible: 0x01020304 is 16909060, while reading it
        // the wrong way round would give 67305985.
        f.network->with_drive(0, [](SimDrive& d) { d.set_guard_actions(0x01020304); });
        connect_window(w);
        w.release_guard->query_dyno_release_guard();
        QTRY_VERIFY(!w.release_guard->pending());
        QCOMPARE(w.motion_panel->lbl_dyno_release_guard->text(),
                 QString("板端RAM状态：已关闭；状态位=0x00；动作次数=16909060"));
        QCOMPARE(
            f.journal_count("读取Build82释放保护状态；enabled=0；state=0x00；动作次数=16909060"),
            1);
    }

    // Closing the window while a guard request waits leaves no time-out to fire afterwards.
    void close_stops_the_guard_timeout() {
        WindowFixture f;
        MainWindow& w = *f.window;
        connect_window(w);
        f.network->set_faults({1.0, 0.0, 0.0, 0.0, 1});  // the drive never answers
        w.release_guard->query_dyno_release_guard();
        // Shows that the timer was running, without which the check after closing would prove
        // nothing.
        QVERIFY(w.release_guard->timeout_timer->isActive());
        w.close();
        QVERIFY(!w.release_guard->timeout_timer->isActive());
    }

    // Feeds results straight into update_command_ui(). Code 1 for a velocity command leaves both
    // the label and the journal alone, code 1 for the encoder zero is reported as a refusal, and
    // code 7 for saving falls under a format error that names the code.
    void generic_results() {
        WindowFixture f;
        MainWindow& w = *f.window;
        connect_window(w);
        const QString before = w.motion_panel->lbl_sdo_result->text();
        w.update_command_ui(CAN_FUNC_VELOCITY, 1, {});
        QCOMPARE(w.motion_panel->lbl_sdo_result->text(), before);
        QCOMPARE(f.journal_count("命令响应"), 0);
        w.update_command_ui(CAN_FUNC_ENCODER_ZERO, 1, {});
        QCOMPARE(w.motion_panel->lbl_sdo_result->text(),
                 QString("❌ 编码器置零被拒绝（电机未停机、存在故障或参数不支持）"));
        QCOMPARE(f.journal_count("[WARNING] 命令响应；命令=编码器置零；结果码=1"), 1);
        w.update_command_ui(CAN_FUNC_SAVE_PARAM, 7, {});
        QCOMPARE(w.motion_panel->lbl_sdo_result->text(),
                 QString("❌ 保存参数报文格式错误（结果码 7）"));
        // A real zero through the drive: success text.
        QTest::mouseClick(w.motion_panel->btn_zero_position, Qt::LeftButton);
        QTRY_COMPARE(w.motion_panel->lbl_sdo_result->text(), QString("✅ 编码器置零成功"));
    }
};

QTEST_MAIN(TestMotionControl)
#include "test_motion_control.moc"
