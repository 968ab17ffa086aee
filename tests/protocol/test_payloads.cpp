// Core payload codecs: motion commands, status and motion replies, identity, parameters, node
// assignment and the data-rate switch, packed on one side and read back on the other.
#include <QtTest>
#include <cmath>
#include <cstring>
#include <limits>

#include "minimum_size.h"
#include "protocol/commander.h"
#include "protocol/payloads.h"

namespace {

// A status payload built field by field, as a drive sends it.
Bytes status_payload(int mode, int err, int32_t pos, int16_t vel, int16_t torq, int16_t temp,
                     size_t total = 15) {
    // The base part is 15 bytes: mode at 0, err at 1, pos at 3, vel at 7, torq at 9, temp at 11,
    // then the two counters at 13 and 14. The casts to unsigned keep the two's complement bits, so
    // a position of -1500 goes out as a drive would send it. The default total therefore yields a
    // bare base part with nothing after it.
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
    // Fills a tail too short for another float with zeros. With a total of 62, eleven floats bring
    // the payload to 59 bytes and three zero bytes follow; with 63, twelve floats fit exactly and
    // this changes nothing.
    p.resize(total, 0);
    return p;
}

// Byte 0 of a framed command is its length, so payload offset n lies at index n + 1. Payload
// offset 0 is the enable byte, which puts the first float at payload offset 1.
float f32_at(const Bytes& framed, size_t payload_offset) {
    return le::f32(framed, 1 + payload_offset);
}

// A record whose every value survives the wire exactly.
StatusRecord sample_record() {
    // The base fields travel as scaled integers, so the values are chosen to be whole in those
    // units: 1.234 is 1234 thousandths, -3.14 is -314 hundredths and 25.5 is 255 tenths. A value
    // with more decimals would be rounded and break the exact comparisons.
    StatusRecord r;
    r.mode = 3;
    // Two different bytes, so that swapping them on the wire would show.
    r.err = 0x0102;
    r.pos = 1.234;
    r.vel = -3.14;
    r.torq = 1.234;
    r.temperature = 25.5;
    r.rec = 7;
    r.tec = 9;
    // The extension values travel as 32-bit floats. Sums of powers of two such as -2.25 convert
    // from double and back without change; 0.1 would not.
    r.motor_encoder_pos = 1.5;
    r.gearbox_encoder_pos = -2.25;
    r.iq_actual = 0.75;
    r.iq_target = 0.5;
    SpeedDiagnostics d;
    d.adc_foc_hz = 20000.0;
    d.encoder_sample_hz = 10000.0;
    d.encoder_repeat_percent = 50.0;
    d.raw_count_speed_rad_s = 1.0;
    d.position_speed_rad_s = 2.0;
    d.estimator_speed_rad_s = -1.0;
    d.average_abs_delta = 0.25;  // estimator_to_count_ratio stays none
    r.speed_diagnostics = d;
    return r;
}

// Leaves out sw, which the sample record does not set and the decoder derives from mode and err. A
// failing QCOMPARE returns from this helper but not from its caller, so the calling test goes on
// after a mismatch, already marked as failed.
void compare_base(const StatusRecord& got, const StatusRecord& want) {
    QCOMPARE(got.mode, want.mode);
    QCOMPARE(got.err, want.err);
    QCOMPARE(got.pos, want.pos);
    QCOMPARE(got.vel, want.vel);
    QCOMPARE(got.torq, want.torq);
    QCOMPARE(got.temperature, want.temperature);
    QCOMPARE(got.rec, want.rec);
    QCOMPARE(got.tec, want.tec);
}

// Compares the optionals themselves, so a value that is missing on one side counts as a mismatch.
// It suits records decoded by the functions that read extension A; after unpack_status_payload
// these fields are empty.
void compare_extension_a(const StatusRecord& got, const StatusRecord& want) {
    QCOMPARE(got.motor_encoder_pos, want.motor_encoder_pos);
    QCOMPARE(got.gearbox_encoder_pos, want.gearbox_encoder_pos);
    QCOMPARE(got.iq_actual, want.iq_actual);
    QCOMPARE(got.iq_target, want.iq_target);
}

// The smallest payload each decoder takes; one byte less must be refused.
const MinimumSize MINIMUM_SIZES[] = {
    {"motion command", 1, 1, [](ByteView p) { return bool(unpack_motion_command(0x110, p)); }},
    {"status reply", 15, 0, [](ByteView p) { return bool(unpack_status_payload(p)); }},
    {"status reply in full", 15, 0, [](ByteView p) { return bool(decode_status_reply(p)); }},
    {"motion reply", 32, 0, [](ByteView p) { return bool(unpack_motion_response(p)); }},
    {"identity", 27, 0, [](ByteView p) { return bool(unpack_device_info(p)); }},
    {"parameter read request", 2, 0, [](ByteView p) { return bool(unpack_param_read_payload(p)); }},
    {"parameter read reply", 7, 0, [](ByteView p) { return bool(unpack_param_reply(p)); }},
    {"parameter write request", 6, 0,
     [](ByteView p) { return bool(unpack_param_write_payload(p)); }},
    {"parameter write reply", 3, 0, [](ByteView p) { return bool(unpack_param_write_reply(p)); }},
    {"one-byte result", 1, 0, [](ByteView p) { return bool(unpack_result_reply(p)); }},
    {"assignment by UID", 13, 0, [](ByteView p) { return bool(unpack_assign_uid_payload(p)); }},
    {"data-rate switch", 1, 1, [](ByteView p) { return bool(unpack_data_rate_payload(p)); }},
};

}  // namespace

