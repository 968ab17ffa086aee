// The CAN worker against a scripted bus: connecting, routing of every response kind, node
// filtering, send-failure reports, the motion heartbeat and disconnecting.
#include <QtTest>

#include "can/adapter_table.h"
#include "can/display_rows.h"
#include "worker_fixture.h"

namespace {

// Drives a CanWorker through a fixture whose bus is a ScriptedBus, and checks the signals it emits
// and the frames it sends. The helpers here build response payloads of a chosen size, because the
// worker decides by length which fields a response carries. A typical test attaches its signal
// spies, connects, pushes responses and then waits, either for a signal or through drain(), which
// proves that the earlier frames were handled before counts of zero are checked. Heartbeat tests
// use real waiting times, while the throttling of error reports is tested by advancing the
// fixture's own clock.
Bytes status_bytes(size_t size) {
    Bytes p(size, 0);
    p[0] = 2;     // mode
    p[3] = 0xE8;  // pos raw 1000 → 1.0 rad
    p[4] = 0x03;
    if (size >= 31)
        for (size_t i = 0; i < 4; ++i) {
            const float v = float(i + 1);
            std::memcpy(&p[15 + 4 * i], &v, 4);
        }
    return p;
}

// Builds an identity reply; the default 27 bytes end with the node number. With 26 bytes that last
// byte is missing, which the routing table uses as the length just too short to announce a device.
// The fixed writes need a size of at least 13.
Bytes identity_bytes(int node, bool boot = false, size_t size = 27) {
    Bytes p(size, 0);
    p[3] = 1;  // v1.0.0
    p[12] = boot ? 1 : 0;
    for (size_t i = 14; i < 26 && i < size; ++i) p[i] = uint8_t(i);
    if (size >= 27) p[26] = uint8_t(node);
    return p;
}

// Byte 0 and the last byte differ on purpose, 0 against 6, so a test can tell which of the two the
// worker reported as the result. The mode is filled in only for the 32-byte form, which carries a
// status too.
Bytes motion_bytes(size_t size) {
    Bytes p(size, 0);
    p[0] = 0;  // accepted
    p[size - 1] = 6;
    if (size >= 32) p[1] = 3;  // mode
    return p;
}

// Pushes a response that the worker answers with a command result, and waits for it: every
// frame pushed before it has then been handled.
void drain(WorkerFixture& f, QSignalSpy& commands) {
    // The queue is first in, first out, so once the marker reply comes back, everything pushed
    // earlier has been processed. The marker uses the worker's current node, or the node filter
    // would drop it.
    const qsizetype before = commands.count();
    f.bus->push_response(CAN_FUNC_SAVE_PARAM, f.worker.node_id(), Bytes{0x5A});
    QTRY_VERIFY(commands.count() > before);
    QCOMPARE(commands.last().at(1).toInt(), 0x5A);
    // Takes the marker out again, so the caller's spy counts only the results its own frames
    // caused.
    commands.removeLast();
}

}  // namespace

class TestCanWorker : public QObject {
    Q_OBJECT
  private slots:
    void connect_refusals() {
        WorkerFixture f;
        QSignalSpy errors(&f.worker, &CanWorker::error_occurred);
        // The rates matter here: the refusal is about CAN-FD with a faster data phase, and
        // takeFirst() empties the spy for the next refusal.
        QVERIFY(!f.worker.connect_bus("gs_usb", "0", 1000000, 5000000, 1));
        QCOMPARE(errors.takeFirst().at(0).toString(),
                 QString("连接失败: "
                         "标准gs_usb仅支持经典CAN单帧8字节，不能承载当前CAN-FD协议（13/"
                         "21字节命令、32字节响应及BRS）。"));
        QVERIFY(!f.worker.is_running());
        QVERIFY(f.opened_interface.isEmpty());

        // A channel of one space counts as no device chosen.
        QVERIFY(!f.worker.connect_bus(INTERFACE_CANDLE, " ", 1000000, 5000000, 4));
        QCOMPARE(errors.takeFirst().at(0).toString(),
                 QString("连接失败: 请先扫描并选择canable2设备。"));
        // A failed connect still takes the new node and rate.
        QCOMPARE(f.worker.node_id(), 4);
        // The 5 Mbit/s data rate differs from the 1 Mbit/s nominal rate, so bit rate switching is
        // on even though the connect failed.
        QVERIFY(f.worker.use_brs());
    }

