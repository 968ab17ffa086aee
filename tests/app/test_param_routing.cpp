// Parameter reads and writes of the window and the routing of every reply, against the
// simulated drive.
#include <QLabel>
#include <QLineEdit>
#include <QtTest>

#include "control/motion_control.h"
#include "control/motion_panel.h"
#include "control/status_display.h"
#include "protocol/commander.h"
#include "protocol/param_numbers.h"
#include "protocol/payloads.h"
#include "window_fixture.h"

// Each test asks the window to read or write a parameter of the simulated drive and follows the
// reply to where it ends up. A reply can become a result text, a value in the status display, or
// new contents for the motion fields together with the targets behind them. The request sets a
// waiting text at once, and the outcome is polled for, since it arrives through the event loop.
class TestParamRouting : public QObject {
    Q_OBJECT
  private slots:
    void reply_texts_data() {
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("waiting");
        QTest::addColumn<QString>("result");
        QTest::newRow("writable") << PARAM_GEAR_RATIO << "⏳ 正在等待参数 0x0106 读取响应..."
                                  << "✅ 参数 0x0106 = 36（可写，属性 0x04）";
        QTest::newRow("read-only") << PARAM_I2T_USAGE << "⏳ 正在等待参数 0x0474 读取响应..."
                                   << "✅ 参数 0x0474 = 0（只读，属性 0x01）";
        // An unknown number is answered too, and gets a text of its own instead of leaving the
        // label waiting.
        QTest::newRow("unknown") << 0x7FFF << "⏳ 正在等待参数 0x7FFF 读取响应..."
                                 << "⚠️ 固件不支持参数 0x7FFF";
    }
    void reply_texts() {
        QFETCH(int, number);
        QFETCH(QString, waiting);
        QFETCH(QString, result);
        WindowFixture f;
        MainWindow& w = *f.window;
        QLabel* label = w.motion_panel->lbl_sdo_result;
        const QString before = label->text();
        w.sdo_read_quick(number);  // disconnected: nothing happens
        QCOMPARE(label->text(), before);
        f.connect_and_settle();
        w.sdo_read_quick(number);
        // Checked before the event loop runs again, so the reply cannot have replaced the waiting
        // text yet.
        QCOMPARE(label->text(), waiting);
        QTRY_COMPARE(label->text(), result);
    }

    void status_fall_backs_end_the_routing() {
        WindowFixture f;
        MainWindow& w = *f.window;
        double expected = 0.0;
        f.network->with_drive(0, [&](SimDrive& d) {
            // Rounded to float because the value comes back with that precision; the full double
            // might never compare equal.
            expected = float(d.param(PARAM_GEARBOX_ENCODER_POS).value_or(0.0));
        });
        // With zero, a display that never received the value could pass the comparison below.
        QVERIFY(expected != 0.0);
        f.connect_and_settle();
        w.sdo_read_quick(PARAM_GEARBOX_ENCODER_POS);
        QTRY_COMPARE(w.status_display->diag_values[PARAM_GEARBOX_ENCODER_POS], expected);
        QTest::qWait(50);
        // The fall-back took the value and the routing ended: no result text follows.
        QCOMPARE(w.motion_panel->lbl_sdo_result->text(),
                 QString("⏳ 正在等待参数 0x0402 读取响应..."));
    }

    void limits_fill_the_motion_fields() {
        WindowFixture f;
        MainWindow& w = *f.window;
        f.connect_and_settle();
        f.network->with_drive(0, [](SimDrive& d) {
            // Changes the drive directly, behind the window's back, so the fields can only learn
            // the new limits from the reads that follow. 4.25 and 12.5 are exact as floats and
            // give short texts.
            d.handle(CAN_FUNC_WRITE_PARAM, 1, param_write_payload(PARAM_SPEED_LIMIT, 4.25), 0);
            d.handle(CAN_FUNC_WRITE_PARAM, 1, param_write_payload(PARAM_ACCEL_LIMIT, 12.5), 0);
        });
        w.sdo_read_quick(PARAM_SPEED_LIMIT);
        // One speed limit fills both the velocity and the profile velocity, and below one
        // acceleration limit fills both ramps. Once the first field has changed, the others must
        // already be set.
        QTRY_COMPARE(w.motion_panel->edit_vel->text(), QString("4.25"));
        QCOMPARE(w.motion_panel->edit_profile_velocity->text(), QString("4.25"));
        QCOMPARE(w.motion_control->target_vel, 4.25);
        QCOMPARE(w.motion_control->profile_velocity, 4.25);
        w.sdo_read_quick(PARAM_ACCEL_LIMIT);
        QTRY_COMPARE(w.motion_panel->edit_accel->text(), QString("12.5"));
        QCOMPARE(w.motion_panel->edit_decel->text(), QString("12.5"));
        QCOMPARE(w.motion_control->target_accel, 12.5);
        QCOMPARE(w.motion_control->target_decel, 12.5);
        QCOMPARE(w.motion_panel->lbl_sdo_result->text(),
                 QString("✅ 参数 0x0105 = 12.5（可写，属性 0x04）"));
    }

    void a_write_reaches_the_drive() {
        WindowFixture f;
        MainWindow& w = *f.window;
        f.connect_and_settle();
        w.sdo_write_quick(PARAM_SPEED_LIMIT, 0, 3.5);
        QCOMPARE(w.motion_panel->lbl_sdo_result->text(),
                 QString("⏳ 正在等待参数 0x0104 写入响应..."));
        QTRY_VERIFY(w.motion_panel->lbl_sdo_result->text().startsWith("✅ 写入参数"));
        std::optional<double> written;
        // Asks the drive as well, since the success text only shows what the window believes.
        f.network->with_drive(0, [&](SimDrive& d) { written = d.param(PARAM_SPEED_LIMIT); });
        QCOMPARE(written, std::optional<double>(3.5));
    }
};

QTEST_MAIN(TestParamRouting)
#include "test_param_routing.moc"
