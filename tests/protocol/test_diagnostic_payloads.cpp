// The release-guard sub-command of the diagnostic trace, the debug-command bridge and the
// dual-encoder snapshot: requests and answers packed on one side and read back on the other.
#include <QtTest>

#include "minimum_size.h"
#include "protocol/bct_payloads.h"
#include "protocol/debug_payloads.h"
#include "protocol/diagnostic_payloads.h"

namespace {

// The guard request is filled with its own sub-command value because its decoder checks the first
// byte; zeros would be refused at any length. Its minimum of 1 also means the short case is an
// empty payload. The other decoders accept zeros.
const MinimumSize MINIMUM_SIZES[] = {
    {"guard request", 1, DIAG_SUBCOMMAND_RELEASE_GUARD,
     [](ByteView p) { return bool(unpack_guard_request(p)); }},
    {"guard set answer", 2, 0, [](ByteView p) { return bool(unpack_guard_set_answer(p)); }},
    {"guard query answer", 3, 0, [](ByteView p) { return bool(unpack_guard_query_answer(p)); }},
    {"debug status", 5, 0, [](ByteView p) { return bool(unpack_debug_status(p)); }},
    {"dual-encoder snapshot", 26, 0, [](ByteView p) { return bool(unpack_bct_snapshot(p)); }},
};

}  // namespace

class TestDiagnosticPayloads : public QObject {
    Q_OBJECT
  private slots:
    void short_payloads_are_rejected_data() { add_minimum_size_rows(MINIMUM_SIZES); }
    // Stands for one decoder per row, named after the table entry, so a failure points at the
    // codec concerned.
    void short_payloads_are_rejected() {
        QFETCH(int, row);
        check_minimum_size(MINIMUM_SIZES[row]);
    }

    // The expected switch is an int so that one column can hold three outcomes: 1 for on, 0 for
    // off and -1 for a query, which carries no switch.
    void guard_requests_data() {
        QTest::addColumn<Bytes>("payload");
        QTest::addColumn<bool>("is_guard");
        QTest::addColumn<int>("enable");  // -1: a query
        QTest::newRow("switch on") << pack_guard_set_request(true) << true << 1;
        QTest::newRow("switch off") << pack_guard_set_request(false) << true << 0;
        QTest::newRow("query") << pack_guard_query_request() << true << -1;
        // 0xFE has all bits set but bit 0, so it reads as off. A plain non-zero test would read it
        // as on.
        QTest::newRow("only bit 0 counts") << Bytes{3, 0xFE} << true << 0;
        // Sub-command 2 is refused even though the payload is long enough for a query.
        QTest::newRow("another sub-command") << Bytes{2} << false << -1;
        QTest::newRow("empty") << Bytes{} << false << -1;
    }
    void guard_requests() {
        QFETCH(Bytes, payload);
        QFETCH(bool, is_guard);
        QFETCH(int, enable);
        const auto request = unpack_guard_request(payload);
        QCOMPARE(request.has_value(), is_guard);
        if (!request) return;
        // Presence is checked apart from the value, because a query taken for "off" would switch
        // the guard off.
        QCOMPARE(request->enable.has_value(), enable >= 0);
        if (request->enable) QCOMPARE(*request->enable, enable == 1);
    }

    // The sub-command byte 3 comes first. Set adds one byte for the switch and a query ends there,
    // so length alone tells them apart.
    void guard_request_layout() {
        QCOMPARE(pack_guard_set_request(true), (Bytes{3, 1}));
        QCOMPARE(pack_guard_set_request(false), (Bytes{3, 0}));
        QCOMPARE(pack_guard_query_request(), Bytes{3});
        // Only the first byte is read, and sub-commands other than the guard are returned too, so
        // a caller can use this to choose a decoder.
        QCOMPARE(unpack_diag_subcommand(Bytes{2, 9}), std::optional(2));
        QVERIFY(!unpack_diag_subcommand({}));
    }

