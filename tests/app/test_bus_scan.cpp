// Bus scan and node-ID assignment through the real window on simulated drives.
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QtTest>

#include "control/bus_panel.h"
#include "control/bus_scan.h"
#include "control/motion_panel.h"
#include "control/status_panel.h"
#include "protocol/commander.h"
#include "window_fixture.h"

namespace {

// Only the node is set; the other fields keep the defaults of SimDriveConfig.
SimDriveConfig drive_at(int node) {
    SimDriveConfig config;
    config.node = node;
    return config;
}

// Asks the simulated drives themselves, not the window, so a test can tell what really changed on
// the bus. The order is the drives' index order, with the fixture's own drive first.
QList<int> nodes_of(SimNetwork& network) {
    QList<int> nodes;
    for (size_t i = 0; i < network.drive_count(); ++i)
        network.with_drive(i, [&](SimDrive& d) { nodes << d.node(); });
    return nodes;
}

// Connects and scans; returns once the scan's summary is shown.
void connect_and_scan(MainWindow& w) {
    // The connection call is a toggle, so the window must still be disconnected here.
    w.connection_bar->toggle_connection();
    QTest::mouseClick(w.bus_panel->btn_scan_motors, Qt::LeftButton);
    // This prefix fits a scan with or without conflicts, and also the monitoring text that
    // replaces the summary shortly after.
    QTRY_VERIFY(w.bus_panel->lbl_motor_scan->text().startsWith("扫描到"));
}

}  // namespace

// Every slot builds its own WindowFixture, so no state passes between tests. Unless a test hands
// over another configuration, the fixture's drive sits on node 1, and added drives share the bus
// with it.
class TestBusScan : public QObject {
    Q_OBJECT
  private slots:
    void scan_needs_a_connection() {
        WindowFixture f;
        f.window->bus_scan->scan_motors();
        QCOMPARE(f.boxes->boxes.size(), 1);
        QCOMPARE(f.boxes->boxes[0].text, QString("请先连接CAN总线。"));
        QCOMPARE(f.journal_count("开始扫描CAN总线电机"), 0);
    }

    void conflicts_are_listed_in_red() {
        WindowFixture f;
        // The fixture already has a drive on node 1, so this second one creates the conflict.
        f.network->add_drive(drive_at(1));
        MainWindow& w = *f.window;
        connect_and_scan(w);
        QListWidget* list = w.bus_panel->list_motors;
        QCOMPARE(list->count(), 2);
        for (int row = 0; row < 2; ++row) {
            QVERIFY2(list->item(row)->text().startsWith("节点 1  v1.4.11 build 75  [ID冲突]\nUID "),
                     qPrintable(list->item(row)->text()));
            QCOMPARE(list->item(row)->foreground().color().name(), QString("#b00020"));
        }
        // Nothing since the helper returned has run the event loop, so the delayed monitoring text
        // cannot have replaced the summary yet.
        QCOMPARE(w.bus_panel->lbl_motor_scan->text(),
                 QString("扫描到2台电机；CAN ID冲突：1。请按UID逐台改号。"));
        QVERIFY(w.bus_panel->lbl_motor_scan->styleSheet().contains("#b00020"));
        QCOMPARE(f.journal_count("[WARNING] 总线扫描完成；电机数=2；CAN ID冲突=1"), 1);
        // 80 ms later monitoring starts, the scan line keeps its colour.
        QTRY_COMPARE(w.bus_panel->lbl_motor_scan->text(),
                     QString("扫描到2台电机；进入Flash参数页后读取参数。"));
        QVERIFY(w.bus_panel->lbl_motor_scan->styleSheet().contains("#b00020"));
        QVERIFY(w.timer_status->isActive());
        QCOMPARE(w.timer_status->interval(), 50);
        // The selector moved from "当前节点" to the first drive on the worker's node.
        QComboBox* selector = w.motion_panel->combo_control_node;
        // Three entries: "当前节点" at index 0, then the two drives.
        QCOMPARE(selector->count(), 3);
        QCOMPARE(selector->currentIndex(), 1);
        // The 13 characters after the prefix are 12 of the UID plus the one-character ellipsis.
        QVERIFY2(selector->currentText().startsWith("节点 1  UID ") &&
                     selector->currentText().endsWith("…") &&
                     selector->currentText().size() == QString("节点 1  UID ").size() + 13,
                 qPrintable(selector->currentText()));
    }

