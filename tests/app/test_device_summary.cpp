// The device summary through the real window on simulated drives: what a connect fills in,
// the staggered reads of the motion defaults and their cancelling, the version answer and the
// values the drive reports for gear ratio and zero offsets.
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QtTest>
#include <cmath>
#include <limits>

#include "can/frame_format.h"
#include "control/bus_panel.h"
#include "control/bus_scan.h"
#include "control/device_summary.h"
#include "control/status_display.h"
#include "control/status_panel.h"
#include "protocol/commander.h"
#include "protocol/param_numbers.h"
#include "window_fixture.h"

namespace {

// Only the node is set; all other fields keep the SimDriveConfig defaults. drive_at(1) therefore
// gives a second drive that shares its node with the fixture's own drive.
SimDriveConfig drive_at(int node) {
    SimDriveConfig config;
    config.node = node;
    return config;
}

// The drive is reached only inside the with_drive callback, so the text is copied out there. The
// index counts drives in the order they joined the network and is not the node: 0 is the fixture's
// drive, 1 the one a test adds.
QString uid_of(SimNetwork& network, size_t index) {
    QString uid;
    network.with_drive(index, [&](SimDrive& d) { uid = QString::fromStdString(d.uid_text()); });
    return uid;
}

// The parameter reads and version requests the window sends, with their node and the time
// since the log started, as the worker logged them; a version request is logged as number -1.
struct ReadLog {
    static constexpr int VERSION = -1;
    struct Read {
        int node, number;
        qint64 at_ms;
    };
    // Set once at construction, so build the log right before the action to be timed. It is
    // declared ahead of `rows` because members are initialised in declaration order and the row
    // callback reads it.
    const qint64 start_ms = QTime::currentTime().msecsSinceStartOfDay();
    // The reads logged so far, those the window has not taken yet included.
    const QList<Read>& reads() {
        // Runs the callback for rows still queued before the list is handed out. numbers() goes
        // through here too; reading `reads_` directly could miss the newest requests.
        rows.deliver();
        return reads_;
    }

    // Declared before `rows`, so it is built before the callback can append to it and outlives it
    // on destruction.
    QList<Read> reads_;
    DisplayRows rows;

