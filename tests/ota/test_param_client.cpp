// The blocking parameter and debug client against the simulated drive.
#include <QtTest>

#include "ota/param_client.h"
#include "protocol/commander.h"
#include "protocol/payloads.h"
#include "sim/sim_network.h"

// Exercises the blocking ParamClient end to end over a SimBus, with one default simulated drive at
// node 1. Each slot builds its own network, so nothing carries over between slots, but within a
// slot the order counts because every write changes what later reads return. Refusals arrive as
// OtaRuntimeError and are compared by their full text, so rewording a message breaks these tests.
class TestParamClient : public QObject {
    Q_OBJECT
  private slots:
    void parameters() {
        auto network = std::make_shared<SimNetwork>();
        network->add_drive(SimDriveConfig{});
        ParamClient client(std::make_shared<SimBus>(network, 1000000), 1);
        // A read gives a pair of value and attribute, and 36.0 is the start value that later
        // resets are measured against.
        QCOMPARE(client.read_param(262), std::make_pair(36.0, 4));
        QCOMPARE(client.read_param(4242).second, 255);  // returned unchanged
        client.write_param(262, 50.0);
        QCOMPARE(client.read_param(262).first, 50.0);
        try {
            client.write_param(262, -1.0);
            QFAIL("an out-of-range write must be refused");
        } catch (const OtaRuntimeError& e) {
            // The drive's own result code (2: out of its range) is part of the refusal.
            QCOMPARE(QString::fromUtf8(e.what()),
                     QString("参数 0x0106 写入被设备拒绝（结果码 2）"));
        }
        // Saving 50.0 first gives the reset something to undo: 36.0 afterwards cannot come from
        // merely reloading the saved values.
        client.save_params();
        client.factory_reset();
        QCOMPARE(client.read_param(262).first, 36.0);
        QCOMPARE(PARAM_DEFS.size(), size_t(38));
        QCOMPARE(QString::fromUtf8(PARAM_DEFS[8].name.data(), qsizetype(PARAM_DEFS[8].name.size())),
                 QString("减速比"));
    }

    void debug_bridge() {
        auto network = std::make_shared<SimNetwork>();
        network->add_drive(SimDriveConfig{});
        ParamClient client(std::make_shared<SimBus>(network, 1000000), 1);
        QCOMPARE(client.debug_command().fsm_state, 0);
        const DebugStatus menu = client.send_debug_command(DEBUG_CMD_MENU, "菜单");
        QCOMPARE(int(menu.fsm_state), FSM_MENU_MODE);
        QVERIFY(menu.calibration_valid);
        try {
            client.send_debug_command(uint8_t('?'), "未知命令");
            QFAIL("an unknown command must be refused");
        } catch (const OtaRuntimeError& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QString("未知命令被设备拒绝（结果码 5）"));
        }
        // The 40.0 is never saved, so reading 36.0 after the restart shows that the restart
        // dropped it.
        client.write_param(262, 40.0);
        client.reset_from_debug_bridge();  // returns at once; the drive restarts unsaved
        QCOMPARE(client.read_param(262).first, 36.0);
    }

    void refusals_while_running() {
        auto network = std::make_shared<SimNetwork>();
        network->add_drive(SimDriveConfig{});
        auto bus = std::make_shared<SimBus>(network, 1000000);
        ParamClient client(bus, 1);
        OtaClient raw(bus, 1);
        const Bytes velocity = pack_motion_command(CAN_FUNC_VELOCITY, true, 1.0);
        // The function code is passed as its own argument, so the packed command goes in without
        // its first byte.
        raw.request(CAN_FUNC_VELOCITY, Bytes(velocity.begin() + 1, velocity.end()));
        for (auto [call, text] :
             {std::pair<std::function<void()>, QString>{[&] { client.save_params(); },
                                                        "保存被设备拒绝：请先停止/失能电机"},
              {[&] { client.factory_reset(); }, "恢复出厂被设备拒绝：请先停止/失能电机"}}) {
            try {
                call();
                QFAIL("refused while running");
            } catch (const OtaRuntimeError& e) {
                QCOMPARE(QString::fromUtf8(e.what()), text);
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestParamClient)
#include "test_param_client.moc"