    void guard_set_answer_round_trip_data() {
        QTest::addColumn<int>("result");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("accepted on") << 0 << true;
        QTest::newRow("accepted off") << 0 << false;
        QTest::newRow("refused") << 1 << false;
    }
    void guard_set_answer_round_trip() {
        QFETCH(int, result);
        QFETCH(bool, enabled);
        const Bytes p = pack_guard_set_answer({result, enabled});
        // The flag travels as a whole byte, 1 or 0, after the result.
        QCOMPARE(p, (Bytes{uint8_t(result), uint8_t(enabled)}));
        const auto answer = unpack_guard_set_answer(p);
        QCOMPARE(answer->result, result);
        QCOMPARE(answer->enabled, enabled);
        // 0xFF reads as on through its bit 0, and the extra third byte is ignored.
        QCOMPARE(unpack_guard_set_answer(Bytes{0, 0xFF, 0x55})->enabled, true);  // bit 0 only
    }

    void guard_query_answer_layout() {
        // Result and format are left at their defaults, which the expected bytes show to be 0 and
        // 1.
        GuardQueryAnswer sent;
        sent.state = 0x81;
        sent.action_count = 0x01020304;
        const Bytes p{0x00, 0x01, 0x81, 0x00, 0x04, 0x03, 0x02, 0x01};
        QCOMPARE(pack_guard_query_answer(sent), p);
        const auto got = unpack_guard_query_answer(p);
        QVERIFY(got);
        QVERIFY(got->valid());
        // State 0x81 has bit 0 set, so the guard counts as enabled, while the comparison below
        // shows that the upper bits are kept in state.
        QVERIFY(got->enabled());
        QCOMPARE(got->state, 0x81);
        QCOMPARE(got->action_count, std::optional<uint32_t>(0x01020304));
    }

    // valid() needs result 0 and format 1. The last two rows break one condition each.
    void guard_query_answer_round_trip_data() {
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("format");
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("with_count");
        QTest::addColumn<bool>("valid");
        QTest::newRow("on with count") << 0 << 1 << 1 << true << true;
        QTest::newRow("off without count") << 0 << 1 << 0 << false << true;
        QTest::newRow("refused") << 4 << 1 << 1 << true << false;
        QTest::newRow("unknown format") << 0 << 2 << 1 << true << false;
    }
    void guard_query_answer_round_trip() {
        QFETCH(int, result);
        QFETCH(int, format);
        QFETCH(int, state);
        QFETCH(bool, with_count);
        QFETCH(bool, valid);
        GuardQueryAnswer sent{result, format, state, std::nullopt};
        // A count near the top of the range would show a sign or width error on the way through 32
        // bits.
        if (with_count) sent.action_count = 0xFFFFFFF0u;
        const Bytes p = pack_guard_query_answer(sent);
        // Without a count the packer still writes 4 bytes, one more than the 3 the decoder needs.
        // With it, the count follows from offset 4.
        QCOMPARE(p.size(), with_count ? GUARD_QUERY_ANSWER_COUNT_SIZE : size_t(4));
        const auto got = unpack_guard_query_answer(p);
        // The fields are compared even in the rows that aren't valid: decoding succeeds there, so
        // callers must ask valid() before relying on the state.
        QCOMPARE(got->result, result);
        QCOMPARE(got->format, format);
        QCOMPARE(got->state, state);
        QCOMPARE(got->enabled(), state == 1);
        QCOMPARE(got->action_count, sent.action_count);
        QCOMPARE(got->valid(), valid);
    }

    void debug_requests() {
        QCOMPARE(pack_debug_request(DEBUG_CMD_CALIBRATE), Bytes{0x63});
        // No command is sent as an empty payload, which reads back as an absent command, not as
        // command 0.
        QCOMPARE(pack_debug_request(std::nullopt), Bytes{});
        QCOMPARE(unpack_debug_request(pack_debug_request(DEBUG_CMD_MENU)).command,
                 std::optional<uint8_t>(27));
        QVERIFY(!unpack_debug_request(pack_debug_request(std::nullopt)).command);
    }

