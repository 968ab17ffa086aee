// The simulated drive's model and dictionary, driven through its requests with a hand-moved
// clock: profiles, encoders, faults, parameters and flash.
#include <QtTest>
#include <atomic>
#include <cmath>
#include <thread>

#include "sim_host.h"

namespace {
constexpr double GEAR = 36.0;  // factory gear ratio of the simulated drive
}

class TestSimModel : public QObject {
    Q_OBJECT
  private slots:
    void position_move_follows_its_profile() {
        SimHost host;
        // 5 rad at 2 rad/s, accelerating at 1 and braking at 2 rad/s²: 2 s up, 1 s cruise, 1 s
        // down.
        const Bytes command = pack_motion_command(CAN_FUNC_POSITION, true, 5.0, 2.0, 1.0, 2.0);
        const Bytes reply = host.one(CAN_FUNC_POSITION, Bytes(command.begin() + 1, command.end()));
        QCOMPARE(reply.size(), size_t(32));
        QCOMPARE(int(reply[0]), 0);
        host.run(1.0);
        QVERIFY(std::fabs(host.status().pos - 0.5) < 0.01);  // a t²/2
        host.run(2.5);
        const StatusRecord cruising = host.status();
        QVERIFY(cruising.pos < 4.9);
        QVERIFY(std::fabs(cruising.vel - 1.0) < 0.02);  // braking halfway
        host.run(0.55);
        const StatusRecord done = host.status();
        QCOMPARE(done.pos, 5.0);
        QCOMPARE(done.vel, 0.0);
        QCOMPARE(done.mode, 3);
    }

    void profile_is_capped_by_the_drive_limits() {
        SimHost host;
        QCOMPARE(host.write(260, 1.0), 0);  // output speed limit below the asked 3 rad/s
        const Bytes command = pack_motion_command(CAN_FUNC_POSITION, true, 100.0, 3.0, 50.0, 50.0);
        host.one(CAN_FUNC_POSITION, Bytes(command.begin() + 1, command.end()));
        host.run(3.0);
        QVERIFY(std::fabs(host.status().vel - 1.0) < 0.011);
    }

    void velocity_target_is_held() {
        SimHost host;
        const Bytes command = pack_motion_command(CAN_FUNC_VELOCITY, true, -3.0, 1.0, 6.0, 6.0);
        host.one(CAN_FUNC_VELOCITY, Bytes(command.begin() + 1, command.end()));
        host.run(0.25);
        QVERIFY(std::fabs(host.status().vel + 1.5) < 0.02);  // ramping at 6 rad/s²
        for (int i = 0; i < 5; ++i) {
            host.run(1.0);
            const StatusRecord r = host.status();
            QCOMPARE(r.vel, -3.0);
            QCOMPARE(r.mode, 2);
            QVERIFY(*r.iq_actual < 0);  // friction needs current against the motion
        }
    }

    void encoders_agree_with_the_gear_ratio() {
        SimHost host;
        const Bytes command = pack_motion_command(CAN_FUNC_VELOCITY, true, 2.0, 1.0, 20.0, 20.0);
        host.one(CAN_FUNC_VELOCITY, Bytes(command.begin() + 1, command.end()));
        for (int i = 0; i < 4; ++i) {
            host.run(1.3);
            const StatusRecord r = host.status();
            QVERIFY(std::fabs(*r.motor_encoder_pos / GEAR - r.pos) < 2e-3);
            // The gearbox encoder, counted against the output, agrees once its zero is applied.
            const double offset = host.read(266).value;
            const auto d = build_status_diagnostics(r, GEAR, offset, true);
            QVERIFY2(std::fabs(*d.dual_encoder_error_rad) < 1e-3,
                     qPrintable(QString::number(*d.dual_encoder_error_rad)));
        }
        QCOMPARE(host.write(262, 50.0), 0);  // a new ratio changes the output conversion
        const StatusRecord r = host.status();
        QVERIFY(std::fabs(*r.motor_encoder_pos / 50.0 - r.pos) < 2e-3);
    }

    void encoder_zero_moves_both_offsets() {
        SimHost host;
        const Bytes command = pack_motion_command(CAN_FUNC_POSITION, true, 2.0, 2.0, 5.0, 5.0);
        host.one(CAN_FUNC_POSITION, Bytes(command.begin() + 1, command.end()));
        host.run(3.0);
        QCOMPARE(host.result(CAN_FUNC_ENCODER_ZERO), int(SimDrive::RESULT_REFUSED_RUNNING));
        host.one(CAN_FUNC_POSITION, Bytes{0});
        const double motor_zero = host.read(267).value;
        QCOMPARE(host.result(CAN_FUNC_ENCODER_ZERO), 0);
        QVERIFY(host.read(267).value != motor_zero);
        const StatusRecord r = host.status();
        QVERIFY(std::fabs(r.pos) < 1e-3);
        QVERIFY(std::fabs(*r.motor_encoder_pos) < 1e-3);
        const auto d = build_status_diagnostics(r, GEAR, host.read(266).value, true);
        QVERIFY(std::fabs(*d.dual_encoder_error_rad) < 1e-3);
        QVERIFY(*d.gearbox_zeroed_rad < 1e-3 || *d.gearbox_zeroed_rad > TWO_PI - 1e-3);
    }

