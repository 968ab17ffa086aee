// Taking in and painting status records: freshness, rate, speed-diagnostic cache, derived
// values, plausibility gate, plot buffers and the CAN health line.
#include <QLabel>
#include <QSignalSpy>
#include <QtTest>

#include "control/plot_page.h"
#include "control/status_display.h"
#include "control/status_panel.h"

namespace {

// Feeds made-up status records to a StatusDisplay and reads the outcome from the panel's labels
// and the display's own buffers. A record enters through update_pdo_ui, which drops it when it is
// too old, and refresh_ui paints the labels; take() does both in that order. The display asks for
// the time, the connection, the page's visibility and the target through callbacks that read these
// fields, so a test steers it by changing them. `display` must stay below them, since it is built
// on the panel and the plots.
struct Rig {
    double now = 1000.0;
    bool connected = true;
    bool plots_visible = true;
    double target_pos = 0.0;
    StatusPanel panel;
    PlotPage plots;
    StatusDisplay display{
        panel, plots,
        StatusContext{[this] { return now; }, [this] { return connected; },
                      [this] { return plots_visible; }, [this] { return target_pos; },
                      [] { return 1.5; }, [] { return true; }}};

    // The receipt time is set back from the test clock: at 1000.0 an age of 0.26 gives 999.74, a
    // record 260 ms old.
    StatusRecord record(double age = 0.0) const {
        StatusRecord r;
        r.received_monotonic = now - age;
        r.temperature = 31.5;
        return r;
    }
    // The estimator speed is twice the count speed, 10 against 5, which matches the ratio of 2.0
    // that one test expects to be marked.
    static SpeedDiagnostics diagnostics() {
        SpeedDiagnostics d;
        d.adc_foc_hz = 20000.0;
        d.encoder_sample_hz = 10000.0;
        d.raw_count_speed_rad_s = 5.0;
        d.position_speed_rad_s = 5.0;
        d.estimator_speed_rad_s = 10.0;
        d.estimator_to_count_ratio = 2.0;
        d.encoder_repeat_percent = 12.5;
        d.average_abs_delta = 1.25;
        return d;
    }
    void take(const StatusRecord& r) {
        display.update_pdo_ui(r);
        display.refresh_ui();
    }
};

// Gives the whole style sheet, so callers search it for the colour they expect instead of
// comparing it.
QString style_color(QLabel* label) {
    return label->styleSheet();
}

}  // namespace

class TestStatusDisplay : public QObject {
    Q_OBJECT
  private slots:
    // The age limit lies between 0.2 and 0.26 s. A record dropped for its age leaves no data, no
    // receipt time and no signal behind.
    void stale_records_are_dropped() {
        Rig rig;
        QSignalSpy accepted(&rig.display, &StatusDisplay::record_accepted);
        rig.display.update_pdo_ui(rig.record(0.26));
        QVERIFY(!rig.display.latest_pdo_data);
        QVERIFY(rig.display.status_rx_times.empty());
        QCOMPARE(accepted.count(), 0);
        rig.display.update_pdo_ui(rig.record(0.2));
        QVERIFY(rig.display.latest_pdo_data);
        QCOMPARE(accepted.count(), 1);
        QCOMPARE(rig.display.latest_pdo_data->status_age_ms, 200.0);
    }

    void rate_over_the_window() {
        Rig rig;
        rig.display.update_pdo_ui(rig.record());
        rig.display.update_pdo_ui(rig.record());
        // Two receipts at the same instant span no time, so the rate is 0 and not the result of
        // dividing by zero.
        QCOMPARE(rig.display.current_status_rate_hz, 0.0);  // same receipt time
        for (int i = 0; i < 100; ++i) {
            rig.now += 0.05;
            rig.display.update_pdo_ui(rig.record());
        }
        // Of 102 records the latest 80 receipt times remain. They span 79 steps of 0.05 s, which
        // is 3.95 s, and 79 / 3.95 gives 20 Hz.
        QCOMPARE(rig.display.status_rx_times.size(), size_t(80));
        // Adding 0.05 a hundred times gathers rounding errors, hence the tolerance.
        QVERIFY(std::fabs(rig.display.current_status_rate_hz - 20.0) < 1e-6);
    }