    explicit ReadLog(MainWindow& w)
        : rows(*w.can_worker, [this](const FrameRow& row) {
              // Answers are dropped here: the log counts what the window asked for, not what the
              // drives replied.
              if (row.direction != "TX") return;
              // Builds the identifier as text with the application's own formatter, because the
              // log rows carry the identifier as text and not as a number.
              auto id = [](int function, int node) {
                  return QString::fromStdString(format_can_id(commander_id(function, node)));
              };
              const qint64 at = ms_since(start_ms, logged_ms(row));
              // Only nodes 0 to 7 are tried. A request to a higher node leaves no entry, so a test
              // with such a drive has to widen this loop.
              for (int node = 0; node < 8; ++node) {
                  if (row.identifier == id(CAN_FUNC_READ_VERSION, node))
                      reads_ << Read{node, VERSION, at};
                  if (row.identifier != id(CAN_FUNC_READ_PARAM, node)) continue;
                  // A read is recognised by its whole payload: the request for each of the five
                  // numbers is packed, turned into hex and compared with the row. Reads of other
                  // parameters match none of them and stay out of the log, so the tests can expect
                  // exact counts.
                  for (int number : {PARAM_SPEED_LIMIT, PARAM_ACCEL_LIMIT, PARAM_GEAR_RATIO,
                                     PARAM_GEARBOX_ZERO, PARAM_MOTOR_ZERO})
                      if (row.hex == QString::fromStdString(
                                         format_hex(pack_commander(param_read_payload(number)))))
                          reads_ << Read{node, number, at};
              }
          }) {}
    // Uses the same start and the same helper as `at_ms`, so elapsed() minus the last entry's
    // `at_ms` is the quiet time since that request.
    qint64 elapsed() const {
        return ms_since(start_ms, QTime::currentTime().msecsSinceStartOfDay());
    }
    // Keeps the sending order and any repeats, so comparing the result with a list checks order
    // and count at once.
    QList<int> numbers(int node) {
        QList<int> out;
        for (const Read& r : reads())
            if (r.node == node) out << r.number;
        return out;
    }
};

// The order matters: the tests compare it with the order of sending, and DEFAULTS.mid(0, 2) stands
// for a sequence stopped after its second read.
const QList<int> DEFAULTS = {PARAM_SPEED_LIMIT, PARAM_ACCEL_LIMIT, PARAM_GEAR_RATIO,
                             PARAM_GEARBOX_ZERO, PARAM_MOTOR_ZERO};

// The order is node, firmware, UID, running program, gear ratio, bit rate, zero offsets. Expected
// lists in the tests follow it by position, so a new label means extending each of them.
QStringList summary_texts(const StatusPanel& p) {
    return {p.lbl_device_node->text(),         p.lbl_device_firmware_summary->text(),
            p.lbl_device_uid_summary->text(),  p.lbl_device_runtime_summary->text(),
            p.lbl_active_gear_ratio->text(),   p.lbl_can_bitrate_summary->text(),
            p.lbl_encoder_zero_summary->text()};
}

}  // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for its
// namesake. Each test builds its own WindowFixture, so drives, window and journal start fresh and
// the tests do not depend on their order.
class TestDeviceSummary : public QObject {
    Q_OBJECT
  private slots:
    void connect_fills_and_disconnect_clears() {
        WindowFixture f;
        f.network->with_drive(0, [](SimDrive& d) {
            // Written straight into the simulated drive before the window connects, so the first
            // read already finds 50.0 and -0.25. The output offset of 1.234 rad expected below is
            // not written here; the drive already holds it.
            d.handle(CAN_FUNC_WRITE_PARAM, 1, param_write_payload(PARAM_GEAR_RATIO, 50.0), 0);
            d.handle(CAN_FUNC_WRITE_PARAM, 1, param_write_payload(PARAM_MOTOR_ZERO, -0.25), 0);
        });
        MainWindow& w = *f.window;
        f.connect_and_settle();
        const QString uid = uid_of(*f.network, 0);
        QCOMPARE(summary_texts(*w.status_panel),
                 (QStringList{"1", "v1.4.11 build 75", uid, "应用程序", "50:1（设备读取）",
                              "仲裁1M / 数据1M", "输出端=1.234 rad；电机端=-0.25 turn"}));
        QCOMPARE(w.motion_panel->lbl_firmware_version->text(),
                 QString("✅ 固件版本：v1.4.11 build 75，Node=1，UID=%1").arg(uid));
        QVERIFY(w.motion_panel->lbl_firmware_version->styleSheet().startsWith("color: green;"));
        // The defaults were read twice (connect, then the drive becoming the list entry);
        // the unchanged ratio is recorded once.
        QCOMPARE(f.journal_count("读取当前减速比；节点=1；值=50"), 1);
        QCOMPARE(w.status_display->active_gear_ratio, std::optional<double>(50.0));

        // Only growth is checked, because one disconnect may move the counter by more than one.
        const int generation = w.device_summary->summary_read_generation;
        w.connection_bar->toggle_connection();
        QVERIFY(w.device_summary->summary_read_generation > generation);
        // Everything that came from the drive returns to its placeholder. The bit rate stays,
        // since it follows the choice in the connection bar; the change to 5M below shows this
        // with no drive connected.
        QCOMPARE(summary_texts(*w.status_panel),
                 (QStringList{"--", "尚未读取", "尚未读取", "尚未读取", "未读取", "仲裁1M / 数据1M",
                              "未读取"}));
        // The stored values must be emptied along with the labels, or later display arithmetic
        // would go on using the ratio and offset of a drive that is gone.
        QVERIFY(!w.status_display->active_gear_ratio && !w.status_display->active_gearbox_offset);
        w.connection_bar->combo_bitrate->setCurrentIndex(1);
        QCOMPARE(w.status_panel->lbl_can_bitrate_summary->text(), QString("仲裁1M / 数据5M"));
    }