    void direct_current_runs_up_to_its_speed_limit() {
        SimHost host;
        const Bytes command = pack_motion_command(CAN_FUNC_CURRENT, true, 0.5, 1, 1, 1, 2.0);
        host.one(CAN_FUNC_CURRENT, Bytes(command.begin() + 1, command.end()));
        host.run(2.0);
        const StatusRecord r = host.status();
        QCOMPARE(r.mode, 4);
        QCOMPARE(r.vel, 2.0);
        QCOMPARE(*r.iq_target, 0.5);
        QVERIFY(r.torq > 0);
    }

    void faults_and_clearing() {
        SimHost host;
        // More than the current limit (2 A) trips the drive.
        const Bytes command = pack_motion_command(CAN_FUNC_CURRENT, true, 2.5, 1, 1, 1, 2.0);
        const Bytes reply = host.one(CAN_FUNC_CURRENT, Bytes(command.begin() + 1, command.end()));
        QCOMPARE(int(reply[0]), int(SimDrive::RESULT_REFUSED_RUNNING));
        const StatusRecord faulted = host.status();
        QCOMPARE(faulted.err, SimDrive::FAULT_OVER_CURRENT);
        QCOMPARE(faulted.sw, 8);
        QCOMPARE(faulted.mode, 0);
        const Bytes velocity = pack_motion_command(CAN_FUNC_VELOCITY, true, 1.0);
        QCOMPARE(int(host.one(CAN_FUNC_VELOCITY, Bytes(velocity.begin() + 1, velocity.end()))[0]),
                 int(SimDrive::RESULT_REFUSED_RUNNING));  // no motion while faulted
        QCOMPARE(host.result(CAN_FUNC_CLEAR_ALARM), 0);
        QCOMPARE(host.status().err, 0);
    }

    void temperature_follows_the_current() {
        SimHost host;
        const double cold = *host.status().temperature;
        const Bytes command = pack_motion_command(CAN_FUNC_CURRENT, true, 1.8, 1, 1, 1, 1.0);
        host.one(CAN_FUNC_CURRENT, Bytes(command.begin() + 1, command.end()));
        host.run(25.0);
        const double warm = *host.status().temperature;
        QVERIFY2(warm > cold + 5 && warm < 90, qPrintable(QString::number(warm)));
    }

    void parameter_dictionary_data() {
        QTest::addColumn<int>("number");
        QTest::addColumn<int>("attribute");
        QTest::newRow("gear ratio") << 262 << PARAM_ATTR_WRITABLE;
        QTest::newRow("pole-pair hint") << 2 << PARAM_ATTR_READONLY;
        QTest::newRow("calibration flag") << 804 << PARAM_ATTR_READONLY;
        QTest::newRow("allowed Iq") << 1139 << PARAM_ATTR_READONLY;
        QTest::newRow("motor encoder fall-back") << 1025 << PARAM_ATTR_READONLY;
        QTest::newRow("fault snapshot") << 1040 << PARAM_ATTR_READONLY;
        QTest::newRow("runtime diagnostic") << 1072 << PARAM_ATTR_READONLY;
        QTest::newRow("unknown") << 9999 << PARAM_ATTR_MISSING;
    }
    void parameter_dictionary() {
        QFETCH(int, number);
        QFETCH(int, attribute);
        SimHost host;
        const ParamReply r = host.read(number);
        QCOMPARE(r.number, number);
        QCOMPARE(r.attribute, attribute);
    }

    void parameter_writes() {
        SimHost host;
        QCOMPARE(host.write(262, 50.0), 0);
        QCOMPARE(host.read(262).value, 50.0);
        QCOMPARE(host.write(262, 0.0), int(SimDrive::RESULT_OUT_OF_RANGE));  // below 0.001
        QCOMPARE(host.write(259, 3.5), int(SimDrive::RESULT_OUT_OF_RANGE));
        QCOMPARE(host.write(2, 7.0), int(SimDrive::RESULT_READ_ONLY));
        QCOMPARE(host.write(9999, 1.0), int(SimDrive::RESULT_UNKNOWN));
        QCOMPARE(host.write(259, qQNaN()), int(SimDrive::RESULT_OUT_OF_RANGE));
        QCOMPARE(host.read(262).value, 50.0);
        // Reads of 1025..1028 follow the model.
        QCOMPARE(host.read(1027).value, 0.0);
    }

