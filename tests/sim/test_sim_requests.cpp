// The simulated drive's request routing: which requests a drive answers, from which node and in
// which firmware, and the answers of the release guard and the debug bridge as the host's
// codecs read them.
#include <QtTest>

#include "protocol/commander.h"
#include "protocol/debug_payloads.h"
#include "protocol/diagnostic_payloads.h"
#include "protocol/param_numbers.h"
#include "protocol/payloads.h"
#include "sim/sim_drive.h"
#include "sim/sim_params.h"

namespace {

constexpr int NODE = 3;
constexpr int OTHER_NODE = 4;

SimDriveConfig config(bool in_bootloader = false) {
    SimDriveConfig c;
    c.node = NODE;
    c.in_bootloader = in_bootloader;
    c.uid = {0x20, 0x4D, 0x56, 0x53, 0x49, 0x4D, 0, 0, 0, 0, 0, 0x01};
    return c;
}

}  // namespace

class TestSimRequests : public QObject {
    Q_OBJECT
  private slots:
    void routing_data() {
        QTest::addColumn<bool>("in_bootloader");
        QTest::addColumn<int>("function");
        QTest::addColumn<Bytes>("payload");
        QTest::addColumn<int>("target");
        QTest::addColumn<bool>("answered");
        const Bytes own_uid = assign_uid_payload(
            "204D5653494D0000000000"
            "01",
            NODE);
        const Bytes other_uid = assign_uid_payload(
            "204D5653494D0000000000"
            "02",
            9);
        const Bytes status{};
        QTest::newRow("status to the drive") << false << CAN_FUNC_STATUS << status << NODE << true;
        QTest::newRow("status to every node") << false << CAN_FUNC_STATUS << status << 255 << true;
        QTest::newRow("status to another node")
            << false << CAN_FUNC_STATUS << status << OTHER_NODE << false;
        QTest::newRow("enumerate reaches every node")
            << false << CAN_FUNC_ENUMERATE << status << OTHER_NODE << true;
        QTest::newRow("the bootloader answers the probe")
            << true << CAN_FUNC_ENUMERATE << status << 255 << true;
        QTest::newRow("assignment reaches every node")
            << false << CAN_FUNC_ASSIGN_UID << own_uid << OTHER_NODE << true;
        QTest::newRow("assignment in the bootloader")
            << true << CAN_FUNC_ASSIGN_UID << own_uid << 255 << true;
        QTest::newRow("assignment of another UID")
            << false << CAN_FUNC_ASSIGN_UID << other_uid << 255 << false;
        QTest::newRow("read version") << false << CAN_FUNC_READ_VERSION << status << NODE << true;
        QTest::newRow("no version from the bootloader")
            << true << CAN_FUNC_READ_VERSION << status << NODE << false;
        QTest::newRow("no status from the bootloader")
            << true << CAN_FUNC_STATUS << status << NODE << false;
        QTest::newRow("no debug bridge in the bootloader")
            << true << FC_DEBUG_COMMAND << status << NODE << false;
        QTest::newRow("verify in the bootloader") << true << FC_VERIFY << status << NODE << true;
        QTest::newRow("no erase in the application")
            << false << FC_ERASE << Bytes{8, 0, 1, 0} << NODE << false;
        QTest::newRow("no go in the application") << false << FC_GO << status << NODE << false;
        QTest::newRow("unknown function") << false << 0x130 << status << NODE << false;
        QTest::newRow("unknown diagnostic sub-command")
            << false << CAN_FUNC_DIAG_TRACE << Bytes{2} << NODE << false;
        QTest::newRow("release guard")
            << false << CAN_FUNC_DIAG_TRACE << pack_guard_query_request() << NODE << true;
    }
    void routing() {
        QFETCH(bool, in_bootloader);
        QFETCH(int, function);
        QFETCH(Bytes, payload);
        QFETCH(int, target);
        QFETCH(bool, answered);
        SimDrive drive(config(in_bootloader), 0.0);
        const auto replies = drive.handle(function, target, payload, 0.5);
        QCOMPARE(replies.size(), size_t(answered ? 1 : 0));
        if (!answered) return;
        QCOMPARE(replies[0].function, function);
        QCOMPARE(replies[0].node, NODE);
    }

    void identity_answers_as_the_host_reads_it() {
        SimDrive drive(config(true), 0.0);
        const auto replies = drive.handle(CAN_FUNC_ENUMERATE, 255, {}, 0.0);
        const auto info = unpack_device_info(replies.at(0).payload);
        QVERIFY(info);
        QCOMPARE(replies[0].payload.size(), DEVICE_INFO_SIZE);
        QCOMPARE(info->kind_raw, 1);
        QCOMPARE(QString::fromStdString(info->uid), QString::fromStdString(drive.uid_text()));
        QCOMPARE(info->node, NODE);
        QCOMPARE(info->version_raw, config().version);
    }