    void connect_reads_the_defaults_then_the_version() {
        WindowFixture f;
        MainWindow& w = *f.window;
        ReadLog log(w);
        w.connection_bar->toggle_connection();
        QCOMPARE(w.motion_panel->lbl_firmware_version->text(), QString("固件版本：尚未读取"));
        QTRY_VERIFY(log.numbers(1).contains(ReadLog::VERSION));
        // The version request closes the sequence, so once it is logged the exact comparison
        // proves that the five defaults went out before it, in order and without a repeat.
        QCOMPARE(log.numbers(1), DEFAULTS + QList<int>{ReadLog::VERSION});
        // Only lower bounds are tested: a busy machine can delay a timer, but a request before 160
        // ms or 850 ms would mean the delay after connecting was lost.
        QVERIFY2(log.reads().first().at_ms >= 160 && log.reads().last().at_ms >= 850,
                 qPrintable(QString("defaults at %1 ms, version at %2 ms")
                                .arg(log.reads().first().at_ms)
                                .arg(log.reads().last().at_ms)));
        QTRY_COMPARE(w.motion_panel->lbl_sdo_result->text(), QString("✅ 固件版本读取成功"));
        QVERIFY(w.motion_panel->lbl_firmware_version->styleSheet().startsWith("color: green;"));

        // The button: the waiting text at once, then the answer.
        QTest::mouseClick(w.motion_panel->btn_read_firmware_version, Qt::LeftButton);
        QCOMPARE(w.motion_panel->lbl_firmware_version->text(), QString("固件版本：正在读取……"));
        QCOMPARE(w.motion_panel->lbl_firmware_version->styleSheet(),
                 QString("color: #b36b00; font-weight: bold; margin-top: 4px;"));
        QTRY_VERIFY(w.motion_panel->lbl_firmware_version->text().startsWith("✅ 固件版本："));
        // Disconnected, the button sends nothing.
        w.connection_bar->toggle_connection();
        // Taken after the disconnect, so that requests sent while still connected are already in
        // the count.
        const qsizetype sent = log.reads().size();
        QTest::mouseClick(w.motion_panel->btn_read_firmware_version, Qt::LeftButton);
        // The earlier answer stays on show. A waiting text here would never be replaced, as no
        // request went out.
        QVERIFY(w.motion_panel->lbl_firmware_version->text().startsWith("✅ 固件版本："));
        QCOMPARE(log.reads().size(), sent);
    }

    void defaults_are_read_120_ms_apart() {
        WindowFixture f;
        MainWindow& w = *f.window;
        f.connect_and_settle();
        // Started after the connect has settled, so the reads made by connecting are not counted
        // among the five.
        ReadLog log(w);
        w.device_summary->read_motion_defaults();
        QTRY_COMPARE(log.reads().size(), 5);
        QCOMPARE(log.numbers(1), DEFAULTS);
        for (int k = 0; k < 5; ++k) {
            const qint64 at = log.reads()[k].at_ms;
            // Each read has its own window, 300 ms wide to allow for late timers. For k = 3 it
            // runs from 360 ms up to, but not including, 660 ms.
            QVERIFY2(at >= 120 * k && at < 120 * k + 300,
                     qPrintable(QString("read %1 at %2 ms").arg(k).arg(at)));
        }
        // The fifth read is due at 480 ms. Another 200 ms covers one more step of 120 ms, so a
        // sixth read would be noticed.
        QTest::qWait(200);
        QCOMPARE(log.reads().size(), 5);
    }

    void selecting_another_drive_cancels_the_schedule() {
        WindowFixture f;
        f.network->add_drive(drive_at(2));
        MainWindow& w = *f.window;
        w.connection_bar->toggle_connection();
        QTest::mouseClick(w.bus_panel->btn_scan_motors, Qt::LeftButton);
        QTRY_VERIFY(w.bus_panel->lbl_motor_scan->text().contains("进入Flash参数页"));
        // The first drive to answer became the current entry; start from node 2.
        {
            // Wait until the connect's and the selection's reads are done: node 2's defaults
            // went out and nothing followed for a while.
            ReadLog before(w);
            w.bus_panel->list_motors->setCurrentRow(1);
            // The size test comes first, so last() is never called on an empty list. A silence of
            // over 400 ms is longer than three steps of 120 ms, which shows that no schedule is
            // still running.
            QTRY_VERIFY_WITH_TIMEOUT(before.numbers(2).size() >= 5 &&
                                         before.elapsed() - before.reads().last().at_ms > 400,
                                     10000);
        }
        ReadLog log(w);
        w.bus_panel->list_motors->setCurrentRow(0);  // node 1; defaults 80 ms later
        QCOMPARE(w.status_panel->lbl_device_node->text(), QString("1"));
        // With the first read at 80 ms and the second at 200 ms, the third is due at 320 ms. The
        // switch to node 2 has to fall into that gap for the cancelling to be tested.
        QTRY_COMPARE(log.numbers(1).size(), 2);
        w.bus_panel->list_motors->setCurrentRow(1);  // node 2
        QCOMPARE(w.status_panel->lbl_device_node->text(), QString("2"));
        // Selecting the drive also moves the control node; both schedule the defaults, and the
        // later schedule replaces the earlier one.
        QTRY_VERIFY_WITH_TIMEOUT(
            log.numbers(2).size() >= 5 && log.numbers(2).mid(log.numbers(2).size() - 5) == DEFAULTS,
            5000);
        // Longer than two steps of 120 ms, so a surviving read for node 1 would appear in the log
        // before the comparison that allows just two.
        QTest::qWait(300);
        QCOMPARE(log.numbers(1), DEFAULTS.mid(0, 2));
        QCOMPARE(w.status_panel->lbl_device_uid_summary->text(), uid_of(*f.network, 1));
    }