    void flash_save_factory_reset_and_power_cycle() {
        SimHost host;
        const double factory_ratio = host.read(262).value;
        QCOMPARE(host.write(262, 50.0), 0);
        QCOMPARE(host.write(260, 2.0), 0);
        QCOMPARE(host.result(CAN_FUNC_SAVE_PARAM), 0);
        QCOMPARE(host.write(260, 3.0), 0);  // not saved
        host.network->power_cycle();
        QCOMPARE(host.read(262).value, 50.0);
        QCOMPARE(host.read(260).value, 2.0);

        const Bytes command = pack_motion_command(CAN_FUNC_VELOCITY, true, 1.0);
        host.one(CAN_FUNC_VELOCITY, Bytes(command.begin() + 1, command.end()));
        QCOMPARE(host.result(CAN_FUNC_SAVE_PARAM), int(SimDrive::RESULT_REFUSED_RUNNING));
        QCOMPARE(host.result(CAN_FUNC_FACTORY_RESET), int(SimDrive::RESULT_REFUSED_RUNNING));
        host.one(CAN_FUNC_VELOCITY, Bytes{0});
        QCOMPARE(host.result(CAN_FUNC_FACTORY_RESET), 0);
        QCOMPARE(host.read(262).value, factory_ratio);
        host.network->power_cycle();
        QCOMPARE(host.read(262).value, factory_ratio);
    }

    void status_lengths_data() {
        QTest::addColumn<int>("bytes");
        QTest::newRow("old firmware") << 15;
        QTest::newRow("encoders") << 31;
        QTest::newRow("speed diagnostics") << 63;
    }
    void status_lengths() {
        QFETCH(int, bytes);
        SimHost host(1, size_t(bytes));
        const Bytes p = host.one(CAN_FUNC_STATUS);
        QCOMPARE(int(p.size()), bytes);
        const auto r = unpack_status_payload(p);
        QVERIFY(r->temperature);
        QCOMPARE(r->speed_diagnostics.has_value(), bytes == 63);
        if (bytes == 63)
            QVERIFY(!r->speed_diagnostics->estimator_to_count_ratio);  // NaN at standstill
    }

    void non_finite_targets_are_refused() {
        SimHost host;
        for (int function : {CAN_FUNC_POSITION, CAN_FUNC_VELOCITY, CAN_FUNC_CURRENT}) {
            const Bytes command = pack_motion_command(function, true, qQNaN(), 1.0, 1.0, 1.0, 1.0);
            QCOMPARE(int(host.one(function, Bytes(command.begin() + 1, command.end()))[0]),
                     int(SimDrive::RESULT_BAD_REQUEST));
        }
        host.run(1.0);
        const StatusRecord r = host.status();
        QCOMPARE(r.mode, 0);
        QCOMPARE(r.pos, 0.0);
        QVERIFY(std::isfinite(*r.motor_encoder_pos));
    }

    void ports_may_close_while_another_sends() {
        // One host keeps the bus busy while others come and go.
        auto network = std::make_shared<SimNetwork>();
        network->add_drive(SimDriveConfig{});
        SimBus busy(network, 1000000);
        std::atomic<bool> stop{false};
        std::thread sender([&] {
            CanMessage m;
            m.arbitration_id = commander_id(CAN_FUNC_STATUS, 1);
            m.data = pack_commander({});
            m.is_extended_id = m.is_fd = true;
            while (!stop) {
                busy.send(m);
                while (busy.recv(0)) {
                }
            }
        });
        for (int i = 0; i < 50000; ++i) SimBus(network, 1000000).shutdown();
        stop = true;
        sender.join();
        // The sender's bus still works after the churn.
        SimBus late(network, 1000000);
        CanMessage m;
        m.arbitration_id = commander_id(CAN_FUNC_STATUS, 1);
        m.data = pack_commander({});
        m.is_extended_id = m.is_fd = true;
        late.send(m);
        const auto reply = late.recv(1.0);
        QVERIFY(reply);
        QCOMPARE(reply->arbitration_id, 0x22001u);
    }

    void fault_injection_is_repeatable() {
        auto run = [](uint32_t seed) {
            SimHost host;
            host.network->set_faults({0.3, 0.3, 0.0, 0.0, seed});
            QList<int> counts;
            for (int i = 0; i < 40; ++i) counts << int(host.request(CAN_FUNC_STATUS, {}).size());
            return counts;
        };
        const QList<int> a = run(7);
        QCOMPARE(run(7), a);
        QVERIFY(a.contains(0) && a.contains(1) && a.contains(2));

        SimHost late;
        late.network->set_faults({0.0, 0.0, 0.2, 0.0, 1});
        QVERIFY(late.request(CAN_FUNC_STATUS, {}).empty());
        late.run(0.2);
        QVERIFY(late.port->receive(0));
    }
};

QTEST_GUILESS_MAIN(TestSimModel)
#include "test_sim_model.moc"