// Qt Test runs the private slots in order and calls a slot once per row of the _data slot of the
// same name. The first half checks packed bytes at fixed offsets or decodes payloads built by
// hand; the second half sends records through pack and unpack. Both are needed: a round trip alone
// would pass if the two sides shared the same wrong offset or scale.
class TestPayloads : public QObject {
    Q_OBJECT
  private slots:
    // The framed size is a length byte, an enable byte and four bytes per float. Position has five
    // floats, giving 2 + 20 = 22, velocity has three, giving 14, and current has two, giving 10. A
    // disabled command stops after the enable byte, whatever its function.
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
        // The length byte does not count itself: a 22-byte position command starts with 21.
        QCOMPARE(int(framed[0]), framed_size - 1);
        QCOMPARE(int(framed[1]), enabled ? 1 : 0);
    }

    // The value arguments are target, profile velocity, acceleration, deceleration and torque or
    // speed limit, in that order. Each function packs just the ones it uses, without gaps for the
    // others, so the same argument can land at different offsets. The distinct numbers show which
    // argument ended up where.
    void motion_command_fields() {
        const Bytes pos = pack_motion_command(CAN_FUNC_POSITION, true, -1.25, 2.5, 3.5, 4.5, 9.0);
        QCOMPARE(f32_at(pos, 1), -1.25f);
        // The second float of a position command is sent as zero and matches none of the
        // arguments. Dropping it would shift profile velocity, acceleration and deceleration by
        // four bytes.
        QCOMPARE(f32_at(pos, 5), 0.0f);
        QCOMPARE(f32_at(pos, 9), 2.5f);
        QCOMPARE(f32_at(pos, 13), 3.5f);
        QCOMPARE(f32_at(pos, 17), 4.5f);
        const Bytes vel = pack_motion_command(CAN_FUNC_VELOCITY, true, 7.0, 2.5, 3.5, 4.5, 9.0);
        QCOMPARE(f32_at(vel, 1), 7.0f);
        // Velocity has no profile velocity and no filler float, so acceleration moves up to offset
        // 5, where a position command has its zero.
        QCOMPARE(f32_at(vel, 5), 3.5f);
        QCOMPARE(f32_at(vel, 9), 4.5f);
        const Bytes cur = pack_motion_command(CAN_FUNC_CURRENT, true, 0.8, 2.5, 3.5, 4.5, 9.0);
        // Compared with a float literal because 0.8 has no exact binary form: the double 0.8
        // differs from the float that was sent.
        QCOMPARE(f32_at(cur, 1), 0.8f);
        QCOMPARE(f32_at(cur, 5), 9.0f);
        // Defaults of the optional arguments.
        const Bytes dflt = pack_motion_command(CAN_FUNC_CURRENT, true, 0.1);
        // With the limit left out, a current command still carries one, and its value is 2.0.
        // Changing that default changes what callers with three arguments send.
        QCOMPARE(f32_at(dflt, 5), 2.0f);
    }

    // The sw column is not on the wire; the decoder works it out. The rows with a non-zero err
    // expect 8 whatever the mode, while without an error mode 0 gives 33 and mode 3 gives 39. Raw
    // positions are thousandths and raw temperatures tenths, so 1000 becomes 1.0 and -5 becomes
    // -0.5.
    void status_base_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("err");
        QTest::addColumn<int>("pos_raw");
        QTest::addColumn<int>("temp_raw");
        QTest::addColumn<int>("sw");
        QTest::addColumn<double>("pos");
        QTest::addColumn<double>("temperature");  // NaN for none
        QTest::newRow("fault") << 2 << 0x0010 << 1000 << 250 << 8 << 1.0 << 25.0;
        // A raw temperature of 0 stands for no reading, so the decoded field must be empty rather
        // than 0.0.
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
        // The fixed speed and torque use different scales: -314 hundredths give -3.14 and 1234
        // thousandths give 1.234.
        const auto r = unpack_status_payload(
            status_payload(mode, err, pos_raw, -314, 1234, int16_t(temp_raw)));
        // Must come before the first use of r: a failed QVERIFY leaves the slot, and reading
        // through an empty optional would be undefined.
        QVERIFY(r);
        QCOMPARE(r->sw, sw);
        QCOMPARE(r->mode, mode);
        QCOMPARE(r->err, err);
        QCOMPARE(r->pos, pos);
        QCOMPARE(r->vel, -3.14);
        QCOMPARE(r->torq, 1.234);
        QCOMPARE(r->rec, 7);
        QCOMPARE(r->tec, 9);
        // NaN is the table's marker for no temperature. It has to be tested with isnan, since NaN
        // compares unequal even to itself.
        QCOMPARE(r->temperature.has_value(), !std::isnan(temperature));
        if (r->temperature) QCOMPARE(*r->temperature, temperature);
        QVERIFY(!r->motor_encoder_pos);  // extension A is the receive thread's to add
        QVERIFY(!r->speed_diagnostics);
    }

    // Walks the length limits of the receive thread's decoder: 14 bytes are refused, 15 are
    // enough, and the speed diagnostics appear at 63. The lengths in between are accepted with the
    // diagnostics left out.
    void status_lengths() {
        QVERIFY(!unpack_status_payload(Bytes(14, 0)));
        QVERIFY(unpack_status_payload(Bytes(15, 0)));
        // One byte short of 31 + 8 * 4 = 63. The incomplete block is dropped as a whole, but the
        // record still decodes.
        QVERIFY(!unpack_status_payload(status_payload(0, 0, 0, 0, 0, 0, 62))->speed_diagnostics);

        // In the full layout the base part fills bytes 0 to 14, extension A bytes 15 to 30 and the
        // diagnostics bytes 31 to 62. The loop overwrites the last block with 100 to 107, apart
        // from a NaN at index 2 and an infinity at index 5.
        Bytes full = status_payload(0, 0, 0, 0, 0, 0, 63);
        for (size_t i = 0; i < 8; ++i) {
            const float v = i == 2   ? std::numeric_limits<float>::quiet_NaN()
                            : i == 5 ? std::numeric_limits<float>::infinity()
                                     : float(100 + i);
            // Offset 31 + 4 * i is not a multiple of four, so the float is copied bytewise instead
            // of being written through a float pointer. The copy uses the host's byte order, which
            // matches the wire on a little-endian machine.
            std::memcpy(&full[31 + 4 * i], &v, 4);
        }
        const auto diag = unpack_status_payload(full)->speed_diagnostics;
        QVERIFY(diag);
        QCOMPARE(*diag->adc_foc_hz, 100.0);
        QCOMPARE(*diag->encoder_sample_hz, 101.0);
        // A non-finite float empties just its own field. The neighbours on both sides keep their
        // values, which also shows that the decoder does not lose its place.
        QVERIFY(!diag->encoder_repeat_percent);
        QCOMPARE(*diag->raw_count_speed_rad_s, 103.0);
        QCOMPARE(*diag->position_speed_rad_s, 104.0);
        QVERIFY(!diag->estimator_speed_rad_s);
        QCOMPARE(*diag->estimator_to_count_ratio, 106.0);
        QCOMPARE(*diag->average_abs_delta, 107.0);
        // Ties the end of the field table to the end of the wire layout: index 7 is the float at
        // offset 59, decoded above as 107.
        QCOMPARE(SPEED_DIAGNOSTIC_FIELDS[7].key, std::string_view("average_abs_delta"));
    }

    // A motion reply is one leading byte, the 15-byte base part and the four floats of extension
    // A: 1 + 15 + 16 = 32 bytes. That is why 31 bytes are refused, although a status payload of
    // that length would be long enough.
    void motion_response() {
        QVERIFY(!unpack_motion_response(Bytes(31, 0)));
        Bytes p{0x00};
        const Bytes base = status_payload(2, 0, 2500, 100, 0, 300);
        p.insert(p.end(), base.begin(), base.end());
        for (float f : {1.0f, 2.0f, 3.0f, 4.0f}) le::put_f32(p, f);
        const auto r = unpack_motion_response(p);
        QVERIFY(r);
        QCOMPARE(r->mode, 2);
        // The base part uses the same scales as in a status reply, one byte later: 2500 gives 2.5,
        // 100 gives 1.0 and 300 gives 30.0.
        QCOMPARE(r->pos, 2.5);
        QCOMPARE(r->vel, 1.0);
        QCOMPARE(*r->temperature, 30.0);
        // Unlike unpack_status_payload, this decoder fills extension A itself, in wire order:
        // motor encoder, gearbox encoder, actual current, target current.
        QCOMPARE(*r->motor_encoder_pos, 1.0);
        QCOMPARE(*r->gearbox_encoder_pos, 2.0);
        QCOMPARE(*r->iq_actual, 3.0);
        QCOMPARE(*r->iq_target, 4.0);
        QVERIFY(!r->speed_diagnostics);
    }

    // The version is one number with a part in each byte, major at the top and build at the
    // bottom: 0x01020305 reads as v1.2.3 build 5. A build of 0 is left out of the text. The last
    // row has the top bit set, which a signed shift would turn into a negative major version.
    void device_info_data() {
        QTest::addColumn<uint>("version");
        QTest::addColumn<int>("boot_flag");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("in_bootloader");
        // The u suffix matters: the value streamed into a row must have exactly the type of its
        // column, here uint.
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
        // Bytes 8 to 11, and byte 13 below, are not checked in the decoded result. Filling them
        // with 0xEE rather than 0 makes a decoder that reads the flag or the UID from the wrong
        // place give a visibly wrong answer.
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
        // The UID comes from bytes 14 to 25 in wire order, in upper case and with its leading
        // zeros, so the text has 24 digits.
        QCOMPARE(QString::fromStdString(info->uid), QString("001A2B3C4D5E6F708192A3FF"));
        QCOMPARE(info->node, 42);
        QCOMPARE(info->bootloader_version_raw, 0x00010000u);

        p.push_back(0x55);  // longer replies are accepted
        QVERIFY(unpack_device_info(p));
        // Cuts the payload just before byte 26, the node number, which is the last byte the
        // decoder needs.
        QVERIFY(!unpack_device_info(ByteView(p).first(26)));
    }

    // Numbers are little-endian, so 0x2010 is sent as 10 20. A read request is the number alone; a
    // write request adds the value as a float at offset 2.
    void parameters() {
        const Bytes read = param_read_payload(0x2010);
        QCOMPARE(read, (Bytes{0x10, 0x20}));
        const Bytes write = param_write_payload(0x2010, 2.5);
        QCOMPARE(write.size(), size_t(6));
        QCOMPARE(le::f32(write, 2), 2.5f);

        // A write request has the same first six bytes as a read reply, so it serves as one with
        // the attribute missing. It is refused until the seventh byte is added.
        Bytes reply = param_write_payload(0x0102, -3.0);
        QVERIFY(!unpack_param_reply(reply));
        reply.push_back(PARAM_ATTR_WRITABLE);
        const auto r = unpack_param_reply(reply);
        QVERIFY(r);
        QCOMPARE(r->number, 0x0102);
        QCOMPARE(r->value, -3.0);
        QCOMPARE(r->attribute, PARAM_ATTR_WRITABLE);
    }

    // A number that does not fit the 16-bit field is refused, never cut to its low bits (65795
    // would otherwise address 0x0103).
    void parameter_numbers_outside_16_bits_data() {
        QTest::addColumn<int>("number");
        QTest::newRow("one past the top") << 0x10000;
        QTest::newRow("wraps onto 0x0103") << 65795;
        // The low 16 bits of -1 are 0xFFFF, which is a valid number, so a test on the truncated
        // value could not catch it.
        QTest::newRow("minus one") << -1;
        // -65277 + 65536 = 259 = 0x0103: the negative counterpart of the row above.
        QTest::newRow("negative, wraps onto 0x0103") << -65277;
        QTest::newRow("largest int") << std::numeric_limits<int>::max();
    }
    void parameter_numbers_outside_16_bits() {
        QFETCH(int, number);
        // Both builders are tried, since a range check in one of them would leave the other free
        // to address a different parameter.
        QVERIFY_THROWS_EXCEPTION(ProtocolError, param_read_payload(number));
        QVERIFY_THROWS_EXCEPTION(ProtocolError, param_write_payload(number, 2.5));
        // The ends of the range are numbers like any other.
        const Bytes lowest = param_read_payload(0), highest = param_write_payload(0xFFFF, 1.0);
        QCOMPARE(le::u16(lowest, 0), uint16_t(0));
        QCOMPARE(le::u16(highest, 0), uint16_t(0xFFFF));
    }

    // The payload is the UID's twelve bytes in text order followed by the node. The text mixes
    // upper and lower case on purpose; both are accepted.
    void assign_uid() {
        const Bytes p = assign_uid_payload("001A2B3C4D5E6F708192a3ff", 7);
        QCOMPARE(
            p, (Bytes{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70, 0x81, 0x92, 0xA3, 0xFF, 7}));
        // Six digits are refused instead of being filled up to twelve bytes. The next text has the
        // right length but ends in G, so it tests the digits and not the length.
        QVERIFY_THROWS_EXCEPTION(ProtocolError, assign_uid_payload("001A2B", 7));
        QVERIFY_THROWS_EXCEPTION(ProtocolError, assign_uid_payload("001A2B3C4D5E6F708192A3FG", 7));
    }

    void short_results() {
        // Braces list the contents, so this is one byte of value 0; Bytes(14, 0) with parentheses
        // elsewhere means fourteen zero bytes.
        QCOMPARE(data_rate_payload(false), Bytes{0});
        QCOMPARE(data_rate_payload(true), Bytes{1});
        // An empty reply yields 255, since there is no last byte to take. A reply that really ends
        // in 255 gives the same number, so the caller cannot tell the two apart.
        QCOMPARE(last_byte_result(Bytes{}), 255);
        QCOMPARE(last_byte_result(Bytes{0x10, 0x20, 3}), 3);
    }

    void short_payloads_are_rejected_data() { add_minimum_size_rows(MINIMUM_SIZES); }
    void short_payloads_are_rejected() {
        // The row is an index into MINIMUM_SIZES, so both slots have to name the same table.
        QFETCH(int, row);
        check_minimum_size(MINIMUM_SIZES[row]);
    }

    // The bytes are written out by hand so that an error made alike in packing and unpacking still
    // fails. For example, the position 1.234 is 1234 = 0x04D2, hence d2 04 00 00, and the speed
    // -3.14 is -314 = 0xFEC6, hence c6 fe.
    void status_reply_layout() {
        // Every field at its offset: base part, extension A, then the eight speed diagnostics
        // (the absent estimator ratio as a quiet NaN).
        const Bytes full{0x03, 0x02, 0x01, 0xd2, 0x04, 0x00, 0x00, 0xc6, 0xfe, 0xd2, 0x04,
                         0xff, 0x00, 0x07, 0x09, 0x00, 0x00, 0xc0, 0x3f, 0x00, 0x00, 0x10,
                         0xc0, 0x00, 0x00, 0x40, 0x3f, 0x00, 0x00, 0x00, 0x3f, 0x00, 0x40,
                         0x9c, 0x46, 0x00, 0x40, 0x1c, 0x46, 0x00, 0x00, 0x48, 0x42, 0x00,
                         0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x80, 0xbf,
                         0x00, 0x00, 0xc0, 0x7f, 0x00, 0x00, 0x80, 0x3e};
        QCOMPARE(pack_status_reply(sample_record(), 63), full);
        // A shorter reply is a plain prefix of the longer one. Extensions are appended and move
        // nothing before them, which lets a reader that knows the base part alone read replies of
        // the larger sizes.
        QCOMPARE(pack_status_reply(sample_record(), 31), Bytes(full.begin(), full.begin() + 31));
        QCOMPARE(pack_status_reply(sample_record(), 15), Bytes(full.begin(), full.begin() + 15));

        Bytes motion{0x05};
        // A motion reply reuses the status layout up to the end of extension A, shifted by its
        // leading byte, and stops before the diagnostics.
        motion.insert(motion.end(), full.begin(), full.begin() + 31);
        QCOMPARE(pack_motion_response(5, sample_record()), motion);
    }

    void status_reply_round_trip_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("packed_size");
        QTest::newRow("base only") << 15 << 15;
        QTest::newRow("encoders") << 31 << 31;
        // The diagnostics are written completely or not at all, so a requested size of 40 falls
        // back to 31 and the caller gets fewer bytes than it asked for.
        QTest::newRow("between the extensions") << 40 << 31;
        QTest::newRow("speed diagnostics") << 63 << 63;
    }
    void status_reply_round_trip() {
        QFETCH(int, size);
        QFETCH(int, packed_size);
        const StatusRecord sent = sample_record();
        const Bytes p = pack_status_reply(sent, size_t(size));
        QCOMPARE(int(p.size()), packed_size);
        // decode_status_reply takes extension A from the payload as well, which
        // unpack_status_payload leaves empty. The end of this test holds the two against each
        // other.
        const auto got = decode_status_reply(p);
        QVERIFY(got);
        compare_base(*got, sent);
        // The sample is in mode 3 but has a non-zero err, and the error decides the status word.
        QCOMPARE(got->sw, STATUS_WORD_FAULT);
        if (packed_size >= 31)
            compare_extension_a(*got, sent);
        else
            QVERIFY(!got->motor_encoder_pos && !got->iq_target);
        QCOMPARE(got->speed_diagnostics.has_value(), packed_size == 63);
        if (packed_size == 63) {
            // Goes through the field table by member pointer, so a field added there is compared
            // too. The optionals are compared whole: the absent estimator ratio is sent as NaN and
            // must come back absent.
            for (const auto& field : SPEED_DIAGNOSTIC_FIELDS)
                QCOMPARE((*got->speed_diagnostics).*field.member,
                         (*sent.speed_diagnostics).*field.member);
        }
        // The receive thread's decoding of the same payload.
        const auto legacy = unpack_status_payload(p);
        QVERIFY(!legacy->motor_encoder_pos);
        QCOMPARE(legacy->speed_diagnostics.has_value(), got->speed_diagnostics.has_value());
    }

    void status_reply_field_limits_data() {
        QTest::addColumn<double>("pos");
        QTest::addColumn<double>("temperature");  // NaN for none
        QTest::addColumn<double>("pos_back");
        QTest::addColumn<double>("temperature_back");  // NaN for none
        QTest::newRow("no temperature") << 0.0 << qQNaN() << 0.0 << qQNaN();
        // 0.01 is a tenth of one raw unit and rounds to 0, which would mean no reading. The packer
        // sends raw 1 instead, so the value returns as 0.1.
        QTest::newRow("a reading that rounds to raw 0 stays a reading")
            << 0.0 << 0.01 << 0.0 << 0.1;
        // 3e9 is 3e12 thousandths, far outside 32 bits. The packer stops at the largest raw value,
        // 2147483.647, instead of wrapping to an unrelated position.
        QTest::newRow("position saturates high") << 3e9 << 20.0 << INT32_MAX / 1000.0 << 20.0;
        QTest::newRow("position saturates low") << -3e9 << -40.0 << INT32_MIN / 1000.0 << -40.0;
        // 1e6 is 1e7 tenths and stops at 32767, which reads back as 3276.7.
        QTest::newRow("temperature saturates") << 1.0 << 1e6 << 1.0 << INT16_MAX / 10.0;
    }
    void status_reply_field_limits() {
        QFETCH(double, pos);
        QFETCH(double, temperature);
        QFETCH(double, pos_back);
        QFETCH(double, temperature_back);
        StatusRecord r;
        r.pos = pos;
        // NaN in the table means the field is left unset, so that row tests an absent temperature
        // and not a NaN one.
        if (!std::isnan(temperature)) r.temperature = temperature;
        const auto got = decode_status_reply(pack_status_reply(r, 15));
        QCOMPARE(got->pos, pos_back);
        QCOMPARE(got->temperature.has_value(), !std::isnan(temperature_back));
        if (got->temperature) QCOMPARE(*got->temperature, temperature_back);
        // Absent extension values travel as NaN and come back as absent speed diagnostics.
        const auto wide = decode_status_reply(pack_status_reply(r, 63));
        // Extension A differs from the diagnostics here: its optional does hold a value, and that
        // value is NaN. Code that uses these fields has to test for a finite number, not just for
        // presence.
        QVERIFY(std::isnan(*wide->motor_encoder_pos));
        // The sent record had no diagnostics at all. At 63 bytes the block comes back present with
        // its fields empty, so its presence says nothing about its contents.
        QVERIFY(!wide->speed_diagnostics->adc_foc_hz);
    }

    void motion_command_round_trip_data() {
        QTest::addColumn<int>("function");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("position") << CAN_FUNC_POSITION << true;
        QTest::newRow("velocity") << CAN_FUNC_VELOCITY << true;
        QTest::newRow("direct current") << CAN_FUNC_CURRENT << true;
        QTest::newRow("position disabled") << CAN_FUNC_POSITION << false;
        QTest::newRow("direct current disabled") << CAN_FUNC_CURRENT << false;
    }
    void motion_command_round_trip() {
        QFETCH(int, function);
        QFETCH(bool, enabled);
        const Bytes framed = pack_motion_command(function, enabled, -1.25, 2.5, 3.5, 4.5, 9.0);
        // Skips the length byte; the decoder expects the payload to start at the enable byte.
        const auto c = unpack_motion_command(function, ByteView(framed).subspan(1));
        QVERIFY(c);
        QCOMPARE(c->enabled, enabled);
        // Holds for the disabled rows too: a command without values has nothing that could be
        // non-finite.
        QVERIFY(c->values_finite);
        // These flags spell out which layout has which field. Acceleration and deceleration belong
        // to position and velocity, the limit to current, and a disabled command has no values,
        // not even a target.
        const bool position = enabled && function == CAN_FUNC_POSITION;
        const bool velocity = enabled && function == CAN_FUNC_VELOCITY;
        const bool current = enabled && function == CAN_FUNC_CURRENT;
        QCOMPARE(c->target, enabled ? std::optional(-1.25) : std::nullopt);
        QCOMPARE(c->profile_velocity, position ? std::optional(2.5) : std::nullopt);
        QCOMPARE(c->accel, position || velocity ? std::optional(3.5) : std::nullopt);
        QCOMPARE(c->decel, position || velocity ? std::optional(4.5) : std::nullopt);
        QCOMPARE(c->torque_speed_limit, current ? std::optional(9.0) : std::nullopt);
    }

    void motion_command_as_the_drive_reads_it() {
        // Without an enable byte there is no command at all, which is different from a disabled
        // one.
        QVERIFY(!unpack_motion_command(CAN_FUNC_VELOCITY, {}));
        // Enabled but shorter than its layout: no values at all.
        const Bytes velocity = pack_motion_command(CAN_FUNC_VELOCITY, true, 1.0);
        // A velocity payload is 13 bytes: the enable byte and three floats. Taking 12 cuts the
        // last float short.
        const auto shortened =
            unpack_motion_command(CAN_FUNC_VELOCITY, ByteView(velocity).subspan(1, 12));
        QVERIFY(shortened && shortened->enabled);
        // The target would still be complete in those 12 bytes, but it is withheld as well. The
        // command counts as enabled without values, so a caller must test the target before using
        // it.
        QVERIFY(!shortened->target && !shortened->decel);
        // Any enable byte but 0 enables.
        const Bytes two{2, 0, 0, 0x80, 0x3f, 0, 0, 0, 0x40};
        QCOMPARE(unpack_motion_command(CAN_FUNC_CURRENT, two)->target, std::optional(1.0));
        // A non-finite value anywhere after the enable byte, even in the position command's
        // unused second float, marks the command.
        const Bytes position = pack_motion_command(CAN_FUNC_POSITION, true, 1.0);
        // Payload offsets of the target, the unused float and the deceleration, so the first and
        // last floats of the layout are covered along with the one that is otherwise ignored.
        for (size_t at : {size_t(1), size_t(5), size_t(17)}) {
            // A fresh copy for each offset, without the length byte, so that a single NaN is
            // present at a time.
            Bytes p(position.begin() + 1, position.end());
            const float nan = std::numeric_limits<float>::quiet_NaN();
            std::memcpy(&p[at], &nan, 4);
            QVERIFY2(!unpack_motion_command(CAN_FUNC_POSITION, p)->values_finite,
                     qPrintable(QString::number(at)));
        }
    }

    void motion_response_round_trip() {
        const Bytes p = pack_motion_response(2, sample_record());
        QCOMPARE(p.size(), MOTION_RESPONSE_MIN_PAYLOAD);
        QCOMPARE(int(p[0]), 2);
        const auto got = unpack_motion_response(p);
        QVERIFY(got);
        compare_base(*got, sample_record());
        compare_extension_a(*got, sample_record());
        // The sample does have diagnostics, but a motion reply has no room for them and they are
        // dropped without an error.
        QVERIFY(!got->speed_diagnostics);
    }

    void identity_round_trip_data() {
        QTest::addColumn<bool>("in_bootloader");
        QTest::newRow("application") << false;
        QTest::newRow("bootloader") << true;
    }
    void identity_round_trip() {
        QFETCH(bool, in_bootloader);
        DeviceInfo sent;
        // The bytes 01, 04, 0B and 4B give v1.4.11 build 75. The text is not set in the sent
        // record; the decoder builds it from this number.
        sent.version_raw = 0x01040B4B;
        sent.bootloader_version_raw = 0x01000000;
        sent.in_bootloader = in_bootloader;
        // The last letter is lower case here and upper case after the round trip: the text goes
        // through twelve raw bytes, which keep no letter case.
        sent.uid = "204D5653494D0000000000a1";
        sent.node = 42;
        const Bytes p = pack_device_info(sent);
        QCOMPARE(p.size(), DEVICE_INFO_SIZE);
        const auto got = unpack_device_info(p);
        QVERIFY(got);
        QCOMPARE(got->version_raw, sent.version_raw);
        QCOMPARE(got->bootloader_version_raw, sent.bootloader_version_raw);
        QCOMPARE(QString::fromStdString(got->version), QString("v1.4.11 build 75"));
        QCOMPARE(got->in_bootloader, in_bootloader);
        QCOMPARE(got->kind_raw, in_bootloader ? 1 : 0);
        QCOMPARE(QString::fromStdString(got->uid), QString("204D5653494D0000000000A1"));
        QCOMPARE(got->node, 42);

        // A UID that is too short is refused by the packer too, instead of producing a reply with
        // a shifted or padded UID.
        sent.uid = "204D";
        QVERIFY_THROWS_EXCEPTION(ProtocolError, pack_device_info(sent));
    }

    void uid_text() {
        const Uid uid{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70, 0x81, 0x92, 0xA3, 0xFF};
        QCOMPARE(QString::fromStdString(format_uid(uid)), QString("001A2B3C4D5E6F708192A3FF"));
        QCOMPARE(parse_uid("001a2b3c4d5e6f708192A3ff"), std::optional(uid));
        // 23 digits: the last byte would be half filled. parse_uid reports bad text by returning
        // nothing, whereas assign_uid_payload throws for it.
        QVERIFY(!parse_uid("001A2B3C4D5E6F708192A3F"));
        QVERIFY(!parse_uid("001A2B3C4D5E6F708192A3FG"));
    }

    void parameter_round_trips() {
        QCOMPARE(unpack_param_read_payload(param_read_payload(0x0452)), std::optional(0x0452));

        const auto write = unpack_param_write_payload(param_write_payload(0x0106, -2.5));
        QVERIFY(write);
        QCOMPARE(write->number, 0x0106);
        QCOMPARE(write->value, -2.5);

        const Bytes reply = pack_param_reply({0x0103, 1.5, PARAM_ATTR_READONLY});
        // The number 0x0103 is sent as 03 01 and 1.5 = 0x3FC00000 as 00 00 c0 3f; the attribute
        // comes last.
        QCOMPARE(reply, (Bytes{0x03, 0x01, 0x00, 0x00, 0xc0, 0x3f, 0x01}));
        const auto read = unpack_param_reply(reply);
        QCOMPARE(read->number, 0x0103);
        QCOMPARE(read->value, 1.5);
        QCOMPARE(read->attribute, PARAM_ATTR_READONLY);

        const Bytes written = pack_param_write_reply({0x0106, 2});
        QCOMPARE(written, (Bytes{0x06, 0x01, 0x02}));
        QCOMPARE(unpack_param_write_reply(written)->number, 0x0106);
        QCOMPARE(unpack_param_write_reply(written)->result, 2);
        QCOMPARE(last_byte_result(written), 2);  // what the window takes
    }

    void addressing_round_trips() {
        const auto assignment =
            unpack_assign_uid_payload(assign_uid_payload("001a2b3c4d5e6f708192a3ff", 7));
        QVERIFY(assignment);
        QCOMPARE(QString::fromStdString(assignment->uid), QString("001A2B3C4D5E6F708192A3FF"));
        QCOMPARE(assignment->node, 7);

        QCOMPARE(unpack_data_rate_payload(data_rate_payload(true)), std::optional(true));
        QCOMPARE(unpack_data_rate_payload(data_rate_payload(false)), std::optional(false));
        // Just 0 and 1 are valid here. This is stricter than the enable byte of a motion command,
        // where 2 also enables.
        QVERIFY(!unpack_data_rate_payload(Bytes{2}));

        // Both ends of the byte range survive. Here 255 is a real result; an empty payload is
        // refused by unpack_result_reply, unlike in last_byte_result, which answers it with 255.
        for (int result : {0, 1, 255}) {
            QCOMPARE(pack_result_reply(result), Bytes{uint8_t(result)});
            QCOMPARE(unpack_result_reply(pack_result_reply(result)), std::optional(result));
        }
    }
};

// Runs the tests without creating an application object, which is enough for code that needs no
// event loop. The .moc include that follows is required because the Q_OBJECT class is declared in
// a .cpp file.
QTEST_APPLESS_MAIN(TestPayloads)
#include "test_payloads.moc"