    void candle_channel_gets_its_default_index_data() {
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("opened");
        QTest::newRow("serial only") << "1234"
                                     << "1234:0";
        QTest::newRow("with index") << "1234:1"
                                    << "1234:1";
    }
    void candle_channel_gets_its_default_index() {
        QFETCH(QString, channel);
        QFETCH(QString, opened);
        WorkerFixture f;
        QVERIFY(f.worker.connect_bus(INTERFACE_CANDLE, channel, 1000000, 1000000, 1));
        QCOMPARE(f.opened_channel, opened);
        // With both rates at 1 Mbit/s there is nothing to switch to.
        QVERIFY(!f.worker.use_brs());
    }

    void open_failure_is_reported() {
        // This opener always throws, and the worker must turn the exception into a false return
        // and one error signal instead of letting it escape.
        CanWorker worker(nullptr,
                         [](const QString&, const QString&, int, int) -> std::shared_ptr<CanBus> {
                             throw BusError("no such device");
                         });
        QSignalSpy errors(&worker, &CanWorker::error_occurred);
        QVERIFY(!worker.connect_bus("socketcan", "can9", 1000000, 1000000, 1));
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.at(0).at(0).toString(), QString("连接失败: no such device"));
        QVERIFY(!worker.is_running());
    }

    void unknown_interface_names_the_available_ones() {
        // No opener is passed, so the worker falls back on its own choice of interfaces and must
        // name both the rejected one and one it offers.
        CanWorker worker;
        QSignalSpy errors(&worker, &CanWorker::error_occurred);
        QVERIFY(!worker.connect_bus("slcan", "COM9", 1000000, 1000000, 1));
        const QString text = errors.at(0).at(0).toString();
        QVERIFY2(
            text.startsWith("连接失败: ") && text.contains("slcan") && text.contains("virtualcan"),
            qPrintable(text));
    }

    // Each row is one response and the number of signals of each kind it must cause while the
    // worker controls node 1. The lengths sit on both sides of the limits at which the worker
    // reads a payload differently.
    void routing_data() {
        QTest::addColumn<int>("function");
        QTest::addColumn<int>("node");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<int>("pdos");
        QTest::addColumn<int>("commands");
        QTest::addColumn<int>("result");  // of the command, when there is one
        QTest::addColumn<int>("devices");
        QTest::addColumn<int>("node_changes");
        QTest::addColumn<int>("params");
        auto q = [](const Bytes& b) {
            return QByteArray(reinterpret_cast<const char*>(b.data()), qsizetype(b.size()));
        };
        // 15 bytes is the shortest status accepted; the next row is one byte shorter and yields
        // nothing.
        QTest::newRow("status 15")
            << CAN_FUNC_STATUS << 1 << q(status_bytes(15)) << 1 << 0 << 0 << 0 << 0 << 0;
        QTest::newRow("status 14")
            << CAN_FUNC_STATUS << 1 << q(status_bytes(14)) << 0 << 0 << 0 << 0 << 0 << 0;
        QTest::newRow("status other node")
            << CAN_FUNC_STATUS << 2 << q(status_bytes(31)) << 0 << 0 << 0 << 0 << 0 << 0;
        // Discovery ignores the node filter, since its purpose is to find nodes other than the
        // controlled one.
        QTest::newRow("enumerate other node")
            << CAN_FUNC_ENUMERATE << 3 << q(identity_bytes(3)) << 0 << 0 << 0 << 1 << 0 << 0;
        QTest::newRow("enumerate 26 bytes")
            << CAN_FUNC_ENUMERATE << 1 << q(identity_bytes(1, false, 26)) << 0 << 0 << 0 << 0 << 0
            << 0;
        // The controlled node's version reply counts twice, as a device and as a command result.
        // The result 1 is the last byte, the node number, as byte 0 is 0. From another node only
        // the device remains, as the next row shows.
        QTest::newRow("version own node")
            << CAN_FUNC_READ_VERSION << 1 << q(identity_bytes(1)) << 0 << 1 << 1 << 1 << 0 << 0;
        QTest::newRow("version other node")
            << CAN_FUNC_READ_VERSION << 7 << q(identity_bytes(7)) << 0 << 0 << 0 << 1 << 0 << 0;
        // Accepted from a node other than the controlled one, and reported as a node change
        // instead of a command result.
        QTest::newRow("assign uid any node")
            << CAN_FUNC_ASSIGN_UID << 9 << q(Bytes{0}) << 0 << 0 << 0 << 0 << 1 << 0;
        // From 26 bytes on the result is byte 0, here 2. The 25-byte row below falls back to the
        // last byte, 9.
        QTest::newRow("bct snapshot 26") << CAN_FUNC_BCT_SNAPSHOT << 1 << q([] {
            Bytes b(26, 0);
            b[0] = 2;
            b[25] = 9;
            return b;
        }()) << 0 << 1 << 2 << 0 << 0 << 0;
        QTest::newRow("bct snapshot 25") << CAN_FUNC_BCT_SNAPSHOT << 1 << q([] {
            Bytes b(25, 0);
            b[0] = 2;
            b[24] = 9;
            return b;
        }()) << 0 << 1 << 9 << 0 << 0 << 0;
        // A 32-byte motion reply gives a status record as well as a command result, taken from
        // byte 0. The 20-byte reply further down gives only the result, taken from its last byte,
        // 6.
        QTest::newRow("motion 32")
            << CAN_FUNC_VELOCITY << 1 << q(motion_bytes(32)) << 1 << 1 << 0 << 0 << 0 << 0;
        QTest::newRow("torque 32")
            << CAN_FUNC_TORQUE << 1 << q(motion_bytes(32)) << 1 << 1 << 0 << 0 << 0 << 0;
        QTest::newRow("motion 20")
            << CAN_FUNC_POSITION << 1 << q(motion_bytes(20)) << 0 << 1 << 6 << 0 << 0 << 0;
        // Bytes 1, 2 are the little-endian index 0x0201, the next four are the float 0x3F800000 =
        // 1.0, and the final 4 is passed on as the third argument.
        QTest::newRow("param read 7")
            << CAN_FUNC_READ_PARAM << 1 << q(Bytes{1, 2, 0, 0, 0x80, 0x3F, 4}) << 0 << 0 << 0 << 0
            << 0 << 1;
        // One byte short of a parameter value, so it is treated as a plain command result with the
        // last byte, 0x3F, as its code.
        QTest::newRow("param read 6")
            << CAN_FUNC_READ_PARAM << 1 << q(Bytes{1, 2, 0, 0, 0x80, 0x3F}) << 0 << 1 << 0x3F << 0
            << 0 << 0;
        QTest::newRow("param write")
            << CAN_FUNC_WRITE_PARAM << 1 << q(Bytes{1, 2, 0}) << 0 << 1 << 0 << 0 << 0 << 0;
        // Without a payload there is no result byte, and 255 stands in for it.
        QTest::newRow("empty reply")
            << CAN_FUNC_CLEAR_ALARM << 1 << QByteArray() << 0 << 1 << 255 << 0 << 0 << 0;
        QTest::newRow("param other node")
            << CAN_FUNC_READ_PARAM << 5 << q(Bytes{1, 2, 0, 0, 0x80, 0x3F, 4}) << 0 << 0 << 0 << 0
            << 0 << 0;
    }
    void routing() {
        QFETCH(int, function);
        QFETCH(int, node);
        QFETCH(QByteArray, payload);
        QFETCH(int, pdos);
        QFETCH(int, commands);
        QFETCH(int, result);
        QFETCH(int, devices);
        QFETCH(int, node_changes);
        QFETCH(int, params);
        WorkerFixture f;
        QSignalSpy pdo(&f.worker, &CanWorker::pdo_received);
        QSignalSpy cmd(&f.worker, &CanWorker::command_received);
        QSignalSpy dev(&f.worker, &CanWorker::device_discovered);
        QSignalSpy nodes(&f.worker, &CanWorker::node_id_changed);
        QSignalSpy par(&f.worker, &CanWorker::param_received);
        QVERIFY(f.connect(1));
        f.bus->push_response(function, node, Bytes(payload.begin(), payload.end()));
        // The rows that expect no signal at all rely on this: without the marker, a count of zero
        // could just mean that the frame had not been handled yet.
        drain(f, cmd);
        QCOMPARE(pdo.count(), pdos);
        QCOMPARE(cmd.count(), commands);
        QCOMPARE(dev.count(), devices);
        QCOMPARE(nodes.count(), node_changes);
        QCOMPARE(par.count(), params);
        if (commands) {
            QCOMPARE(cmd.at(0).at(0).toInt(), function);
            QCOMPARE(cmd.at(0).at(1).toInt(), result);
            QCOMPARE(cmd.at(0).at(2).toByteArray(), payload);
        }
        if (devices) QCOMPARE(dev.at(0).at(0).value<DeviceInfo>().node, node);
        // The first argument is the node that answered, the second the status byte of the payload,
        // 0 in this row.
        if (node_changes) {
            QCOMPARE(nodes.at(0).at(0).toInt(), node);
            QCOMPARE(nodes.at(0).at(1).toInt(), 0);
        }
        if (params) {
            QCOMPARE(par.at(0).at(0).toInt(), 0x0201);
            QCOMPARE(par.at(0).at(1).toDouble(), 1.0);
            QCOMPARE(par.at(0).at(2).toInt(), 4);
        }
    }

    void status_extensions() {
        WorkerFixture f;
        QSignalSpy pdo(&f.worker, &CanWorker::pdo_received);
        QVERIFY(f.connect(1));
        f.now = 42.5;
        // The sizes step over two limits: the four floats appear from 31 bytes on and the speed
        // diagnostics from 63, so 30 and 62 must still lack them.
        for (size_t size : {15, 30, 31, 62, 63})
            f.bus->push_response(CAN_FUNC_STATUS, 1, status_bytes(size));
        QTRY_COMPARE(pdo.count(), 5);
        auto rec = [&](int i) { return pdo.at(i).at(0).value<StatusRecord>(); };
        QCOMPARE(rec(0).pos, 1.0);
        // The receive time comes from the fixture's clock, set to 42.5 above, and not from the
        // frame.
        QCOMPARE(rec(0).received_monotonic.value_or(0), 42.5);
        QVERIFY(!rec(1).motor_encoder_pos);
        // status_bytes() stores 1.0 to 4.0 from offset 15 on; the first is the motor encoder, the
        // second the gearbox encoder and the fourth the current target.
        QCOMPARE(rec(2).motor_encoder_pos.value_or(0), 1.0);
        QCOMPARE(rec(2).iq_target.value_or(0), 4.0);
        QVERIFY(!rec(3).speed_diagnostics);
        QVERIFY(rec(4).speed_diagnostics);
        QCOMPARE(rec(4).gearbox_encoder_pos.value_or(0), 2.0);
    }

    void motion_response_status() {
        WorkerFixture f;
        QSignalSpy pdo(&f.worker, &CanWorker::pdo_received);
        QVERIFY(f.connect(1));
        Bytes p = motion_bytes(32);
        // 0.75 is exact in a float, so it survives the widening to double and can be compared
        // directly.
        const float iq = 0.75f;
        std::memcpy(&p[24], &iq, 4);
        f.bus->push_response(CAN_FUNC_CURRENT, 1, p);
        QTRY_COMPARE(pdo.count(), 1);
        const auto r = pdo.at(0).at(0).value<StatusRecord>();
        QCOMPARE(r.mode, 3);
        QCOMPARE(r.iq_actual.value_or(0), 0.75);
        QVERIFY(r.received_monotonic);
    }

    void frames_that_are_dropped() {
        WorkerFixture f;
        QSignalSpy pdo(&f.worker, &CanWorker::pdo_received);
        QSignalSpy cmd(&f.worker, &CanWorker::command_received);
        QVERIFY(f.connect(1));
        CanMessage good;
        good.arbitration_id = commander_id(CAN_FUNC_STATUS + CAN_RESPONSE_OFFSET, 1);
        good.data = pack_commander(status_bytes(15));
        good.is_extended_id = true;
        // Each copy differs from the good frame in one respect, so a frame that gets through
        // points to the check that let it pass.
        CanMessage echo = good, error = good, standard = good, empty = good, too_long = good;
        echo.is_rx = false;
        error.is_error_frame = true;
        standard.is_extended_id = false;
        empty.data.clear();
        too_long.data.resize(15);  // length byte 15 with only 14 payload bytes
        for (const auto& m : {echo, error, standard, empty, too_long}) f.bus->push(m);
        drain(f, cmd);
        QCOMPARE(pdo.count(), 0);
        QCOMPARE(cmd.count(), 0);
        // Padding after the payload is ignored.
        good.data.resize(24, 0);
        // The same frame with 8 bytes of padding after its length byte and 15 payload bytes must
        // pass, which shows that the drops above were not caused by the base frame.
        f.bus->push(good);
        QTRY_COMPARE(pdo.count(), 1);
    }

    void node_filter_follows_the_control_node() {
        WorkerFixture f;
        QSignalSpy pdo(&f.worker, &CanWorker::pdo_received);
        QSignalSpy cmd(&f.worker, &CanWorker::command_received);
        QVERIFY(f.connect(1));
        // Changing the node takes effect on a running connection: the status of node 1 is now
        // dropped and that of node 2 reported.
        f.worker.set_node_id(2);
        f.bus->push_response(CAN_FUNC_STATUS, 1, status_bytes(15));
        f.bus->push_response(CAN_FUNC_STATUS, 2, status_bytes(15));
        drain(f, cmd);
        QCOMPARE(pdo.count(), 1);
    }

    void sends_are_extended_fd_and_unpadded() {
        WorkerFixture f;
        QVERIFY(f.connect(1, 5000000));
        const Bytes framed = pack_motion_command(CAN_FUNC_POSITION, true, 1.0);
        f.worker.send_msg(commander_id(CAN_FUNC_POSITION, 1), framed);
        const auto sent = f.bus->sent();
        QCOMPARE(sent.size(), size_t(1));
        QCOMPARE(sent[0].arbitration_id, 0x11001u);
        // Compared as a whole, so padding added by the worker would fail here.
        QCOMPARE(sent[0].data, framed);
        QVERIFY(sent[0].is_extended_id && sent[0].is_fd && sent[0].bitrate_switch);

        WorkerFixture g;
        QVERIFY(g.connect(1, 1000000));
        g.worker.send_msg(0x12001, pack_commander({}));
        QVERIFY(!g.bus->sent().at(0).bitrate_switch);
    }

    void send_while_disconnected_does_nothing() {
        WorkerFixture f;
        QSignalSpy errors(&f.worker, &CanWorker::error_occurred);
        DisplayRows log(f.worker);
        f.worker.set_logging_enabled(true);
        // Sent before the first connect, and again below after a disconnect; neither may raise an
        // error or leave a row in the log.
        f.worker.send_msg(0x12001, pack_commander({}));
        QVERIFY(f.connect());
        f.worker.disconnect_bus();
        f.worker.send_msg(0x12001, pack_commander({}));
        QVERIFY(f.bus->sent().empty());
        QCOMPARE(errors.count(), 0);
        QCOMPARE(log.deliver(), 0);
    }

    void send_failures_are_reported_at_most_twice_a_second() {
        WorkerFixture f;
        QSignalSpy errors(&f.worker, &CanWorker::error_occurred);
        DisplayRows log(f.worker);
        f.worker.set_logging_enabled(true);
        QVERIFY(f.connect());
        f.bus->set_send_error("adapter busy");
        // The 20 failures span 0 to 0.38 s of fixture time, inside the half second after the first
        // report, so only that one is shown. They are still counted, which is why the next report
        // says 21.
        for (int i = 0; i < 20; ++i) {
            f.worker.send_msg(0x12001, pack_commander({}));
            f.advance(0.02);
        }
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.at(0).at(0).toString(),
                 QString("发送异常: adapter busy（连续1次，保持连接重试）"));
        f.advance(0.2);  // 0.6 s after the report
        f.worker.send_msg(0x12001, pack_commander({}));
        QCOMPARE(errors.count(), 2);
        QCOMPARE(errors.at(1).at(0).toString(),
                 QString("发送异常: adapter busy（连续21次，保持连接重试）"));

        f.bus->set_send_error({});
        // A success resets the failure count, so the next report starts again at 1.
        f.worker.send_msg(0x12001, pack_commander({}));
        f.bus->set_send_error("adapter busy");
        // The time limit runs on from the last report despite the success, so the clock has to
        // move past it first.
        f.advance(0.6);
        f.worker.send_msg(0x12001, pack_commander({}));
        QCOMPARE(errors.count(), 3);
        QCOMPARE(errors.at(2).at(0).toString(),
                 QString("发送异常: adapter busy（连续1次，保持连接重试）"));
        QVERIFY(f.worker.is_running());
        // Only the successful send was logged.
        QCOMPARE(log.deliver(), 1);
        QCOMPARE(log.rows[0].direction, QString("TX"));
    }

    void heartbeat_period_and_updates() {
        WorkerFixture f;
        QVERIFY(f.connect());
        f.worker.update_motion_heartbeat(0x11101, Bytes{1, 0});  // idle heartbeat stays idle
        f.worker.start_motion_heartbeat(0x11101, Bytes{1, 1}, 0.05);
        // The requested 0.05 s is raised to 0.1 s.
        QCOMPARE(f.worker.motion_heartbeat_period(), 0.1);
        QTRY_VERIFY(f.bus->sent().size() >= 3);
        auto events = f.bus->events();
        QCOMPARE(events[0].message.data, (Bytes{1, 1}));  // the idle update never went out
        // 95 ms instead of 100 ms leaves room for timer jitter, and only a lower bound is checked
        // because a busy machine can delay a send.
        for (size_t i = 1; i < 3; ++i)
            QVERIFY(events[i].when - events[i - 1].when >= std::chrono::milliseconds(95));

        f.worker.update_motion_heartbeat(0x11101, Bytes{1, 2});
        QTRY_COMPARE(f.bus->sent().back().data, (Bytes{1, 2}));
        // The new frame goes out at once, not a period later.
        const auto update_sent = f.bus->events().back().when;
        // Below the 100 ms period, so a frame that waited for the next regular slot would fail.
        QVERIFY(update_sent - f.bus->events()[f.bus->events().size() - 2].when <
                std::chrono::milliseconds(90));

        f.worker.stop_motion_heartbeat();
        QTest::qWait(30);  // a send in progress may still finish
        const size_t stopped_at = f.bus->sent().size();
        // More than three periods, enough for a heartbeat that was still running to show up.
        QTest::qWait(350);
        QCOMPARE(f.bus->sent().size(), stopped_at);

        // Started without a period, the heartbeat uses the default of 0.25 s.
        f.worker.start_motion_heartbeat(0x11101, Bytes{1, 3});
        QCOMPARE(f.worker.motion_heartbeat_period(), 0.25);
        QTRY_COMPARE(f.bus->sent().back().data, (Bytes{1, 3}));
    }

    // A heartbeat the thread took just before the operator's disable waits for the send lock
    // behind another frame; it must not reach the bus after the disable, nor a stale target
    // after the frame that replaced it.
    void a_stopped_heartbeat_never_follows_the_disable() {
        WorkerFixture f;
        QVERIFY(f.connect());
        // 200 ms is far longer than the two 30 ms waits below, so the first frame is still being
        // sent when the heartbeat is stopped and the disable is issued.
        f.bus->set_send_delay(std::chrono::milliseconds(200));
        std::thread other([&] { f.worker.send_msg(0x12001, pack_commander({})); });
        QTest::qWait(30);  // the other frame holds the bus
        f.worker.start_motion_heartbeat(0x11101, Bytes{1, 1});
        QTest::qWait(30);  // the heartbeat thread took its frame and waits to send it
        f.worker.stop_motion_heartbeat();
        f.worker.send_msg(0x11101, Bytes{1, 0});
        other.join();
        f.bus->set_send_delay(std::chrono::milliseconds(0));
        // Gives a leftover heartbeat time to reach the bus; the exact comparison below would then
        // show it as a third frame.
        QTest::qWait(100);
        std::vector<Bytes> sent;
        for (const CanMessage& m : f.bus->sent()) sent.push_back(m.data);
        QCOMPARE(sent, (std::vector<Bytes>{pack_commander({}), Bytes{1, 0}}));
    }

    void update_before_start_sends_nothing() {
        WorkerFixture f;
        QVERIFY(f.connect());
        f.worker.update_motion_heartbeat(0x11101, Bytes{1, 0});
        // Longer than the shortest heartbeat period, so an update that wrongly started one would
        // have sent by now.
        QTest::qWait(150);
        QVERIFY(f.bus->sent().empty());
    }

    void disconnect_stops_every_send_before_shutdown() {
        WorkerFixture f;
        QVERIFY(f.connect());
        f.bus->set_send_delay(std::chrono::milliseconds(15));
        f.worker.start_motion_heartbeat(0x11101, Bytes{1, 1}, 0.1);
        // Commands from a second thread as well, so a send is likely in flight.
        std::atomic<bool> stop{false};
        std::thread commander([&] {
            while (!stop) f.worker.send_msg(0x12001, pack_commander({}));
        });
        QTRY_VERIFY(f.bus->sent().size() >= 4);
        f.worker.disconnect_bus();
        // The second thread keeps calling send_msg() during and after the disconnect, and those
        // late calls must do nothing. It uses the fixture by reference, so it has to be joined
        // before the test ends.
        stop = true;
        commander.join();
        const auto events = f.bus->events();
        QVERIFY(f.bus->is_shut_down());
        // ScriptedBus records a send when it finishes, so one still in flight at the shutdown
        // would be listed after it and fail this check.
        QVERIFY(events.back().shutdown);
        QVERIFY(!f.worker.is_running());
    }

    void receive_failure_is_reported_once() {
        WorkerFixture f;
        QSignalSpy errors(&f.worker, &CanWorker::error_occurred);
        QVERIFY(f.connect());
        // The error stays set, so each further recv() would throw again; a receive loop that
        // carried on would send more reports during the wait below.
        f.bus->set_recv_error("adapter unplugged");
        QTRY_COMPARE(errors.count(), 1);
        QCOMPARE(errors.at(0).at(0).toString(), QString("CAN 接收异常: adapter unplugged"));
        QTest::qWait(150);
        QCOMPARE(errors.count(), 1);
    }

    void disconnect_ends_threads_silently() {
        WorkerFixture f;
        QSignalSpy errors(&f.worker, &CanWorker::error_occurred);
        QSignalSpy pdo(&f.worker, &CanWorker::pdo_received);
        QVERIFY(f.connect());
        f.worker.start_motion_heartbeat(0x11101, Bytes{1, 1});
        f.worker.disconnect_bus();  // the shutdown makes recv fail: no report for it
        f.worker.disconnect_bus();  // twice is harmless
        // The bus is already closed, so this frame must not come out as a status record.
        f.bus->push_response(CAN_FUNC_STATUS, 1, status_bytes(15));
        QTest::qWait(150);
        QCOMPARE(errors.count(), 0);
        QCOMPARE(pdo.count(), 0);
    }

    void reconnect_starts_a_new_session() {
        WorkerFixture f;
        QSignalSpy pdo(&f.worker, &CanWorker::pdo_received);
        QVERIFY(f.connect());
        f.worker.disconnect_bus();
        // A closed ScriptedBus stays closed, so the second session needs a fresh one. Receiving
        // and the heartbeat are both checked, since both must run again after the reconnect.
        f.bus = std::make_shared<ScriptedBus>();
        QVERIFY(f.connect());
        f.bus->push_response(CAN_FUNC_STATUS, 1, status_bytes(15));
        QTRY_COMPARE(pdo.count(), 1);
        f.worker.start_motion_heartbeat(0x11101, Bytes{1, 1});
        QTRY_VERIFY(!f.bus->sent().empty());
    }
};

// The waiting macros and queued signals need an event loop, so this test runs with a core
// application, but without a GUI.
QTEST_GUILESS_MAIN(TestCanWorker)
#include "test_can_worker.moc"
