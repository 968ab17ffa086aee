// Core payload codecs: motion commands, status and motion replies, identity, parameters, node
// assignment and the data-rate switch.
#include <QtTest>
#include <cmath>
#include <limits>

#include "protocol/commander.h"
#include "protocol/payloads.h"

namespace {

// A status payload built field by field, as a drive sends it.
Bytes status_payload(int mode, int err, int32_t pos, int16_t vel, int16_t torq, int16_t temp,
                     size_t total = 15) {
    Bytes p;
    p.push_back(uint8_t(mode));
    le::put_u16(p, uint16_t(err));
    le::put_u32(p, uint32_t(pos));
    le::put_u16(p, uint16_t(vel));
    le::put_u16(p, uint16_t(torq));
    le::put_u16(p, uint16_t(temp));
    p.push_back(7);  // rec
    p.push_back(9);  // tec
    while (p.size() + 4 <= total) le::put_f32(p, float(p.size()));
    p.resize(total, 0);
    return p;
}

float f32_at(const Bytes& framed, size_t payload_offset) {
    return le::f32(framed, 1 + payload_offset);
}

}  // namespace

class TestPayloads : public QObject {
    Q_OBJECT
  private slots:
    void motion_commands_data() {
        QTest::addColumn<int>("function");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<int>("framed_size");
        QTest::newRow("position disabled") << CAN_FUNC_POSITION << false << 2;
        QTest::newRow("velocity disabled") << CAN_FUNC_VELOCITY << false << 2;
        QTest::newRow("current disabled") << CAN_FUNC_CURRENT << false << 2;
        QTest::newRow("position") << CAN_FUNC_POSITION << true << 22;
        QTest::newRow("velocity") << CAN_FUNC_VELOCITY << true << 14;
        QTest::newRow("current") << CAN_FUNC_CURRENT << true << 10;
    }
    void motion_commands() {
        QFETCH(int, function);
        QFETCH(bool, enabled);
        QFETCH(int, framed_size);
        const Bytes framed = pack_motion_command(function, enabled, 1.5, 2.5, 3.5, 4.5, 5.5);
        QCOMPARE(int(framed.size()), framed_size);
        QCOMPARE(int(framed[0]), framed_size - 1);
        QCOMPARE(int(framed[1]), enabled ? 1 : 0);
    }

    void motion_command_fields() {
        const Bytes pos = pack_motion_command(CAN_FUNC_POSITION, true, -1.25, 2.5, 3.5, 4.5, 9.0);
        QCOMPARE(f32_at(pos, 1), -1.25f);
        QCOMPARE(f32_at(pos, 5), 0.0f);
        QCOMPARE(f32_at(pos, 9), 2.5f);
        QCOMPARE(f32_at(pos, 13), 3.5f);
        QCOMPARE(f32_at(pos, 17), 4.5f);
        const Bytes vel = pack_motion_command(CAN_FUNC_VELOCITY, true, 7.0, 2.5, 3.5, 4.5, 9.0);
        QCOMPARE(f32_at(vel, 1), 7.0f);
        QCOMPARE(f32_at(vel, 5), 3.5f);
        QCOMPARE(f32_at(vel, 9), 4.5f);
        const Bytes cur = pack_motion_command(CAN_FUNC_CURRENT, true, 0.8, 2.5, 3.5, 4.5, 9.0);
        QCOMPARE(f32_at(cur, 1), 0.8f);
        QCOMPARE(f32_at(cur, 5), 9.0f);
        // Defaults of the optional arguments.
        const Bytes dflt = pack_motion_command(CAN_FUNC_CURRENT, true, 0.1);
        QCOMPARE(f32_at(dflt, 5), 2.0f);
    }