    // Diagnostics outlive the record that brought them: later records without any leave the values
    // on the labels, and the text and colour tell their age.
    void speed_diagnostic_cache() {
        Rig rig;
        rig.take(rig.record());
        QCOMPARE(rig.panel.lbl_speed_diag_rates->text(), QString("等待完整测速诊断状态帧"));
        QVERIFY(style_color(rig.panel.lbl_speed_diag_rates).contains("#b36b00"));

        StatusRecord with = rig.record();
        with.speed_diagnostics = Rig::diagnostics();
        rig.take(with);
        QCOMPARE(rig.panel.lbl_speed_diag_rates->text(),
                 QString("20000.0 / 10000.0 Hz（实时 0ms）"));
        QCOMPARE(rig.panel.lbl_speed_diag_physical->text(),
                 QString("+5.000 / +5.000 rad/s（电机轴）"));
        QCOMPARE(rig.panel.lbl_speed_diag_estimator->text(), QString("+10.000 rad/s / 2.000 倍"));
        QVERIFY(style_color(rig.panel.lbl_speed_diag_estimator)
                    .contains("#b00020"));  // ratio far from 1
        QCOMPARE(rig.panel.lbl_speed_diag_encoder->text(), QString("12.50 % / 1.250 count"));

        // One case for each stage of ageing: still recent at 300 ms, a warning colour at 900 ms,
        // expired at 2.5 s.
        const struct {
            double later;
            const char* text;
            const char* color;
        } cases[] = {{0.3, "最近有效值 300ms", "#155724"},
                     {0.9, "最近有效值 900ms", "#b36b00"},
                     {2.5, "数据已过期 2.5s", "#b00020"}};
        // The delays count from the receipt of the diagnostics and not from the previous case, so
        // each equals the age shown.
        const double base = rig.now;
        for (const auto& c : cases) {
            rig.now = base + c.later;
            // This record is fresh but carries no diagnostics, so the age on the label is that of
            // the cached ones.
            rig.take(rig.record());
            QVERIFY2(rig.panel.lbl_speed_diag_rates->text().contains(QString::fromUtf8(c.text)),
                     qPrintable(rig.panel.lbl_speed_diag_rates->text()));
            QVERIFY(style_color(rig.panel.lbl_speed_diag_rates).contains(c.color));
        }
    }

    // One record with chosen values is followed through the labels derived from it, then a second
    // one shows the texts used when a value is missing or does not apply.
    void labels_of_a_record() {
        Rig rig;
        rig.display.active_gear_ratio = 10.0;
        rig.display.active_gearbox_offset = 0.2;
        rig.target_pos = 1.0;
        StatusRecord r = rig.record();
        r.sw = 8;
        r.err = 0x10;
        r.mode = 3;
        r.pos = 0.5;
        r.vel = -1.25;
        r.motor_encoder_pos = 62.0;
        r.gearbox_encoder_pos = -0.1;
        r.iq_actual = 1.0;
        r.iq_target = 1.5;
        r.temperature.reset();
        rig.take(r);
        const StatusPanel& p = rig.panel;
        QCOMPARE(p.lbl_sw->text(), QString("0x0008"));
        QCOMPARE(p.lbl_err->text(), QString("0x0010 (故障)"));
        QVERIFY(style_color(p.lbl_err).contains("red"));
        QCOMPARE(p.lbl_mode->text(), QString("位置"));
        QCOMPARE(p.lbl_pos->text(), QString("0.500 rad"));
        QCOMPARE(p.lbl_vel->text(), QString("-1.250 rad/s"));
        QCOMPARE(p.lbl_torq->text(), QString("0.337 N·m"));  // estimated from Iq
        // Motor speed is the output speed times the gear ratio: -1.25 * 10.
        QCOMPARE(p.lbl_motor_velocity->text(), QString("-12.500 rad/s"));
        // The reading of -0.1 is wrapped into one turn: 2π - 0.1 = 6.1832 rad. The offset of 0.2
        // does not enter this number.
        QCOMPARE(p.lbl_gearbox_zeroed->text(), QString("6.1832 rad / 354.27°"));
        // The motor encoder brought to the output side is 62.0 / 10 = 6.2 rad; less 6.1832 that
        // leaves 0.0168.
        QCOMPARE(p.lbl_dual_encoder_error->text(), QString("+0.0168 rad / +0.96°"));
        // Errors are target minus actual, 1.5 - 1.0 here and 1.0 - 0.5 for the position below.
        QCOMPARE(p.lbl_iq_error->text(), QString("+0.500 A"));
        QCOMPARE(p.lbl_position_error->text(), QString("+0.5000 rad"));
        QCOMPARE(p.lbl_temperature->text(), QString("无传感器/无有效读数"));
        QVERIFY(style_color(p.lbl_temperature).contains("red"));
        // Motor turns come from the motor encoder alone: 62.0 / 2π = 9.8676.
        QCOMPARE(p.lbl_motor_turns->text(), QString("9.8676 圈"));

        StatusRecord plain = rig.record();
        plain.mode = 9;
        // Without a gear ratio the motor speed cannot be worked out, so its label must say so and
        // not show a number.
        rig.display.active_gear_ratio.reset();
        rig.take(plain);
        QCOMPARE(p.lbl_err->text(), QString("0x0000 (正常)"));
        QCOMPARE(p.lbl_mode->text(), QString("未知"));
        QCOMPARE(p.lbl_motor_velocity->text(), QString("减速比未读取"));
        // Mode 9 is not the position mode, so no position error is shown although both positions
        // are known.
        QCOMPARE(p.lbl_position_error->text(), QString("非位置模式"));
        QCOMPARE(p.lbl_temperature->text(), QString("31.5 °C"));
        // Missing encoder values come from the parameter fall-backs.
        QCOMPARE(p.lbl_iq_actual->text(), QString("0.000 A"));
    }