    // A second scan inside the first one's window ends once, a full window after it began.
    void a_scan_started_again_reports_once() {
        WindowFixture f;
        f.network->add_drive(drive_at(2));
        MainWindow& w = *f.window;
        w.connection_bar->toggle_connection();
        w.bus_scan->scan_motors();
        QTest::qWait(250);
        QElapsedTimer since_second;
        // Started before the second scan call, so the measured time covers the whole second
        // window. Had the first scan's deadline survived, the summary would come about 250 ms too
        // early and fail the check below.
        since_second.start();
        w.bus_scan->scan_motors();
        QTRY_VERIFY(w.bus_panel->lbl_motor_scan->text().startsWith("扫描到"));
        QVERIFY2(since_second.elapsed() >= BusScan::SCAN_WINDOW_MS,
                 qPrintable(QString::number(since_second.elapsed())));
        QCOMPARE(w.bus_panel->lbl_motor_scan->text(), QString("扫描到2台电机，无ID冲突。"));
        // Leaves time for a surplus report to reach the journal before the lines are counted.
        QTest::qWait(2 * BusScan::MONITOR_DELAY_MS);
        QCOMPARE(f.journal_count("总线扫描完成"), 1);
        QCOMPARE(f.journal_count("总线扫描完成；电机数=2；无ID冲突"), 1);
    }

    void one_drive_becomes_current() {
        // Node 7 differs from the usual 1, so the checks below show that the widgets and the
        // worker really followed the scan.
        WindowFixture f(true, drive_at(7));
        MainWindow& w = *f.window;
        connect_and_scan(w);
        QCOMPARE(w.bus_panel->lbl_motor_scan->text(), QString("扫描到1台电机，无ID冲突。"));
        QVERIFY(w.bus_panel->lbl_motor_scan->styleSheet().contains("#155724"));
        QCOMPARE(w.bus_panel->list_motors->currentRow(), 0);
        QCOMPARE(w.connection_bar->spin_node_id->value(), 7);
        QCOMPARE(w.bus_panel->spin_new_node_id->value(), 7);
        QCOMPARE(w.can_worker->node_id(), 7);
        QCOMPARE(w.motion_panel->combo_control_node->currentData().toInt(), 7);
        QCOMPARE(w.selected_control_node(), 7);
        QCOMPARE(w.status_panel->lbl_device_node->text(), QString("7"));
        // The ratio is read from the drive and arrives later than the summary, hence the retry
        // here where the node checks compare at once.
        QTRY_COMPARE(w.status_panel->lbl_active_gear_ratio->text(), QString("36:1（设备读取）"));
    }

    void assign_checks_before_sending() {
        WindowFixture f;
        f.network->add_drive(drive_at(3));
        MainWindow& w = *f.window;
        connect_and_scan(w);
        w.bus_panel->list_motors->setCurrentRow(0);  // node 1
        w.bus_panel->spin_new_node_id->setValue(3);
        w.bus_scan->assign_selected_node_id();
        QCOMPARE(f.boxes->boxes.takeLast().text,
                 QString("节点3已被其他电机使用，请选择未占用的ID。"));
        // Node 1 is taken too, but by the selected drive itself, so the same-ID message must win
        // over the one for an occupied ID.
        w.bus_panel->spin_new_node_id->setValue(1);
        w.bus_scan->assign_selected_node_id();
        QCOMPARE(f.boxes->boxes.takeLast().text, QString("新CAN ID与当前ID相同。"));
        QVERIFY(!w.bus_scan->pending_node_uid);
        QCOMPARE(nodes_of(*f.network), (QList<int>{1, 3}));
    }

