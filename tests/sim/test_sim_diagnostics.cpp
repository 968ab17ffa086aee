// The simulated drive's diagnostics: the fault snapshot and the high-speed trace a protective
// stop leaves behind, their re-arm, and the calibration started over CAN with its stages,
// refusals and configured failures, all as the host's codecs read them.
#include <QtTest>
#include <cmath>

#include "protocol/bct_payloads.h"
#include "protocol/calibration_payloads.h"
#include "protocol/commander.h"
#include "protocol/param_numbers.h"
#include "protocol/payloads.h"
#include "protocol/trace_payloads.h"
#include "sim/sim_drive.h"

namespace {

constexpr int NODE = 1;

// A drive and the time the test has moved it to.
struct Bench {
    explicit Bench(SimDriveConfig config = {}) : drive(config, 0.0) {}
    SimDrive drive;
    double now = 0.0;

    Bytes one(int function, const Bytes& payload = {}) {
        const auto replies = drive.handle(function, NODE, payload, now);
        return replies.size() == 1 ? replies[0].payload : Bytes{};
    }
    int motion(int function, double target, double limit = 2.0) {
        const Bytes framed = pack_motion_command(function, true, target, 1.0, 5.0, 5.0, limit);
        const Bytes reply = one(function, Bytes(framed.begin() + 1, framed.end()));
        return reply.empty() ? -1 : reply[0];
    }
    void disable(int function) {
        const Bytes framed = pack_motion_command(function, false, 0.0);
        one(function, Bytes(framed.begin() + 1, framed.end()));
    }
    int write(int number, double value) {
        return unpack_param_write_reply(
                   one(CAN_FUNC_WRITE_PARAM, param_write_payload(number, value)))
            ->result;
    }
    double param(int number) {
        return unpack_param_reply(one(CAN_FUNC_READ_PARAM, param_read_payload(number)))->value;
    }
    void run(double seconds) {
        now += seconds;
        drive.advance(now);
    }
    std::optional<TraceMetadata> metadata() {
        return unpack_trace_metadata(one(CAN_FUNC_DIAG_TRACE, pack_trace_metadata_request()));
    }
    int start_calibration(std::string_view word = CALIBRATION_WORD) {
        return unpack_result_reply(one(CAN_FUNC_START_CALIBRATION, pack_calibration_start(word)))
            .value_or(-1);
    }
    CalibrationStatus calibration() {
        return *unpack_calibration_status(one(CAN_FUNC_CALIBRATION_STATUS));
    }
    std::optional<BctSnapshotReply> bct_snapshot() {
        return unpack_bct_snapshot(one(CAN_FUNC_BCT_SNAPSHOT));
    }
};

// A 16-bit encoder step taken the short way round.
int short_step(int to, int from) {
    return (to - from + 98304) % 65536 - 32768;
}

}  // namespace

class TestSimDiagnostics : public QObject {
    Q_OBJECT
  private slots:
    void nothing_is_latched_after_power_up() {
        Bench b;
        QCOMPARE(b.param(PARAM_SNAPSHOT_VALID), 0.0);
        QCOMPARE(b.param(PARAM_STOP_SOURCE), double(STOP_SOURCE_NONE));
        const auto meta = b.metadata();
        QVERIFY(meta);
        QCOMPARE(meta->status, 0);
        QCOMPARE(meta->recorder_flags & (TRACE_FLAG_TRIGGERED | TRACE_FLAG_FROZEN), 0);
        QCOMPARE(meta->count, uint16_t(0));
    }

