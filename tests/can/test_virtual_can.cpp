// Round trips through Qt's virtual CAN bus, which listens on one fixed local port: these tests
// hold the "virtualcan" resource lock.
#include <QtTest>

#include "can/adapter_table.h"
#include "can/can_worker.h"
#include "can/qt_can_bus.h"
#include "protocol/commander.h"

namespace {
// Sends CAN-FD frames between two buses opened on the same virtual channel and checks what the
// peer receives, first bus to bus and then with a CanWorker at one end. Each test opens both ends
// before its first send. recv_within is the shared waiting step: it asks in slices of 0.05 s until
// a frame arrives or the time is up, and then gives nullopt, so a lost frame fails the test and
// does not hang it.
std::optional<CanMessage> recv_within(CanBus& bus, double seconds) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < seconds * 1000)
        if (auto m = bus.recv(0.05)) return m;
    return std::nullopt;
}
}  // namespace

class TestVirtualCan : public QObject {
    Q_OBJECT
  private slots:
    // 24, 64 and 0 are legal CAN-FD lengths, so no padding changes the data.
    void fd_frames_arrive_unchanged_data() {
        QTest::addColumn<uint>("id");
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("brs");
        QTest::newRow("24 bytes, BRS") << 0x1ABCDEFu << 24 << true;
        QTest::newRow("64 bytes, no BRS") << 0x22001u << 64 << false;
        QTest::newRow("empty") << 0x12001u << 0 << true;
    }
    void fd_frames_arrive_unchanged() {
        QFETCH(uint, id);
        QFETCH(int, size);
        QFETCH(bool, brs);
        auto a = open_bus("virtualcan", "can0", 1000000, 5000000);
        auto b = open_bus("virtualcan", "can0", 1000000, 5000000);
        CanMessage m;
        m.arbitration_id = id;
        // The product is cut to eight bits: byte 37 would be 259 and is stored as 3. Neighbouring
        // bytes differ, so shifted data would show.
        for (int i = 0; i < size; ++i) m.data.push_back(uint8_t(i * 7));
        m.is_extended_id = true;
        m.is_fd = true;
        m.bitrate_switch = brs;
        a->send(m);
        const auto got = recv_within(*b, 3.0);
        QVERIFY(got);
        QCOMPARE(got->arbitration_id, id);
        QCOMPARE(got->data, m.data);
        QVERIFY(got->is_extended_id);
        QVERIFY(got->is_fd);
        QCOMPARE(got->bitrate_switch, brs);
        QVERIFY(got->is_rx);
        a->shutdown();
        // The repeated shutdown must do no harm, and the send below must throw.
        a->shutdown();
        b->shutdown();
        QVERIFY_THROWS_EXCEPTION(BusError, a->send(m));
    }

    void unpadded_frames_are_padded_to_a_legal_length() {
        auto a = open_bus("virtualcan", "can0", 1000000, 5000000);
        auto b = open_bus("virtualcan", "can0", 1000000, 5000000);
        CanMessage m;
        m.arbitration_id = 0x11001;
        m.data = pack_motion_command(CAN_FUNC_POSITION, true, 1.0);  // 22 bytes
        m.is_extended_id = true;
        m.is_fd = true;
        a->send(m);
        const auto got = recv_within(*b, 3.0);
        QVERIFY(got);
        // The legal lengths go from 20 to 24, so 22 bytes arrive as 24 with the first 22
        // unchanged.
        QCOMPARE(got->data.size(), size_t(24));
        QVERIFY(std::equal(m.data.begin(), m.data.end(), got->data.begin()));
        // Above 64 bytes there is no longer frame to pad to, so the send must throw.
        m.data.resize(65);
        QVERIFY_THROWS_EXCEPTION(BusError, a->send(m));
    }

    void worker_talks_to_a_peer() {
        CanWorker worker;
        QSignalSpy pdo(&worker, &CanWorker::pdo_received);
        QSignalSpy errors(&worker, &CanWorker::error_occurred);
        // The peer is opened first, so that it is already there when the worker sends its request.
        auto drive = open_bus("virtualcan", "can0", 1000000, 5000000);
        QVERIFY(worker.connect_bus("virtualcan", "can0", 1000000, 5000000, 1));
        worker.send_msg(commander_id(CAN_FUNC_STATUS, 1), pack_commander({}));
        const auto request = recv_within(*drive, 3.0);
        QVERIFY(request);
        QCOMPARE(request->arbitration_id, 0x12001u);
        QVERIFY(request->bitrate_switch);

        CanMessage reply;
        reply.arbitration_id = commander_id(CAN_FUNC_STATUS + CAN_RESPONSE_OFFSET, 1);
        reply.data = pack_commander(Bytes(15, 0));
        // pack_commander puts one byte in front of the payload, so payload byte 0 sits at index 1.
        reply.data[1 + 0] = 3;  // mode
        reply.is_extended_id = true;
        reply.is_fd = true;
        drive->send(reply);
        QTRY_COMPARE(pdo.count(), 1);
        QCOMPARE(pdo.at(0).at(0).value<StatusRecord>().mode, 3);
        worker.disconnect_bus();
        // Checked after disconnect_bus, so an error raised by disconnecting would count too.
        QCOMPARE(errors.count(), 0);
    }
};

QTEST_GUILESS_MAIN(TestVirtualCan)
#include "test_virtual_can.moc"
