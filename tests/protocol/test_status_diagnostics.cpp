// Dashboard arithmetic. Angles are compared bit for bit: the values shown must match to the
// last printed digit.
#include <QtTest>
#include <cmath>
#include <limits>

#include "protocol/payloads.h"
#include "protocol/status_diagnostics.h"

namespace {
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// The double nearest to pi. Expected values built from it keep a fixed order of operations, as in
// 0.5 * 180.0 / PI, because another order may round differently in the last bit.
constexpr double PI = 3.141592653589793;

// Exact comparison that prints both values in full on failure.
bool same(std::optional<double> got, double want) {
    // The sign is tested separately because == treats -0.0 and 0.0 as equal, yet they print
    // differently. A wanted NaN could not pass here.
    if (got && *got == want && std::signbit(*got) == std::signbit(want)) return true;
    // Seventeen significant digits identify a double uniquely, so two values that differ in the
    // last bit also differ in the message.
    qWarning("got %s, want %.17g", got ? qPrintable(QString::number(*got, 'g', 17)) : "none", want);
    return false;
}
}  // namespace

class TestStatusDiagnostics : public QObject {
    Q_OBJECT
  private slots:
    // The smallest ratio accepted is 0.001 itself. Zero, negative, non-finite and absent ratios
    // all give none, so later divisions have no zero or NaN divisor.
    void gear_ratio_validation() {
        QVERIFY(!valid_gear_ratio(0.0005));
        QVERIFY(same(valid_gear_ratio(0.001), 0.001));
        QVERIFY(!valid_gear_ratio(-10.0));
        QVERIFY(!valid_gear_ratio(0.0));
        QVERIFY(!valid_gear_ratio(INF));
        QVERIFY(!valid_gear_ratio(NaN));
        QVERIFY(!valid_gear_ratio(std::nullopt));
        QVERIFY(same(valid_gear_ratio(101.0), 101.0));
        QVERIFY(!finite_number(-INF));
    }

    void wrapping_data() {
        QTest::addColumn<bool>("two_pi");  // wrap_2pi, else wrap_pi
        QTest::addColumn<double>("angle");
        QTest::addColumn<double>("expected");
        QTest::newRow("2pi of -0.1") << true << -0.1 << 6.183185307179587;
        QTest::newRow("2pi of 7.0") << true << 7.0 << 0.7168146928204138;
        // The result must be positive zero, which the sign test in same() enforces.
        QTest::newRow("2pi of -0.0") << true << -0.0 << 0.0;
        // -1e-20 + 2pi rounds to 2pi itself, so the result can equal the upper end of the range,
        // although 2pi as an input wraps to 0.
        QTest::newRow("2pi of -1e-20") << true << -1e-20 << 6.283185307179586;
        QTest::newRow("2pi of 2pi") << true << TWO_PI << 0.0;
        // The range of wrap_pi includes -pi and excludes pi, so pi and 3pi both come out as -pi.
        QTest::newRow("pi of pi") << false << PI << -PI;
        QTest::newRow("pi of -pi") << false << -PI << -PI;
        QTest::newRow("pi of 3pi") << false << 3 * PI << -PI;
        QTest::newRow("pi of 1") << false << 1.0 << 1.0;
    }
    void wrapping() {
        QFETCH(bool, two_pi);
        QFETCH(double, angle);
        QFETCH(double, expected);
        QVERIFY(same(two_pi ? wrap_2pi(angle) : wrap_pi(angle), expected));
    }

    void non_finite_angles() {
        for (double bad : {NaN, INF, -INF}) {
            QVERIFY(!wrap_2pi(bad));
            QVERIFY(!wrap_pi(bad));
        }
    }

    // With the direction reversed, the gearbox angle is negated before the offset is taken off:
    // 0.1 - 0.2 = -0.1, which wraps to 6.1832. The motor side gives 62 / 10 = 6.2. The dual
    // encoder error is motor minus gearbox, 0.0168.
    void dual_encoder_example() {
        StatusRecord r;
        r.pos = 0.5;
        r.vel = 2.0;
        r.gearbox_encoder_pos = -0.1;
        r.motor_encoder_pos = 62.0;
        r.iq_actual = 1.25;
        r.iq_target = 1.5;
        const StatusDiagnostics d = build_status_diagnostics(r, 10.0, 0.2, true);
        QVERIFY(same(d.gear_ratio, 10.0));
        QVERIFY(same(d.gearbox_zeroed_rad, 6.183185307179587));
        QVERIFY(same(d.gearbox_zeroed_deg, 354.2704220486918));
        QVERIFY(same(d.motor_output_position_rad, 6.2));
        QVERIFY(same(d.dual_encoder_error_rad, 0.01681469282041359));
        QVERIFY(same(d.dual_encoder_error_deg, 0.9634109324186254));
        QVERIFY(same(d.motor_velocity_rad_s, 20.0));
        // Target minus actual: 1.5 - 1.25.
        QVERIFY(same(d.iq_error_a, 0.25));
        QVERIFY(same(d.gearbox_raw_rad, -0.1));
        // The raw angle in radians stays as received, -0.1, while its value in degrees is taken
        // from the wrapped angle and shows about 354.27.
        QVERIFY(same(d.gearbox_raw_deg, 6.183185307179587 * 180.0 / PI));
        QVERIFY(same(d.output_position_deg, 0.5 * 180.0 / PI));
        QVERIFY(same(d.output_turns, 0.5 / TWO_PI));
        // Turns are not wrapped: 62 rad is nearly ten motor turns.
        QVERIFY(same(d.motor_turns, 62.0 / TWO_PI));
    }