    // Each protective stop latches its own fault flags and freezes a trace around it.
    void protective_stops_latch_snapshot_and_trace_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("fault");
        QTest::addColumn<uint32_t>("reasons");
        QTest::newRow("over-current") << "current" << SimDrive::FAULT_OVER_CURRENT << 3u;
        QTest::newRow("over-speed") << "speed" << SimDrive::FAULT_OVER_SPEED << 1u;
        QTest::newRow("over-temperature")
            << "temperature" << SimDrive::FAULT_OVER_TEMPERATURE << 1u;
    }
    void protective_stops_latch_snapshot_and_trace() {
        QFETCH(QString, how);
        QFETCH(int, fault);
        QFETCH(uint32_t, reasons);
        SimDriveConfig config;
        config.trace_samples = 120;
        Bench b(config);
        double commanded = 0.0;
        if (how == "current") {
            commanded = b.param(PARAM_CURRENT_LIMIT) + 0.5;
            QCOMPARE(b.motion(CAN_FUNC_CURRENT, commanded), int(SimDrive::RESULT_REFUSED_RUNNING));
        } else if (how == "speed") {
            // Running at 5 rad/s, the limit drops under the speed: the drive trips.
            QCOMPARE(b.motion(CAN_FUNC_VELOCITY, 5.0), 0);
            b.run(2.0);
            QCOMPARE(b.drive.fault(), 0);
            QCOMPARE(b.write(PARAM_SPEED_LIMIT, 2.0), 0);
            b.run(0.01);
        } else {
            // A stall current heats the motor past its limit within minutes.
            QCOMPARE(b.write(PARAM_CURRENT_LIMIT, 3.0), 0);
            QCOMPARE(b.motion(CAN_FUNC_CURRENT, 2.8, 0.0), 0);
            for (int k = 0; k < 40 && b.drive.fault() == 0; ++k) b.run(25.0);
        }
        QCOMPARE(b.drive.fault(), fault);
        QCOMPARE(b.param(PARAM_SNAPSHOT_VALID), 1.0);
        QCOMPARE(b.param(PARAM_SNAPSHOT_FLAGS), double(fault));
        QCOMPARE(b.param(PARAM_STOP_SOURCE), double(STOP_SOURCE_PROTECTIVE));
        QVERIFY(b.param(PARAM_SNAPSHOT_VBUS) > 18.0 && b.param(PARAM_SNAPSHOT_VBUS) < 24.5);
        if (how == "current") {
            QCOMPARE(b.param(PARAM_SNAPSHOT_IQ_TARGET), double(float(commanded)));
            QVERIFY(b.param(PARAM_SNAPSHOT_PEAK_CURRENT) >= commanded);
            QVERIFY(b.param(PARAM_SNAPSHOT_NFAULT_LOW) > 0);
        }
        if (how == "speed") QVERIFY(b.param(PARAM_SNAPSHOT_SPEED) > 2.0 * 1.2);

        const auto meta = b.metadata();
        QVERIFY(meta);
        QCOMPARE(meta->recorder_flags & 6, TRACE_FLAG_TRIGGERED | TRACE_FLAG_FROZEN);
        QCOMPARE(meta->trigger_reason, reasons);
        QCOMPARE(meta->error_flags, uint32_t(fault));
        QCOMPARE(meta->count, uint16_t(120));
        QVERIFY(meta->count <= meta->capacity);
        QVERIFY(meta->trigger_index < meta->count);
        QCOMPARE(int(meta->post_samples), meta->count - meta->trigger_index - 1);
        // Every sample answers with its own index; the minimum bus voltage is the samples' own.
        int lowest = 1 << 20;
        for (int i = 0; i < meta->count; ++i) {
            const auto s = unpack_trace_sample(
                b.one(CAN_FUNC_DIAG_TRACE, pack_trace_sample_request(uint16_t(i))), 3);
            QVERIFY(s);
            QCOMPARE(s->status, 0);
            QCOMPARE(int(s->index), i);
            lowest = std::min(lowest, int(s->vbus_raw_cv));
        }
        QCOMPARE(lowest, int(meta->min_vbus_raw_cv));
        const auto beyond = unpack_trace_sample(
            b.one(CAN_FUNC_DIAG_TRACE, pack_trace_sample_request(meta->count)), 3);
        QVERIFY(beyond && beyond->status != 0);

        // The re-arm clears the snapshot (the reset cause stays) and the frozen window.
        const double reset_cause = b.param(PARAM_RESET_CAUSE);
        QCOMPARE(unpack_result_reply(b.one(CAN_FUNC_DIAG_TRACE, pack_trace_rearm_request())),
                 std::optional<int>(0));
        QCOMPARE(b.param(PARAM_SNAPSHOT_VALID), 0.0);
        QCOMPARE(b.param(PARAM_SNAPSHOT_FLAGS), 0.0);
        QCOMPARE(b.param(PARAM_RESET_CAUSE), reset_cause);
        QCOMPARE(b.metadata()->recorder_flags & 6, 0);
    }

    void a_commanded_stop_is_recorded_without_a_snapshot() {
        Bench b;
        QCOMPARE(b.motion(CAN_FUNC_VELOCITY, 1.0), 0);
        b.run(0.5);
        b.disable(CAN_FUNC_VELOCITY);
        QCOMPARE(b.param(PARAM_STOP_SOURCE), double(STOP_SOURCE_CAN_DISABLE));
        QCOMPARE(b.param(PARAM_SNAPSHOT_VALID), 0.0);
    }

    void runtime_diagnostics_follow_the_motor() {
        Bench b;
        QCOMPARE(b.motion(CAN_FUNC_VELOCITY, 2.0), 0);
        b.run(2.0);
        const double motor_speed = b.drive.output_velocity() * b.param(PARAM_GEAR_RATIO);
        QVERIFY(std::fabs(b.param(PARAM_DIAG_RAW_SPEED) - motor_speed) < 1e-3 * motor_speed);
        QCOMPARE(b.param(PARAM_DIAG_IQ_FILTERED), double(float(b.drive.iq_actual())));
        QVERIFY(b.param(PARAM_DIAG_VQ) > 0.0);
        QVERIFY(b.param(PARAM_DIAG_MODULATION) > 0.0 && b.param(PARAM_DIAG_MODULATION) < 1.0);
        QVERIFY(b.param(PARAM_DIAG_AVERAGE_STEP) > 0.0);
    }

    void trace_layouts_follow_the_configured_protocol_data() {
        QTest::addColumn<int>("protocol");
        QTest::addColumn<int>("size");
        QTest::newRow("1") << 1 << 31;
        QTest::newRow("2") << 2 << 39;
        QTest::newRow("3") << 3 << 41;
    }
    void trace_layouts_follow_the_configured_protocol() {
        QFETCH(int, protocol);
        QFETCH(int, size);
        SimDriveConfig config;
        config.trace_protocol = protocol;
        config.trace_samples = 10;
        Bench b(config);
        b.motion(CAN_FUNC_CURRENT, 10.0);
        const Bytes meta = b.one(CAN_FUNC_DIAG_TRACE, pack_trace_metadata_request());
        QCOMPARE(meta.size(), protocol == 1 ? TRACE_METADATA_V1_SIZE : TRACE_METADATA_V2_SIZE);
        QCOMPARE(int(b.one(CAN_FUNC_DIAG_TRACE, pack_trace_sample_request(3)).size()), size);
    }

    // A calibration runs through its 18 stages in simulated time and ends complete.
    void calibration_runs_through_its_stages() {
        Bench b;
        QCOMPARE(b.calibration().status, 0);
        QCOMPARE(b.start_calibration(), CALIBRATION_START_ACCEPTED);
        int last_stage = 0;
        for (int k = 0; k < 18; ++k) {
            const CalibrationStatus s = b.calibration();
            QCOMPARE(s.status, CALIBRATION_RUNNING);
            QVERIFY(s.stage > last_stage);  // stages only move forward
            last_stage = s.stage;
            QVERIFY(s.probe_current_ma && s.probe_voltage_mv);
            if (s.stage >= 3 && s.stage <= 8) QVERIFY(*s.probe_voltage_mv > 0);
            // A motion command is refused while the drive calibrates.
            QCOMPARE(b.motion(CAN_FUNC_VELOCITY, 1.0), int(SimDrive::RESULT_REFUSED_RUNNING));
            b.run(SimDrive::CALIBRATION_STAGE_SECONDS);
        }
        QCOMPARE(last_stage, CALIBRATION_LAST_WORK_STAGE);
        const CalibrationStatus done = b.calibration();
        QCOMPARE(done.status, CALIBRATION_FINISHED);
        QCOMPARE(done.quality, CALIBRATION_QUALITY_COMPLETE);
        QCOMPARE(b.param(0x0324), double(CALIBRATION_QUALITY_COMPLETE));
        QCOMPARE(b.motion(CAN_FUNC_VELOCITY, 1.0), 0);
    }

    void calibration_start_is_refused_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QByteArray>("word");
        QTest::addColumn<int>("result");
        const QByteArray good(CALIBRATION_WORD.data(), qsizetype(CALIBRATION_WORD.size()));
        QTest::newRow("wrong word") << "idle" << QByteArray("CALX") << CALIBRATION_START_BAD_WORD;
        QTest::newRow("word too long") << "idle" << good + "!" << CALIBRATION_START_BAD_WORD;
        QTest::newRow("motor running") << "running" << good << CALIBRATION_START_NOT_STANDBY;
        QTest::newRow("fault latched") << "fault" << good << CALIBRATION_START_FAULT_LATCHED;
        QTest::newRow("already calibrating")
            << "calibrating" << good << CALIBRATION_START_FSM_REFUSED;
    }
    void calibration_start_is_refused() {
        QFETCH(QString, state);
        QFETCH(QByteArray, word);
        QFETCH(int, result);
        Bench b;
        if (state == "running") QCOMPARE(b.motion(CAN_FUNC_VELOCITY, 1.0), 0);
        if (state == "fault") b.motion(CAN_FUNC_CURRENT, 10.0);
        if (state == "calibrating") QCOMPARE(b.start_calibration(), 0);
        QCOMPARE(b.start_calibration(std::string_view(word.constData(), size_t(word.size()))),
                 result);
        if (state != "calibrating") QCOMPARE(b.calibration().status, 0);
    }

    void calibration_outcomes_can_be_chosen_data() {
        QTest::addColumn<std::optional<int>>("failure");
        QTest::addColumn<std::optional<int>>("quality");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("detail");
        QTest::newRow("resistance out of range")
            << std::optional<int>(1) << std::optional<int>() << CALIBRATION_FAILED << 1;
        QTest::newRow("MA600 communication")
            << std::optional<int>(7) << std::optional<int>() << CALIBRATION_FAILED << 7;
        QTest::newRow("unknown detail")
            << std::optional<int>(12) << std::optional<int>() << CALIBRATION_FAILED << 12;
        QTest::newRow("incomplete quality")
            << std::optional<int>() << std::optional<int>(0x3F) << CALIBRATION_FINISHED << 0;
    }
    void calibration_outcomes_can_be_chosen() {
        QFETCH(std::optional<int>, failure);
        QFETCH(std::optional<int>, quality);
        QFETCH(int, status);
        QFETCH(int, detail);
        SimDriveConfig config;
        config.calibration_failure = failure;
        config.calibration_quality = quality;
        Bench b(config);
        QCOMPARE(b.start_calibration(), 0);
        b.run(20 * SimDrive::CALIBRATION_STAGE_SECONDS);
        const CalibrationStatus s = b.calibration();
        QCOMPARE(s.status, status);
        QCOMPARE(s.detail, detail);
        if (quality) QCOMPARE(s.quality, *quality);
        if (failure) {
            QVERIFY(s.stage >= 1 && s.stage <= CALIBRATION_LAST_WORK_STAGE);
            QVERIFY(s.quality < CALIBRATION_QUALITY_COMPLETE);
            QCOMPARE(b.param(0x0324), 0.0);  // no completion marker after a failure
        }
    }

    void bct_trimming_lives_in_ram_only() {
        Bench b;
        QCOMPARE(b.param(PARAM_BCT_PROFILE), 256.0);  // ETX, 0
        QCOMPARE(b.write(PARAM_BCT_PROFILE, 342.0), SimDrive::RESULT_OK);
        QCOMPARE(b.param(PARAM_BCT_PROFILE), 342.0);
        b.one(CAN_FUNC_SAVE_PARAM);
        b.drive.power_cycle(b.now);
        QCOMPARE(b.param(PARAM_BCT_PROFILE), 256.0);
        QCOMPARE(b.write(PARAM_BCT_PROFILE, 65536.0), SimDrive::RESULT_OUT_OF_RANGE);
        // ETX with 86 leaves a quarter of the error, ETY makes it worse, off leaves it.
        const double base = b.drive.bct_error_amplitude_deg(0);
        QCOMPARE(base, SimDriveConfig{}.bct_error_deg);
        QVERIFY(std::fabs(b.drive.bct_error_amplitude_deg(256 + 86) - 0.25 * base) < 1e-12);
        QVERIFY(b.drive.bct_error_amplitude_deg(512 + 86) > base);
        QCOMPARE(b.drive.bct_error_amplitude_deg(86), base);
    }

    void bct_snapshot_carries_both_encoders_and_the_error() {
        SimDriveConfig config;
        config.bct_error_deg = 2.0;
        Bench b(config);
        QCOMPARE(b.motion(CAN_FUNC_VELOCITY, 0.5), 0);
        b.run(1.0);
        std::optional<BctSnapshotReply> previous;
        double largest_error = 0.0;
        for (int i = 0; i < 200; ++i) {  // 10 s at 50 ms: about 9 motor turns
            b.run(0.05);
            const auto s = b.bct_snapshot();
            QVERIFY(s);
            QCOMPARE(s->result, 0);
            QVERIFY(s->valid);
            QCOMPARE(s->tick_ms, uint32_t(std::llround(b.now * 1000.0)));
            QCOMPARE(s->gear_ratio, 36.0f);
            const double turns = b.drive.motor_angle() / (2 * M_PI);
            const int ideal = int(std::floor((turns - std::floor(turns)) * 65536.0)) & 0xFFFF;
            const double error_deg = short_step(s->motor_raw, ideal) * 360.0 / 65536.0;
            QVERIFY2(std::fabs(error_deg) <= 2.0 + 0.02, qPrintable(QString::number(error_deg)));
            largest_error = std::max(largest_error, std::fabs(error_deg));
            if (previous) {
                // The output turns 36 times slower, its magnet mounted the other way round.
                const int motor_step = short_step(s->motor_raw, previous->motor_raw);
                const int gearbox_step = short_step(s->gearbox_raw, previous->gearbox_raw);
                QVERIFY(motor_step > 0);
                QVERIFY2(std::abs(gearbox_step * 36 + motor_step) <= 36 + 400,
                         qPrintable(QStringLiteral("%1 %2").arg(gearbox_step).arg(motor_step)));
            }
            previous = s;
        }
        QVERIFY(largest_error > 1.9);

        config.bct_gearbox_encoder_silent = true;
        Bench silent(config);
        QVERIFY(!silent.bct_snapshot()->valid);
    }
};

QTEST_MAIN(TestSimDiagnostics)
#include "test_sim_diagnostics.moc"