    void status_base_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("err");
        QTest::addColumn<int>("pos_raw");
        QTest::addColumn<int>("temp_raw");
        QTest::addColumn<int>("sw");
        QTest::addColumn<double>("pos");
        QTest::addColumn<double>("temperature");  // NaN for none
        QTest::newRow("fault") << 2 << 0x0010 << 1000 << 250 << 8 << 1.0 << 25.0;
        QTest::newRow("ready") << 0 << 0 << -1500 << 0 << 33 << -1.5 << qQNaN();
        QTest::newRow("enabled") << 3 << 0 << 0 << -5 << 39 << 0.0 << -0.5;
        QTest::newRow("largest alarm")
            << 0 << 0xFFFF << INT32_MIN << 1 << 8 << INT32_MIN / 1000.0 << 0.1;
    }
    void status_base() {
        QFETCH(int, mode);
        QFETCH(int, err);
        QFETCH(int, pos_raw);
        QFETCH(int, temp_raw);
        QFETCH(int, sw);
        QFETCH(double, pos);
        QFETCH(double, temperature);
        const auto r = unpack_status_payload(
            status_payload(mode, err, pos_raw, -314, 1234, int16_t(temp_raw)));
        QVERIFY(r);
        QCOMPARE(r->sw, sw);
        QCOMPARE(r->mode, mode);
        QCOMPARE(r->err, err);
        QCOMPARE(r->pos, pos);
        QCOMPARE(r->vel, -3.14);
        QCOMPARE(r->torq, 1.234);
        QCOMPARE(r->rec, 7);
        QCOMPARE(r->tec, 9);
        QCOMPARE(r->temperature.has_value(), !std::isnan(temperature));
        if (r->temperature) QCOMPARE(*r->temperature, temperature);
        QVERIFY(!r->motor_encoder_pos);  // extension A is the receive thread's to add
        QVERIFY(!r->speed_diagnostics);
    }

    void status_lengths() {
        QVERIFY(!unpack_status_payload(Bytes(14, 0)));
        QVERIFY(unpack_status_payload(Bytes(15, 0)));
        QVERIFY(!unpack_status_payload(status_payload(0, 0, 0, 0, 0, 0, 62))->speed_diagnostics);

        Bytes full = status_payload(0, 0, 0, 0, 0, 0, 63);
        for (size_t i = 0; i < 8; ++i) {
            const float v = i == 2   ? std::numeric_limits<float>::quiet_NaN()
                            : i == 5 ? std::numeric_limits<float>::infinity()
                                     : float(100 + i);
            std::memcpy(&full[31 + 4 * i], &v, 4);
        }
        const auto diag = unpack_status_payload(full)->speed_diagnostics;
        QVERIFY(diag);
        QCOMPARE(*diag->adc_foc_hz, 100.0);
        QCOMPARE(*diag->encoder_sample_hz, 101.0);
        QVERIFY(!diag->encoder_repeat_percent);
        QCOMPARE(*diag->raw_count_speed_rad_s, 103.0);
        QCOMPARE(*diag->position_speed_rad_s, 104.0);
        QVERIFY(!diag->estimator_speed_rad_s);
        QCOMPARE(*diag->estimator_to_count_ratio, 106.0);
        QCOMPARE(*diag->average_abs_delta, 107.0);
        QCOMPARE(SPEED_DIAGNOSTIC_FIELDS[7].key, std::string_view("average_abs_delta"));
    }

    void motion_response() {
        QVERIFY(!unpack_motion_response(Bytes(31, 0)));
        Bytes p{0x00};
        const Bytes base = status_payload(2, 0, 2500, 100, 0, 300);
        p.insert(p.end(), base.begin(), base.end());
        for (float f : {1.0f, 2.0f, 3.0f, 4.0f}) le::put_f32(p, f);
        const auto r = unpack_motion_response(p);
        QVERIFY(r);
        QCOMPARE(r->mode, 2);
        QCOMPARE(r->pos, 2.5);
        QCOMPARE(r->vel, 1.0);
        QCOMPARE(*r->temperature, 30.0);
        QCOMPARE(*r->motor_encoder_pos, 1.0);
        QCOMPARE(*r->gearbox_encoder_pos, 2.0);
        QCOMPARE(*r->iq_actual, 3.0);
        QCOMPARE(*r->iq_target, 4.0);
        QVERIFY(!r->speed_diagnostics);
    }

    void device_info_data() {
        QTest::addColumn<uint>("version");
        QTest::addColumn<int>("boot_flag");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("in_bootloader");
        QTest::newRow("release") << 0x01020300u << 0 << "v1.2.3" << false;
        QTest::newRow("build") << 0x01020305u << 1 << "v1.2.3 build 5" << true;
        QTest::newRow("any non-zero flag") << 0xFF000000u << 7 << "v255.0.0" << true;
    }
    void device_info() {
        QFETCH(uint, version);
        QFETCH(int, boot_flag);
        QFETCH(QString, text);
        QFETCH(bool, in_bootloader);
        Bytes p;
        le::put_u32(p, version);
        le::put_u32(p, 0x00010000);
        p.resize(12, 0xEE);
        p.push_back(uint8_t(boot_flag));
        p.push_back(0xEE);
        for (uint8_t b : {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70, 0x81, 0x92, 0xA3, 0xFF})
            p.push_back(b);
        p.push_back(42);
        const auto info = unpack_device_info(p);
        QVERIFY(info);
        QCOMPARE(QString::fromStdString(info->version), text);
        QCOMPARE(info->in_bootloader, in_bootloader);
        QCOMPARE(QString::fromStdString(info->uid), QString("001A2B3C4D5E6F708192A3FF"));
        QCOMPARE(info->node, 42);
        QCOMPARE(info->bootloader_version_raw, 0x00010000u);

        p.push_back(0x55);  // longer replies are accepted
        QVERIFY(unpack_device_info(p));
        QVERIFY(!unpack_device_info(ByteView(p).first(26)));
    }

    void parameters() {
        const Bytes read = param_read_payload(0x2010);
        QCOMPARE(read, (Bytes{0x10, 0x20}));
        const Bytes write = param_write_payload(0x2010, 2.5);
        QCOMPARE(write.size(), size_t(6));
        QCOMPARE(le::f32(write, 2), 2.5f);

        Bytes reply = param_write_payload(0x0102, -3.0);
        QVERIFY(!unpack_param_reply(reply));
        reply.push_back(PARAM_ATTR_WRITABLE);
        const auto r = unpack_param_reply(reply);
        QVERIFY(r);
        QCOMPARE(r->number, 0x0102);
        QCOMPARE(r->value, -3.0);
        QCOMPARE(r->attribute, PARAM_ATTR_WRITABLE);
    }

    void assign_uid() {
        const Bytes p = assign_uid_payload("001A2B3C4D5E6F708192a3ff", 7);
        QCOMPARE(
            p, (Bytes{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70, 0x81, 0x92, 0xA3, 0xFF, 7}));
        QVERIFY_THROWS_EXCEPTION(ProtocolError, assign_uid_payload("001A2B", 7));
        QVERIFY_THROWS_EXCEPTION(ProtocolError, assign_uid_payload("001A2B3C4D5E6F708192A3FG", 7));
    }

    void short_results() {
        QCOMPARE(data_rate_payload(false), Bytes{0});
        QCOMPARE(data_rate_payload(true), Bytes{1});
        QCOMPARE(last_byte_result(Bytes{}), 255);
        QCOMPARE(last_byte_result(Bytes{0x10, 0x20, 3}), 3);
    }
};

QTEST_APPLESS_MAIN(TestPayloads)
#include "test_payloads.moc"
