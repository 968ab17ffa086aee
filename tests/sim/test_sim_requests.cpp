// The simulated drive's request routing: which requests a drive answers, from which node and in
// which firmware, the answers of the release guard and the debug bridge as the host's codecs read
// them, and the parameter dictionary against the flash catalogue with working memory and flash.
#include <QtTest>
#include <cmath>
#include <limits>
#include <map>

#include "params/flash_catalogue.h"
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

// A parameter read as the host decodes it; none when the drive does not answer.
// Every helper asks at time 0: the tests only move the model by power cycles.
std::optional<ParamReply> read_param(SimDrive& drive, int number) {
    const auto replies = drive.handle(CAN_FUNC_READ_PARAM, NODE, param_read_payload(number), 0.0);
    if (replies.empty()) return std::nullopt;
    return unpack_param_reply(replies.at(0).payload);
}

// The result of a write; -1 when the drive does not answer.
int write_param(SimDrive& drive, int number, double value) {
    const auto replies =
        drive.handle(CAN_FUNC_WRITE_PARAM, NODE, param_write_payload(number, value), 0.0);
    if (replies.empty()) return -1;
    const auto reply = unpack_param_write_reply(replies.at(0).payload);
    return reply && reply->number == number ? reply->result : -2;
}

// The one-byte result of save or factory reset; -1 when the drive does not answer.
int request_result(SimDrive& drive, int function) {
    const auto replies = drive.handle(function, NODE, {}, 0.0);
    if (replies.empty()) return -1;
    return unpack_result_reply(replies.at(0).payload).value_or(-2);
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
            << false << CAN_FUNC_DIAG_TRACE << Bytes{9} << NODE << false;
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

    // Every entry of the flash catalogue is answered with the catalogue's writability, a value
    // its page can show, and, for a writable entry, the catalogue's write range as the float
    // the wire carries.
    void catalogue_entries_are_answered_data() {
        QTest::addColumn<int>("index");
        for (size_t i = 0; i < FLASH_PARAM_CATALOGUE.size(); ++i)
            QTest::newRow(qPrintable(QString::asprintf("0x%04X", FLASH_PARAM_CATALOGUE[i].number)))
                << int(i);
    }
    void catalogue_entries_are_answered() {
        QFETCH(int, index);
        const FlashParamCfg& cfg = FLASH_PARAM_CATALOGUE[size_t(index)];
        SimDrive drive(config(), 0.0);
        const auto reply = read_param(drive, cfg.number);
        QVERIFY(reply);
        QCOMPARE(reply->number, int(cfg.number));
        QCOMPARE(reply->attribute, cfg.writable ? PARAM_ATTR_WRITABLE : PARAM_ATTR_READONLY);
        QVERIFY2(std::isfinite(reply->value), qPrintable(QString::number(reply->value)));
        if (!cfg.writable) {
            QCOMPARE(write_param(drive, cfg.number, reply->value), SimDrive::RESULT_READ_ONLY);
            QCOMPARE(read_param(drive, cfg.number)->value, reply->value);
            return;
        }
        const float min = float(*cfg.min), max = float(*cfg.max);
        QVERIFY2(float(reply->value) >= min && float(reply->value) <= max,
                 qPrintable(QString::number(reply->value)));
        const float infinity = std::numeric_limits<float>::infinity();
        QCOMPARE(write_param(drive, cfg.number, std::nextafter(min, -infinity)),
                 SimDrive::RESULT_OUT_OF_RANGE);
        QCOMPARE(write_param(drive, cfg.number, std::nextafter(max, infinity)),
                 SimDrive::RESULT_OUT_OF_RANGE);
        QCOMPARE(read_param(drive, cfg.number)->value, reply->value);
        QCOMPARE(write_param(drive, cfg.number, min), SimDrive::RESULT_OK);
        QCOMPARE(read_param(drive, cfg.number)->value, double(min));
        QCOMPARE(write_param(drive, cfg.number, max), SimDrive::RESULT_OK);
        QCOMPARE(read_param(drive, cfg.number)->value, double(max));
    }

    // What the catalogue's notes say about the values of a freshly flashed drive, and the
    // read-only mirrors following the limits they mirror.
    void catalogue_values_hang_together_data() {
        QTest::addColumn<int>("number");
        QTest::addColumn<int>("other");     // 0: compare with `value` alone
        QTest::addColumn<double>("value");  // the factor on `other`'s value, or the value
        QTest::newRow("stiffness is position-loop Kp / 100") << 0x0101 << 0x0205 << 0.01;
        QTest::newRow("damping is velocity-loop Kp / 2") << 0x0102 << 0x0203 << 0.5;
        QTest::newRow("peak Iq") << 0x010D << 0 << 1.8;
        QTest::newRow("continuous Iq") << 0x010C << 0 << 1.2;
        QTest::newRow("current limit as saved on the board") << 0x0103 << 0 << 2.0;
        QTest::newRow("peak allowed time") << 0x010E << 0 << 2.0;
        QTest::newRow("current-loop Ki after calibration") << 0x0202 << 0 << 2240.0;
        QTest::newRow("high-speed bandwidth factor keeps the gains") << 0x0206 << 0 << 1.0;
        QTest::newRow("calibration done this power-up") << 0x0324 << 0 << 127.0;
        QTest::newRow("configured pole pairs are the hint") << 0x0303 << 0x0002 << 1.0;
        QTest::newRow("pole-pair diagnostic is the configured value") << 0x0322 << 0x0303 << 1.0;
        QTest::newRow("diagnostic resistance is the saved one") << 0x0320 << 0x0301 << 1.0;
        QTest::newRow("diagnostic inductance is the saved one") << 0x0321 << 0x0302 << 1.0;
        QTest::newRow("envelope velocity mirrors the speed limit") << 0x030F << 0x0104 << 1.0;
        QTest::newRow("envelope acceleration mirrors the limit") << 0x0310 << 0x0105 << 1.0;
    }
    void catalogue_values_hang_together() {
        QFETCH(int, number);
        QFETCH(int, other);
        QFETCH(double, value);
        SimDrive drive(config(), 0.0);
        // Limits away from their factory values, so that a mirror has to follow.
        QCOMPARE(write_param(drive, PARAM_SPEED_LIMIT, 4.25), SimDrive::RESULT_OK);
        QCOMPARE(write_param(drive, PARAM_ACCEL_LIMIT, 12.5), SimDrive::RESULT_OK);
        const double expected = other ? value * read_param(drive, other)->value : value;
        QCOMPARE(float(read_param(drive, number)->value), float(expected));
    }

    void parameter_options_data() {
        QTest::addColumn<int>("option");  // 0 silent, 1 missing, 2 refused
        QTest::addColumn<bool>("read_answered");
        QTest::addColumn<int>("read_attribute");
        QTest::addColumn<double>("read_value");
        QTest::addColumn<int>("write_result");
        QTest::newRow("silent") << 0 << false << 0 << 0.0 << SimDrive::RESULT_OK;
        QTest::newRow("missing") << 1 << true << PARAM_ATTR_MISSING << 0.0
                                 << SimDrive::RESULT_UNKNOWN;
        QTest::newRow("refused writes")
            << 2 << true << PARAM_ATTR_WRITABLE << 36.0 << SimDrive::RESULT_REFUSED_RUNNING;
    }
    void parameter_options() {
        QFETCH(int, option);
        QFETCH(bool, read_answered);
        QFETCH(int, read_attribute);
        QFETCH(double, read_value);
        QFETCH(int, write_result);
        SimDriveConfig c = config();
        (option == 0   ? c.silent_params
         : option == 1 ? c.missing_params
                       : c.refused_writes) = {PARAM_GEAR_RATIO};
        SimDrive drive(c, 0.0);

        const auto reply = read_param(drive, PARAM_GEAR_RATIO);
        QCOMPARE(bool(reply), read_answered);
        if (reply) {
            QCOMPARE(reply->number, PARAM_GEAR_RATIO);
            QCOMPARE(reply->attribute, read_attribute);
            QCOMPARE(reply->value, read_value);
        }
        QCOMPARE(write_param(drive, PARAM_GEAR_RATIO, 48.0), write_result);
        QCOMPARE(*drive.param(PARAM_GEAR_RATIO), write_result == SimDrive::RESULT_OK ? 48.0 : 36.0);

        // Only the listed number is affected.
        const auto neighbour = read_param(drive, PARAM_SPEED_LIMIT);
        QVERIFY(neighbour);
        QCOMPARE(neighbour->attribute, PARAM_ATTR_WRITABLE);
        QCOMPARE(neighbour->value, 6.0);
        QCOMPARE(write_param(drive, PARAM_SPEED_LIMIT, 4.0), SimDrive::RESULT_OK);
    }

    // Writes change working memory only; save copies it to flash, power-up restores flash, and
    // factory reset puts the factory values into both. Over every writable catalogue entry.
    void working_memory_and_flash() {
        SimDrive drive(config(), 0.0);
        std::map<int, double> factory, wanted;
        for (const FlashParamCfg& cfg : FLASH_PARAM_CATALOGUE) {
            if (!cfg.writable) continue;
            factory[cfg.number] = read_param(drive, cfg.number)->value;
            wanted[cfg.number] = double(float(*cfg.min + (*cfg.max - *cfg.min) * 0.37));
            QVERIFY(wanted[cfg.number] != factory[cfg.number]);
        }
        QCOMPARE(wanted.size(), size_t(22));
        auto write_all = [&] {
            for (const auto& [number, value] : wanted)
                QCOMPARE(write_param(drive, number, value), SimDrive::RESULT_OK);
        };
        auto expect = [&](const std::map<int, double>& values, const char* stage) {
            for (const auto& [number, value] : values)
                QVERIFY2(read_param(drive, number)->value == value,
                         qPrintable(QString::asprintf("%s: 0x%04X", stage, number)));
            QCOMPARE(read_param(drive, PARAM_ENVELOPE_MAX_VELOCITY)->value,
                     values.at(PARAM_SPEED_LIMIT));
        };

        write_all();
        expect(wanted, "written");
        for (const auto& [number, value] : factory) QCOMPARE(*drive.saved_param(number), value);
        drive.power_cycle(1.0);
        expect(factory, "power cycle without save");

        write_all();
        QCOMPARE(request_result(drive, CAN_FUNC_SAVE_PARAM), SimDrive::RESULT_OK);
        for (const auto& [number, value] : wanted) QCOMPARE(*drive.saved_param(number), value);
        drive.power_cycle(2.0);
        expect(wanted, "power cycle after save");

        QCOMPARE(request_result(drive, CAN_FUNC_FACTORY_RESET), SimDrive::RESULT_OK);
        expect(factory, "factory reset");
        for (const auto& [number, value] : factory) QCOMPARE(*drive.saved_param(number), value);
        drive.power_cycle(3.0);
        expect(factory, "power cycle after factory reset");
    }
};

QTEST_APPLESS_MAIN(TestSimRequests)
#include "test_sim_requests.moc"