    void status_agrees_with_the_live_parameters() {
        SimDrive drive(config(), 0.0);
        const Bytes command = pack_motion_command(CAN_FUNC_VELOCITY, true, 1.0, 1.0, 5.0, 5.0);
        drive.handle(CAN_FUNC_VELOCITY, NODE, ByteView(command).subspan(1), 0.0);
        const auto record =
            decode_status_reply(drive.handle(CAN_FUNC_STATUS, NODE, {}, 1.0).at(0).payload);
        QVERIFY(record);
        QCOMPARE(record->mode, 2);
        QCOMPARE(*record->motor_encoder_pos, double(float(*drive.param(PARAM_MOTOR_ENCODER_POS))));
        QCOMPARE(*record->gearbox_encoder_pos,
                 double(float(*drive.param(PARAM_GEARBOX_ENCODER_POS))));
        QCOMPARE(*record->iq_actual, double(float(*drive.param(PARAM_IQ_ACTUAL))));
        QCOMPARE(*record->iq_target, double(float(*drive.param(PARAM_IQ_TARGET))));
        QVERIFY(record->speed_diagnostics && record->speed_diagnostics->estimator_to_count_ratio);
    }

    void release_guard_behaviours_data() {
        QTest::addColumn<int>("behaviour");
        QTest::addColumn<int>("set_result");
        QTest::addColumn<bool>("set_claims_on");
        QTest::addColumn<bool>("query_valid");
        QTest::addColumn<bool>("query_on");
        QTest::newRow("normal") << int(SimGuardBehaviour::Normal) << 0 << true << true << true;
        QTest::newRow("refuses the set")
            << int(SimGuardBehaviour::RefuseSet) << int(SimDrive::RESULT_REFUSED_RUNNING) << false
            << true << false;
        QTest::newRow("ignores the set")
            << int(SimGuardBehaviour::IgnoreSet) << 0 << true << true << false;
        QTest::newRow("malformed query answer")
            << int(SimGuardBehaviour::BadQueryAnswer) << 0 << true << false << true;
    }
    void release_guard_behaviours() {
        QFETCH(int, behaviour);
        QFETCH(int, set_result);
        QFETCH(bool, set_claims_on);
        QFETCH(bool, query_valid);
        QFETCH(bool, query_on);
        SimDriveConfig c = config();
        c.guard = SimGuardBehaviour(behaviour);
        SimDrive drive(c, 0.0);
        drive.set_guard_actions(0x01020304);
        const auto set =
            drive.handle(CAN_FUNC_DIAG_TRACE, NODE, pack_guard_set_request(true), 0.0).at(0);
        const auto set_answer = unpack_guard_set_answer(set.payload);
        QVERIFY(set_answer);
        QCOMPARE(set_answer->result, set_result);
        QCOMPARE(set_answer->enabled, set_claims_on);
        QCOMPARE(drive.guard_enabled(), query_on);

        const auto query =
            drive.handle(CAN_FUNC_DIAG_TRACE, NODE, pack_guard_query_request(), 0.0).at(0);
        const auto query_answer = unpack_guard_query_answer(query.payload);
        QVERIFY(query_answer);
        QCOMPARE(query_answer->valid(), query_valid);
        QCOMPARE(query_answer->enabled(), query_on);
        QCOMPARE(query_answer->action_count, std::optional<uint32_t>(0x01020304));
    }

    void debug_bridge_commands_data() {
        QTest::addColumn<int>("command");  // -1: a query without command
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("fsm_state");
        QTest::newRow("query") << -1 << 0 << 0;
        QTest::newRow("menu") << int(DEBUG_CMD_MENU) << 0 << FSM_MENU_MODE;
        QTest::newRow("calibrate") << int(DEBUG_CMD_CALIBRATE) << 0 << FSM_CALIBRATION_MODE;
        QTest::newRow("save") << int(DEBUG_CMD_SAVE) << 0 << 0;
        QTest::newRow("unknown") << int('?') << int(SimDrive::RESULT_BAD_REQUEST) << 0;
    }
    void debug_bridge_commands() {
        QFETCH(int, command);
        QFETCH(int, result);
        QFETCH(int, fsm_state);
        SimDrive drive(config(), 0.0);
        const auto request =
            pack_debug_request(command < 0 ? std::nullopt : std::optional(uint8_t(command)));
        const auto status =
            unpack_debug_status(drive.handle(FC_DEBUG_COMMAND, NODE, request, 0.0).at(0).payload);
        QVERIFY(status);
        QCOMPARE(int(status->result), result);
        QCOMPARE(int(status->fsm_state), fsm_state);
        QVERIFY(status->calibration_valid);
        // The reset restarts the drive without an answer.
        QVERIFY(
            drive.handle(FC_DEBUG_COMMAND, NODE, pack_debug_request(DEBUG_CMD_RESET), 0.0).empty());
    }

    void parameter_dictionary_is_searchable() {
        // The lookup relies on ascending numbers: every entry must be found as itself.
        int previous = -1;
        for (const SimParamSpec& spec : sim_param_specs()) {
            QVERIFY2(spec.number > previous, qPrintable(QString::number(spec.number)));
            previous = spec.number;
            QCOMPARE(find_sim_param_spec(spec.number), &spec);
        }
        QVERIFY(!find_sim_param_spec(9999));
        QVERIFY(!find_sim_param_spec(0));
        for (int number :
             {PARAM_CURRENT_LIMIT, PARAM_GEAR_RATIO, PARAM_PEAK_IQ_TIME, PARAM_MOTOR_ENCODER_POS,
              PARAM_IQ_TARGET, PARAM_ALLOWED_IQ, PARAM_DERATING_ACTIVE})
            QVERIFY2(find_sim_param_spec(number), qPrintable(QString::number(number)));
    }
};

QTEST_APPLESS_MAIN(TestSimRequests)
#include "test_sim_requests.moc"
