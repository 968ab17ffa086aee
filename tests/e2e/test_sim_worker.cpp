// The CAN worker against the built-in simulator, in process: the path the window takes when
// no hardware is attached.
#include <QtTest>

#include "sim/sim_backend.h"
#include "sim_session.h"

// Runs CanWorker against a SimNetwork inside the test process, joined by the opener from
// make_bus_opener, so no child process or device path is involved. Each test builds its own
// network and connects a worker to it. Drive state lives in the network and not in the connection,
// which lets a test power-cycle the drives under a connected worker, or reconnect at another rate
// and find them as they were left.
class TestSimWorker : public QObject {
    Q_OBJECT
  private slots:
    void status_and_parameters() {
        auto network = make_default_network();
        CanWorker worker(nullptr, make_bus_opener(network));
        WorkerSession s(worker);
        QVERIFY(worker.connect_bus(INTERFACE_SIMULATOR, "", 1000000, 1000000, 1));
        const auto status = s.status();
        QVERIFY(status);
        QVERIFY(status->motor_encoder_pos && status->iq_actual);
        QVERIFY(status->speed_diagnostics);
        QVERIFY(status->received_monotonic);

        QCOMPARE(s.read(262)->value, 36.0);
        // 48.0 differs from the initial 36.0, so the later reads can tell a stored write from the
        // default.
        s.send(CAN_FUNC_WRITE_PARAM, param_write_payload(262, 48.0));
        QCOMPARE(s.command_result(CAN_FUNC_WRITE_PARAM), 0);
        QCOMPARE(s.read(262)->value, 48.0);
        s.send(CAN_FUNC_SAVE_PARAM);
        QCOMPARE(s.command_result(CAN_FUNC_SAVE_PARAM), 0);
        // The save has to come first: reading 48.0 and not 36.0 after the restart shows that the
        // value was kept.
        network->power_cycle();
        QCOMPARE(s.read(262)->value, 48.0);
        // An unknown index is still answered; the attribute, not a missing reply, reports that the
        // parameter does not exist.
        QCOMPARE(s.read(4242)->attribute, PARAM_ATTR_MISSING);
        QCOMPARE(s.errors.count(), 0);
    }

    void velocity_command_moves_the_drive() {
        auto network = make_default_network();
        CanWorker worker(nullptr, make_bus_opener(network));
        WorkerSession s(worker);
        QVERIFY(worker.connect_bus(INTERFACE_SIMULATOR, "", 1000000, 1000000, 1));
        worker.start_motion_heartbeat(
            commander_id(CAN_FUNC_VELOCITY, 1),
            pack_motion_command(CAN_FUNC_VELOCITY, true, 2.0, 1.0, 20.0, 20.0));
        // The macro evaluates the whole expression on each try, so every try asks for a fresh
        // status while the drive speeds up. A missed reply becomes a default record and is
        // retried, where dereferencing it would be undefined.
        QTRY_COMPARE_WITH_TIMEOUT(s.status().value_or(StatusRecord{}).vel, 2.0, 3000);
        QCOMPARE(s.command_result(CAN_FUNC_VELOCITY), 0);  // each heartbeat frame is answered
        // Stop the heartbeat before sending the final frame, or a later repeat of the old command
        // could override it.
        worker.stop_motion_heartbeat();
        worker.send_msg(commander_id(CAN_FUNC_VELOCITY, 1),
                        pack_motion_command(CAN_FUNC_VELOCITY, false, 0));
        QTRY_COMPARE(s.status().value_or(StatusRecord{}).mode, 0);
    }

    void enumerate_and_node_change_by_uid() {
        auto network = std::make_shared<SimNetwork>();
        network->add_drive(SimDriveConfig{});
        network->add_drive(SimDriveConfig{});  // same node 1: an ID conflict
        CanWorker worker(nullptr, make_bus_opener(network));
        WorkerSession s(worker);
        QVERIFY(worker.connect_bus(INTERFACE_SIMULATOR, "", 1000000, 1000000, 1));
        const QList<DeviceInfo> found = s.enumerate();
        QCOMPARE(found.size(), 2);
        QCOMPARE(found[0].node, 1);
        QCOMPARE(found[1].node, 1);
        QVERIFY(found[0].uid != found[1].uid);

        s.send(CAN_FUNC_ASSIGN_UID, assign_uid_payload(found[1].uid, 5), CAN_NODE_BROADCAST);
        QTRY_COMPARE(s.nodes.count(), 1);
        QCOMPARE(s.nodes.at(0).at(0).toInt(), 5);
        QCOMPARE(s.nodes.at(0).at(1).toInt(), 0);
        // The worker still addresses node 1 until told otherwise, so the status below comes from
        // the drive that moved.
        worker.set_node_id(5);
        QVERIFY(s.status());
        const QList<DeviceInfo> after = s.enumerate();
        QCOMPARE(after.size(), 2);
        // The sum accepts either order of discovery: 1 + 5 and 5 + 1 both give 6, while an unmoved
        // pair would give 2.
        QCOMPARE(after[0].node + after[1].node, 6);
    }

    void data_rate_switch() {
        auto network = make_default_network();
        CanWorker worker(nullptr, make_bus_opener(network));
        WorkerSession s(worker);
        QVERIFY(worker.connect_bus(INTERFACE_SIMULATOR, "", 1000000, 1000000, 1));
        s.send(CAN_FUNC_DATA_BITRATE, data_rate_payload(true));
        QCOMPARE(s.command_result(CAN_FUNC_DATA_BITRATE), 0);  // answered at the old rate
        QVERIFY(!s.status(400));                               // then silence at 1M
        // Only the data rate differs from the first connection, 5M in place of 1M.
        QVERIFY(worker.connect_bus(INTERFACE_SIMULATOR, "", 1000000, 5000000, 1));
        const auto status = s.status();
        // Hearing the drive at 5M before the restart makes the last check a test of persistence
        // alone.
        QVERIFY(status);
        network->power_cycle();  // the new rate is kept in flash
        // The worker is still at 5M, so a drive that had fallen back to 1M would be silent here.
        // No CAN_FUNC_SAVE_PARAM was sent: the switch is kept without it.
        QVERIFY(s.status());
    }
};

QTEST_GUILESS_MAIN(TestSimWorker)
#include "test_sim_worker.moc"