    // The odd speed stays visible on its label, but the record reaches neither the buffers nor
    // record_accepted. The plot page counts as visible here, so that cannot be why the buffers are
    // empty.
    void implausible_records_are_painted_not_plotted() {
        Rig rig;
        QSignalSpy accepted(&rig.display, &StatusDisplay::record_accepted);
        StatusRecord r = rig.record();
        r.vel = 10001.0;
        rig.take(r);
        QCOMPARE(rig.panel.lbl_vel->text(), QString("10001.000 rad/s"));
        QCOMPARE(rig.display.pos_actual_data.size(), 0);
        QCOMPARE(accepted.count(), 0);
    }

    void plot_buffers() {
        Rig rig;
        rig.plots_visible = false;
        rig.take(rig.record());
        QCOMPARE(rig.display.pos_actual_data.size(), 0);  // only while the page is visible
        rig.plots_visible = true;
        // The buffers hold 500 samples. After 520 the first 20 have been pushed out, so the oldest
        // position left is 20.
        for (int i = 0; i < 520; ++i) {
            StatusRecord r = rig.record();
            r.pos = i;
            rig.display.update_pdo_ui(r);
        }
        QCOMPARE(rig.display.pos_actual_data.size(), 500);
        QCOMPARE(rig.display.graph_sample_times.size(), 500);
        QCOMPARE(rig.display.vel_target_data.size(), 500);
        QCOMPARE(rig.display.pos_actual_data.front(), 20.0);
        // The target speed is not part of the record; 1.5 comes from the callback in Rig.
        QCOMPARE(rig.display.vel_target_data.front(), 1.5);
        rig.display.clear_graph();
        QCOMPARE(rig.display.pos_actual_data.size(), 0);
        QCOMPARE(rig.display.graph_sample_times.size(), 0);
    }

    // The line goes from not connected to waiting, then to a measured rate, and ends with a
    // connection whose reports have stopped.
    void can_health_line() {
        Rig rig;
        rig.connected = false;
        rig.display.update_can_health_display();
        QCOMPARE(rig.panel.lbl_can_health->text(), QString("CAN未连接"));
        rig.connected = true;
        rig.display.update_can_health_display();
        QCOMPARE(rig.panel.lbl_can_health->text(), QString("等待状态报文……"));
        QVERIFY(style_color(rig.panel.lbl_can_health).contains("#b36b00"));

        StatusRecord r = rig.record();
        rig.take(r);
        // Two receipts 0.05 s apart are enough for a rate: one step in 0.05 s is 20.0 Hz.
        rig.now += 0.05;
        rig.take(rig.record());
        QCOMPARE(rig.panel.lbl_can_health->text(), QString("20.0 Hz；延迟0 ms；REC=0，TEC=0"));
        QVERIFY(style_color(rig.panel.lbl_can_health).contains("#155724"));
        StatusRecord errors = rig.record();
        // A non-zero error counter alone turns the line to the warning colour, even with a fresh
        // record.
        errors.rec = 3;
        rig.take(errors);
        QVERIFY(style_color(rig.panel.lbl_can_health).contains("#b36b00"));
        rig.now += 1.2;
        rig.display.update_can_health_display();
        QVERIFY(style_color(rig.panel.lbl_can_health).contains("#b00020"));
    }
};

QTEST_MAIN(TestStatusDisplay)
#include "test_status_display.moc"