    // Five single bytes are followed by the 32-bit error word, low byte first: 0x00010010 becomes
    // 10 00 01 00.
    void debug_status_round_trip() {
        const DebugStatus sent{0, FSM_CALIBRATION_MODE, true, 4, 2, 0x00010010};
        const Bytes p = pack_debug_status(sent);
        QCOMPARE(p, (Bytes{0x00, 0x03, 0x01, 0x04, 0x02, 0x10, 0x00, 0x01, 0x00}));
        const auto got = unpack_debug_status(p);
        QVERIFY(got);
        QCOMPARE(got->result, sent.result);
        QCOMPARE(got->fsm_state, sent.fsm_state);
        QCOMPARE(got->calibration_valid, true);
        QCOMPARE(got->step, sent.step);
        QCOMPARE(got->calibration_error, sent.calibration_error);
        QCOMPARE(got->fsm_error, sent.fsm_error);
        // Five bytes: no error word, read as 0.
        QCOMPARE(unpack_debug_status(ByteView(p).first(5))->fsm_error, 0u);
        // Eight bytes hold three of the word's four. They must read as 0, since assembling the
        // part that arrived would give 0x010010, a plausible but unfounded error.
        QCOMPARE(unpack_debug_status(ByteView(p).first(8))->fsm_error, 0u);
    }

    // Fields are packed without gaps: result at 0, the two raw angles at 1 and 3, the tick at 5,
    // four floats from 9 and the valid flag at 25, making 26 bytes. Floats travel as their IEEE
    // 754 bits, low byte first, so -1.5 (0xBFC00000) becomes 00 00 C0 BF.
    void bct_snapshot_layout() {
        BctSnapshotReply r;
        r.result = 0;
        // The high bit is set here and in the tick, so reading either as signed would change the
        // value.
        r.motor_raw = 0xFFF6;
        r.gearbox_raw = 0x1234;
        r.tick_ms = 0xFFFFFFF0;
        r.motor_velocity = -1.5f;
        r.gear_ratio = 36.0f;
        r.iq_actual = 0.25f;
        r.iq_target = 0.5f;
        r.valid = true;
        const Bytes p = pack_bct_snapshot(r);
        const Bytes expected{0x00, 0xF6, 0xFF, 0x34, 0x12, 0xF0, 0xFF, 0xFF, 0xFF,
                             0x00, 0x00, 0xC0, 0xBF, 0x00, 0x00, 0x10, 0x42, 0x00,
                             0x00, 0x80, 0x3E, 0x00, 0x00, 0x00, 0x3F, 0x01};
        QCOMPARE(p, expected);
        const auto back = unpack_bct_snapshot(p);
        QVERIFY(back);
        QCOMPARE(back->motor_raw, r.motor_raw);
        QCOMPARE(back->gearbox_raw, r.gearbox_raw);
        QCOMPARE(back->tick_ms, r.tick_ms);
        QCOMPARE(back->motor_velocity, r.motor_velocity);
        QCOMPARE(back->gear_ratio, r.gear_ratio);
        QCOMPARE(back->iq_actual, r.iq_actual);
        QCOMPARE(back->iq_target, r.iq_target);
        QVERIFY(back->valid);
        Bytes invalid = p;
        // Index 25 is the last byte, the valid flag. Clearing it must still give a snapshot, only
        // one marked as not valid.
        invalid[25] = 0;
        QVERIFY(!unpack_bct_snapshot(invalid)->valid);
        // A non-zero result doesn't make decoding fail either, so an engaged return value alone
        // doesn't mean the drive reported success.
        invalid[0] = 3;
        QCOMPARE(unpack_bct_snapshot(invalid)->result, 3);
    }
};

QTEST_APPLESS_MAIN(TestDiagnosticPayloads)
#include "test_diagnostic_payloads.moc"