    // Each row gives the ratios reported one after another, the label left at the end and the
    // number of journal entries. A refused value leaves the earlier one standing: 49.0 followed by
    // 0.0 still shows 49:1 and one event.
    void reported_values_data() {
        QTest::addColumn<QList<double>>("ratios");
        QTest::addColumn<QString>("label");
        QTest::addColumn<int>("events");
        const double nan = std::numeric_limits<double>::quiet_NaN();
        QTest::newRow("first") << QList<double>{49.0} << "49:1（设备读取）" << 1;
        QTest::newRow("zero ignored") << QList<double>{49.0, 0.0} << "49:1（设备读取）" << 1;
        // Lies just under the smallest accepted ratio. The row "smallest" shows that 0.001 itself
        // is still taken.
        QTest::newRow("below the minimum") << QList<double>{0.0009} << "未读取" << 0;
        QTest::newRow("not a number") << QList<double>{49.0, nan} << "49:1（设备读取）" << 1;
        QTest::newRow("infinite") << QList<double>{INFINITY} << "未读取" << 0;
        QTest::newRow("same again") << QList<double>{50.0, 50.0} << "50:1（设备读取）" << 1;
        // The two values differ by 0.0000005, which counts as the same ratio, so the second adds
        // no event.
        QTest::newRow("within a millionth")
            << QList<double>{50.0, 50.0000005} << "50:1（设备读取）" << 1;
        QTest::newRow("changed") << QList<double>{49.0, 50.0} << "50:1（设备读取）" << 2;
        // The label keeps six significant digits: 36.123456789 becomes 36.1235.
        QTest::newRow("six digits") << QList<double>{36.123456789} << "36.1235:1（设备读取）" << 1;
        QTest::newRow("smallest") << QList<double>{0.001} << "0.001:1（设备读取）" << 1;
    }
    void reported_values() {
        QFETCH(QList<double>, ratios);
        QFETCH(QString, label);
        QFETCH(int, events);
        WindowFixture f;
        MainWindow& w = *f.window;
        // The values are handed to the window directly and nothing is connected, so no real answer
        // can add an event or overwrite the label.
        for (double ratio : ratios) w.update_param_ui(PARAM_GEAR_RATIO, ratio, PARAM_ATTR_WRITABLE);
        QCOMPARE(w.status_panel->lbl_active_gear_ratio->text(), label);
        // The searched text stops before the value, so it counts ratio events of any value for
        // node 1.
        QCOMPARE(f.journal_count("读取当前减速比；节点=1；值="), events);
    }

    void ratio_event_text_and_offsets() {
        WindowFixture f;
        MainWindow& w = *f.window;
        w.update_param_ui(PARAM_GEAR_RATIO, 36.1234567, PARAM_ATTR_WRITABLE);
        // The journal keeps seven significant digits, one more than the label: 36.1234567 is
        // written as 36.12346.
        QCOMPARE(f.journal_count("读取当前减速比；节点=1；值=36.12346"), 1);
        // An unsupported number carries no value.
        w.update_param_ui(PARAM_GEAR_RATIO, 7.0, PARAM_ATTR_MISSING);
        // The stored ratio is the unrounded one. Rounding applies to texts only.
        QCOMPARE(w.status_display->active_gear_ratio, std::optional<double>(36.1234567));

        QLabel* zero = w.status_panel->lbl_encoder_zero_summary;
        w.update_param_ui(PARAM_GEARBOX_ZERO, 0.123456789, PARAM_ATTR_WRITABLE);
        // Offsets are shown with five significant digits, and the half not read yet shows "--".
        // The two halves arrive separately, so either may be missing.
        QCOMPARE(zero->text(), QString("输出端=0.12346 rad；电机端=--"));
        w.update_param_ui(PARAM_MOTOR_ZERO, std::numeric_limits<double>::quiet_NaN(),
                          PARAM_ATTR_WRITABLE);
        // A value that is not a number is ignored and leaves the placeholder, while the other half
        // is untouched.
        QCOMPARE(zero->text(), QString("输出端=0.12346 rad；电机端=--"));
        w.update_param_ui(PARAM_MOTOR_ZERO, -1.5e-5, PARAM_ATTR_WRITABLE);
        QCOMPARE(zero->text(), QString("输出端=0.12346 rad；电机端=-1.5e-05 turn"));
        // The gearbox offset reaches the display arithmetic.
        QCOMPARE(w.status_display->active_gearbox_offset, std::optional<double>(0.123456789));
    }