    void not_reversed_direction() {
        StatusRecord r;
        r.gearbox_encoder_pos = -0.1;
        r.motor_encoder_pos = 0.0;
        const StatusDiagnostics d = build_status_diagnostics(r, 10.0, 0.2, false);
        // wrap_2pi(-0.1) - 0.2, wrapped again.
        QVERIFY(same(d.gearbox_zeroed_rad, *wrap_2pi(6.183185307179587 - 0.2)));
    }

    void missing_extension_a() {
        StatusRecord r;
        r.pos = -PI;
        const StatusDiagnostics d = build_status_diagnostics(r, 10.0, 0.2, true);
        QVERIFY(same(d.output_position_rad, -PI));
        QVERIFY(same(d.output_position_deg, -180.0));
        QVERIFY(same(d.output_turns, -0.5));
        // Everything that needs an encoder or a current is none rather than zero, so a short reply
        // cannot pass for a drive standing at angle 0.
        for (const auto& v :
             {d.motor_position_rad, d.motor_turns, d.motor_output_position_rad, d.gearbox_raw_rad,
              d.gearbox_raw_deg, d.gearbox_zeroed_rad, d.gearbox_zeroed_deg,
              d.dual_encoder_error_rad, d.dual_encoder_error_deg, d.iq_error_a})
            QVERIFY(!v);
        QVERIFY(same(d.motor_velocity_rad_s, 0.0));  // vel is part of the base record
    }

    // Losing the ratio removes what converts between motor and output side. The zeroed gearbox
    // angle needs just the offset and remains: 1.0 - 0.5 = 0.5.
    void no_gear_ratio_keeps_zeroed_angle() {
        StatusRecord r;
        r.gearbox_encoder_pos = 1.0;
        r.motor_encoder_pos = 5.0;
        const StatusDiagnostics d = build_status_diagnostics(r, std::nullopt, 0.5, false);
        QVERIFY(!d.gear_ratio);
        QVERIFY(!d.motor_output_position_rad);
        QVERIFY(!d.motor_velocity_rad_s);
        QVERIFY(!d.dual_encoder_error_rad);
        QVERIFY(same(d.gearbox_zeroed_rad, 0.5));
        QVERIFY(same(d.motor_position_rad, 5.0));
    }

    // Without an offset there is no zeroed gearbox angle, and the dual encoder error, which is
    // built on it, goes too. The motor side still gives 5.0 / 10 = 0.5.
    void no_offset_leaves_zeroed_values_none() {
        StatusRecord r;
        r.gearbox_encoder_pos = 1.0;
        r.motor_encoder_pos = 5.0;
        const StatusDiagnostics d = build_status_diagnostics(r, 10.0);
        QVERIFY(same(d.motor_output_position_rad, 0.5));
        QVERIFY(!d.gearbox_zeroed_rad);
        QVERIFY(!d.dual_encoder_error_rad);
    }

    // One bad operand is enough to empty a result: the current error is none because the target is
    // NaN, although the actual current is fine. The valid gear ratio is not affected.
    void non_finite_inputs_never_reach_a_result() {
        StatusRecord r;
        r.pos = NaN;
        r.vel = INF;
        r.motor_encoder_pos = NaN;
        r.gearbox_encoder_pos = -INF;
        r.iq_actual = 1.0;
        r.iq_target = NaN;
        const StatusDiagnostics d = build_status_diagnostics(r, 10.0, NaN, true);
        for (const auto& v :
             {d.output_position_rad, d.output_position_deg, d.output_turns, d.motor_position_rad,
              d.motor_velocity_rad_s, d.gearbox_raw_deg, d.gearbox_zeroed_rad, d.iq_error_a})
            QVERIFY(!v);
        QVERIFY(same(d.gear_ratio, 10.0));
    }
};

QTEST_APPLESS_MAIN(TestStatusDiagnostics)
#include "test_status_diagnostics.moc"