    void assign_moves_one_drive_and_rescans() {
        WindowFixture f;
        f.network->add_drive(drive_at(1));
        MainWindow& w = *f.window;
        connect_and_scan(w);
        // Waits until monitoring has begun; its text could otherwise overwrite the progress
        // messages checked below.
        QTRY_VERIFY(w.bus_panel->lbl_motor_scan->text().contains("进入Flash参数页"));
        w.bus_panel->list_motors->setCurrentRow(1);
        const QString uid = w.bus_panel->list_motors->item(1)->data(Qt::UserRole).toString();
        w.bus_panel->spin_new_node_id->setValue(5);
        w.bus_scan->assign_selected_node_id();
        QVERIFY(!w.bus_panel->btn_assign_node->isEnabled());
        QCOMPARE(w.bus_panel->lbl_motor_scan->text(),
                 QString("正在将UID %1 的CAN ID修改为5……").arg(uid));
        QTRY_COMPARE(w.bus_panel->lbl_motor_scan->text(),
                     QString("CAN ID已修改为5，正在重新扫描……"));
        // The connection node follows the answer; the worker's node is the control node's
        // again at the next send while the selector names a drive.
        QCOMPARE(w.connection_bar->spin_node_id->value(), 5);
        // Devices are keyed by UID, so the entry survives the change of node and already shows 5
        // before the rescan reports.
        QCOMPARE(w.bus_scan->discovered_devices.at(uid.toStdString()).node, 5);
        QVERIFY(w.bus_panel->btn_assign_node->isEnabled());
        QTRY_COMPARE(w.bus_panel->lbl_motor_scan->text(), QString("扫描到2台电机，无ID冲突。"));
        // Both drives began on node 1, yet only the one with the selected UID moved.
        QCOMPARE(nodes_of(*f.network), (QList<int>{1, 5}));
        QCOMPARE(w.bus_panel->list_motors->count(), 2);
        QVERIFY(!w.bus_panel->list_motors->item(1)->text().contains("ID冲突"));
    }

    void assign_without_an_answer_times_out() {
        WindowFixture f;
        MainWindow& w = *f.window;
        connect_and_scan(w);
        SimFaults silent;
        silent.drop = 1.0;
        // Set only after the scan, which needs the drive's answers; from here every frame is
        // dropped.
        f.network->set_faults(silent);
        // No row is chosen by hand: a scan that finds a single drive selects it.
        w.bus_panel->spin_new_node_id->setValue(9);
        w.bus_scan->assign_selected_node_id();
        QVERIFY(w.bus_scan->node_id_timer->isActive());
        QCOMPARE(w.bus_scan->node_id_timer->interval(), 1200);
        QTRY_COMPARE_WITH_TIMEOUT(w.bus_panel->lbl_motor_scan->text(),
                                  QString("修改CAN ID未收到响应，请重新扫描确认。"), 3000);
        QVERIFY(w.bus_panel->btn_assign_node->isEnabled());
        // A late answer after the time-out changes nothing.
        w.bus_scan->on_node_id_changed(9, 0);
        QCOMPARE(w.can_worker->node_id(), 1);
    }

    void refused_assign_shows_its_result() {
        WindowFixture f;
        MainWindow& w = *f.window;
        connect_and_scan(w);
        // The handler ignores an answer while no assignment is pending, so one is put in place by
        // hand.
        w.bus_scan->pending_node_uid = "000000000000000000000000";
        w.bus_scan->on_node_id_changed(1, 255);  // an empty answer counts as 255
        QCOMPARE(w.bus_panel->lbl_motor_scan->text(), QString("修改CAN ID失败，结果码255。"));
        QVERIFY(w.bus_panel->lbl_motor_scan->styleSheet().contains("#b00020"));
    }
};

// Supplies the main function with the QApplication that widgets need. The moc include after it is
// required because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestBusScan)
#include "test_bus_scan.moc"