    void a_version_answer_from_another_node_retargets() {
        WindowFixture f;
        MainWindow& w = *f.window;
        f.connect_and_settle();
        QCOMPARE(w.device_summary->summary_parameter_node, std::optional<int>(1));
        // Values other than zero are planted here, so the zeros checked later prove a reset.
        w.status_display->current_status_rate_hz = 20.0;
        w.status_display->last_status_rec = 3;
        DeviceInfo other;
        other.version_raw = 0x02000000;
        other.version = "v2.0.0";
        other.in_bootloader = true;
        other.uid = "00112233445566778899AABB";
        // No drive on the simulated bus has node 3. The number can only come from the answer
        // itself, which is what the summary has to follow.
        other.node = 3;
        const Bytes packed = pack_device_info(other);
        const QByteArray payload(reinterpret_cast<const char*>(packed.data()),
                                 qsizetype(packed.size()));
        w.update_command_ui(CAN_FUNC_READ_VERSION, 0, payload);
        QCOMPARE(w.device_summary->summary_parameter_node, std::optional<int>(3));
        // Ratio and offsets fall back to unread, because they belonged to node 1 and say nothing
        // about node 3.
        QCOMPARE(summary_texts(*w.status_panel),
                 (QStringList{"3", "v2.0.0", "00112233445566778899AABB", "Bootloader", "未读取",
                              "仲裁1M / 数据1M", "未读取"}));
        QCOMPARE(w.status_display->current_status_rate_hz, 0.0);
        QCOMPARE(w.status_display->last_status_rec, 0);
        QCOMPARE(w.motion_panel->lbl_firmware_version->text(),
                 QString("✅ 固件版本：v2.0.0，Node=3，UID=00112233445566778899AABB"));
        // A short identity is not a version answer: the generic step takes it.
        const int generation = w.device_summary->summary_read_generation;
        // Cut to 26 bytes, the payload must not be decoded as an identity. The unchanged counter
        // and node show that it did not retarget the summary.
        w.update_command_ui(CAN_FUNC_READ_VERSION, 0, payload.left(26));
        QCOMPARE(w.device_summary->summary_read_generation, generation);
        QCOMPARE(w.status_panel->lbl_device_node->text(), QString("3"));
    }

    void two_drives_on_the_summary_node_fall_back_to_the_answer() {
        WindowFixture f;
        f.network->add_drive(drive_at(1));
        MainWindow& w = *f.window;
        w.connection_bar->toggle_connection();
        QTest::mouseClick(w.bus_panel->btn_scan_motors, Qt::LeftButton);
        QTRY_VERIFY(w.bus_panel->lbl_motor_scan->text().contains("进入Flash参数页"));
        // Lets an earlier version read finish, so that its answer is on show before the selection
        // is removed.
        QTRY_VERIFY(w.motion_panel->lbl_firmware_version->text().startsWith("✅"));
        // No entry current: neither record can be told to be the summary's.
        w.bus_panel->list_motors->setCurrentItem(nullptr);
        // With two records for one node and no current entry, the lookup gives nothing instead of
        // picking one of them.
        QVERIFY(!w.bus_scan->device_for_node(1));
        w.device_summary->read_firmware_version();
        QTRY_VERIFY(w.motion_panel->lbl_firmware_version->text().startsWith("✅"));
        QTest::qWait(100);  // both drives answer
        // An answer must not select an entry by itself, or the fallback would no longer be what is
        // tested.
        QVERIFY(!w.bus_panel->list_motors->currentItem());
        // The panel shows the last answer.
        const QString shown = w.status_panel->lbl_device_uid_summary->text();
        QCOMPARE(shown, QString::fromStdString(*w.device_summary->summary_device_uid));
        // Which of the two drives answers last is not fixed, so either UID is accepted. The line
        // above only demands that label and stored UID agree.
        QVERIFY(shown == uid_of(*f.network, 0) || shown == uid_of(*f.network, 1));
        // Selecting one shows its own record.
        w.bus_panel->list_motors->setCurrentRow(1);
        // The list entry carries its UID as user data, so the expected value comes from the entry
        // itself and not from the order in which the drives were found.
        const QString selected = w.bus_panel->list_motors->item(1)->data(Qt::UserRole).toString();
        QCOMPARE(w.status_panel->lbl_device_uid_summary->text(), selected);
    }
};

QTEST_MAIN(TestDeviceSummary)
#include "test_device_summary.moc"
